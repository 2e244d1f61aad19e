/*
 * Feeds in-memory byte strings to the PNG and JPEG readers and small pixel arrays to the scaler,
 * then compares sizes, bytes and error texts. Good PNGs come from EncodePNG, so those tests depend
 * on the encoder as well as the reader. Bad inputs are made from good ones by cutting, by changing
 * a byte, or by WithHeader, which keeps the header's CRC valid so that a test reaches the check
 * behind it. Solid builds flat images and At finds single pixels in a result. Each result is
 * asserted before its value or error is read, since a failed ASSERT leaves the test at once.
 */
#include "image/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/png.h"
#include "image/scale.h"

namespace tobrinel::image {
namespace {

// A 16 x 8 JPEG (quality 95): the left half red (230, 20, 20), the right half blue (20, 20, 230).
const std::string kJpeg(
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00"
    "\x43"
    "\x00\x02\x01\x01\x01\x01\x01\x02\x01\x01\x01\x02\x02\x02\x02\x02\x04\x03\x02\x02\x02\x02\x05"
    "\x04"
    "\x04\x03\x04\x06\x05\x06\x06\x06\x05\x06\x06\x06\x07\x09\x08\x06\x07\x09\x07\x06\x06\x08\x0b"
    "\x08"
    "\x09\x0a\x0a\x0a\x0a\x0a\x06\x08\x0b\x0c\x0b\x0a\x0c\x09\x0a\x0a\x0a\xff\xdb\x00\x43\x01\x02"
    "\x02"
    "\x02\x02\x02\x02\x05\x03\x03\x05\x0a\x07\x06\x07\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"
    "\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"
    "\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\xff\xc0\x00\x11\x08\x00\x08\x00\x10"
    "\x03"
    "\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x1f\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x10"
    "\x00"
    "\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d\x01\x02\x03\x00\x04\x11\x05\x12"
    "\x21"
    "\x31\x41\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91\xa1\x08\x23\x42\xb1\xc1\x15\x52\xd1\xf0"
    "\x24"
    "\x33\x62\x72\x82\x09\x0a\x16\x17\x18\x19\x1a\x25\x26\x27\x28\x29\x2a\x34\x35\x36\x37\x38\x39"
    "\x3a"
    "\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69"
    "\x6a"
    "\x73\x74\x75\x76\x77\x78\x79\x7a\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98"
    "\x99"
    "\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4\xc5"
    "\xc6"
    "\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea"
    "\xf1"
    "\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xc4\x00\x1f\x01\x00\x03\x01\x01\x01\x01\x01\x01\x01"
    "\x01"
    "\x01\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x11"
    "\x00"
    "\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77\x00\x01\x02\x03\x11\x04\x05\x21"
    "\x31"
    "\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32\x81\x08\x14\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0"
    "\x15"
    "\x62\x72\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17\x18\x19\x1a\x26\x27\x28\x29\x2a\x35\x36\x37\x38"
    "\x39"
    "\x3a\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68"
    "\x69"
    "\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96"
    "\x97"
    "\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3"
    "\xc4"
    "\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9"
    "\xea"
    "\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00"
    "\xf9"
    "\x2e\xbe\x63\xa2\x8a\xfe\x8c\xfa\x00\xff\x00\xcd\x49\xff\x00\x72\x7f\xfb\xb4\x7f\x58\x7d\x37"
    "\x7f"
    "\xe6\x41\xff\x00\x73\x5f\xfb\xac\x7f\xff\xd9",
    659);

// Builds w * h opaque pixels, four bytes each, so the array always matches the stated size. The
// count is computed in int, which suits the small sizes here: the largest, 640 x 360, is 230400
// pixels.
Pixels Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Pixels p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, 255});
  return p;
}

// Points at the four bytes of pixel (x, y) in row-major order: in a 16-wide image (13, 4) starts
// at byte (4 * 16 + 13) * 4 = 308. The pointer goes into p.rgba, so p must outlive it and stay
// unchanged, and x and y must lie inside the image because nothing checks them here.
const std::uint8_t* At(const Pixels& p, int x, int y) {
  return &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
}

TEST(DecodeTest, ReadsWhatTheEncoderWrote) {
  Pixels src{5, 3, {}};
  // The 15 pixels fill 5 x 3. Red climbs from 0 to 14 * 17 = 238 without wrapping, so each pixel
  // is distinct and a swapped row or column shows. Alpha alternates between 100 and 255, so a
  // reader that multiplied colour by alpha would fail the exact comparison.
  for (int i = 0; i < 15; ++i) {
    src.rgba.insert(src.rgba.end(), {static_cast<std::uint8_t>(i * 17), 3, 250,
                                     static_cast<std::uint8_t>(i % 2 ? 255 : 100)});
  }
  auto png = EncodePNG(src.width, src.height, src.rgba);
  ASSERT_TRUE(png) << png.error();
  auto back = Decode(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->rgba, src.rgba);
}

