// Attachment bodies that a browser shows: small PNG and JPEG pictures and a one-page
// PDF, drawn from a seed and padded with seeded random bytes to an exact size, so the
// demo's pages look as a real account's would while sizes stay as the tests ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::fake {

// A valid file of `mime` ("image/png", "image/jpeg" or "application/pdf") of exactly
// `size` bytes, or absent for other types and for sizes too small to hold one.
std::optional<std::string> make_viewable_body(uint64_t seed, size_t size, std::string_view mime);

}  // namespace varnholt::fake
