/*
 * Runs the syncer's loop on a second thread while the test thread writes files, changes the
 * configuration and moves a fake clock. The two meet through what can be observed: log records
 * show which scans ran, the clock's list of waits shows which timers were armed, and the outbox
 * and index show the results. A test configures, starts, and waits for the first full scan. Before
 * it advances the clock it waits for the timer it means to fire, because time that passes earlier
 * does not count for a timer armed later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/timefmt.h"
#include "fixture.h"
#include "sync/syncer.h"
#include "test_os.h"

namespace tobrinel::sync {
namespace {

using std::chrono::seconds;
using testing::WaitFor;

// The loop on a thread of its own, with a configuration the test can change.
class LoopTest : public SyncerTest {
 protected:
  // Also runs when an ASSERT leaves a test early. Destroying a thread that is still joinable would
  // end the whole process, and the loop uses the fixture's members.
  void TearDown() override { Stop(); }

  void Start(WatchOptions watch = {}) {
    // Replaces the syncer, so a loop started earlier must have been stopped first.
    Make(0, watch);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      result_ = syncer_->Run(
          ctx,
          [this]() -> std::optional<api::SyncConfig> {
            // Called by the loop while the test may be in Configure(), so it returns a copy made
            // under the lock. It is nullopt until the first Configure().
            std::lock_guard<std::mutex> l(mu_);
            return config_;
          },
          trigger_);
      // Set after result_, so whoever sees true can read the result.
      returned_ = true;
    });
  }
  void Stop() {
    // Does nothing if Start() was never called, and may run twice, as when a test stops the loop
    // itself before TearDown().
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Configure(std::vector<api::SyncScope> scopes, std::optional<std::int64_t> interval = {}) {
    // Only stores the configuration. A test that wants the loop to act on it at once also notifies
    // trigger_.
    std::lock_guard<std::mutex> l(mu_);
    config_ = api::SyncConfig{interval, std::move(scopes)};
  }

  std::vector<json> Scans(const std::string& kind) {
    std::vector<json> out;
    // Covers the whole test, including loops stopped before, since the log sink outlives each
    // syncer.
    for (const auto& r : sink_->Records("sync: scan done")) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }
  // Lets quiet periods pass (2 s each, whenever a quiet timer is pending beside the full-scan
  // timer) until `done` holds.
  bool ScanUntil(const std::function<bool()>& done) {
    // At most 20 steps of 2 s, so 40 s of fake time: far from the 900 s of the next full scan,
    // which could otherwise find the file in place of the watcher.
    for (int i = 0; i < 20 && !done(); ++i) {
      if (WaitFor([&] { return done() || clock_.fake.PendingTimers() >= 2; }, seconds(5)) &&
          !done()) {
        clock_.fake.Advance(seconds(2));
      }
    }
    return done();
  }
  std::mutex mu_;
  std::optional<api::SyncConfig> config_;
  Signal trigger_;
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
  std::atomic<bool> returned_{false};
};

TEST_F(LoopTest, WatchedChangesAreScannedOnceQuiet) {
  Write("old.txt", "old");
  Configure({scope_});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));
  EXPECT_EQ(clock_.NthWait(2), seconds(900)) << "the next full scan";
  // Drops the upload of old.txt, so that the later check sees the new file alone.
  NewItems();

  // A new file: scanned by itself once it has been quiet for 2 s.
  Write("neu.txt", "new");
  EXPECT_EQ(clock_.NthWait(3), seconds(2));
  clock_.fake.Advance(seconds(2));
  ASSERT_TRUE(WaitFor([&] { return !Scans("events").empty(); }));
  EXPECT_EQ(Scans("events")[0]["files"], 1);
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});

  // A folder made after the start is scanned, and watched from then on.
  Write("Neuer Ordner/eins.txt", "1");
  ASSERT_TRUE(ScanUntil([&] { return Table("sync_files").count("Neuer Ordner/eins.txt"); }));
  // The event for the new folder is used up by now, so this file is found only if the folder
  // itself is being watched.
  Write("Neuer Ordner/zwei.txt", "2");
  ASSERT_TRUE(ScanUntil([&] { return Table("sync_files").count("Neuer Ordner/zwei.txt"); }));

  Stop();
  EXPECT_TRUE(returned_);
  EXPECT_TRUE(Is(result_, ErrCanceled()));
}

// A file the full scan found still being written is scanned again once it has settled, with no
// further event.
TEST_F(LoopTest, AFileLeftToSettleIsScannedAgain) {
  const std::int64_t now_s =
      std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  Write("frisch.txt", "f");
  // Takes the time from the fake clock, by which the syncer judges age; the file is thus 0 s old
  // at the full scan.
  ASSERT_TRUE(SetFileTimeUnix(Abs("frisch.txt"), now_s));
  Configure({scope_});
  Start(WatchOptions{.disabled = true});
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));
  EXPECT_TRUE(NewItems().empty());
  EXPECT_EQ(clock_.NthWait(3), seconds(2));
  clock_.fake.Advance(seconds(2));
  ASSERT_TRUE(WaitFor([&] { return Scans("events").size() == 1; }));
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
}

TEST_F(LoopTest, ABurstIsScannedWithinMaxDelay) {
  Configure({scope_});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));
  clock_.NthWait(2);
  Time first = clock_.Now();
  // A change every second: the quiet time never comes, the bound does.
  for (int i = 0; i < 40 && Scans("events").empty(); ++i) {
    // Counted before the write. A new wait then shows that the loop has noticed the change before
    // the clock moves on.
    std::size_t waits = clock_.Waits().size();
    Write("log.txt", "line " + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return clock_.Waits().size() > waits; }));
    if (Scans("events").empty()) clock_.fake.Advance(seconds(1));
  }
  ASSERT_TRUE(WaitFor([&] { return !Scans("events").empty(); }));
  // The logger stamps records with the fake clock, so this is the time of the scan in the same
  // terms as `first`.
  auto at = ParseRFC3339(Scans("events")[0]["time"].get<std::string>());
  ASSERT_TRUE(at) << at.error();
  EXPECT_GE(*at - first, seconds(28));
  EXPECT_LE(*at - first, seconds(30));
}

TEST_F(LoopTest, ConfigurationChangesStartAFullScanAtOnce) {
  api::SyncScope other;
  other.id = "s2";
  other.path = tmp_.Join("other");
  ASSERT_FALSE(MkdirAll(other.path));
  Configure({scope_});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));

  // The server's interval counts from 60 s on, and up to a day.
  struct Case {
    // Below 60 s the default of 900 s applies, and above a day the interval is cut to 86400 s.
    // 18446744074 s is just over 2^64 ns and would wrap to about 0.29 s in 64 bits, so the limit
    // has to apply before the conversion to nanoseconds.
    std::optional<std::int64_t> interval;
    Duration next;
  } cases[] = {{30, seconds(900)},
               {120, seconds(120)},
               {86401, seconds(86400)},
               {18446744074, seconds(86400)},
               {std::nullopt, seconds(900)}};
  std::size_t full = 1;
  for (const auto& c : cases) {
    Configure({scope_, other}, c.interval);
    // Some durations occur in two cases, so only waits recorded after this point may count.
    std::size_t waits = clock_.Waits().size();
    trigger_.Notify();
    // Each of the two scopes logs a full scan of its own.
    full += 2;
    ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == full; }));
    // Spurious watcher events may arm quiet timers in between; the full-scan timer must come.
    EXPECT_TRUE(WaitFor([&] {
      auto w = clock_.Waits();
      return std::find(w.begin() + static_cast<std::ptrdiff_t>(waits), w.end(), c.next) != w.end();
    })) << "no full-scan timer of "
        << c.next.count() << " ns";
  }

  // The last scope goes: the next full scan empties the tables.
  Write("x.txt", "x");
  clock_.fake.Advance(seconds(900));
  ASSERT_TRUE(WaitFor([&] { return Table("sync_files").size() == 1; })) << sink_->Dump();
  Configure({});
  trigger_.Notify();
  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM sync_scopes") == 0; }));
}

TEST_F(LoopTest, LostEventsScanWholeScopes) {
  FsWatcher::ErrorFunc lost;
  std::mutex mu;
  new_watcher_ = [&](FsWatcher::EventFunc ev, FsWatcher::ErrorFunc err) {
    std::lock_guard<std::mutex> l(mu);
    // Keeps a copy of the loop's error callback, so the test can report lost events itself while a
    // real watcher runs.
    lost = err;
    return NewFsWatcher(std::move(ev), std::move(err));
  };
  Write("a.txt", "a");
  Write("b/c.txt", "c");
  Configure({scope_});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));
  clock_.NthWait(2);
  {
    std::lock_guard<std::mutex> l(mu);
    lost(Error("inotify: event queue overflowed, events were lost"));
  }
  EXPECT_EQ(clock_.NthWait(3), seconds(2));
  clock_.fake.Advance(seconds(2));
  ASSERT_TRUE(WaitFor([&] { return !Scans("events").empty(); }));
  // Neither file changed, yet both are counted.
  EXPECT_EQ(Scans("events")[0]["files"], 2) << "the whole scope";
  EXPECT_EQ(sink_->Records("sync: watcher error; rescanning scopes").size(), 1u);
}

TEST_F(LoopTest, WithoutWatchingOnlyFullScansRun) {
  std::atomic<int> made{0};
  new_watcher_ = [&](FsWatcher::EventFunc,
                     FsWatcher::ErrorFunc) -> Result<std::unique_ptr<FsWatcher>> {
    ++made;
    return Fail(Error("inotify: too many open files"));
  };
  Configure({scope_});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 1; }));
  auto warn = sink_->Records("sync: file watching unavailable; periodic scans only");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["err"], "inotify: too many open files");
  Stop();

  WatchOptions off;
  off.disabled = true;
  // The first loop has been joined, so from here on only attempts by the second one are counted.
  made = 0;
  cancel_ = nullptr;
  // The clock keeps the waits of the first loop, so positions are counted from here.
  std::size_t waits = clock_.Waits().size();
  Start(off);
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 2; }));
  EXPECT_EQ(clock_.NthWait(waits + 2), seconds(900));
  Write("a.txt", "a");
  clock_.fake.Advance(seconds(900));
  ASSERT_TRUE(WaitFor([&] { return Scans("full").size() == 3; }));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(Table("sync_files").size(), 1u);
}

}  // namespace
}  // namespace tobrinel::sync
