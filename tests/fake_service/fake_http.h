// Small HTTP helpers shared by the fake service's endpoints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace varnholt::fake {

// One reply of an endpoint, before faults shape how it is sent.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::string> stream;  // when set: sent as chunks of a streamed body instead of `body`
  std::string location;             // redirect target
};

// RFC 3986 percent-encoding (unreserved characters stay as they are).
std::string percent_encode(const std::string& text);
// Undoes percent-encoding; `plus_is_space` for form bodies and queries.
std::string percent_decode(const std::string& text, bool plus_is_space = true);
// Parses "a=1&b=2" (values percent-decoded, '+' as blank); later keys win.
std::map<std::string, std::string> parse_form(const std::string& text);

}  // namespace varnholt::fake
