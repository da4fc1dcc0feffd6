#pragma once
// Random identifiers.

#include <string>

namespace varnholt {

// A new random version 4 UUID from the system's secure generator, lower-case and
// hyphenated (36 characters). Throws VarnholtError when the generator fails.
std::string new_uuid4();

}  // namespace varnholt
