// Kills a process that is uploading a file in many parts, again and again at random moments
// (during a PUT, between a PUT and its stored ETag, during the completion), and checks after each
// kill that the database is sound and the upload goes on where it was; finally the storage must
// hold exactly the file's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "../outbox/child_process.h"
#include "crypto/sha256.h"
#include "harness.h"

namespace tobrinel::upload {
namespace {

using testing::Content;
using testing::DevserverUploadTest;
using testing::Json;

class UploadCrashTest : public DevserverUploadTest {
 protected:
  static constexpr std::int64_t kPart = 64 * 1024;
  static constexpr std::int64_t kParts = 40;

  void SetUp() override {
    UploadTest::SetUp();
    if (HasFatalFailure()) return;
    devserver::Settings settings;
    settings.part_size = kPart;
    // The child judges URL expiry on the real clock, so the server keeps real time too.
    StartServer(settings, nullptr);
  }
};

// Reads the child's lines on a thread of its own, so that the test can watch the database
// meanwhile.
class Lines {
 public:
  explicit Lines(::tobrinel::testing::ChildProcess& p)
      : reader_([this, &p] {
          for (;;) {
            auto line = p.ReadLine();
            if (!line || !*line) break;
            std::lock_guard<std::mutex> l(mu_);
            lines_.push_back(**line);
          }
          ended_ = true;
        }) {}
  ~Lines() { reader_.join(); }
  bool Has(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_) {
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string First() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.empty() ? "" : lines_[0];
  }
  bool ended() const { return ended_; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

TEST_F(UploadCrashTest, RandomKillsDuringAMultiPartUploadLoseNothing) {
  const std::string content = Content(kParts * kPart - 1234);
  const std::string file = WriteFile("big.bin", content);
  const std::string db = dir_.Join("outbox.db");
  const std::string child = JoinPath(::tobrinel::testing::ExecutableDir(), TOBRINEL_UPLOAD_CHILD);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  // The parent watches the stored parts through a connection of its own.
  auto watch = outbox::OpenDB(db);
  ASSERT_TRUE(watch) << watch.error();
  auto stored_parts = [&] {
    std::int64_t n = -1;
    (void)(*watch)->QueryRow(Context(), "SELECT COUNT(*) FROM upload_parts", {},
                             [&](const db::Row& r) {
                               n = r.Int64(0);
                               return Error();
                             });
    return n;
  };

  std::int64_t item = 0;
  std::int64_t before = 0;
  bool finished = false;
  int kills = 0;
  for (int run = 0; run < 30 && !finished; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    auto proc = ::tobrinel::testing::ChildProcess::Start(child, {db, server_->URL(), token_, file});
    ASSERT_TRUE(proc) << proc.error();
    Lines lines(**proc);
    const bool kill = run < 12;
    ASSERT_TRUE(::tobrinel::testing::WaitFor([&] { return lines.Has("item ") || lines.ended(); },
                                             std::chrono::seconds(60)));
    if (kill) {
      // A few parts further on, so that the kills spread over the whole upload: before the first
      // new part, between parts, and after the last one while completing.
      std::uniform_int_distribution<std::int64_t> pick(0, 5);
      const std::int64_t target = std::min(kParts, before + pick(rng));
      ASSERT_TRUE(::tobrinel::testing::WaitFor(
          [&] { return lines.ended() || lines.Has("done") || stored_parts() >= target; },
          std::chrono::seconds(60)));
      ASSERT_FALSE((*proc)->Kill());
      ++kills;
    }
    ASSERT_FALSE((*proc)->Wait());
    ASSERT_TRUE(::tobrinel::testing::WaitFor([&] { return lines.ended(); }));
    finished = lines.Has("done");
    if (!kill) {
      ASSERT_TRUE(finished) << "the child ended without finishing";
    }
    ASSERT_EQ(lines.First().rfind("item ", 0), 0u) << lines.First();
    std::int64_t id = std::stoll(lines.First().substr(5));
    if (item != 0) {
      EXPECT_EQ(id, item) << "the file was queued twice";
    }
    item = id;

    std::string integrity;
    ASSERT_FALSE((*watch)->Query(Context(), "PRAGMA integrity_check", {}, [&](const db::Row& r) {
      integrity += r.Text(0);
      return Error();
    }));
    EXPECT_EQ(integrity, "ok");
    std::int64_t now = stored_parts();
    // Stored parts are never thrown away by a kill.
    EXPECT_GE(now, before);
    EXPECT_LE(now, kParts);
    before = now;
  }
  ASSERT_TRUE(finished);
  RecordProperty("kills", kills);

  // One upload for the file, resumed across every kill, holding exactly the file's bytes.
  Json uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  EXPECT_EQ(uploads[0]["status"], "completed");
  EXPECT_EQ(uploads[0]["sha256"], *crypto::Sha256Hex(content));
  EXPECT_EQ(StoredContent(uploads[0]["upload_id"]), content);
  auto got = box_->Get(Context(), item);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->second, "done");
}

}  // namespace
}  // namespace tobrinel::upload
