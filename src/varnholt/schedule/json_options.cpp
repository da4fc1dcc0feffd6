/*
 * Reads one option at a time from a JSON object. Most readers treat a missing key and null alike,
 * then convert the value or throw OptionValueError naming the key. The flag reader differs: it
 * accepts every kind of value, and an explicit null gives false instead of the default.
 */
#include "varnholt/schedule/json_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace varnholt {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\n\r") - start + 1);
}

std::optional<int> int_from_text(std::string_view text) {
  text = trim_blanks(text);
  // from_chars reads a leading minus but no plus, so the plus is dropped by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up: " 12 " gives 12, while "12a" and "1.5" leave a rest and are
  // refused, as is a number beyond int.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> int_from_number(const Json& value) {
  // Asked first because the library counts unsigned numbers as integers too. Read as signed,
  // 18446744073709551615 would turn into -1 and pass the range test.
  if (value.is_number_unsigned()) {
    const auto wide = value.get<unsigned long long>();
    if (wide > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(wide);
  }
  if (value.is_number_integer()) {
    const auto wide = value.get<long long>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(wide);
  }
  const double number = value.get<double>();
  // The range is tested before the cast, since converting a double beyond int is undefined. 3.0
  // passes as 3; 2.5 is refused.
  if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

}  // namespace

const Json& option_value(const Json& opts, const char* key) {
  // One null that lives as long as the program, so a reference can be returned when there is no
  // value. A reference to a found value is valid only as long as `opts` is.
  static const Json missing;
  if (!opts.is_object()) return missing;
  const auto found = opts.find(key);
  return found == opts.end() ? missing : *found;
}

int read_int_option(const Json& opts, const char* key, int default_value) {
  const Json& value = option_value(opts, key);
  if (value.is_null()) return default_value;
  std::optional<int> number;
  if (value.is_number()) number = int_from_number(value);
  if (value.is_string()) number = int_from_text(value.get_ref<const std::string&>());
  if (!number) {
    throw OptionValueError(fmt::format("Option '{}' must be a whole number, not {}", key, value.dump()));
  }
  return *number;
}

int read_int_option(const Json& opts, const char* key, int default_value, int min, int max) {
  // The default passes the range test as well, so it must itself lie between `min` and `max`.
  const int value = read_int_option(opts, key, default_value);
  if (value < min || value > max) {
    throw OptionValueError(fmt::format("Option '{}' must be a whole number from {} to {}, not {}", key, min, max, value));
  }
  return value;
}

std::string read_text_option(const Json& opts, const char* key, const std::string& default_value) {
  const Json& value = option_value(opts, key);
  if (value.is_null()) return default_value;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  throw OptionValueError(fmt::format("Option '{}' must be text, not {}", key, value.dump()));
}

std::optional<std::string> read_secret_option(const Json& opts, const char* key) {
  // Numbers come through as text here, so a password saved as 1234 is read as "1234".
  std::string text = read_text_option(opts, key, "");
  if (text.empty()) return std::nullopt;
  return text;
}

bool read_flag_option(const Json& opts, const char* key, bool default_value) {
  if (!opts.is_object() || !opts.contains(key)) return default_value;
  const Json& value = opts.at(key);
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // The library's empty() is false for every string, even "", so strings need a test of their own.
  return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

std::vector<std::string> read_text_list_option(const Json& opts, const char* key) {
  const Json& value = option_value(opts, key);
  if (value.is_null()) return {};
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) {
    throw OptionValueError(fmt::format("Option '{}' must be a list of texts, not {}", key, value.dump()));
  }
  std::vector<std::string> texts;
  for (const Json& item : value) {
    // One item that is no text refuses the whole list instead of being skipped, and the message
    // shows the complete list.
    if (!item.is_string()) {
      throw OptionValueError(fmt::format("Option '{}' must be a list of texts, not {}", key, value.dump()));
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace varnholt
