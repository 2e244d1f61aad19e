#include "image/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tobrinel::image {
namespace {

// Reads a half-block drawing back into light/dark cells, two rows per line.
std::vector<std::vector<bool>> ReadBack(const std::string& text) {
  std::vector<std::vector<bool>> rows;  // true = dark
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::vector<bool> top, bottom;
    for (size_t i = pos; i < end;) {
      if (text[i] == ' ') {
        top.push_back(true), bottom.push_back(true), ++i;
        continue;
      }
      const std::string cell = text.substr(i, 3);
      top.push_back(cell == "\u2584");
      bottom.push_back(cell == "\u2580");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
    pos = end + 1;
  }
  return rows;
}

TEST(QrTest, EncodesAClaimUrlAndDrawsEveryModule) {
  auto qr = EncodeQR("https://app.tobrinel.example/pair?code=ABCD-EFGH");
  ASSERT_TRUE(qr) << qr.error();
  // 48 bytes at level M need version 4 (33 modules).
  EXPECT_EQ(qr->size, 33);
  // The three finder patterns: dark corners with a light ring inside.
  for (auto [x, y] : {std::pair{0, 0}, {qr->size - 7, 0}, {0, qr->size - 7}}) {
    EXPECT_TRUE(qr->At(x, y));
    EXPECT_FALSE(qr->At(x + 1, y + 1));
    EXPECT_TRUE(qr->At(x + 3, y + 3));
  }

  const int quiet = 2;
  const auto rows = ReadBack(RenderHalfBlocks(*qr, quiet));
  const int side = qr->size + 2 * quiet;
  ASSERT_EQ(static_cast<int>(rows.size()), side + 1);  // odd side: the last bottom half is padding
  for (int y = 0; y < side; ++y) {
    ASSERT_EQ(static_cast<int>(rows[y].size()), side) << "row " << y;
    for (int x = 0; x < side; ++x) {
      EXPECT_EQ(rows[y][x], qr->At(x - quiet, y - quiet)) << x << "," << y;
    }
  }
}

TEST(QrTest, TextBeyondTheLargestSymbolIsAnError) {
  auto qr = EncodeQR(std::string(3000, 'x'));
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().Text().rfind("image: qr: ", 0), 0u) << qr.error();
}

}  // namespace
}  // namespace tobrinel::image
