// Kills a process that is enqueueing, twenty times over, and checks after each kill that the
// database is sound and holds every item whose Enqueue had returned.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "base/files.h"
#include "child_process.h"
#include "outbox/outbox.h"
#include "testing/testing.h"

namespace tobrinel::outbox {
namespace {

TEST(OutboxCrash, EveryAcknowledgedItemSurvivesAKill) {
  testing::TempDir dir;
  const std::string path = dir.Join("outbox.db");
  const std::string child = JoinPath(testing::ExecutableDir(), TOBRINEL_CRASH_CHILD);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> kill_after(1, 150);
  FakeClock clock;

  std::vector<std::string> acked;  // over all runs
  std::size_t unacknowledged = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::string prefix = (std::ostringstream() << 'r' << run << '-').str();
    const std::size_t target = kill_after(rng);
    auto proc = testing::ChildProcess::Start(child, {path, prefix});
    ASSERT_TRUE(proc) << proc.error();
    std::size_t acked_now = 0;
    for (;;) {
      auto line = (*proc)->ReadLine();
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      ASSERT_EQ(**line, prefix + std::to_string(acked_now)) << "out of order";
      acked.push_back(**line);
      // Lines written before the kill landed are still read after it: they were acknowledged.
      if (++acked_now == target) {
        ASSERT_FALSE((*proc)->Kill());
      }
    }
    ASSERT_FALSE((*proc)->Wait());
    ASSERT_GE(acked_now, target) << "the child ended before it was killed";

    auto box = Outbox::Open(path, log::Logger(), clock);
    ASSERT_TRUE(box) << box.error();
    std::string integrity;
    ASSERT_FALSE((*box)->DB().Query(Context(), "PRAGMA integrity_check", {}, [&](const db::Row& r) {
      integrity += r.Text(0);
      return Error();
    }));
    EXPECT_EQ(integrity, "ok");
    // Counted from the table itself, not through the key's unique index.
    std::map<std::string, int> stored;
    ASSERT_FALSE((*box)->DB().Query(Context(), "SELECT idempotency_key FROM items NOT INDEXED", {},
                                    [&](const db::Row& r) {
                                      ++stored[r.Text(0)];
                                      return Error();
                                    }));
    for (const auto& key : acked) EXPECT_EQ(stored[key], 1) << key;
    // At most one item more than acknowledged: the one stored just before the kill, whose key the
    // child had not printed yet.
    std::size_t of_run = 0;
    for (const auto& [key, n] : stored) of_run += key.rfind(prefix, 0) == 0 ? n : 0;
    EXPECT_GE(of_run, acked_now);
    EXPECT_LE(of_run, acked_now + 1);
    ASSERT_FALSE((*box)->Close());
    unacknowledged += of_run - acked_now;
  }
  // In the XML report: how many kills came after a commit but before its acknowledgement.
  RecordProperty("acknowledged", static_cast<int>(acked.size()));
  RecordProperty("stored_unacknowledged", static_cast<int>(unacknowledged));
}

}  // namespace
}  // namespace tobrinel::outbox
