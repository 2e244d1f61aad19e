#include "image/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

// SSE2 is part of every x86-64 processor; other machines take the plain loops.
#if defined(__SSE2__)
#include <emmintrin.h>
#define TOBRINEL_SCALE_SSE2 1
#else
#define TOBRINEL_SCALE_SSE2 0
#endif

namespace tobrinel::image {

namespace {

// Weights are fixed point with this many fraction bits: 8-bit samples times weights that sum to
// one stay far inside 32 bits, also with the negative lobes of the cubic.
constexpr int kBits = 14;
constexpr std::int32_t kOne = 1 << kBits;

double Triangle(double x) {
  x = std::abs(x);
  return x < 1 ? 1 - x : 0;
}

// The cubic with a = -0.5.
double CatmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each output position along one axis: the first source position it reads and its weights.
struct Taps {
  int size = 0;                      // taps per output position (the widest)
  std::vector<int> first;            // per output position
  std::vector<std::int32_t> weight;  // size per output position; unused ones are 0
};

Taps MakeTaps(int in, int out, Filter filter) {
  const double support1 = filter == Filter::kBilinear ? 1.0 : 2.0;
  double (*kernel)(double) = filter == Filter::kBilinear ? Triangle : CatmullRom;
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);
  const double support = support1 * widen;
  Taps t;
  t.size = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(static_cast<std::size_t>(out));
  t.weight.assign(static_cast<std::size_t>(out) * static_cast<std::size_t>(t.size), 0);
  std::vector<double> w(static_cast<std::size_t>(t.size));
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = static_cast<int>(center - support + 0.5);
    int hi = static_cast<int>(center + support + 0.5);
    lo = std::max(lo, 0);
    hi = std::min(hi, in);
    if (hi - lo > t.size) hi = lo + t.size;
    double sum = 0;
    const int n = hi - lo;
    for (int k = 0; k < n; ++k) {
      w[static_cast<std::size_t>(k)] = kernel((lo + k - center + 0.5) / widen);
      sum += w[static_cast<std::size_t>(k)];
    }
    t.first[static_cast<std::size_t>(i)] = lo;
    std::int32_t* dst = &t.weight[static_cast<std::size_t>(i) * static_cast<std::size_t>(t.size)];
    if (n <= 0 || sum == 0) {
      // Cannot happen for positive sizes; keep the nearest pixel all the same.
      t.first[static_cast<std::size_t>(i)] = std::clamp(static_cast<int>(center), 0, in - 1);
      dst[0] = kOne;
      continue;
    }
    // Rounded weights need not sum to one exactly; the largest takes the difference, so a flat
    // area stays exactly flat.
    std::int32_t total = 0;
    int biggest = 0;
    for (int k = 0; k < n; ++k) {
      dst[k] = static_cast<std::int32_t>(std::lround(w[static_cast<std::size_t>(k)] / sum * kOne));
      total += dst[k];
      if (dst[k] > dst[biggest]) biggest = k;
    }
    dst[biggest] += kOne - total;
  }
  return t;
}

inline std::uint8_t Clamp8(std::int32_t v) {
  v = (v + (kOne >> 1)) >> kBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if TOBRINEL_SCALE_SSE2
// Two weights as the 16-bit pair that multiplies an interleaved pair of samples: every weight fits,
// as none exceeds one (kOne) by more than the rounding correction, nor falls below the cubic's
// negative lobe.
inline __m128i WeightPair(std::int32_t w0, std::int32_t w1) {
  return _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(w1) << 16) |
                                         (static_cast<std::uint32_t>(w0) & 0xffffu)));
}

// Four channel sums rounded, shifted and clamped to bytes as Clamp8 does.
inline void StorePixel(std::uint8_t* dst, __m128i acc) {
  __m128i v = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(kOne >> 1)), kBits);
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  const auto px = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(dst, &px, 4);
}
#endif

}  // namespace

