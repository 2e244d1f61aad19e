/*
 * Checks the file helpers against a real temporary directory: atomic writes, reads with a size
 * cap, and directory creation. Failures come back as an Error or a failed Result, so ASSERT_FALSE
 * on a write means it succeeded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "testing/testing.h"

namespace tobrinel {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  std::string path = dir.Join("config.json");
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  ASSERT_FALSE(WriteFileAtomic(path, "second, longer"));
  EXPECT_EQ(*ReadFileCapped(path, 1024), "second, longer");
  EXPECT_FALSE(std::filesystem::exists(ToPath(path + ".tmp")));
#ifndef _WIN32
  auto perms = std::filesystem::status(ToPath(path)).permissions();
  // Masking with `all` leaves the nine permission bits, which must be read and write for the owner
  // and nothing for group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(Files, CappedReadRefusesLargerFilesAndNamesMissingOnes) {
  testing::TempDir dir;
  std::string path = dir.Join("big");
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100, 'x')));
  EXPECT_TRUE(ReadFileCapped(path, 100));
  // The cap is inclusive: 100 bytes pass with a cap of 100 and are refused with 99.
  auto r = ReadFileCapped(path, 99);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("larger than 99 bytes"), std::string::npos);
  auto missing = ReadFileCapped(dir.Join("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

TEST(Files, MkdirAllMakesParentsAndUnicodeNames) {
  testing::TempDir dir;
  std::string deep = JoinPath(JoinPath(dir.path(), "Über"), "ä/b");
  ASSERT_FALSE(MkdirAll(deep));
  ASSERT_FALSE(MkdirAll(deep));  // again: no error
  EXPECT_TRUE(std::filesystem::is_directory(ToPath(deep)));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(deep, "ß.txt"), "x"));
  EXPECT_EQ(*ReadFileCapped(JoinPath(deep, "ß.txt"), 1), "x");
  ASSERT_FALSE(WriteFileAtomic(dir.Join("file"), "x"));
  // A plain file stands where a parent directory is needed, so this must report an error.
  EXPECT_TRUE(MkdirAll(JoinPath(dir.Join("file"), "sub")));
}

}  // namespace
}  // namespace tobrinel