TEST(DecodeTest, ReadsAJpegAsOpaquePixels) {
  auto px = Decode(kJpeg);
  ASSERT_TRUE(px) << px.error();
  ASSERT_EQ(px->width, 16);
  ASSERT_EQ(px->height, 8);
  // Both samples sit well away from the colour boundary at x = 8, where lossy compression can mix
  // red and blue. Even there the values are only near the originals, hence the tolerance of 12.
  const std::uint8_t* red = At(*px, 2, 4);
  const std::uint8_t* blue = At(*px, 13, 4);
  EXPECT_NEAR(red[0], 230, 12);
  EXPECT_NEAR(red[2], 20, 12);
  EXPECT_NEAR(blue[0], 20, 12);
  EXPECT_NEAR(blue[2], 230, 12);
  // A baseline JPEG of this kind carries no alpha, so the reader has to fill in 255 itself, and
  // this value is exact.
  EXPECT_EQ(red[3], 255);
}

// The PNG with its header's 13 bytes replaced (and the header's CRC fixed up).
std::string WithHeader(const std::string& png, const std::string& ihdr) {
  std::string out = png;
  // The header's data starts at 16: 8 bytes of signature, 4 of length and 4 of chunk type come
  // before it. ihdr must be exactly 13 bytes, or everything behind it shifts and the CRC lands in
  // the wrong place.
  out.replace(16, 13, ihdr);
  std::uint32_t crc = 0xffffffffu;
  // A PNG chunk's CRC covers its type and data but not its length, so the sum runs over bytes 12
  // to 28.
  for (int i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(out[static_cast<std::size_t>(i)]);
    // One bit of the reflected CRC-32 per round: 0u - (crc & 1u) is all ones when the low bit is
    // set and zero otherwise, which applies the polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // PNG stores numbers big-endian: k = 0 writes the top byte at 29, k = 3 the lowest at 32.
  for (int k = 0; k < 4; ++k) {
    out[29 + static_cast<std::size_t>(k)] = static_cast<char>(crc >> (24 - 8 * k));
  }
  return out;
}

TEST(DecodeTest, ThePlainReaderTakesScreenCapturesAndLeavesTheRest) {
  Pixels src{6, 5, {}};
  // Only the blue value i * i outgrows a byte; the cast keeps it modulo 256, so i = 29 gives 841 -
  // 768 = 73. Alpha stays at 255 throughout.
  for (int i = 0; i < 30; ++i) {
    src.rgba.insert(src.rgba.end(),
                    {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i),
                     static_cast<std::uint8_t>(i * i), 255});
  }
  auto png = EncodePNG(src.width, src.height, src.rgba);
  ASSERT_TRUE(png);
  auto plain = DecodePlainPNG(*png);
  ASSERT_TRUE(plain) << plain.error();
  // The answer has two layers: the outer one fails on a broken file, the inner one is empty when
  // the file is left to another reader. Both must hold before the pixels can be read.
  ASSERT_TRUE(*plain);
  EXPECT_EQ((*plain)->rgba, src.rgba);
  // 16 bits per channel: not for this reader, and no error.
  auto wide =
      DecodePlainPNG(WithHeader(*png, std::string("\0\0\0\x06\0\0\0\x05\x10\x06\0\0\0", 13)));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_FALSE(*wide);
  std::string flipped = *png;
  // Counting from the end, IEND takes 12 bytes and the CRC before it 4, so 20 back is the
  // fourth-last data byte. XOR with a nonzero value is sure to change it.
  flipped[flipped.size() - 20] ^= 0x55;  // inside the last IDAT: its CRC no longer fits
  EXPECT_FALSE(DecodePlainPNG(flipped));
}

