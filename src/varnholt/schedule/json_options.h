#pragma once
// Reading optional values of a JSON object, as the desktop's page sends them to the
// bridge and its settings file keeps them: every key is optional, and its default applies
// only when the key is missing (or null).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

using Json = nlohmann::ordered_json;

// An option holds a value of the wrong kind, e.g. text that is no integer.
class OptionValueError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The value of `key` in `opts`; null when the key is missing or `opts` is no object.
const Json& option_value(const Json& opts, const char* key);

// A JSON number with an integral value, or text of decimal digits (blanks around and a
// sign allowed). Throws OptionValueError for anything else or a value beyond int.
int read_int_option(const Json& opts, const char* key, int default_value);
// The same, refused with OptionValueError unless from `min` to `max`.
int read_int_option(const Json& opts, const char* key, int default_value, int min, int max);

// Text as it is; a number or boolean as its JSON text.
std::string read_text_option(const Json& opts, const char* key, const std::string& default_value);

// Text in which the empty text counts as absent (user, password, api_data, tokens).
std::optional<std::string> read_secret_option(const Json& opts, const char* key);

// Truthiness: false, 0, "", null, [] and {} are false; anything else is true.
bool read_flag_option(const Json& opts, const char* key, bool default_value);

// An array of texts (one text counts as a list of one); empty when missing.
std::vector<std::string> read_text_list_option(const Json& opts, const char* key);

}  // namespace varnholt
