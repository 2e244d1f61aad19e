// The plain PNG reader: 8-bit RGB or RGBA without interlacing, inflated with zlib in one call and
// unfiltered row by row. That is every screenshot our helper sends (a screen capture encoded by
// the system's PNG encoder), and reading it here costs a fraction of a general decoder's time
// under Wine. Everything else is left to the general decoder.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "image/decode.h"

namespace tobrinel::image {

namespace {

// Reads four bytes as a big-endian number, so 00 00 05 00 gives 1280. Each byte passes through
// unsigned char because a negative char would smear ones over the higher bytes. The index is not
// checked here: callers make sure the four bytes exist.
std::uint32_t U32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

Error Bad(const std::string& what) { return Error("image: decode: png: " + what); }

// Returns whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c. Ties go
// to a, then b, as PNG demands. With a = 10, b = 20, c = 15 the estimate is 15 and c wins.
inline int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Walks a PNG file's chunks: its signature, each chunk's length and CRC, IHDR first and once.
// `visit(type, body)` sees every chunk up to and including IEND, and ends the walk early by
// returning false.
template <class Visit>
Error WalkChunks(std::string_view png, Visit&& visit) {
  if (Sniff(png) != Format::kPNG) return Bad("no PNG signature");
  bool header = false;
  for (std::size_t at = 8;;) {
    if (png.size() - at < 12) return Bad("truncated file");
    const std::uint32_t len = U32(png, at);
    // The 12 bytes are the length, type and CRC around a body. Comparing len with what is left,
    // rather than adding it to at, cannot overflow, and it keeps the step to the next chunk inside
    // the file.
    if (len > png.size() - at - 12) return Bad("truncated chunk");
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view body = png.substr(at + 8, len);
    // The CRC covers the type and body but not the length, hence the start at at + 4.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != U32(png, at + 8 + len)) return Bad("CRC error in a chunk");
    if (!header && type != "IHDR") return Bad("IHDR is not the first chunk");
    if (type == "IHDR") {
      if (header || len != 13) return Bad("bad IHDR");
      header = true;
      const std::int64_t w = U32(body, 0), h = U32(body, 4);
      if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return Bad("bad size");
    }
    if (!visit(type, body) || type == "IEND") return Error();
    at += 12 + len;
  }
}

}  // namespace

// The visitor never stops the walk, so the CRCs are checked up to IEND, but nothing is inflated:
// success does not mean that the pixels decode.
Result<PNGSize> CheckPNG(std::string_view png) {
  PNGSize size;
  bool pixels = false, end = false;
  Error e = WalkChunks(png, [&](std::string_view type, std::string_view body) {
    if (type == "IHDR") {
      size.width = static_cast<std::int64_t>(U32(body, 0));
      size.height = static_cast<std::int64_t>(U32(body, 4));
    }
    pixels = pixels || type == "IDAT";
    end = type == "IEND";
    return true;
  });
  if (e) return Fail(e);
  if (!pixels) return Fail(Bad("no IDAT"));
  if (!end) return Fail(Bad("no IEND"));
  return size;
}

// Ends in one of three ways: an error for a broken or oversized file, an empty optional for a PNG
// outside this reader's range, or the pixels. The empty result can come before later chunks have
// been checked, since the walk stops at the first unsupported feature.
Result<std::optional<Pixels>> DecodePlainPNG(std::string_view png) {
  std::int64_t w = 0, h = 0;
  int channels = 0;
  bool header = false, plain = true;
  Error too_large;
  std::string idat;
  Error e = WalkChunks(png, [&](std::string_view type, std::string_view body) {
    if (type == "IHDR") {
      header = true;
      w = U32(body, 0);
      h = U32(body, 4);
      const auto depth = static_cast<unsigned char>(body[8]);
      const auto colour = static_cast<unsigned char>(body[9]);
      plain = depth == 8 && (colour == 2 || colour == 6) && body[10] == 0 && body[11] == 0 &&
              body[12] == 0;
      if (!plain) return false;  // palette, grey, 16 bits, interlaced...
      channels = colour == 6 ? 4 : 3;
      if (w * h > kMaxDecodePixels) {
        too_large = Error("image: decode: image too large (" + std::to_string(w) + "x" +
                          std::to_string(h) + ")");
        return false;
      }
    } else if (type == "IDAT") {
      // One zlib stream may be split across several IDAT chunks at any byte, so the bodies are
      // joined before inflating.
      idat.append(body);
    } else if (type == "IEND" || type == "PLTE") {
      // PLTE is allowed (as a suggestion) before the pixels of an RGB image; nothing to do.
    } else if ((static_cast<unsigned char>(type[0]) & 0x20) == 0) {
      // A clear 0x20 bit means an upper-case first letter, PNG's mark for a chunk that must be
      // understood; lower-case ones such as gAMA are skipped.
      plain = false;  // a critical chunk this reader does not know
      return false;
    }
    return true;
  });
  if (e) return Fail(e);
  if (too_large) return Fail(too_large);
  if (!plain) return std::optional<Pixels>();
  if (!header) return Fail(Bad("no IHDR"));

  const std::size_t stride = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
  const std::size_t rows = static_cast<std::size_t>(h);
  // Each row is preceded by its filter byte: a 2 x 2 RGB image has a stride of 6 and needs 14
  // bytes.
  std::string raw((stride + 1) * rows, '\0');
  if (idat.size() > std::numeric_limits<uInt>::max() ||
      raw.size() > std::numeric_limits<uInt>::max()) {
    return Fail(Bad("image too large"));
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail(Bad("zlib init"));
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  const int rc = inflate(&z, Z_FINISH);
  // Data that is too short leaves output space and data that is too long does not reach the
  // stream's end, so the two tests together demand an exact fit.
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  if (!whole) return Fail(Bad("image data does not inflate to the image's size"));

  Pixels out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgba.resize(static_cast<std::size_t>(w) * rows * 4);
  // Zeros stand in for the row above the first one.
  std::string prev(stride, '\0'), cur(stride, '\0');
  const auto bpp = static_cast<std::size_t>(channels);
  for (std::size_t y = 0; y < rows; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(raw.data()) + y * (stride + 1);
    auto* row = reinterpret_cast<std::uint8_t*>(cur.data());
    const auto* up = reinterpret_cast<const std::uint8_t*>(prev.data());
    const std::uint8_t f = src[0];
    ++src;
    switch (f) {
      case 0:
        std::memcpy(row, src, stride);
        break;
      case 1:
        for (std::size_t i = 0; i < stride; ++i) {
          // Adds the already rebuilt byte one pixel back, not the filtered one; the sum wraps
          // modulo 256, so 250 + 10 gives 4.
          row[i] = static_cast<std::uint8_t>(src[i] + (i >= bpp ? row[i - bpp] : 0));
        }
        break;
      case 2:
        for (std::size_t i = 0; i < stride; ++i) row[i] = static_cast<std::uint8_t>(src[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < stride; ++i) {
          const int a = i >= bpp ? row[i - bpp] : 0;
          row[i] = static_cast<std::uint8_t>(src[i] + (a + up[i]) / 2);
        }
        break;
      case 4:
        for (std::size_t i = 0; i < stride; ++i) {
          const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
          row[i] = static_cast<std::uint8_t>(src[i] + Paeth(a, up[i], c));
        }
        break;
      default:
        return Fail(Bad("unknown row filter"));
    }
    std::uint8_t* dst = out.rgba.data() + y * static_cast<std::size_t>(w) * 4;
    if (channels == 4) {
      std::memcpy(dst, row, stride);
    } else {
      for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
        dst[x * 4] = row[x * 3];
        dst[x * 4 + 1] = row[x * 3 + 1];
        dst[x * 4 + 2] = row[x * 3 + 2];
        dst[x * 4 + 3] = 255;
      }
    }
    // The rebuilt row becomes the next row's upper neighbour. What cur then holds does not matter,
    // as each filter writes the full stride.
    prev.swap(cur);
  }
  return std::optional<Pixels>(std::move(out));
}

}  // namespace tobrinel::image
