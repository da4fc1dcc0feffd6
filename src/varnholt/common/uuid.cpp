/*
 * Fills 16 bytes at random, overwrites the version and variant bits, and spells the result out in
 * hex.
 */
#include "varnholt/common/uuid.h"

#include <openssl/rand.h>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

std::string new_uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw VarnholtError("The system's random generator failed.");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the digit groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace varnholt
