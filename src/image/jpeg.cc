/*
 * Rejects bad sizes, quality or buffer length before an encoder touches the pixels; the tests run
 * in that order, the first failure is returned, and an empty Error means success.
 */
#include "image/jpeg.h"

#include <cstddef>

namespace tobrinel::image {

Error CheckJPEGInput(int width, int height, std::span<const std::uint8_t> rgba, int quality) {
  // JPEG's frame header holds 16-bit sizes.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    return Error("image: jpeg: size out of range");
  }
  if (quality < 1 || quality > 100) return Error("image: jpeg: quality out of range");
  if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return Error("image: jpeg: pixel data does not match the size");
  }
  return Error();
}

}  // namespace tobrinel::image
