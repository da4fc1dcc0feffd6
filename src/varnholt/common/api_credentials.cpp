/*
 * Picks the key and secret for a login. A non-empty text from the user wins and is only split;
 * otherwise the backend's prefix selects a built-in setting, which unscramble decodes and splits.
 * Each way that yields no pair ends in an exception.
 */
#include "varnholt/common/api_credentials.h"

#include <fmt/format.h>

#include "varnholt/common/ascii_util.h"
#include "varnholt/common/base64.h"
#include "varnholt/common/config.h"
#include "varnholt/common/varnholt_error.h"

namespace varnholt {
ApiData unscramble(std::string_view scrambled) {
  const auto bytes = base64_decode(scrambled);
  if (!bytes) throw ProgramTerminatedError("Built-in API data is not valid Base64.");
  const std::size_t n = bytes->size();
  std::string text(n, '\0');
  // The mask counts down to 1: 4 bytes are XORed with 4, 3, 2, 1. Only its low 8 bits count, so
  // 300 bytes start with 44.
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>((*bytes)[i]) ^ static_cast<unsigned char>(n - i));
  }

  // For " ab  cd" the three scans stop at 1, 3 and 5, giving "ab" and "cd". White space after the
  // secret would stay part of it.
  std::size_t key_start = 0;
  while (key_start < n && is_ascii_space(text[key_start])) ++key_start;
  std::size_t key_end = key_start;
  while (key_end < n && !is_ascii_space(text[key_end])) ++key_end;
  std::size_t secret_start = key_end;
  while (secret_start < n && is_ascii_space(text[secret_start])) ++secret_start;
  // The first test catches empty or blank text, the second a key with nothing after it.
  if (key_start == key_end || secret_start == n) {
    throw ProgramTerminatedError("Built-in API data does not hold a key and a secret.");
  }
  return {text.substr(key_start, key_end - key_start), text.substr(secret_start)};
}

ApiData get_api_data(std::string_view backend, const std::optional<std::string>& custom_api_data) {
  if (custom_api_data && !custom_api_data->empty()) {
    const std::size_t colon = custom_api_data->find(':');
    if (colon == std::string::npos) {
      throw ApiDataFormatError("Could not parse custom API data. Use 'key:secret' format.");
    }
    // A secret may contain colons: "a:b:c" gives "a" and "b:c".
    return {custom_api_data->substr(0, colon), custom_api_data->substr(colon + 1)};
  }
  const bool is_china = backend.starts_with("china");
  const std::string_view built_in = is_china ? config::API_DATA_YINXIANG : config::API_DATA_EVERNOTE;
  if (built_in.empty()) {
    const std::string service = is_china ? "Yinxiang" : "Evernote";
    throw NoBuiltInApiDataError(
        fmt::format("This build has no built-in API key for the {} service. Give your own with --api-data "
                    "'key:secret'.",
                    service),
        service);
  }
  return unscramble(built_in);
}

}  // namespace varnholt
