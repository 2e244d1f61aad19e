#include "image/scale.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(ScaleTest, RefusesSizesThatDoNotFitThePixels) {
  std::vector<std::uint8_t> px(4 * 4 * 4);
  EXPECT_FALSE(ScaleRGBA(4, 3, px, 2, 2));
  EXPECT_FALSE(ScaleRGBA(4, 4, px, 0, 2));
  EXPECT_FALSE(ScaleRGBA(0, 4, px, 2, 2));
}

}  // namespace
}  // namespace tobrinel::image
