#include "image/scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tobrinel::image {
namespace {

TEST(ScaleTest, FitWithinKeepsTheAspectAndRoundsToTheNearestPixel) {
  const struct {
    int w, h, edge;
    int want_w, want_h;
    double scale;
  } cases[] = {
      {2560, 1440, 1280, 1280, 720, 0.5}, {1000, 3000, 1280, 427, 1280, 0.427},
      {1280, 1280, 1280, 1280, 1280, 1},                                    // already fits
      {800, 600, 1280, 800, 600, 1},      {5000, 1, 1280, 1280, 1, 0.256},  // never below one pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Fit f = FitWithin(c.w, c.h, c.edge);
    EXPECT_EQ(f.width, c.want_w);
    EXPECT_EQ(f.height, c.want_h);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
  }
}

TEST(ScaleTest, HalvingAveragesEachBlockOfFour) {
  // 4 x 2 pixels: each 2 x 2 block has its own values per channel.
  std::vector<std::uint8_t> px(4 * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = &px[static_cast<size_t>((y * 4 + x) * 4)];
      const int block = x / 2;
      p[0] = static_cast<std::uint8_t>(block == 0 ? 10 + 20 * (x + y) : 200);
      p[1] = static_cast<std::uint8_t>(block == 0 ? 0 : 100 + x + y);
      p[2] = 255;
      p[3] = static_cast<std::uint8_t>(block == 0 ? 255 : 0);
    }
  }
  auto out = ScaleRGBA(4, 2, px, 2, 1);
  ASSERT_TRUE(out) << out.error();
  // Block 0: red 10, 30, 30, 50 -> 30; block 1: green 102, 103, 103, 104 -> 103.
  const std::vector<std::uint8_t> want{30, 0, 255, 255, 200, 103, 255, 0};
  EXPECT_EQ(*out, want);
}

TEST(ScaleTest, KeepsAUniformImageUniformAndCopiesTheSameSize) {
  std::vector<std::uint8_t> px(7 * 5 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 12, px[i + 1] = 34, px[i + 2] = 56, px[i + 3] = 255;
  }
  for (auto [w, h] : {std::pair{3, 2}, std::pair{16, 11}, std::pair{7, 5}}) {
    auto out = ScaleRGBA(7, 5, px, w, h);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), static_cast<size_t>(w * h * 4));
    for (size_t i = 0; i < out->size(); i += 4) {
      ASSERT_EQ((*out)[i], 12);
      ASSERT_EQ((*out)[i + 1], 34);
      ASSERT_EQ((*out)[i + 2], 56);
      ASSERT_EQ((*out)[i + 3], 255);
    }
  }
}

// Each channel is filtered on its own, with the same weights at every position of a row, whatever
// the sizes: a channel scaled within a colour image equals that channel scaled alone. Odd sizes
// reach the loops' remainders; noise makes any mixed-up lane or weight show.
TEST(ScaleTest, EachChannelIsScaledAsIfAlone) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    return seed = seed * 1103515245u + 12345u, static_cast<std::uint8_t>(seed >> 16);
  };
  const int w = 37, h = 23;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : rgba) b = next();
  for (Filter f : {Filter::kCatmullRom, Filter::kBilinear}) {
    for (auto [tw, th] :
         {std::pair{13, 9}, std::pair{36, 22}, std::pair{61, 40}, std::pair{5, 31}}) {
      SCOPED_TRACE(std::to_string(tw) + "x" + std::to_string(th));
      auto all = ScaleRGBA(w, h, rgba, tw, th, f);
      ASSERT_TRUE(all) << all.error();
      for (int c = 0; c < 4; ++c) {
        std::vector<std::uint8_t> one(rgba.size());
        for (std::size_t i = 0; i < rgba.size(); ++i)
          one[i] = rgba[i / 4 * 4 + static_cast<std::size_t>(c)];
        auto alone = ScaleRGBA(w, h, one, tw, th, f);
        ASSERT_TRUE(alone) << alone.error();
        for (std::size_t i = 0; i < alone->size(); i += 4) {
          ASSERT_EQ((*all)[i + static_cast<std::size_t>(c)], (*alone)[i])
              << "channel " << c << " at " << i / 4;
          ASSERT_EQ((*alone)[i], (*alone)[i + 3]) << "lanes of one value differ at " << i / 4;
        }
      }
    }
  }
}

// The taps lie symmetrically about each output pixel, so the picture turned left to right (or
// upside down) scales to the result turned the same way, up to the rounding of the weights: a
// weight given to the wrong source pixel breaks this at once on noise.
TEST(ScaleTest, AMirroredPictureScalesToTheMirroredResult) {
  std::uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  const int w = 41, h = 29;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : rgba) b = next();
  auto at = [](const std::vector<std::uint8_t>& px, int width, int x, int y, int c) {
    return px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)) *
                  4 +
              static_cast<std::size_t>(c)];
  };
  for (bool across : {true, false}) {
    std::vector<std::uint8_t> turned(rgba.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          turned[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4 +
                 static_cast<std::size_t>(c)] =
              across ? at(rgba, w, w - 1 - x, y, c) : at(rgba, w, x, h - 1 - y, c);
        }
      }
    }
    for (Filter f : {Filter::kCatmullRom, Filter::kBilinear}) {
      for (auto [tw, th] : {std::pair{17, 11}, std::pair{27, 19}, std::pair{70, 50}}) {
        SCOPED_TRACE(std::to_string(tw) + "x" + std::to_string(th) +
                     (across ? " across" : " down"));
        auto a = ScaleRGBA(w, h, rgba, tw, th, f);
        auto b = ScaleRGBA(w, h, turned, tw, th, f);
        ASSERT_TRUE(a && b);
        for (int y = 0; y < th; ++y) {
          for (int x = 0; x < tw; ++x) {
            for (int c = 0; c < 4; ++c) {
              const int mx = across ? tw - 1 - x : x, my = across ? y : th - 1 - y;
              ASSERT_LE(std::abs(at(*a, tw, x, y, c) - at(*b, tw, mx, my, c)), 1)
                  << x << "," << y << " channel " << c;
            }
          }
        }
      }
    }
  }
}

TEST(ScaleTest, RefusesSizesThatDoNotFitThePixels) {
  std::vector<std::uint8_t> px(4 * 4 * 4);
  EXPECT_FALSE(ScaleRGBA(4, 3, px, 2, 2));
  EXPECT_FALSE(ScaleRGBA(4, 4, px, 0, 2));
  EXPECT_FALSE(ScaleRGBA(0, 4, px, 2, 2));
}

}  // namespace
}  // namespace tobrinel::image
