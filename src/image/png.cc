/*
 * Guards both PNG encoders: the sides are tested before they are multiplied, because a negative
 * int would turn huge as unsigned, and two positive ints times 4 still fit in 64 bits.
 */
#include "image/png.h"

#include <string>

namespace tobrinel::image {

Error CheckPNGInput(int width, int height, std::span<const std::uint8_t> rgba) {
  if (width <= 0 || height <= 0) {
    return Error("image: png: invalid size " + std::to_string(width) + "x" +
                 std::to_string(height));
  }
  const auto want = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (rgba.size() != want) {
    return Error("image: png: " + std::to_string(rgba.size()) + " bytes of pixels for " +
                 std::to_string(width) + "x" + std::to_string(height) + " (want " +
                 std::to_string(want) + ")");
  }
  return Error();
}

}  // namespace tobrinel::image
