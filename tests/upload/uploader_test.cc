// Delivering upload items to the devserver's presigned storage: whole uploads, resuming, the
// storage's refusals, the waits between part attempts, and the failures that end an item.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "api/transport.h"
#include "base/timefmt.h"
#include "crypto/sha256.h"
#include "harness.h"

namespace tobrinel::upload {
namespace {

using namespace std::chrono_literals;
using testing::AttrOf;
using testing::Content;
using testing::DevserverUploadTest;
using testing::Json;

// Runs one delivery on a thread of its own, so that the test can move the fake clock meanwhile.
class Background {
 public:
  Background(std::function<Error(const Context&)> fn) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [fn = std::move(fn), ctx = ctx] { return fn(ctx); });
  }
  ~Background() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  void Cancel() { cancel_(); }
  bool Done() { return result_.wait_for(0s) == std::future_status::ready; }
  Error Get() { return result_.get(); }

 private:
  CancelFunc cancel_;
  std::future<Error> result_;
};

TEST_F(DevserverUploadTest, UploadsEmptyWholeAndShortLastPartFiles) {
  struct Case {
    std::size_t size;
    std::int64_t parts;
  };
  const Case cases[] = {{0, 1}, {3 * kPartSize, 3}, {3 * kPartSize + 123, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = Content(c.size, static_cast<unsigned>(c.size));
    std::int64_t id = Enqueue(WriteFile("f" + std::to_string(c.size) + ".bin", content));
    ASSERT_FALSE(Deliver(id));

    Json up = UploadOf(id);
    EXPECT_EQ(up["status"], "completed");
    EXPECT_EQ(up["part_count"], c.parts);
    EXPECT_EQ(up["sha256"], *crypto::Sha256Hex(content));
    EXPECT_EQ(StoredContent(up["upload_id"]), content);
    EXPECT_EQ(up["parts"].back()["size"],
              c.size == 0 ? 0 : static_cast<std::int64_t>(c.size) - (c.parts - 1) * kPartSize);
    auto progress = up_->Progress(Context(), id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->done, c.parts);
    EXPECT_EQ(progress->parts, c.parts);

    auto done = logs_->Find("upload complete");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(std::get<std::int64_t>(AttrOf(done.back(), "item")), id);
    EXPECT_EQ(std::get<std::string>(AttrOf(done.back(), "key")), up["key"]);
    EXPECT_EQ(std::get<std::int64_t>(AttrOf(done.back(), "size")),
              static_cast<std::int64_t>(c.size));
  }
}

TEST_F(DevserverUploadTest, ARestartAfterThreeOfSevenPartsSendsOnlyTheOtherFour) {
  const std::string content = Content(7 * kPartSize - 10);
  std::int64_t id = Enqueue(WriteFile("seven.bin", content));
  // Every storage answer is held for a second of the fake clock, so the test decides how many
  // parts get through before the agent goes down.
  SetFaults(Json{{"delays", {{{"operation", "StoragePut"}, {"seconds", 1}}}}});
  {
    Background run([&](const Context& ctx) { return Deliver(id, ctx); });
    for (int part = 1; part <= 3; ++part) {
      // Held: the storage's delay and the part's own time limit.
      ASSERT_TRUE(clock_.WaitForTimers(2));
      clock_.Advance(1s);
    }
    ASSERT_TRUE(clock_.WaitForTimers(2));  // part 4 is on its way
    run.Cancel();
    EXPECT_TRUE(Is(run.Get(), ErrCanceled()));
  }
  auto progress = up_->Progress(Context(), id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->done, 3);
  EXPECT_EQ(progress->parts, 7);

  SetFaults(Json::object());
  clock_.Advance(100s);
  const std::string resumed_at = FormatRFC3339(clock_.Now());
  NewUploader();
  ASSERT_FALSE(Deliver(id));

  auto resuming = logs_->Find("resuming upload");
  ASSERT_EQ(resuming.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(resuming[0], "done")), 3);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(resuming[0], "parts")), 7);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(resuming[0], "item")), id);
  Json up = UploadOf(id);
  EXPECT_EQ(std::get<std::string>(AttrOf(resuming[0], "upload_id")), up["upload_id"]);
  EXPECT_EQ(up["status"], "completed");
  for (const auto& part : up["parts"]) {
    // Parts 1 to 3 kept what the first run sent.
    EXPECT_EQ(part["uploaded_at"] == resumed_at, part["part_number"].get<int>() > 3) << part;
  }
  EXPECT_EQ(StoredContent(up["upload_id"]), content);
}

