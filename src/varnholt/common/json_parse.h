#pragma once
// JSON text parsed with a bound on nesting: nlohmann's values are copied and compared
// recursively, so a document nested a hundred thousand levels deep would overflow the
// stack long after it was read.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnholt {

// Deeper documents are refused; nothing the program reads or writes comes near it.
inline constexpr int JSON_DEPTH_MAX = 512;

// A JSON document nested deeper than JSON_DEPTH_MAX.
class JsonDepthError : public std::runtime_error {
 public:
  JsonDepthError();
};

// The value of `text`; throws nlohmann's parse_error when it is malformed and
// JsonDepthError when it is nested too deep. The parse stops at the first level too many.
template <typename BasicJson = nlohmann::json>
BasicJson parse_json_or_throw(std::string_view text) {
  return BasicJson::parse(text, [](int depth, nlohmann::json::parse_event_t event, BasicJson&) {
    if (depth >= JSON_DEPTH_MAX && (event == nlohmann::json::parse_event_t::object_start ||
                                    event == nlohmann::json::parse_event_t::array_start)) {
      throw JsonDepthError();
    }
    return true;
  });
}

// The value of `text`, or a discarded value (is_discarded()) when it is malformed or
// nested too deep.
template <typename BasicJson = nlohmann::json>
BasicJson parse_json(std::string_view text) {
  try {
    return parse_json_or_throw<BasicJson>(text);
  } catch (const nlohmann::json::parse_error&) {
  } catch (const JsonDepthError&) {
  }
  return BasicJson(nlohmann::json::value_t::discarded);
}

}  // namespace varnholt
