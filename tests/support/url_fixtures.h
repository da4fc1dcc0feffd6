#pragma once
// Test helper: reads the local links that the exporters write.

#include <string>

namespace varnholt::testing {

// `url` with every "%XX" replaced by its byte, as a file system path takes it.
inline std::string percent_decode(const std::string& url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

}  // namespace varnholt::testing