TEST_F(DevserverUploadTest, ARejectedURLIsReplacedAtOnceWithoutAWait) {
  std::int64_t id = Enqueue(WriteFile("a.bin", Content(2 * kPartSize)));
  // The URLs are made, then expired early by the storage while their answer is on the way.
  SetFaults(Json{{"delays", {{{"operation", "PresignParts"}, {"seconds", 1}}}}});
  Background run([&](const Context& ctx) { return Deliver(id, ctx); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Admin("POST", "/admin/faults/expire-presigned");
  SetFaults(Json::object());
  clock_.Advance(1s);
  // Nothing more moves the clock: a wait anywhere would hang here.
  ASSERT_TRUE(::tobrinel::testing::WaitFor([&] { return run.Done(); }));
  EXPECT_FALSE(run.Get());

  auto rejected = logs_->Find("presigned URL rejected, re-requesting");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(rejected[0], "part")), 1);
  EXPECT_EQ(std::get<std::string>(AttrOf(rejected[0], "code")), "AccessDenied");
  EXPECT_TRUE(logs_->Find("part upload failed").empty());
  EXPECT_EQ(UploadOf(id)["status"], "completed");
}

TEST_F(DevserverUploadTest, FailedPartsWaitOneToFiveSecondsThenTheItemFails) {
  std::int64_t id = Enqueue(WriteFile("a.bin", Content(kPartSize)));
  SetFaults(Json{{"errors", {{{"operation", "StoragePut"}, {"status", 500}}}}});
  Background run([&](const Context& ctx) { return Deliver(id, ctx); });
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(::tobrinel::testing::WaitFor(
        [&] { return logs_->Find("part upload failed").size() == static_cast<size_t>(attempt); }));
    auto failed = logs_->Find("part upload failed").back();
    EXPECT_EQ(std::get<std::int64_t>(AttrOf(failed, "attempt")), attempt);
    EXPECT_EQ(std::get<std::int64_t>(AttrOf(failed, "part")), 1);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(attempt * 1s - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "the wait ended early";
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(::tobrinel::testing::WaitFor([&] { return run.Done(); }));
  Error err = run.Get();
  EXPECT_EQ(err.Text(), "upload: part 1: storage responded 500 InternalError");
  EXPECT_FALSE(outbox::IsPermanent(err));
  EXPECT_EQ(logs_->Find("part upload failed").size(), 5u);
}

TEST_F(DevserverUploadTest, AnUploadTheServerForgotStartsOver) {
  // The operation that answers 404, and whether the upload's parts were stored before.
  for (const char* op : {"PresignParts", "StoragePut", "CompleteUpload"}) {
    SCOPED_TRACE(op);
    const std::string content = Content(3 * kPartSize, static_cast<unsigned>(std::strlen(op)));
    std::int64_t id = Enqueue(WriteFile(std::string(op) + ".bin", content));
    SetFaults(Json{{"errors", {{{"operation", op}, {"status", 404}, {"count", 1}}}}});
    Error err = Deliver(id);
    EXPECT_TRUE(Is(err, ErrUploadLost())) << err;
    EXPECT_EQ(err.Text(), "upload: server no longer knows the upload; starting over");
    EXPECT_FALSE(outbox::IsPermanent(err));
    auto progress = up_->Progress(Context(), id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->parts, 0) << "the stored state was kept";

    ASSERT_FALSE(Deliver(id));
    Json up = UploadOf(id);
    EXPECT_EQ(up["status"], "completed");
    EXPECT_EQ(StoredContent(up["upload_id"]), content);
  }
}

TEST_F(DevserverUploadTest, ACompletionThatRejectsThePartsSendsThemAllAgain) {
  const std::string content = Content(3 * kPartSize);
  std::int64_t id = Enqueue(WriteFile("a.bin", content));
  SetFaults(Json{{"errors", {{{"operation", "CompleteUpload"}, {"status", 500}, {"count", 1}}}}});
  Error first = Deliver(id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(outbox::IsPermanent(first));
  // One stored ETag no longer matches what the storage holds.
  ASSERT_TRUE(box_->DB().Exec(
      Context(), "UPDATE upload_parts SET etag = '\"0000\"' WHERE item_id = ? AND part_number = 2",
      {id}));

  Error rejected = Deliver(id);
  EXPECT_FALSE(outbox::IsPermanent(rejected));
  EXPECT_EQ(rejected.Text().rfind("upload: complete rejected parts (part 2 ", 0), 0u) << rejected;
  EXPECT_NE(rejected.Text().find("); re-uploading"), std::string::npos) << rejected;
  auto progress = up_->Progress(Context(), id);
  EXPECT_EQ(progress->done, 0);
  EXPECT_EQ(progress->parts, 3);

  ASSERT_FALSE(Deliver(id));
  EXPECT_TRUE(logs_->Find("resuming upload").size() == 1u) << "only the run with stored parts";
  EXPECT_EQ(StoredContent(UploadOf(id)["upload_id"]), content);
}

TEST_F(DevserverUploadTest, FailuresThatEndTheItem) {
  // Each case sets the scene and names what the delivery must return.
  struct Case {
    const char* name;
    std::function<std::int64_t()> scene;
    std::function<void(const Error&)> check;
  };
  const Case cases[] = {
      // Same size, other bytes. (A new time over the same bytes is a save that changed
      // nothing: that file still goes out.)
      {"file changed",
       [&] {
         std::string path = WriteFile("changed.bin", "first");
         std::int64_t id = Enqueue(path);
         WriteFile("changed.bin", "FIRST");
         std::filesystem::last_write_time(
             ToPath(path), std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
         return id;
       },
       [&](const Error& e) {
         EXPECT_TRUE(Is(e, ErrSourceChanged()));
         EXPECT_EQ(e.Text(), "upload: source file changed since enqueue");
       }},
      {"file grew",
       [&] {
         std::string path = WriteFile("grew.bin", "first");
         std::int64_t id = Enqueue(path);
         WriteFile("grew.bin", "first and more");
         return id;
       },
       [&](const Error& e) { EXPECT_TRUE(Is(e, ErrSourceChanged())); }},
      {"file gone",
       [&] {
         std::string path = WriteFile("gone.bin", "bytes");
         std::int64_t id = Enqueue(path);
         std::filesystem::remove(ToPath(path));
         return id;
       },
       [&](const Error& e) {
         EXPECT_TRUE(Is(e, ErrSourceGone()));
         EXPECT_EQ(e.Text(), "upload: source file is gone");
       }},
      {"bad payload", [&] { return box_->Enqueue(Context(), "upload", "k-bad", "not json")->id; },
       [&](const Error& e) { EXPECT_EQ(e.Text().rfind("upload: bad payload: ", 0), 0u); }},
      {"create refused",
       [&] {
         std::int64_t id = Enqueue(WriteFile("refused.bin", "bytes"));
         SetFaults(
             Json{{"errors", {{{"operation", "CreateUpload"}, {"status", 400}, {"count", 1}}}}});
         return id;
       },
       [&](const Error& e) { EXPECT_NE(e.Text().find(": 400 "), std::string::npos); }},
      {"complete refused",
       [&] {
         std::int64_t id = Enqueue(WriteFile("refused2.bin", "bytes"));
         SetFaults(
             Json{{"errors", {{{"operation", "CompleteUpload"}, {"status", 400}, {"count", 1}}}}});
         return id;
       },
       [&](const Error& e) {
         EXPECT_EQ(e.Text().rfind("upload: complete rejected: injected_fault: ", 0), 0u) << e;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t uploads_before = Uploads().size();
    std::int64_t id = c.scene();
    Error err = Deliver(id);
    SetFaults(Json::object());
    EXPECT_TRUE(outbox::IsPermanent(err)) << err;
    c.check(err);
    if (std::string(c.name).rfind("file", 0) == 0 || std::string(c.name) == "bad payload") {
      EXPECT_EQ(Uploads().size(), uploads_before) << "the server was asked";
    }
  }
}

TEST_F(DevserverUploadTest, AnItemThatEndsForGoodAbortsTheUploadItBegan) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "file removed" : "file grew");
    const std::string name = removed ? "gone3.bin" : "grew3.bin";
    const std::string path = WriteFile(name, Content(3 * kPartSize));
    std::int64_t id = Enqueue(path);
    // The agent goes down with part 1 stored and part 2 on its way.
    SetFaults(Json{{"delays", {{{"operation", "StoragePut"}, {"seconds", 1}}}}});
    {
      Background run([&](const Context& ctx) { return Deliver(id, ctx); });
      ASSERT_TRUE(clock_.WaitForTimers(2));
      clock_.Advance(1s);
      ASSERT_TRUE(clock_.WaitForTimers(2));
      run.Cancel();
      EXPECT_TRUE(Is(run.Get(), ErrCanceled()));
      // The delayed answer to part 2 goes out now, while the server still runs: left waiting, it
      // would outlive the server's connections at the end of the test.
      clock_.Advance(1s);
    }
    if (removed) {
      std::filesystem::remove(ToPath(path));
    } else {
      WriteFile(name, Content(3 * kPartSize + 1));
    }
    // While the server cannot take the abort, the item waits: a dead item would leave the
    // upload open for good.
    SetFaults(Json{{"errors", {{{"operation", "AbortUpload"}, {"status", 503}, {"count", 1}}}}});
    Error err = Deliver(id);
    EXPECT_FALSE(outbox::IsPermanent(err)) << err;
    EXPECT_EQ(UploadOf(id)["status"], "in_progress");

    err = Deliver(id);
    EXPECT_TRUE(outbox::IsPermanent(err)) << err;
    EXPECT_TRUE(Is(err, removed ? ErrSourceGone() : ErrSourceChanged())) << err;
    EXPECT_EQ(UploadOf(id)["status"], "aborted");
    auto progress = up_->Progress(Context(), id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->parts, 0) << "the stored state goes with the upload";
  }
  {
    // The agent goes down after the server made the upload and before the answer was stored.
    const std::string path = WriteFile("gone4.bin", Content(2 * kPartSize));
    std::int64_t id = Enqueue(path);
    SetFaults(Json{{"delays", {{{"operation", "CreateUpload"}, {"seconds", 1}}}}});
    {
      Background run([&](const Context& ctx) { return Deliver(id, ctx); });
      const std::string key = box_->Get(Context(), id)->first.idempotency_key;
      ASSERT_TRUE(::tobrinel::testing::WaitFor([&] {
        for (const auto& u : Uploads()) {
          if (u["idempotency_key"] == key) return true;
        }
        return false;
      }));
      run.Cancel();
      EXPECT_TRUE(Is(run.Get(), ErrCanceled()));
      clock_.Advance(1s);
    }
    SetFaults(Json::object());
    std::filesystem::remove(ToPath(path));
    Error err = Deliver(id);
    EXPECT_TRUE(Is(err, ErrSourceGone())) << err;
    EXPECT_EQ(UploadOf(id)["status"], "aborted");
  }
  // A refused completion (the content differs from what was announced) aborts as well.
  std::int64_t id = Enqueue(WriteFile("refused3.bin", "bytes"));
  SetFaults(Json{{"errors", {{{"operation", "CompleteUpload"}, {"status", 400}, {"count", 1}}}}});
  EXPECT_TRUE(outbox::IsPermanent(Deliver(id)));
  EXPECT_EQ(UploadOf(id)["status"], "aborted");
}

TEST_F(DevserverUploadTest, ARevokedDeviceGetsTheAuthenticationError) {
  std::int64_t id = Enqueue(WriteFile("a.bin", "bytes"));
  Admin("POST", "/admin/devices/" + device_ + "/revoke");
  Error err = Deliver(id);
  ASSERT_NE(As<api::AuthError>(err), nullptr) << err;
  EXPECT_FALSE(outbox::IsPermanent(err));
}

}  // namespace
}  // namespace tobrinel::upload
