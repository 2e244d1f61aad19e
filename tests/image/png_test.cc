#include "image/png.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/png_decode.h"

namespace tobrinel::image {
namespace {

// A pattern with every channel varying independently, fully and partly transparent pixels, and
// runs of one colour (which the encoder's filters treat differently from noise).
std::vector<std::uint8_t> Pattern(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool run = x >= w / 2;
      p[0] = run ? 200 : static_cast<std::uint8_t>(x * 37 + y);
      p[1] = run ? 10 : static_cast<std::uint8_t>(y * 53 + 7);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 29);
      p[3] = (x + y) % 3 == 0 ? 255 : (x + y) % 3 == 1 ? 0 : 128;
    }
  }
  return px;
}

TEST(PngTest, RoundTripsThroughADecoder) {
  const struct { int w, h; } sizes[] = {{1, 1}, {7, 3}, {3, 7}, {64, 64}, {257, 5}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const std::vector<std::uint8_t> px = Pattern(s.w, s.h);
    auto png = EncodePNG(s.w, s.h, px);
    ASSERT_TRUE(png) << png.error();
    ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto back = testing::DecodePNG(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, s.w);
    EXPECT_EQ(back->height, s.h);
    // Transparent pixels keep their colour too: icons are drawn over other backgrounds later.
    EXPECT_EQ(back->rgba, px);
  }
}

TEST(PngTest, RefusesPixelsThatDoNotFitTheSize) {
  const std::vector<std::uint8_t> four(16);
  const struct {
    int w, h;
    size_t bytes;
    const char* text;
  } cases[] = {
      {0, 4, 0, "image: png: invalid size 0x4"},
      {2, -1, 16, "image: png: invalid size 2x-1"},
      {2, 2, 15, "image: png: 15 bytes of pixels for 2x2 (want 16)"},
      {2, 3, 16, "image: png: 16 bytes of pixels for 2x3 (want 24)"},
  };
  for (const auto& c : cases) {
    auto png = EncodePNG(c.w, c.h, std::span(four.data(), c.bytes));
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace tobrinel::image
