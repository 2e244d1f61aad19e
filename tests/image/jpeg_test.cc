/*
 * Encodes generated RGBA images as JPEG and checks the result by size, leading bytes and average
 * colour error after an independent decoder has read it back. Lossy output rules out exact
 * comparison, so Gradient supplies content that compresses with little error, and the quality test
 * adds noise to get a clear difference.
 */
#include "image/jpeg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/jpeg_decode.h"

namespace tobrinel::image {
namespace {

// Smooth gradients (what JPEG keeps well) in every channel, with an alpha the encoder must drop.
std::vector<std::uint8_t> Gradient(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // The ramp reaches exactly 255 in the last column: for w = 17, 16 * 255 / 16. With a width
      // of 1 the divisor would be zero, so 1 replaces it; rows work alike.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
      p[3] = 77;
    }
  }
  return px;
}

TEST(JpegTest, DecodesToTheSameSizeAndNearlyTheSamePixels) {
  const struct { int w, h; } sizes[] = {{1, 1}, {17, 9}, {1280, 720}, {427, 1280}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const auto px = Gradient(s.w, s.h);
    auto jpeg = EncodeJPEG(s.w, s.h, px, 75);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_EQ(jpeg->substr(0, 3), std::string("\xff\xd8\xff", 3));
    auto back = testing::DecodeJPEG(*jpeg);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, s.w);
    ASSERT_EQ(back->height, s.h);
    // Lossy, but a smooth image comes back close on average in every colour channel.
    long long diff = 0;
    // Steps by whole pixels and compares three channels; alpha is skipped because JPEG can't
    // return the 77.
    for (size_t i = 0; i < px.size(); i += 4) {
      for (int c = 0; c < 3; ++c) diff += std::abs(int(px[i + c]) - int(back->rgba[i + c]));
    }
    EXPECT_LT(static_cast<double>(diff) / (static_cast<double>(px.size()) / 4 * 3), 6.0);
  }
}

TEST(JpegTest, QualityChangesTheSize) {
  // The size comparison below means nothing if both qualities produce the same file.
  if (testing::EncoderIgnoresQuality()) GTEST_SKIP() << "this encoder ignores the quality";
  const auto px = Gradient(256, 256);
  std::vector<std::uint8_t> noisy = px;
  // XORs in bits 24 to 31 of a multiplicative hash of the index: noise that is the same in every
  // run. For i = 1 the byte is 0x9e.
  for (size_t i = 0; i < noisy.size(); ++i)
    noisy[i] = static_cast<std::uint8_t>(noisy[i] ^ (i * 2654435761u >> 24));
  auto low = EncodeJPEG(256, 256, noisy, 20);
  auto high = EncodeJPEG(256, 256, noisy, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(JpegTest, RefusesBadInput) {
  std::vector<std::uint8_t> px(4 * 4 * 4);
  EXPECT_EQ(EncodeJPEG(4, 3, px, 75).error().Text(),
            "image: jpeg: pixel data does not match the size");
  EXPECT_EQ(EncodeJPEG(4, 4, px, 0).error().Text(), "image: jpeg: quality out of range");
  // 64 bytes don't match 0 x 4 either, so this text also shows that the size is checked before the
  // data length.
  EXPECT_EQ(EncodeJPEG(0, 4, px, 75).error().Text(), "image: jpeg: size out of range");
}

}  // namespace
}  // namespace tobrinel::image
