// Resampling of RGBA images to another size, for everything the agent sends smaller than it
// captured (screenshots of runs and recordings).
//
// The scaler is separable (rows, then columns) with precomputed fixed-point weights. When it
// shrinks, the filter is widened by the shrink factor, so every source pixel contributes and thin
// lines and text do not alias away. Channels are filtered as they are (not premultiplied by
// alpha): the images it serves are opaque.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "image/pixels.h"

namespace tobrinel::image {

enum class Filter {
  kBilinear,    // the triangle filter: cheap and soft
  kCatmullRom,  // the cubic of Catmull and Rom: sharper edges, the choice for screenshots
};

// The source of width * height RGBA pixels resampled to to_width * to_height. Fails with
// "image: scale: ..." for sizes that are not positive or pixels that do not match the size.
// Safe from several threads.
Result<std::vector<std::uint8_t>> ScaleRGBA(int width, int height,
                                            std::span<const std::uint8_t> rgba, int to_width,
                                            int to_height, Filter filter);
Result<Pixels> Scale(const Pixels& src, int to_width, int to_height, Filter filter);

// The size that fits `width` x `height` into a square of `max_edge`, keeping the aspect: the
// longer edge becomes `max_edge` and the other one is rounded to the nearest pixel (at least 1).
// Images that already fit keep their size.
struct Fit {
  int width = 0;
  int height = 0;
  double scale = 1;  // new width / old width; 1 when the size is kept
};
Fit FitWithin(int width, int height, int max_edge);

// The recorder's resize (fit.cc): bilinear interpolation with the sample points at pixel centres,
// so that halving an image averages each 2 x 2 block, with a direct path for that case. Fails with
// "image: scale: ..." when the sizes do not fit the pixels or are not positive.
Result<std::vector<std::uint8_t>> ScaleRGBA(int width, int height,
                                            std::span<const std::uint8_t> rgba, int to_width,
                                            int to_height);

}  // namespace tobrinel::image
