#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/sys.h"
#include "testing/testing.h"

namespace tobrinel {
namespace {

// Times that 64-bit Unix nanoseconds cannot hold are clamped to the nearest end, never wrapped.
TEST(StatFile, TimesOutsideTheNanosecondRangeAreClamped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(sys::UnixNanosFromFileTime(0), kMin);                   // 1601
  EXPECT_EQ(sys::UnixNanosFromFileTime(116444736000000000ULL), 0);  // 1970
  EXPECT_EQ(sys::UnixNanosFromFileTime(116444736000000001ULL), 100);
  EXPECT_EQ(sys::UnixNanosFromFileTime(133857000000000000ULL),  // 2025-03-01
            (133857000000000000LL - 116444736000000000LL) * 100);
  EXPECT_EQ(sys::UnixNanosFromFileTime(~0ULL), kMax);      // 60056
  EXPECT_EQ(sys::UnixNanosClamped(10413792000, 0), kMax);  // 2300
  EXPECT_EQ(sys::UnixNanosClamped(9223372036, 854775807), kMax);
  EXPECT_EQ(sys::UnixNanosClamped(9223372036, 854775806), kMax - 1);
  EXPECT_EQ(sys::UnixNanosClamped(-9223372037, 0), kMin);
  EXPECT_EQ(sys::UnixNanosClamped(-1, 500), -999999500);
}

TEST(StatFile, SizeTimeAndKindOfFilesAndFolders) {
  testing::TempDir dir;
  const std::string file = dir.Join("Übersicht.txt");
  ASSERT_FALSE(WriteFileAtomic(file, std::string(1234, 'x')));
  // A whole second: every file system keeps that exactly.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1740823200));  // 2025-03-01 10:00
  std::filesystem::last_write_time(ToPath(file), std::chrono::file_clock::from_sys(when));

  auto st = sys::StatFile(file);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->size, 1234);
  EXPECT_EQ(st->mod_time_ns, std::int64_t{1740823200} * 1000000000);
  EXPECT_TRUE(st->regular);
  EXPECT_FALSE(st->directory);

  auto folder = sys::StatFile(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(folder->regular);
  EXPECT_TRUE(folder->directory);

  for (const std::string& missing : {dir.Join("nope"), JoinPath(dir.Join("nope"), "deeper")}) {
    auto gone = sys::StatFile(missing);
    ASSERT_FALSE(gone) << missing;
    EXPECT_TRUE(Is(gone.error(), ErrNotExist())) << gone.error();
    EXPECT_NE(gone.error().Text().find(missing), std::string::npos) << gone.error();
  }
}

}  // namespace
}  // namespace tobrinel
