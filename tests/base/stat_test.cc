/*
 * Exercises the sys calls that look at files and open them for reading, on real files in a
 * temporary folder, together with the arithmetic that turns file times into Unix nanoseconds. The
 * arithmetic test touches no disk. The others first write a file with WriteFileAtomic, then open
 * or stat it by its string path, and use ToPath only to hand that path to std::filesystem. A
 * missing file is recognised with Is and ErrNotExist, so the checks do not depend on the
 * platform's error text.
 */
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
  // A file time counts steps of 100 ns from 1601. Zero lies 11644473600 seconds before 1970, about
  // -1.16e19 ns, while the smallest 64-bit value is about -9.22e18.
  EXPECT_EQ(sys::UnixNanosFromFileTime(0), kMin);                   // 1601
  EXPECT_EQ(sys::UnixNanosFromFileTime(116444736000000000ULL), 0);  // 1970
  EXPECT_EQ(sys::UnixNanosFromFileTime(116444736000000001ULL), 100);
  EXPECT_EQ(sys::UnixNanosFromFileTime(133857000000000000ULL),  // 2025-03-01
            (133857000000000000LL - 116444736000000000LL) * 100);
  EXPECT_EQ(sys::UnixNanosFromFileTime(~0ULL), kMax);      // 60056
  EXPECT_EQ(sys::UnixNanosClamped(10413792000, 0), kMax);  // 2300
  // The largest value is 9223372036854775807, so these two parts hit it exactly; one nanosecond
  // less must come out unclamped.
  EXPECT_EQ(sys::UnixNanosClamped(9223372036, 854775807), kMax);
  EXPECT_EQ(sys::UnixNanosClamped(9223372036, 854775806), kMax - 1);
  EXPECT_EQ(sys::UnixNanosClamped(-9223372037, 0), kMin);
  // The nanosecond part counts forward in time even before 1970: -1000000000 + 500.
  EXPECT_EQ(sys::UnixNanosClamped(-1, 500), -999999500);
}

// While the agent reads a file, its owner can still rename and delete it: reads must never lock
// the user out of the user's own files.
TEST(OpenRead, OthersMayRenameAndDeleteTheFileMeanwhile) {
  testing::TempDir dir;
  const std::string file = dir.Join("Entwurf.docx"), moved = dir.Join("Endfassung.docx");
  ASSERT_FALSE(WriteFileAtomic(file, "0123456789"));
  auto f = sys::OpenRead(file);
  ASSERT_TRUE(f) << f.error();
  char buf[4];
  ASSERT_EQ((*f)->Read(buf, 4).value_or(0), 4u);
  std::error_code ec;
  std::filesystem::rename(ToPath(file), ToPath(moved), ec);
  EXPECT_FALSE(ec) << "rename while open: " << ec.message();
  // The open handle follows the file, not its name. Of ten bytes only "89" lie after offset 8, so
  // a read of four returns two.
  ASSERT_FALSE((*f)->Seek(8));
  EXPECT_EQ((*f)->Read(buf, 4).value_or(0), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  std::filesystem::remove(ToPath(moved), ec);
  EXPECT_FALSE(ec) << "delete while open: " << ec.message();
  // Windows can keep the name of a deleted file until its last handle is closed, so the name is
  // checked only after this reset.
  f->reset();
  EXPECT_FALSE(std::filesystem::exists(ToPath(moved)));

  auto missing = sys::OpenRead(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error();
}

// A path longer than MAX_PATH is read and looked at like any other.
TEST(OpenRead, LongPaths) {
  testing::TempDir dir;
  // Folder names of 40 letters each carry the path past 260 characters while every single name
  // stays within the usual limit of 255.
  std::string folder = dir.path();
  while (folder.size() < 300) folder = JoinPath(folder, std::string(40, 'o'));
  std::error_code ec;
  std::filesystem::create_directories(ToPath(folder), ec);
  if (ec) GTEST_SKIP() << "cannot make a long path here: " << ec.message();
  const std::string file = JoinPath(folder, "lang.txt");
  ASSERT_FALSE(WriteFileAtomic(file, "long"));
  auto st = sys::StatFile(file);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->size, 4);
  auto f = sys::OpenRead(file);
  ASSERT_TRUE(f) << f.error();
  char buf[8];
  EXPECT_EQ((*f)->Read(buf, sizeof buf).value_or(0), 4u);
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

  // The second path lacks its parent folder too. Windows has a separate error code for that, and
  // both must map to ErrNotExist.
  for (const std::string& missing : {dir.Join("nope"), JoinPath(dir.Join("nope"), "deeper")}) {
    auto gone = sys::StatFile(missing);
    ASSERT_FALSE(gone) << missing;
    EXPECT_TRUE(Is(gone.error(), ErrNotExist())) << gone.error();
    EXPECT_NE(gone.error().Text().find(missing), std::string::npos) << gone.error();
  }
}

}  // namespace
}  // namespace tobrinel
