// Images in memory, as the decoders produce them and the scaler reads and writes them.
#pragma once

#include <cstdint>
#include <vector>

namespace tobrinel::image {

// 4 bytes per pixel in R, G, B, A order, rows top to bottom without padding (the layout of
// platform::Image, so the two trade their pixel vectors by moving them).
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

}  // namespace tobrinel::image
