/*
 * Converts between plain text and the percent-encoded form used in URLs, form bodies and OAuth
 * signatures; parse_form splits a form into pairs and decodes each side with percent_decode.
 */
#include "fake_http.h"

#include <cctype>
#include <sstream>

namespace varnholt::fake {

std::string percent_encode(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The hex digits are upper case because OAuth signatures compare the encoded text byte by
      // byte: '/' becomes %2F, not %2f.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is kept as it stands, so "50%" and "%zz" come back
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' && plus_is_space ? ' ' : text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string pair; std::getline(in, pair, '&');) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splits at the first '=' only, so "a=b=c" gives a the value "b=c"; a key without '=' gets an
    // empty value.
    out[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace varnholt::fake
