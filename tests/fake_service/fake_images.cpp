/*
 * Builds small PNG, JPEG and PDF files of an exact byte size from a seed. make_viewable_body picks
 * the builder by MIME type. Each builder first makes the smallest real file, then fills the gap to
 * the wanted size in a place that viewers ignore: an extra chunk, comment segments or an
 * unreferenced object. A size that cannot be met gives an absent result. The picture and the
 * paddings each derive their own seed from the caller's.
 */
#include "fake_images.h"

#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_content.h"

namespace varnholt::fake {
namespace {

constexpr int WIDTH = 48;
constexpr int HEIGHT = 32;

// Incompressible filler, like the rest of a real picture or document.
std::string random_bytes(uint64_t seed, size_t size) {
  Random random(seed);
  std::string bytes(size, '\0');
  // Copies eight bytes per draw and fewer at the end: a size of 13 takes 8 and then 5.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = random.next();
    std::memcpy(bytes.data() + i, &value, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// An RGB picture: a diagonal gradient between two seeded colours with a seeded disc.
std::vector<unsigned char> draw_picture(uint64_t seed) {
  Random random(derive_seed(seed, 7));
  std::array<int, 6> colours{};
  for (int& c : colours) c = static_cast<int>(random.below(256));
  const int cx = static_cast<int>(random.below(WIDTH)), cy = static_cast<int>(random.below(HEIGHT));
  const int radius = 8 + static_cast<int>(random.below(HEIGHT / 3));
  std::vector<unsigned char> pixels(static_cast<size_t>(WIDTH) * HEIGHT * 3);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      // Runs from 0 in the top left corner to 255 in the bottom right one, where x + y is 47 + 31
      // = 78, the divisor. The colour is thus entirely the first one at one end and entirely the
      // second at the other.
      const int t = (x + y) * 255 / (WIDTH + HEIGHT - 2);
      const bool in_disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
      for (int c = 0; c < 3; ++c) {
        const int value = (colours[c] * (255 - t) + colours[c + 3] * t) / 255;
        // Inside the disc the gradient is inverted, so the disc follows the colours behind it.
        pixels[(static_cast<size_t>(y) * WIDTH + x) * 3 + c] = static_cast<unsigned char>(in_disc ? 255 - value : value);
      }
    }
  }
  return pixels;
}

void put_u32(std::string& out, uint32_t value) {
  // PNG stores numbers with the high byte first: 48 becomes 00 00 00 30.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
  // The length counts the data alone, while the checksum below covers the type and the data.
  // Mixing the two up makes decoders reject the file.
  put_u32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + std::string(data);
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::optional<std::string> make_png(uint64_t seed, size_t size) {
  const std::vector<unsigned char> pixels = draw_picture(seed);
  std::string raw;
  for (int y = 0; y < HEIGHT; ++y) {
    // Each row starts with its filter byte, so the raw data is 32 * (1 + 144) = 4640 bytes.
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&pixels[static_cast<size_t>(y) * WIDTH * 3]), WIDTH * 3);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return std::nullopt;
  }
  // compress2 has replaced the upper bound in packed_size with the real length; the unused tail
  // must go before the chunk is written.
  packed.resize(packed_size);
  std::string header;
  put_u32(header, WIDTH);
  put_u32(header, HEIGHT);
  // The explicit length is needed because the string contains zero bytes, at which a plain literal
  // would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  const size_t fixed = png.size() + 12 /* IEND */;
  // An empty chunk already costs 12 bytes (length, type, checksum), so a gap of 1 to 11 bytes
  // cannot be filled. A gap of exactly 12 gives a padding chunk without data.
  if (size != fixed && size < fixed + 12) return std::nullopt;
  // The padding rides in a private ancillary chunk, which every decoder skips.
  if (size != fixed) {
    // The case of the letters matters in PNG: the small v marks the chunk as ancillary, the small
    // a as private, and the third letter has to be a capital.
    put_chunk(png, "vaRn", random_bytes(derive_seed(seed, 8), size - fixed - 12));
  }
  put_chunk(png, "IEND", "");
  return png;
}

std::optional<std::string> make_jpeg(uint64_t seed, size_t size) {
  const std::vector<unsigned char> pixels = draw_picture(seed);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long buffer_size = 0;
  // With a null buffer the library allocates the memory itself and leaves it to the caller, hence
  // the free() below once the bytes are copied.
  jpeg_mem_dest(&cinfo, &buffer, &buffer_size);
  cinfo.image_width = WIDTH;
  cinfo.image_height = HEIGHT;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that must be set before this call, and the
  // quality after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&pixels[static_cast<size_t>(cinfo.next_scanline) * WIDTH * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(buffer), buffer_size);
  std::free(buffer);
  if (size < jpeg.size()) return std::nullopt;
  // The padding rides in comment segments after the JFIF header (each at most 65535
  // bytes long with its length field, at least 2).
  size_t rest = size - jpeg.size();
  // A comment segment needs two bytes of marker and two of length, so a gap of 1 to 3 bytes cannot
  // be filled.
  if (rest > 0 && rest < 4) return std::nullopt;
  // Skips the start marker and the first segment's marker (4 bytes), then that segment's length,
  // which counts its own two bytes. A 16-byte JFIF header gives 4 + 16 = 20.
  const size_t insert_at = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  const std::string filler = random_bytes(derive_seed(seed, 9), rest);
  size_t used = 0;
  std::string segments;
  while (rest > 0) {
    size_t take = std::min<size_t>(rest, 65537);
    // Keeps the remainder large enough for another segment: with 65539 bytes left, taking 65537
    // would strand 2, so this takes 65533 and leaves 6.
    if (rest - take > 0 && rest - take < 4) take -= 4;
    // The length field counts itself but not the two marker bytes.
    const size_t length = take - 2;
    segments += "\xFF\xFE";
    segments += static_cast<char>(length >> 8);
    segments += static_cast<char>(length & 0xFF);
    segments += filler.substr(used, take - 4);
    used += take - 4;
    rest -= take;
  }
  jpeg.insert(insert_at, segments);
  return jpeg;
}

std::string pdf_text(uint64_t seed, size_t padding) {
  const std::string content = "BT /F1 18 Tf 24 64 Td (Fake attachment " + std::to_string(seed % 100000) + ") Tj ET";
  // An object's number is its position here plus one, and the references such as "4 0 R" rely on
  // that order. Nothing refers to the sixth object, so its random bytes are never drawn.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 144] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(padding) + " >>\nstream\n" +
          random_bytes(derive_seed(seed, 10), padding) + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    // A cross-reference entry must be exactly 20 bytes including the blank before the newline; the
    // 21st holds the terminating zero.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The padding object's stream is sized until the whole file has exactly `size` bytes
// (its length field and the offsets after it change width with it).
std::optional<std::string> make_pdf(uint64_t seed, size_t size) {
  size_t padding = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const size_t length = pdf_text(seed, padding).size();
    if (length == size) return pdf_text(seed, padding);
    if (length > size && padding == 0) return std::nullopt;
    // Corrects the padding by the remaining difference. Going from 0 to 1100 bytes also widens the
    // length field from one digit to four, so the file overshoots by at least 3 bytes and the next
    // pass trims them. A size still missed after eight passes is given up.
    padding = length < size ? padding + (size - length) : padding - std::min(padding, length - size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> make_viewable_body(uint64_t seed, size_t size, std::string_view mime) {
  if (mime == "image/png") return make_png(seed, size);
  if (mime == "image/jpeg") return make_jpeg(seed, size);
  if (mime == "application/pdf") return make_pdf(seed, size);
  return std::nullopt;
}

}  // namespace varnholt::fake
