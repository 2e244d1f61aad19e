/*
 * Compares SHA-256 results with published digests, for text hashed at once, text fed in pieces,
 * and files. The one-call Sha256Hex is checked against fixed values first and then serves as the
 * reference for HashFile. The file tests also cover the reported size, an empty file, a missing
 * file and a context that has already ended.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "testing/testing.h"

namespace tobrinel::crypto {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The third input is 56 bytes long, which leaves too little room in a 64-byte block for the
  // padding and the length, so a second block is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    auto whole = Sha256Hex(c.input);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, c.hex);
    // Pieces of odd sizes cross the 64-byte blocks at every offset.
    Sha256 h;
    // For the empty input the loop does not run, so FinalHex is tried without any Update. The
    // million letters take 127 rounds, and substr shortens the last piece to 2206 bytes.
    for (std::size_t i = 0; i < c.input.size(); i += 7919) {
      h.Update(std::string_view(c.input).substr(i, 7919));
    }
    auto pieces = h.FinalHex();
    ASSERT_TRUE(pieces) << pieces.error();
    EXPECT_EQ(*pieces, c.hex);
  }
}

TEST(Sha256, HashFileReadsPastItsBufferAndReportsTheSize) {
  testing::TempDir dir;
  // Larger than the read buffer and not a multiple of it.
  std::string content;
  // Running numbers make the content differ from place to place, so a skipped or repeated buffer
  // would change the digest.
  for (int i = 0; content.size() < (3u << 20) + 17; ++i) content += std::to_string(i);
  const std::string path = dir.Join("data.bin");
  ASSERT_FALSE(WriteFileAtomic(path, content));
  auto d = HashFile(Context(), path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->hex, *Sha256Hex(content));
  EXPECT_EQ(d->size, content.size());

  const std::string empty = dir.Join("empty");
  ASSERT_FALSE(WriteFileAtomic(empty, ""));
  auto e = HashFile(Context(), empty);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e->size, 0u);
}

TEST(Sha256, HashFileFailsForMissingFilesAndEndsWithItsContext) {
  testing::TempDir dir;
  auto missing = HashFile(Context(), dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error();

  const std::string path = dir.Join("data.bin");
  ASSERT_FALSE(WriteFileAtomic(path, std::string(1 << 20, 'x')));
  auto [ctx, cancel] = WithCancel(Context());
  // The context ends before the call and the file is readable, so cancellation is the only
  // expected failure and no timing is involved.
  cancel();
  auto cancelled = HashFile(ctx, path);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error();
}

}  // namespace
}  // namespace tobrinel::crypto