// The check that lets a PNG pass on unread: its size, or an error for any break in its structure.
TEST(DecodeTest, CheckPNGNamesTheSizeOfAWholeFile) {
  auto png = EncodePNG(6, 5, Solid(6, 5, 1, 2, 3).rgba);
  ASSERT_TRUE(png);
  auto size = CheckPNG(*png);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 6);
  EXPECT_EQ(size->height, 5);
  // 16 bits per channel is still a PNG of its size.
  auto wide = CheckPNG(WithHeader(*png, std::string("\0\0\0\x07\0\0\0\x05\x10\x06\0\0\0", 13)));
  ASSERT_TRUE(wide) << wide.error();
  // The header now says 7 while the pixel data still belongs to a width of 6. Success with 7 shows
  // that the size comes from the header and the pixels are not compared with it.
  EXPECT_EQ(wide->width, 7);

  std::string flipped = *png;
  flipped[flipped.size() - 20] ^= 0x55;
  // A complete empty chunk: zero length, type, CRC. The explicit 12 is needed because the literal
  // starts with NUL bytes, which would otherwise end the string at once.
  const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  // The first 33 bytes are the signature (8) and the whole IHDR chunk (4 + 4 + 13 + 4 = 25), so
  // this file is well formed except for its lack of IDAT.
  const std::string header_only = png->substr(0, 33) + iend;
  // Each entry breaks one rule, and the exact text shows which check caught it. Cutting 20 bytes
  // ends inside the IDAT chunk, while cutting 12 ends cleanly between chunks, so the two give
  // different errors.
  const struct {
    const char* name;
    std::string data;
    const char* want;
  } bad[] = {
      {"a changed byte", flipped, "image: decode: png: CRC error in a chunk"},
      {"cut short", png->substr(0, png->size() - 20), "image: decode: png: truncated chunk"},
      {"without IEND", png->substr(0, png->size() - 12), "image: decode: png: truncated file"},
      {"without pixels", header_only, "image: decode: png: no IDAT"},
      {"a JPEG", std::string("\xff\xd8\xff\xe0", 4), "image: decode: png: no PNG signature"},
      {"zero width", WithHeader(*png, std::string("\0\0\0\0\0\0\0\x05\x08\x06\0\0\0", 13)),
       "image: decode: png: bad size"},
  };
  for (const auto& c : bad) {
    auto r = CheckPNG(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(DecodeTest, RefusesWhatIsNoImage) {
  auto png = EncodePNG(4, 4, Solid(4, 4, 1, 2, 3).rgba);
  ASSERT_TRUE(png);
  // An IHDR claiming 60000 x 60000 pixels.
  const std::string huge =
      WithHeader(*png, std::string("\0\0\xea\x60\0\0\xea\x60\x08\x06\0\0\0", 13));
  // The 60000 x 60000 header has a valid CRC, so the file isn't refused for a damaged header. As
  // RGBA it would need 60000 * 60000 * 4 = 14.4 billion bytes, and its pixel count alone overflows
  // a signed 32-bit int.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "Screenshot Size: (10,10)"},
      {"png signature only", png->substr(0, 8)},
      {"png cut in the pixels", png->substr(0, png->size() - 20)},
      {"jpeg cut short", kJpeg.substr(0, 200)},
      {"jpeg header only", kJpeg.substr(0, 4)},
      {"png of 60000 x 60000", huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = Decode(c.data);
    ASSERT_FALSE(px);
    // rfind with position 0 can match only at the start, so this tests the prefix. The rest of the
    // text is left open and printed on failure.
    EXPECT_EQ(px.error().Text().rfind("image: decode: ", 0), 0u) << px.error();
  }
}

// A filter whose weights add up to one returns a constant unchanged, at the borders too. Comparing
// exactly, with no tolerance, catches rounding drift in any channel.
TEST(ScaleTest, KeepsFlatAreasFlatAndHitsTheSize) {
  const Pixels src = Solid(640, 360, 40, 120, 200);
  for (Filter f : {Filter::kCatmullRom, Filter::kBilinear}) {
    auto out = Scale(src, 320, 180, f);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->rgba.size(), std::size_t{320} * 180 * 4);
    EXPECT_EQ(out->rgba, Solid(320, 180, 40, 120, 200).rgba);
  }
}

TEST(ScaleTest, ShrinkingAveragesFineDetailAndKeepsEdges) {
  // Columns alternating black and white: halved, each pixel is the mean grey; a black-white edge
  // on the left half stays an edge (the cubic may overshoot but is clamped).
  Pixels stripes{64, 4, {}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint8_t v = x % 2 ? 255 : 0;
      stripes.rgba.insert(stripes.rgba.end(), {v, v, v, 255});
    }
  }
  auto half = Scale(stripes, 32, 2, Filter::kCatmullRom);
  ASSERT_TRUE(half) << half.error();
  // The mean of 0 and 255 is 127.5, hence 128 with a small tolerance. Two columns at each side are
  // left out, because near the border the filter window is cut off and the black and white shares
  // need not balance.
  for (int x = 2; x < 30; ++x) EXPECT_NEAR(At(*half, x, 1)[0], 128, 2) << x;

  Pixels edge{40, 2, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 40; ++x) {
      const std::uint8_t v = x < 20 ? 0 : 255;
      edge.rgba.insert(edge.rgba.end(), {v, v, v, 255});
    }
  }
  auto small = Scale(edge, 20, 1, Filter::kCatmullRom);
  ASSERT_TRUE(small) << small.error();
  // The source edge at x = 20 falls at x = 10 in the halved image. Columns 3 and 16 are far enough
  // from it to see only black or only white, so they must be exact.
  EXPECT_EQ(At(*small, 3, 0)[0], 0);
  EXPECT_EQ(At(*small, 16, 0)[0], 255);
}

TEST(ScaleTest, RefusesSizesThatDoNotFit) {
  const Pixels src = Solid(4, 4, 0, 0, 0);
  EXPECT_FALSE(Scale(src, 0, 3, Filter::kCatmullRom));
  // A 4 x 5 source needs 80 bytes but src holds 64, so the claimed size has to be refused before a
  // fifth row is read.
  EXPECT_FALSE(ScaleRGBA(4, 5, src.rgba, 2, 2, Filter::kBilinear));
}

}  // namespace
}  // namespace tobrinel::image
