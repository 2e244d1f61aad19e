/*
 * Follows log records from the Logger call to the written bytes. The handler tests send records
 * through JSON, text, fan-out and buffering into an in-memory Sink and compare lines; the LogFile
 * tests drive a rotating file in a temporary directory and compare names and contents. A FakeClock
 * fixes the times in backup names, their age and the wait before a retry, while FaultyFiles sits
 * between the rotating file and the disk to inject failures. Settle comes before a check of the
 * tidied backups, so that compression and clean-up have finished.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/files.h"
#include "base/logfile.h"
#include "base/timefmt.h"
#include "testing/testing.h"

namespace tobrinel::log {
namespace {

// Collects written lines; can be told to fail.
class Sink final : public Writer {
 public:
  tobrinel::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    // The line is stored even when the write then fails, so a test can see both that a sink was
    // reached and that its error came back.
    lines.emplace_back(line);
    return fail ? tobrinel::Error("sink full") : tobrinel::Error();
  }
  std::mutex mu;
  std::vector<std::string> lines;
  bool fail = false;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(ToPath(dir))) out.push_back(FromPath(e.path().filename()));
  // A directory iterator gives no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Log, JSONLineHasExactKeyOrderAndValueForms) {
  auto sink = std::make_shared<Sink>();
  FakeClock clock;
  Logger logger(NewJSONHandler(sink, Level::Info), &clock);
  const tobrinel::Error boom("dial tcp: refused");
  logger.With({{"device_id", "dev-1"}})
      .Info("engine: session ended", {{"err", boom}, {"retry_in", std::chrono::milliseconds(1500)},
                                      {"attempt", 3}, {"at", clock.Now()}, {"ok", true}});
  logger.Debug("dropped");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  std::smatch m;
  // Group 1 is the whole time, group 2 its zone and group 3 the attributes. The pattern accepts Z
  // or a numeric offset, so the test does not depend on the machine's time zone.
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"re(\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))","level":"INFO","msg":"engine: session ended",(.*)\}\n)re")))
      << line;
  EXPECT_EQ(ParseRFC3339(m[1].str()).value(), clock.Now());
  // Attributes from With come before those of the call, which keep their order. A duration is
  // written as a count of nanoseconds: 1500 ms becomes 1500000000.
  EXPECT_EQ(m[3].str(),
            R"("device_id":"dev-1","err":"dial tcp: refused","retry_in":1500000000,"attempt":3,)"
            R"("at":"2026-01-01T00:00:00Z","ok":true)");
}

TEST(Log, GroupsNestAttributes) {
  auto sink = std::make_shared<Sink>();
  Logger logger(NewJSONHandler(sink, Level::Debug));
  // Both the attribute added after the group was opened and the one given with the call must land
  // inside "http".
  logger.WithGroup("http").With({{"method", "GET"}}).Debug("req", {{"status", 200}});
  auto j = nlohmann::json::parse(sink->lines.at(0));
  EXPECT_EQ(j["http"]["method"], "GET");
  EXPECT_EQ(j["http"]["status"], 200);
}

TEST(Log, TextHandlerWritesKeyValueLines) {
  auto sink = std::make_shared<Sink>();
  Logger logger(NewTextHandler(sink, Level::Warn));
  logger.Info("dropped");
  logger.Warn("outbox: retry", {{"err", tobrinel::Error("server said no")}, {"retry_in", std::chrono::seconds(10)}, {"kind", "message"}});
  ASSERT_EQ(sink->lines.size(), 1u);
  // Values are quoted only where needed: the ones with spaces are, `message` is not. A duration is
  // written as 10s here, unlike the number in JSON.
  EXPECT_NE(sink->lines[0].find(" level=WARN msg=\"outbox: retry\" err=\"server said no\" retry_in=10s kind=message\n"),
            std::string::npos)
      << sink->lines[0];
}

TEST(Log, ListsOfTextsAreArraysInJSONAndBracketedInText) {
  auto json = std::make_shared<Sink>(), text = std::make_shared<Sink>();
  Logger both(NewFanout({NewJSONHandler(json, Level::Info), NewTextHandler(text, Level::Info)}));
  both.Info("run batch",
            {{"error_codes", Strings{"helper_error", "say \"hi\""}}, {"none", Strings{}}});
  ASSERT_EQ(json->lines.size(), 1u);
  EXPECT_NE(json->lines[0].find(R"("error_codes":["helper_error","say \"hi\""],"none":[])"),
            std::string::npos)
      << json->lines[0];
  ASSERT_EQ(text->lines.size(), 1u);
  // The bracketed list holds a space and quotes, so the whole value is quoted and the inner quotes
  // escaped; an empty list stays a bare [].
  EXPECT_NE(text->lines[0].find(R"( error_codes="[helper_error say \"hi\"]" none=[])"),
            std::string::npos)
      << text->lines[0];
}

TEST(Log, FanoutEnabledByAnyMemberDeliversToEnabledOnesAndJoinsErrors) {
  auto quiet = std::make_shared<Sink>(), loud = std::make_shared<Sink>();
  quiet->fail = true;
  loud->fail = true;
  auto fan = NewFanout({NewJSONHandler(quiet, Level::Error), NewJSONHandler(loud, Level::Debug)});
  EXPECT_TRUE(fan->Enabled(Level::Debug));
  // The attribute has to reach the members behind the fan-out, as the check for "k" in the written
  // line shows.
  auto with = fan->WithAttrs({{"k", "v"}});
  // An Info record passes the Debug member but not the Error one, so a single "sink full" comes
  // back. The Error record below reaches both, and their two errors are joined by a newline.
  tobrinel::Error err = with->Handle(Record{Time(), Level::Info, "m", {}});
  EXPECT_EQ(quiet->lines.size(), 0u);
  ASSERT_EQ(loud->lines.size(), 1u);
  EXPECT_NE(loud->lines[0].find("\"k\":\"v\""), std::string::npos);
  EXPECT_EQ(err.Text(), "sink full");
  err = with->Handle(Record{Time(), Level::Error, "m", {}});
  EXPECT_EQ(err.Text(), "sink full\nsink full");
  auto none = NewFanout({NewJSONHandler(quiet, Level::Error)});
  EXPECT_FALSE(none->Enabled(Level::Warn));
}

TEST(LogFile, RotatesBeforeExceedingTenMiBAndCompressesBackup) {
  testing::TempDir dir;
  FakeClock clock(*ParseRFC3339("2025-03-01T10:15:30.123456Z"));
  RotateOptions opts;
  opts.clock = &clock;
  RotatingFile file(dir.path(), "desktop", opts);
  // One byte short of 1 MiB, so that the newline makes it exactly 1 MiB and ten writes make
  // exactly 10 MiB.
  std::string line(1024 * 1024 - 1, 'a');
  line += '\n';
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(file.Write(line));  // exactly 10 MiB: no rotation yet
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"desktop.log"});
  // These two bytes would take the file past the limit, so the old file is moved away first and
  // they open the new one.
  ASSERT_FALSE(file.Write("x\n"));
  file.Settle();
  // The backup is named after the clock's time, with the colons turned into dashes and the
  // microseconds cut to milliseconds: .123456 becomes .123.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"desktop-2025-03-01T10-15-30.123.log.gz", "desktop.log"}));
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "x\n");
  // The backup holds the whole old file.
  auto gz = *ReadFileCapped(dir.Join("desktop-2025-03-01T10-15-30.123.log.gz"), 1 << 24);
  z_stream zs{};
  // In zlib 15 is the largest window size, and adding 16 makes it expect a gzip header and
  // trailer.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One MiB more than the expected content, so a single inflate call with Z_FINISH can reach the
  // end of the stream.
  std::string out(11 * 1024 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.total_out, 10u * 1024 * 1024);
  inflateEnd(&zs);
  ASSERT_FALSE(file.Close());
}

TEST(LogFile, KeepsFiveBackupsAndNoneOlderThanThirtyDays) {
  testing::TempDir dir;
  FakeClock clock(*ParseRFC3339("2025-03-01T00:00:00Z"));
  // A backup from long ago, left by an earlier run.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("desktop-2025-01-01T00-00-00.000.log.gz"), "old"));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("unrelated.txt"), "keep"));
  RotateOptions opts;
  opts.clock = &clock;
  opts.max_bytes = 10;
  RotatingFile file(dir.path(), "desktop", opts);
  for (int i = 0; i < 7; ++i) {
    // The seven writes fall at seconds 0 to 6. The first fills the file to its limit of 10 bytes,
    // so the next six rotate and name their backups after seconds 1 to 6.
    ASSERT_FALSE(file.Write("0123456789"));  // each write after the first rotates
    clock.Advance(std::chrono::seconds(1));
  }
  file.Settle();
  // Six rotations: the sixth backup pushed out the oldest; the stale one from January is gone.
  auto names = Names(dir.path());
  // With five kept, second 1 is pushed out and 2 to 6 remain. The January backup is 59 days old
  // and goes by age; the unrelated file is not touched.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "desktop-2025-03-01T00-00-02.000.log.gz", "desktop-2025-03-01T00-00-03.000.log.gz",
                       "desktop-2025-03-01T00-00-04.000.log.gz", "desktop-2025-03-01T00-00-05.000.log.gz",
                       "desktop-2025-03-01T00-00-06.000.log.gz", "desktop.log", "unrelated.txt"}))
      << ::testing::PrintToString(names);
  // Thirty days on, every backup is too old.
  clock.Advance(std::chrono::hours(24 * 31));
  // The clock now stands at 1 April, 00:00:07. This write rotates once more, and its fresh backup
  // is the one that survives the age limit.
  ASSERT_FALSE(file.Write("0123456789"));
  file.Settle();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"desktop-2025-04-01T00-00-07.000.log.gz",
                                                         "desktop.log", "unrelated.txt"}));
}

TEST(Log, BufferKeepsRecordsUntilTheLogIsOpen) {
  Buffer early;
  FakeClock clock(*ParseRFC3339("2025-03-01T10:15:30Z"));
  log::Logger kept = early.logger();
  kept.Debug("too fine");
  // The attribute and the group are set on a logger made from the buffer, and both must still be
  // there after the replay.
  kept.With({{"a", 1}}).WithGroup("g").Warn("lock unavailable", {{"err", tobrinel::Error("busy")}});
  auto sink = std::make_shared<Sink>();
  // The target's clock stands in 2025, while the buffered record was stamped when it was made. The
  // year in the written line tells which of the two was used.
  early.Replay(Logger(NewJSONHandler(sink, Level::Info), &clock));
  ASSERT_EQ(sink->lines.size(), 1u);
  auto j = nlohmann::json::parse(sink->lines[0]);
  EXPECT_EQ(j["msg"], "lock unavailable");
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(j["g"]["err"], "busy");
  // Written with the time it was made at, not the replay's.
  EXPECT_NE(j["time"].get<std::string>().substr(0, 4), "2025");
  early.Replay(Logger(NewJSONHandler(sink, Level::Info)));
  EXPECT_EQ(sink->lines.size(), 1u);  // replayed once
}

// The real file operations with faults switched on by the test: a full disk, a log file that
// another program holds (no rename), a directory listing that throws.
class FaultyFiles final : public LogFiles {
 public:
  // Atomic, so a test can flip the switches while another thread is inside one of these
  // operations.
  std::atomic<bool> disk_full{false}, held{false}, list_throws{false};
  std::atomic<int> renames{0};

  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) override {
    auto f = real_->OpenAppend(path);
    if (!f) return f;
    // The wrapper keeps a plain pointer to this object, which must therefore outlive the files it
    // opened. The shared pointer in the options sees to that in these tests.
    return std::unique_ptr<AppendFile>(std::make_unique<File>(this, std::move(*f)));
  }
  tobrinel::Error Rename(const std::string& from, const std::string& to) override {
    // Counted before the fault is looked at, so refused attempts count as well.
    ++renames;
    if (held) return tobrinel::Error("rename: sharing violation");
    return real_->Rename(from, to);
  }
  std::vector<std::string> List(const std::string& dir) override {
    if (list_throws) throw std::runtime_error("directory vanished");
    return real_->List(dir);
  }

 private:
  // Like a C++ stream: once a write failed, the open file stays failed.
  class File final : public AppendFile {
   public:
    File(FaultyFiles* fs, std::unique_ptr<AppendFile> real) : fs_(fs), real_(std::move(real)) {}
    tobrinel::Error Append(std::string_view bytes) override {
      // Latches the failure: turning disk_full off again does not mend this file, only a newly
      // opened one works.
      if (fs_->disk_full) broken_ = true;
      if (broken_) return tobrinel::Error("no space left on device");
      return real_->Append(bytes);
    }
    std::uint64_t Size() const override { return real_->Size(); }

   private:
    FaultyFiles* fs_;
    std::unique_ptr<AppendFile> real_;
    bool broken_ = false;
  };

  std::shared_ptr<LogFiles> real_ = RealLogFiles();
};

TEST(LogFile, WritesAgainOnceTheDiskHasRoom) {
  testing::TempDir dir;
  RotateOptions opts;
  opts.files = std::make_shared<FaultyFiles>();
  auto& fs = static_cast<FaultyFiles&>(*opts.files);
  RotatingFile file(dir.path(), "desktop", opts);
  ASSERT_FALSE(file.Write("one\n"));
  fs.disk_full = true;
  EXPECT_TRUE(file.Write("lost\n"));
  fs.disk_full = false;
  // The file that failed stays broken, so this succeeds only if the log has opened its file anew.
  // "lost" is missing from the final content, as its write reported an error.
  ASSERT_FALSE(file.Write("two\n"));
  ASSERT_FALSE(file.Write("three\n"));
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "one\ntwo\nthree\n");
}

TEST(LogFile, KeepsAppendingWhileTheFileCannotBeRenamedAndRotatesLater) {
  testing::TempDir dir;
  FakeClock clock(*ParseRFC3339("2025-03-01T00:00:00Z"));
  RotateOptions opts;
  opts.clock = &clock;
  opts.max_bytes = 10;
  // Without compression the backup keeps its plain .log name and can be compared directly.
  opts.compress = false;
  opts.files = std::make_shared<FaultyFiles>();
  auto& fs = static_cast<FaultyFiles&>(*opts.files);
  RotatingFile file(dir.path(), "desktop", opts);
  fs.held = true;
  for (const char* line : {"0123456789", "abcdefghij", "ABCDEFGHIJ"}) {
    // The writes fall at 0, 30 and 60 seconds. The second wants to rotate and is refused, the
    // third comes too early for another try, and both are appended to the full file without an
    // error.
    ASSERT_FALSE(file.Write(line));
    clock.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "0123456789abcdefghijABCDEFGHIJ");
  // One attempt, then none until the retry time has come.
  EXPECT_EQ(fs.renames, 1);
  fs.held = false;
  // At 90 seconds, a minute after the refused attempt, the rename is tried again and works. The
  // backup carries the time of this rotation, 00-01-30, and holds all 30 bytes.
  ASSERT_FALSE(file.Write("klmnopqrst"));
  EXPECT_EQ(fs.renames, 2);
  EXPECT_EQ(*ReadFileCapped(dir.Join("desktop-2025-03-01T00-01-30.000.log"), 100),
            "0123456789abcdefghijABCDEFGHIJ");
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "klmnopqrst");
}

#ifdef _WIN32
TEST(LogFile, AFileHeldWithoutDeleteSharingStaysTheLog) {
  testing::TempDir dir;
  RotateOptions opts;
  opts.max_bytes = 10;
  RotatingFile file(dir.path(), "desktop", opts);
  ASSERT_FALSE(file.Write("0123456789"));
  // Another program reads the log and lets others write, but not rename or delete it.
  HANDLE held = CreateFileW(ToPath(file.Path()).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Rotation is due but the rename is refused, so the write must still succeed by growing the file
  // beyond max_bytes.
  EXPECT_FALSE(file.Write("abcdefghij"));
  CloseHandle(held);
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "0123456789abcdefghij");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"desktop.log"});
}
#endif

TEST(LogFile, TidiesBackupsOfEarlierRunsAtOpen) {
  testing::TempDir dir;
  FakeClock clock(*ParseRFC3339("2025-03-10T00:00:00Z"));
  // Left by earlier runs: seven backups (two never compressed, one of them also with its finished
  // twin), one too old, a compression that a crash cut short, and files of others.
  for (const char* name :
       {"desktop-2025-03-01T00-00-00.000.log.gz", "desktop-2025-03-02T00-00-00.000.log.gz",
        "desktop-2025-03-03T00-00-00.000.log.gz", "desktop-2025-03-04T00-00-00.000.log",
        "desktop-2025-03-05T00-00-00.000.log.gz", "desktop-2025-03-06T00-00-00.000.log",
        "desktop-2025-03-06T00-00-00.000.log.gz", "desktop-2025-03-07T00-00-00.000.log.gz",
        "desktop-2025-01-01T00-00-00.000.log.gz", "desktop-2025-03-08T00-00-00.000.log.gz.tmp",
        "desktop.log", "other-2025-03-01T00-00-00.000.log.gz.tmp", "unrelated.txt"}) {
    ASSERT_FALSE(WriteFileAtomic(dir.Join(name), "x\n"));
  }
  RotateOptions opts;
  opts.clock = &clock;
  // No write follows: opening the log is enough to start the tidying.
  RotatingFile file(dir.path(), "desktop", opts);
  file.Settle();
  auto names = Names(dir.path());
  // The March backups have seven distinct times, the two files of 6 March counting as one, so the
  // five newest, 3 to 7 March, stay. The plain file of 4 March is now compressed, the January one
  // is past thirty days, and the cut-off .tmp is gone, while the one with another prefix stays.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "desktop-2025-03-03T00-00-00.000.log.gz", "desktop-2025-03-04T00-00-00.000.log.gz",
                "desktop-2025-03-05T00-00-00.000.log.gz", "desktop-2025-03-06T00-00-00.000.log.gz",
                "desktop-2025-03-07T00-00-00.000.log.gz", "desktop.log",
                "other-2025-03-01T00-00-00.000.log.gz.tmp", "unrelated.txt"}))
      << ::testing::PrintToString(names);
}

TEST(LogFile, ATroubledCleanUpDoesNotEndTheProcess) {
  testing::TempDir dir;
  RotateOptions opts;
  opts.max_bytes = 10;
  opts.files = std::make_shared<FaultyFiles>();
  // Has to be set before the log is constructed, because the first clean-up starts there.
  static_cast<FaultyFiles&>(*opts.files).list_throws = true;
  RotatingFile file(dir.path(), "desktop", opts);  // cleans up at once
  file.Settle();
  ASSERT_FALSE(file.Write("0123456789"));
  ASSERT_FALSE(file.Write("0123456789"));  // rotates, cleans up again
  file.Settle();
  // Holding just the second ten bytes shows that the rotation itself went through although the
  // clean-up could not list the directory.
  EXPECT_EQ(*ReadFileCapped(file.Path(), 100), "0123456789");
  EXPECT_FALSE(file.Close());
}

TEST(LogFile, NewWritesJSONToDesktopLogAndCloserCloses) {
  testing::TempDir dir;
  auto [logger, close] = New(dir.path(), "desktop", Level::Info, false);
  logger.Info("app: started", {{"version", "0.2.0-rc.2"}});
  logger.Debug("not written");
  // Closing comes before the read, so the check does not depend on the file still being open for
  // writing.
  ASSERT_FALSE(close());
  auto text = *ReadFileCapped(dir.Join("desktop.log"), 4096);
  EXPECT_NE(text.find(R"("level":"INFO","msg":"app: started","version":"0.2.0-rc.2"})"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

}  // namespace
}  // namespace tobrinel::log
