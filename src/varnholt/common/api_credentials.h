#pragma once
// The API consumer key and secret of a login: given by the user or built in, scrambled.

#include <optional>
#include <string>
#include <string_view>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// The build has no built-in API data for the service of a backend ("Evernote" or "Yinxiang").
class NoBuiltInApiDataError : public ProgramTerminatedError {
 public:
  NoBuiltInApiDataError(const std::string& message, std::string service)
      : ProgramTerminatedError(message), _service(std::move(service)) {}
  const std::string& service() const { return _service; }

 private:
  std::string _service;
};

// API data given by the user that is no "key:secret".
class ApiDataFormatError : public ProgramTerminatedError {
 public:
  using ProgramTerminatedError::ProgramTerminatedError;
};

// The API consumer key and secret of a login.
struct ApiData {
  std::string key;
  std::string secret;
};

// `custom_api_data` ("key:secret", split at the first ":") when non-empty, else the
// built-in setting of the backend (API_DATA_YINXIANG for "china*", else
// API_DATA_EVERNOTE). Throws ApiDataFormatError for a custom text without ":" and
// NoBuiltInApiDataError when the build has no built-in setting for the backend.
ApiData get_api_data(std::string_view backend, const std::optional<std::string>& custom_api_data);

// Reverses the build's scrambling: Base64-decode n bytes, XOR byte i with (n - i), and
// split the UTF-8 text at its first run of whitespace into key and secret. Throws
// ProgramTerminatedError (without the secret) when the setting is malformed.
ApiData unscramble(std::string_view scrambled);

}  // namespace varnholt
