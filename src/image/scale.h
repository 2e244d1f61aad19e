// Resizing in-memory RGBA images, for screenshots that must not exceed an edge length before they
// are encoded. Portable code, so both targets give the same pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tobrinel::image {

// The size that fits `width` x `height` into a square of `max_edge`, keeping the aspect: the
// longer edge becomes `max_edge` and the other one is rounded to the nearest pixel (at least 1).
// Images that already fit keep their size.
struct Fit {
  int width = 0;
  int height = 0;
  double scale = 1;  // new width / old width; 1 when the size is kept
};
Fit FitWithin(int width, int height, int max_edge);

// Resizes an RGBA image (4 bytes per pixel, rows top to bottom without padding) by bilinear
// interpolation, with the sample points at pixel centres: halving an image averages each 2 x 2
// block. Fails with "image: scale: ..." when the sizes do not fit the pixels or are not positive.
// Thread-safe (no state).
Result<std::vector<std::uint8_t>> ScaleRGBA(int width, int height,
                                            std::span<const std::uint8_t> rgba, int to_width,
                                            int to_height);

}  // namespace tobrinel::image
