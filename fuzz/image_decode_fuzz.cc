// The helper's screenshots are bytes from another program. Decoding any bytes either fails with
// an "image: decode: " error or gives pixels that match the size (also the fast reader of plain
// PNGs); shrinking them never fails. The structure check agrees with the decoder on the size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/decode.h"
#include "image/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::image;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (Sniff(bytes) == Format::kPNG) {
    // The structure check that lets a small shot pass on unread: an error or a positive size,
    // and every file it passes that decodes has that size.
    auto checked = CheckPNG(bytes);
    if (!checked && checked.error().Text().rfind("image: decode: png: ", 0) != 0) std::abort();
    if (checked && (checked->width <= 0 || checked->height <= 0)) std::abort();
    if (checked) {
      auto px = Decode(bytes);
      if (px && (px->width != checked->width || px->height != checked->height)) std::abort();
    }
    auto plain = DecodePlainPNG(bytes);
    if (plain && *plain &&
        (*plain)->rgba.size() != static_cast<std::size_t>((*plain)->width) * (*plain)->height * 4) {
      std::abort();
    }
  }
  auto px = Decode(bytes);
  if (!px) {
    if (px.error().Text().rfind("image: decode: ", 0) != 0) std::abort();
    return 0;
  }
  if (px->width <= 0 || px->height <= 0 ||
      px->rgba.size() != static_cast<std::size_t>(px->width) * px->height * 4) {
    std::abort();
  }
  if (static_cast<std::int64_t>(px->width) * px->height <= 1 << 20) {
    const int w = px->width > 1 ? px->width / 2 : 1, h = px->height > 1 ? px->height / 2 : 1;
    if (!Scale(*px, w, h, Filter::kCatmullRom)) std::abort();
  }
  return 0;
}
