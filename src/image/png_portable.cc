// The portable PNG encoder: one IHDR, one IDAT compressed with zlib, IEND. Rows use the "Sub"
// filter, which suits screenshots and icons (long runs of one colour) at little cost.
#include <zlib.h>

#include <cstring>
#include <limits>

#include "image/png.h"

namespace tobrinel::image {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutChunk(std::string& out, const char type[4], const std::string& data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start),
              static_cast<uInt>(out.size() - start));
  PutU32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Result<std::string> EncodePNG(int width, int height, std::span<const std::uint8_t> rgba) {
  if (Error err = CheckPNGInput(width, height, rgba)) return Fail(err);
  if (static_cast<std::uint64_t>(width) * 4 + 1 > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Error("image: png: image too large"));
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  std::string raw;
  raw.resize((stride + 1) * static_cast<size_t>(height));
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    const std::uint8_t* row = rgba.data() + y * stride;
    char* dst = raw.data() + y * (stride + 1);
    dst[0] = 1;  // Sub: each byte minus the same channel of the pixel to its left
    std::memcpy(dst + 1, row, 4);
    for (size_t i = 4; i < stride; ++i) dst[1 + i] = static_cast<char>(row[i] - row[i - 4]);
  }
  if (raw.size() > std::numeric_limits<uLong>::max() / 2) {
    return Fail(Error("image: png: image too large"));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string idat(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
                           reinterpret_cast<const Bytef*>(raw.data()),
                           static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return Fail(Error("image: png: compress: zlib error " + std::to_string(rc)));
  idat.resize(size);

  std::string ihdr;
  PutU32(ihdr, static_cast<std::uint32_t>(width));
  PutU32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", std::string());
  return out;
}

}  // namespace tobrinel::image
