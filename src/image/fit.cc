// The recorder's scaler: bilinear between pixel centres, exact 2 x 2 averages when halving.
#include "image/scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tobrinel::image {

Fit FitWithin(int width, int height, int max_edge) {
  Fit f{width, height, 1};
  const int m = std::max(width, height);
  if (width <= 0 || height <= 0 || max_edge <= 0 || m <= max_edge) return f;
  auto edge = [&](int v) {
    return std::max(1, static_cast<int>(static_cast<double>(v) * max_edge / m + 0.5));
  };
  f.width = edge(width);
  f.height = edge(height);
  f.scale = static_cast<double>(f.width) / width;
  return f;
}

namespace {

// Fixed point with 8 fraction bits: weights 0..256, two passes fit in 32 bits.
constexpr int kCentreShift = 8;
constexpr int kCentreOne = 1 << kCentreShift;

struct CentreTap {
  int i0;  // first source index
  int i1;  // second source index (== i0 at the edges)
  int w1;  // weight of i1 in 0..kCentreOne; i0 weighs kCentreOne - w1
};

// Where each destination column (or row) samples the source: centre to centre.
std::vector<CentreTap> CentreTaps(int from, int to) {
  std::vector<CentreTap> taps(static_cast<std::size_t>(to));
  const double ratio = static_cast<double>(from) / to;
  for (int d = 0; d < to; ++d) {
    double s = (d + 0.5) * ratio - 0.5;
    if (s < 0) s = 0;
    int i0 = static_cast<int>(s);
    if (i0 > from - 1) i0 = from - 1;
    const int i1 = std::min(i0 + 1, from - 1);
    int w1 = static_cast<int>(std::lround((s - i0) * kCentreOne));
    if (i1 == i0) w1 = 0;
    taps[static_cast<std::size_t>(d)] = CentreTap{i0, i1, w1};
  }
  return taps;
}

}  // namespace

Result<std::vector<std::uint8_t>> ScaleRGBA(int width, int height,
                                            std::span<const std::uint8_t> rgba, int to_width,
                                            int to_height) {
  if (width <= 0 || height <= 0 || to_width <= 0 || to_height <= 0) {
    return Fail(Error("image: scale: sizes must be positive"));
  }
  const auto src_row = static_cast<std::size_t>(width) * 4;
  if (rgba.size() != src_row * static_cast<std::size_t>(height)) {
    return Fail(Error("image: scale: pixel data does not match the size"));
  }
  const auto dst_row = static_cast<std::size_t>(to_width) * 4;
  std::vector<std::uint8_t> out(dst_row * static_cast<std::size_t>(to_height));
  if (to_width == width && to_height == height) {
    std::copy(rgba.begin(), rgba.end(), out.begin());
    return out;
  }
  if (width == 2 * to_width && height == 2 * to_height) {
    // Exact halving (a 2560 x 1440 screen to 1280 x 720): the bilinear samples fall midway between
    // pixels, so each result is the rounded mean of a 2 x 2 block, the same value the general path
    // computes, at a fraction of its cost.
    for (int dy = 0; dy < to_height; ++dy) {
      const std::uint8_t* a = rgba.data() + static_cast<std::size_t>(2 * dy) * src_row;
      const std::uint8_t* b = a + src_row;
      std::uint8_t* d = out.data() + static_cast<std::size_t>(dy) * dst_row;
      for (std::size_t i = 0; i < dst_row; i += 4, a += 8, b += 8) {
        for (int c = 0; c < 4; ++c) {
          d[i + c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
        }
      }
    }
    return out;
  }
  const auto xs = CentreTaps(width, to_width);
  const auto ys = CentreTaps(height, to_height);
  // Two source rows interpolated horizontally (scaled by kCentreOne), reused while consecutive
  // destination rows sample the same source rows.
  std::vector<std::uint32_t> row0(dst_row), row1(dst_row);
  int have0 = -1, have1 = -1;
  auto horizontal = [&](int sy, std::vector<std::uint32_t>& buf) {
    const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(sy) * src_row;
    std::uint32_t* o = buf.data();
    for (const CentreTap& t : xs) {
      const std::uint8_t* a = src + static_cast<std::size_t>(t.i0) * 4;
      const std::uint8_t* b = src + static_cast<std::size_t>(t.i1) * 4;
      const std::uint32_t w1 = static_cast<std::uint32_t>(t.w1);
      const std::uint32_t w0 = kCentreOne - w1;
      o[0] = a[0] * w0 + b[0] * w1;
      o[1] = a[1] * w0 + b[1] * w1;
      o[2] = a[2] * w0 + b[2] * w1;
      o[3] = a[3] * w0 + b[3] * w1;
      o += 4;
    }
  };
  for (int dy = 0; dy < to_height; ++dy) {
    const CentreTap& t = ys[static_cast<std::size_t>(dy)];
    if (have0 != t.i0) {
      if (have1 == t.i0) {
        std::swap(row0, row1);
        std::swap(have0, have1);
      } else {
        horizontal(t.i0, row0);
        have0 = t.i0;
      }
    }
    if (have1 != t.i1) {
      horizontal(t.i1, row1);
      have1 = t.i1;
    }
    const std::uint32_t w1 = static_cast<std::uint32_t>(t.w1);
    const std::uint32_t w0 = kCentreOne - w1;
    std::uint8_t* d = out.data() + static_cast<std::size_t>(dy) * dst_row;
    const std::uint32_t* a = row0.data();
    const std::uint32_t* b = row1.data();
    constexpr std::uint32_t kRound = 1u << (2 * kCentreShift - 1);
    for (std::size_t i = 0; i < dst_row; ++i) {
      d[i] = static_cast<std::uint8_t>((a[i] * w0 + b[i] * w1 + kRound) >> (2 * kCentreShift));
    }
  }
  return out;
}

}  // namespace tobrinel::image
