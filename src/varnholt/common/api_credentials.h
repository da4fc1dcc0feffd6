#pragma once
// The API consumer key and secret of a login: given by the user or built in, scrambled.

#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// The API consumer key and secret of a login.
struct ApiData {
  std::string key;
  std::string secret;
};

// `custom_api_data` ("key:secret", split at the first ":") when non-empty, else the
// built-in setting of the backend (API_DATA_YINXIANG for "china*", else
// API_DATA_EVERNOTE). Throws ProgramTerminatedError for a custom text without ":" or
// when the build has no built-in setting for the backend.
ApiData get_api_data(std::string_view backend, const std::optional<std::string>& custom_api_data);

// Reverses the build's scrambling: Base64-decode n bytes, XOR byte i with (n - i), and
// split the UTF-8 text at its first run of whitespace into key and secret. Throws
// ProgramTerminatedError (without the secret) when the setting is malformed.
ApiData unscramble(std::string_view scrambled);

}  // namespace varnholt
