// A minimal PNG reader for 8-bit RGBA images without interlacing: enough to check what the
// portable encoder writes, with all five row filters.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "image/png_decode.h"

namespace tobrinel::image::testing {

namespace {

// Reads a big-endian number. Going through unsigned char stops bytes from 0x80 up being
// sign-extended into the higher bits. The caller must ensure that four bytes exist at this offset.
std::uint32_t U32(const std::string& s, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Picks whichever neighbour is closest to a + b - c, with ties going to a, then b. For a = 10, b =
// 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b wins. Another tie order would
// disagree with the encoder.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

Result<Decoded> DecodePNG(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
    return Fail(Error("no PNG signature"));
  }
  Decoded out;
  std::string idat;
  // A chunk has 12 bytes besides its data: length, type and CRC. The condition guarantees that the
  // length and type can be read; the data length is checked separately.
  for (size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = U32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return Fail(Error("truncated chunk " + type));
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != U32(png, at + 8 + len)) return Fail(Error("bad CRC in " + type));
    if (type == "IHDR") {
      out.width = static_cast<int>(U32(png, at + 8));
      out.height = static_cast<int>(U32(png, at + 12));
      if (png.compare(at + 16, 5, std::string("\x08\x06\x00\x00\x00", 5)) != 0) {
        return Fail(Error("not 8-bit RGBA without interlacing"));
      }
    } else if (type == "IDAT") {
      // The IDAT chunks together hold one zlib stream, so they are joined before anything is
      // inflated.
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  const size_t stride = static_cast<size_t>(out.width) * 4;
  // Every row has a filter byte in front: a 5 x 3 image inflates to (20 + 1) * 3 = 63 bytes.
  std::string raw((stride + 1) * static_cast<size_t>(out.height), '\0');
  uLongf size = raw.size();
  // size goes in as the capacity and comes back as the length written. Too much data makes
  // uncompress fail; too little is caught by the comparison.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      size != raw.size()) {
    return Fail(Error("bad image data"));
  }
  out.rgba.resize(stride * static_cast<size_t>(out.height));
  for (size_t y = 0; y < static_cast<size_t>(out.height); ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(raw.data()) + y * (stride + 1);
    std::uint8_t* row = out.rgba.data() + y * stride;
    const std::uint8_t* up = y ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Left, above and upper left, taken from rows already restored. Four bytes back is the same
      // channel of the previous pixel, and neighbours outside the image count as 0.
      const int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
      int pred = 0;
      switch (src[0]) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = Paeth(a, b, c);
          break;
        default:
          return Fail(Error("bad filter"));
      }
      // Filtering works modulo 256, so the cast is part of the sum: 250 + 10 gives 4.
      row[i] = static_cast<std::uint8_t>(src[1 + i] + pred);
    }
  }
  return out;
}

}  // namespace tobrinel::image::testing