Result<std::vector<std::uint8_t>> ScaleRGBA(int width, int height,
                                            std::span<const std::uint8_t> rgba, int to_width,
                                            int to_height, Filter filter) {
  if (width <= 0 || height <= 0 || to_width <= 0 || to_height <= 0) {
    return Fail(Error("image: scale: invalid size " + std::to_string(width) + "x" +
                      std::to_string(height) + " to " + std::to_string(to_width) + "x" +
                      std::to_string(to_height)));
  }
  const auto want = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (rgba.size() != want) {
    return Fail(Error("image: scale: " + std::to_string(rgba.size()) + " bytes of pixels for " +
                      std::to_string(width) + "x" + std::to_string(height)));
  }
  const auto w = static_cast<std::size_t>(width);
  const auto tw = static_cast<std::size_t>(to_width);
  const auto th = static_cast<std::size_t>(to_height);

  // Rows first, into an image of the new width and the old height.
  std::vector<std::uint8_t> mid;
  if (to_width == width) {
    mid.assign(rgba.begin(), rgba.end());
  } else {
    const Taps tx = MakeTaps(width, to_width, filter);
    mid.resize(tw * static_cast<std::size_t>(height) * 4);
    const auto ts = static_cast<std::size_t>(tx.size);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
      const std::uint8_t* row = rgba.data() + y * w * 4;
      std::uint8_t* out = mid.data() + y * tw * 4;
      for (std::size_t x = 0; x < tw; ++x) {
        const std::int32_t* wt = &tx.weight[x * ts];
        const std::uint8_t* src = row + static_cast<std::size_t>(tx.first[x]) * 4;
        const std::size_t n = std::min(ts, w - static_cast<std::size_t>(tx.first[x]));
#if TOBRINEL_SCALE_SSE2
        // Two source pixels per step: their channels interleaved as 16-bit pairs, each pair
        // multiplied by the two weights and summed in one instruction. The same integer sums as
        // below, so the results are identical.
        __m128i acc = _mm_setzero_si128();
        const __m128i zero = _mm_setzero_si128();
        std::size_t k = 0;
        for (; k + 1 < n; k += 2) {
          std::uint64_t two;
          std::memcpy(&two, src + k * 4, 8);
          const __m128i px = _mm_cvtsi64_si128(static_cast<long long>(two));
          const __m128i pairs =
              _mm_unpacklo_epi8(_mm_unpacklo_epi8(px, _mm_srli_si128(px, 4)), zero);
          acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, WeightPair(wt[k], wt[k + 1])));
        }
        if (k < n) {
          std::uint32_t one;
          std::memcpy(&one, src + k * 4, 4);
          const __m128i px = _mm_cvtsi32_si128(static_cast<int>(one));
          const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(px, zero), zero);
          acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, WeightPair(wt[k], 0)));
        }
        StorePixel(out + x * 4, acc);
#else
        std::int32_t r = 0, g = 0, b = 0, a = 0;
        for (std::size_t k = 0; k < n; ++k) {
          r += src[k * 4] * wt[k];
          g += src[k * 4 + 1] * wt[k];
          b += src[k * 4 + 2] * wt[k];
          a += src[k * 4 + 3] * wt[k];
        }
        out[x * 4] = Clamp8(r);
        out[x * 4 + 1] = Clamp8(g);
        out[x * 4 + 2] = Clamp8(b);
        out[x * 4 + 3] = Clamp8(a);
#endif
      }
    }
  }
  if (to_height == height) return mid;

  // Then columns, a whole output row at a time so that memory is read in order.
  const Taps ty = MakeTaps(height, to_height, filter);
  const auto ts = static_cast<std::size_t>(ty.size);
  const std::size_t stride = tw * 4;
  std::vector<std::uint8_t> out(stride * th);
  std::vector<std::int32_t> acc(stride);
  for (std::size_t y = 0; y < th; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* wt = &ty.weight[y * ts];
    const auto first = static_cast<std::size_t>(ty.first[y]);
    const std::size_t n = std::min(ts, static_cast<std::size_t>(height) - first);
    std::size_t k = 0;
#if TOBRINEL_SCALE_SSE2
    // Two source rows per step, their bytes interleaved as 16-bit pairs and multiplied by the two
    // weights in one instruction: the same sums as the plain loop.
    const std::size_t wide = stride - stride % 16;
    const __m128i zero = _mm_setzero_si128();
    for (; k + 1 < n; k += 2) {
      const std::uint8_t* r0 = mid.data() + (first + k) * stride;
      const std::uint8_t* r1 = r0 + stride;
      const __m128i wp = WeightPair(wt[k], wt[k + 1]);
      std::int32_t* a = acc.data();
      for (std::size_t i = 0; i < wide; i += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
        const __m128i lo = _mm_unpacklo_epi8(p0, p1), hi = _mm_unpackhi_epi8(p0, p1);
        const __m128i sums[4] = {_mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp),
                                 _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp),
                                 _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp),
                                 _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp)};
        for (int q = 0; q < 4; ++q) {
          auto* at = reinterpret_cast<__m128i*>(a + i + 4 * static_cast<std::size_t>(q));
          _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), sums[q]));
        }
      }
      for (std::size_t i = wide; i < stride; ++i) a[i] += r0[i] * wt[k] + r1[i] * wt[k + 1];
    }
#endif
    for (; k < n; ++k) {
      const std::int32_t f = wt[k];
      if (f == 0) continue;
      const std::uint8_t* src = mid.data() + (first + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += src[i] * f;
    }
    std::uint8_t* dst = out.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = Clamp8(acc[i]);
  }
  return out;
}

Result<Pixels> Scale(const Pixels& src, int to_width, int to_height, Filter filter) {
  auto px = ScaleRGBA(src.width, src.height, src.rgba, to_width, to_height, filter);
  if (!px) return Fail(px.error());
  return Pixels{to_width, to_height, std::move(*px)};
}

}  // namespace tobrinel::image
