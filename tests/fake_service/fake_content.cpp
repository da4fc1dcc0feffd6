/*
 * Builds the fake service's content from seeds, so an attachment body or note text can be made
 * again instead of being stored. make_body and make_enml start from the seed they are given, so
 * one call does not shift the numbers of another. md5 returns raw bytes, and to_hex turns them
 * into the form that a note's media elements carry.
 */
#include "fake_content.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "fake_images.h"

namespace varnholt::fake {

// This is SplitMix64: the state steps by a fixed odd constant, so it takes all 2^64 values before
// it repeats, and the shifts and multiplications scramble a copy of it. Changing a constant
// changes the generated guids, bodies and texts.
uint64_t Random::next() {
  uint64_t z = (_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Two draws give 16 bytes, hence 32 hex digits cut as 8-4-4-4-12. No UUID version bits are set.
std::string Random::guid() {
  std::string raw(16, '\0');
  uint64_t a = next(), b = next();
  std::memcpy(raw.data(), &a, 8);
  std::memcpy(raw.data() + 8, &b, 8);
  std::string hex = to_hex(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

uint64_t derive_seed(uint64_t seed, uint64_t salt) {
  Random r(seed * 0x100000001B3ULL ^ (salt + 0x51ED27ULL));
  return r.next();
}

namespace {

std::string_view magic_for(std::string_view mime) {
  if (mime == "image/png") return std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (mime == "image/jpeg") return std::string_view("\xFF\xD8\xFF\xE0", 4);
  if (mime == "application/pdf") return "%PDF-1.4\n";
  if (mime == "image/gif") return "GIF89a";
  return {};
}

}  // namespace

std::string make_body(uint64_t seed, size_t size, std::string_view mime) {
  if (auto viewable = make_viewable_body(seed, size, mime)) return std::move(*viewable);
  std::string body(size, '\0');
  Random r(seed);
  size_t i = 0;
  // For a size of 20, two draws fill 16 bytes here and the first 4 bytes of a third draw fill the
  // rest below.
  for (; i + 8 <= size; i += 8) {
    uint64_t v = r.next();
    std::memcpy(body.data() + i, &v, 8);
  }
  if (i < size) {
    uint64_t v = r.next();
    std::memcpy(body.data() + i, &v, size - i);
  }
  if (mime.starts_with("text/")) {
    // Six of the 33 characters are spaces, so the text breaks into words of about five letters.
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz      \n";
    for (auto& c : body) c = letters[static_cast<unsigned char>(c) % letters.size()];
  }
  // Written last so that neither the random fill nor the letter mapping overwrites it. A body
  // shorter than the signature gets only its first bytes, which keeps the size as asked.
  std::string_view magic = magic_for(mime);
  if (!magic.empty()) std::memcpy(body.data(), magic.data(), std::min(magic.size(), size));
  return body;
}

std::string md5(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string to_hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

constexpr std::string_view WORDS[] = {"backup", "river", "ledger", "garden", "window", "orbit", "paper",
                                      "quiet",  "amber", "falcon", "harbor", "signal", "meadow", "copper"};

std::string sentence(Random& r) {
  std::string s;
  size_t n = 6 + r.below(8);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += WORDS[r.below(std::size(WORDS))];
  }
  // A sentence has at least six words and each word starts with a lowercase ASCII letter, so s[0]
  // exists and 'r' becomes 'R'.
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s + ".";
}

}  // namespace

std::string make_enml(uint64_t seed, std::string_view title, const std::vector<MediaRef>& media) {
  Random r(seed);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">\n"
      "<en-note><h1>" +
      xml_escape(title) + "</h1>";
  size_t paragraphs = 1 + r.below(4);
  for (size_t i = 0; i < paragraphs; ++i) out += "<div>" + sentence(r) + "</div>";
  if (r.below(2)) out += "<ul><li>" + sentence(r) + "</li><li><b>" + sentence(r) + "</b></li></ul>";
  // Media elements draw no random numbers, so the attachments do not alter the text that a seed
  // gives.
  for (const auto& m : media) out += "<div><en-media type=\"" + m.mime + "\" hash=\"" + m.hash_hex + "\"/></div>";
  out += "</en-note>";
  return out;
}

}  // namespace varnholt::fake
