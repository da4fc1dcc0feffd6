/*
 * Decodes, repairs, encodes, lower-cases and cuts UTF-8 text. Decoding and repair rest on one
 * scanner that measures the sequence at a position and tells whether it is a valid character;
 * their loops advance by its length, so both agree on where an invalid sequence ends and put one
 * U+FFFD in its place. Lower-casing works on the decoded code points. The only lasting state is a
 * locale created on first use.
 */
#include "varnholt/common/utf8_util.h"

#include <locale.h>
#include <wctype.h>

namespace varnholt {

namespace {

// What a lead byte starts: the length of its sequence and the range allowed for the
// second byte, which rules out overlong forms, surrogates and values past U+10FFFF.
struct LeadByte {
  std::size_t length;  // 0: no lead byte
  unsigned char low;
  unsigned char high;
};

LeadByte classify_lead(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the last
  // return, as do stray continuation bytes.
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  // 0xED 0xA0 would start U+D800, the first surrogate, so the second byte ends at 0x9F.
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The bytes at `pos` that form one character (`valid`) or one maximal invalid subpart:
// the longest start of a valid sequence, at least one byte.
struct Sequence {
  bool valid;
  std::size_t length;
};

// The caller must pass a position inside the text. For E2 82 41 the lead asks for three bytes, but
// 0x41 is no continuation byte: the result is invalid with length 2, and 0x41 is left to be read
// as a character of its own.
Sequence scan_sequence(std::string_view text, std::size_t pos) {
  const LeadByte lead = classify_lead(static_cast<unsigned char>(text[pos]));
  if (lead.length == 0) return {false, 1};
  std::size_t length = 1;
  while (length < lead.length && pos + length < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + length]);
    const unsigned char low = length == 1 ? lead.low : 0x80;
    const unsigned char high = length == 1 ? lead.high : 0xBF;
    if (next < low || next > high) break;
    ++length;
  }
  return {length == lead.length, length};
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::optional<DecodedChar> decode_utf8_char(std::string_view text, std::size_t pos) {
  const Sequence sequence = scan_sequence(text, pos);
  if (!sequence.valid) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[pos]);
  // Indexed by sequence length, these masks keep the lead byte's payload bits. E2 82 AC starts
  // with 0x2, becomes 0x82 with the second byte and 0x20AC with the third.
  static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = lead & LEAD_BITS[sequence.length];
  for (std::size_t i = 1; i < sequence.length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return DecodedChar{code_point, sequence.length};
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string result;
  // Each code point takes at least one byte, so the byte count is an upper bound.
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_char(text, pos);
    result += decoded ? decoded->code_point : char32_t{0xFFFD};
    // A failed decode carries no length, so the sequence is scanned again; its length is at least
    // 1, which keeps the loop moving.
    pos += decoded ? decoded->length : scan_sequence(text, pos).length;
  }
  return result;
}

std::string repair_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Sequence sequence = scan_sequence(text, pos);
    if (sequence.valid) {
      result.append(text.substr(pos, sequence.length));
    } else {
      result.append(REPLACEMENT);
    }
    pos += sequence.length;
  }
  return result;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the branches, so the three-byte branch below cannot write an encoded
  // surrogate.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string lower_code_points(std::string_view text) {
  // Created once and kept for the life of the process. Passing it explicitly makes the result
  // independent of the locale the program has set.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string key = decode_utf8(text);
  for (char32_t& c : key) {
    if (utf8_locale != static_cast<locale_t>(nullptr)) {
      // Maps one code point to one, so the result has as many code points as the decoded text.
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
  }
  return key;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off; while it is a continuation byte, the cut would split a
  // character. For 61 C3 A9 and a limit of 2, text[2] is A9, so end drops to 1, where C3 starts a
  // character, and the prefix is 61 alone.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace varnholt
