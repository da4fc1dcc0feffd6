#include "varnholt/common/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace varnholt {

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // EVP_EncodeBlock ends its output with a NUL, which the final resize drops.
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = 0;
  // One call encodes at most INT_MAX bytes; whole groups of three keep the chunks joinable.
  constexpr std::size_t CHUNK = INT_MAX / 3 * 3;
  for (std::size_t offset = 0; offset < bytes.size(); offset += CHUNK) {
    const std::size_t length = std::min(CHUNK, bytes.size() - offset);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(length)));
  }
  out.resize(start + written);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace varnholt
