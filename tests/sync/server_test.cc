// The scanner, the uploader and the messages together against the devserver: whatever happens to
// a file between its scan and its upload, the server ends up holding every file of the folder
// with its SHA-256. The items are delivered one at a time in id order by a pump in the test
// thread, and the fake clock moves on a millisecond after each, so that the server's records
// can be replayed in the order they happened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/timefmt.h"
#include "crypto/sha256.h"
#include "sync/syncer.h"
#include "test_os.h"
#include "upload/harness.h"

namespace tobrinel::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using upload::testing::Content;
using upload::testing::Json;

class SyncServerTest : public upload::testing::DevserverUploadTest {
 protected:
  void SetUp() override {
    DevserverUploadTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_.Join("scope");
    ASSERT_FALSE(MkdirAll(root_));
    chosen_ = std::make_unique<ChosenFolders>(dir_.Join("chosen_folders.json"));
    ASSERT_FALSE(chosen_->Add(root_));
    scope_.id = "docs";
    scope_.path = root_;
    MakeSyncer();
  }

  void MakeSyncer() {
    Deps d;
    d.outbox = box_.get();
    d.uploader = up_.get();
    d.log = log::Logger(logs_, &clock_);
    d.clock = &clock_;
    d.chosen = chosen_.get();
    d.data_dir = dir_.Join("data");
    auto s = Syncer::New(std::move(d));
    ASSERT_TRUE(s) << s.error();
    syncer_ = std::move(*s);
  }

  std::string Abs(const std::string& rel) { return FromPath(ToPath(root_) / ToPath(rel)); }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = ToPath(Abs(rel));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Moves the file's time on, as saving it again does.
  void Touch(const std::string& rel, std::chrono::seconds by = 5s) {
    fs::path p = ToPath(Abs(rel));
    fs::last_write_time(p, fs::last_write_time(p) + by);
  }
  void Move(const std::string& from, const std::string& to) {
    fs::path t = ToPath(Abs(to));
    fs::create_directories(t.parent_path());
    fs::rename(ToPath(Abs(from)), t);
  }

  Stats Scan() {
    auto st = syncer_->ScanScope(Context(), scope_);
    EXPECT_TRUE(st) << st.error();
    return st.value_or(Stats{});
  }

  // Delivers every pending item, oldest first, until none is left. An ordinary failure is tried
  // again in the next round; the rounds are bounded so that an item failing forever shows.
  void DeliverAll(int rounds = 5) {
    auto handler = up_->Handler(api_);
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::int64_t> ids;
      ASSERT_FALSE(box_->DB().Query(Context(),
                                    "SELECT id FROM items WHERE state = 'pending' ORDER BY id", {},
                                    [&](const db::Row& r) {
                                      ids.push_back(r.Int64(0));
                                      return Error();
                                    }));
      if (ids.empty()) return;
      for (std::int64_t id : ids) {
        auto got = box_->Get(Context(), id);
        ASSERT_TRUE(got) << got.error();
        const outbox::Item& item = got->first;
        Error e = item.kind == "upload" ? handler(Context(), item) : PostMessage(item);
        Record(item, e);
        clock_.Advance(1ms);
      }
    }
    if (rounds == 5) ADD_FAILURE() << "items still pending after five rounds";
  }

  Error PostMessage(const outbox::Item& item) {
    auto rsp = api_->PostMessagesWithBodyWithResponse(
        Context(), "application/json",
        net::Body::Bytes("{\"messages\":[" + item.payload + "]}"));
    if (!rsp) return rsp.error();
    if (rsp->StatusCode() == 400) return outbox::Permanent(Error("rejected: " + rsp->Body));
    return api::CheckStatus(*rsp, {202});
  }

  void Record(const outbox::Item& item, const Error& e) {
    const char* sql =
        !e                        ? "UPDATE items SET state = 'done', last_error = ? WHERE id = ?"
        : outbox::IsPermanent(e)  ? "UPDATE items SET state = 'dead', last_error = ? WHERE id = ?"
                                  : "UPDATE items SET attempts = attempts + 1, last_error = ? "
                                    "WHERE id = ?";
    auto r = box_->DB().Exec(Context(), sql, {e ? e.Text() : std::string(), item.id});
    EXPECT_TRUE(r) << r.error();
  }

  // rel_path -> SHA-256 of every file below the scope root.
  std::map<std::string, std::string> Folder() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(ToPath(root_))) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::string rel = FromPath(e.path().lexically_relative(ToPath(root_)));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      out[rel] = *crypto::Sha256Hex(data);
    }
    return out;
  }

  // What the server holds for the scope: its completed uploads and the moves and deletions it
  // received, replayed in the order the server recorded them.
  std::map<std::string, std::string> Server() {
    struct Event {
      Time at;
      Json what;
    };
    std::vector<Event> events;
    auto at = [](const Json& t) { return ParseRFC3339(t.get<std::string>()).value_or(Time{}); };
    const Json uploads = Uploads();
    for (const auto& u : uploads) {
      if (u["status"] != "completed") continue;
      if (u["request"].value("sync", Json::object()).value("scope_id", "") != scope_.id) continue;
      events.push_back({at(u["completed_at"]), u});
    }
    const Json messages = Admin("GET", "/admin/devices/" + device_ + "/messages")["messages"];
    for (const auto& m : messages) {
      if (m["message"].value("scope_id", "") != scope_.id) continue;
      events.push_back({at(m["received_at"]), m});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    std::map<std::string, std::string> files;
    for (const auto& e : events) {
      if (e.what.contains("upload_id")) {
        files[e.what["request"]["sync"]["rel_path"]] = e.what["sha256"];
        continue;
      }
      const Json& m = e.what["message"];
      if (m["type"] == "sync.moved") {
        auto it = files.find(m["from"]);
        if (it == files.end()) continue;  // a move of something the server never had
        std::string sha = it->second;
        files.erase(it);
        files[m["to"]] = sha;
      } else if (m["type"] == "sync.deleted") {
        files.erase(m["rel_path"].get<std::string>());
      }
    }
    return files;
  }

  // Uploads the server still holds open.
  std::vector<std::string> OpenUploads() {
    std::vector<std::string> out;
    for (const auto& u : Uploads()) {
      if (u["status"] == "in_progress") out.push_back(u["request"]["filename"]);
    }
    return out;
  }

  // Items that failed for good for another reason than a file that changed or went away under
  // them (their producer takes care of those), with their errors.
  std::vector<std::string> Failed() {
    std::vector<std::string> out;
    EXPECT_FALSE(box_->DB().Query(
        Context(), "SELECT idempotency_key, last_error FROM items WHERE state = 'dead'", {},
        [&](const db::Row& r) {
          std::string err = r.Text(1);
          if (err != upload::ErrSourceChanged().Text() && err != upload::ErrSourceGone().Text()) {
            out.push_back(r.Text(0) + ": " + err);
          }
          return Error();
        }));
    return out;
  }

  std::vector<Json> Messages(const std::string& type) {
    std::vector<Json> out;
    const Json messages = Admin("GET", "/admin/devices/" + device_ + "/messages")["messages"];
    for (const auto& m : messages) {
      if (m["type"] == type) out.push_back(m["message"]);
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<ChosenFolders> chosen_;
  api::SyncScope scope_;
  std::unique_ptr<Syncer> syncer_;
};

TEST_F(SyncServerTest, AFileSavedAgainBeforeItsUploadRanIsStillUploaded) {
  Write("same.txt", "unchanged content");
  Write("other.txt", "first version");
  Write("big.bin", Content(3 * kPartSize + 17));
  Scan();
  // Saved again: the same content under a new time, and another content altogether.
  Touch("same.txt");
  Touch("big.bin");
  Write("other.txt", "second version");
  Touch("other.txt");
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_TRUE(OpenUploads().empty());
  EXPECT_EQ(Failed(), std::vector<std::string>{});
  // A later scan finds nothing more to send.
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
}

TEST_F(SyncServerTest, AFileMovedBeforeItsUploadRanIsUploadedUnderItsNewName) {
  Write("sent.txt", "already on the server");
  Scan();
  DeliverAll();

  Write("a.txt", "renamed before its upload");
  Write("dir/b.txt", "in a folder renamed before its upload");
  Write("dir/c.txt", Content(2 * kPartSize, 3));
  Scan();
  Move("a.txt", "a-umbenannt.txt");
  Move("dir", "ordner");
  Move("sent.txt", "neu/sent.txt");
  Stats st = Scan();
  EXPECT_EQ(st.moved, 1) << "only the file the server has is reported moved";
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_TRUE(OpenUploads().empty());
  EXPECT_EQ(Failed(), std::vector<std::string>{});
  auto moved = Messages("sync.moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["from"], "sent.txt");
  EXPECT_EQ(moved[0]["to"], "neu/sent.txt");
}

TEST_F(SyncServerTest, AnUploadBegunAndThenMovedAwayIsAbortedAndUploadedUnderTheNewName) {
  Write("x.bin", Content(3 * kPartSize, 5));
  Scan();
  // The first delivery fails at the completion: the upload is open on the server.
  SetFaults(Json{{"errors", Json::array({Json{{"operation", "CompleteUpload"}, {"status", 503},
                                              {"count", 1}}})}});
  DeliverAll(1);
  ASSERT_EQ(OpenUploads().size(), 1u);
  Move("x.bin", "y.bin");
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_TRUE(OpenUploads().empty());
  EXPECT_EQ(Failed(), std::vector<std::string>{});
}

// A file comes back to a state it had before: each time is a new event for the server.
TEST_F(SyncServerTest, AFileBackInAnEarlierStateReachesTheServer) {
  Write("akte.txt", "restored from the recycle bin");
  Write("ordner/1.txt", "one");
  Write("ordner/2.txt", "two");
  Write("ordner/3.txt", "three");
  Write("a.txt", "renamed back and forth");
  Scan();
  DeliverAll();
  const auto old_time = fs::last_write_time(ToPath(Abs("akte.txt")));

  // Deleted, then restored with its old time.
  fs::remove(ToPath(Abs("akte.txt")));
  // Cut out of the scope, to be pasted back.
  fs::rename(ToPath(Abs("ordner")), ToPath(dir_.Join("ordner")));
  Move("a.txt", "b.txt");
  Scan();
  DeliverAll();
  Write("akte.txt", "restored from the recycle bin");
  fs::last_write_time(ToPath(Abs("akte.txt")), old_time);
  fs::rename(ToPath(dir_.Join("ordner")), ToPath(Abs("ordner")));
  Move("b.txt", "a.txt");
  Scan();
  DeliverAll();
  Move("a.txt", "b.txt");
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_EQ(Messages("sync.moved").size(), 3u);
  // And gone once more: reported once more.
  fs::remove(ToPath(Abs("akte.txt")));
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_EQ(Failed(), std::vector<std::string>{});
}

// Deeper than MAX_PATH: hashed, sent in parts and completed like any other file.
TEST_F(SyncServerTest, AFileDeeperThanMaxPathReachesTheServer) {
  std::string rel;
  for (char c = 'a'; c < 'a' + 12; ++c) rel.append(25, c).append("/");
  rel += "Größe €.bin";
  ASSERT_TRUE(WriteDeepFile(Abs(rel), Content(2 * kPartSize + 3, 9)));
  ASSERT_GT(Abs(rel).size(), 300u);
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), (std::map<std::string, std::string>{
                          {rel, *crypto::Sha256Hex(Content(2 * kPartSize + 3, 9))}}));
  EXPECT_EQ(Failed(), std::vector<std::string>{});
}

#ifndef _WIN32
TEST_F(SyncServerTest, ANameThatIsNotUTF8IsReportedSkippedOnce) {
  Write("gut.txt", "fine");
  const std::string bad = "Bericht \xff\xfe.txt";
  Write(bad, "a name JSON cannot carry");
  Stats st = Scan();
  EXPECT_EQ(st.skipped, 1);
  const std::size_t warnings = logs_->Find("sync: file name is not valid UTF-8").size();
  EXPECT_EQ(warnings, 1u);
  Scan();
  Scan();
  EXPECT_EQ(logs_->Find("sync: file name is not valid UTF-8").size(), warnings)
      << "reported once, not at every scan";
  DeliverAll();
  auto folder = Folder();
  folder.erase(bad);
  EXPECT_EQ(Server(), folder);
  auto skipped = Messages("sync.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["reason"], "invalid_name");
  EXPECT_EQ(skipped[0]["rel_path"], "Bericht \xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(skipped[0]["size"], 24);

  // Renamed to a name the server can take: uploaded, and the skipped name reported deleted.
  Move(bad, "Bericht.txt");
  Scan();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_EQ(Messages("sync.skipped").size(), 1u);
}
#endif

// Storage PUTs that rewrite the file (same size, other bytes, a later time) just before the
// first PUT of a part `when` goes out.
class ChangingStorage final : public net::HttpClient {
 public:
  ChangingStorage(std::shared_ptr<net::HttpClient> next, std::string path, std::string content)
      : next_(std::move(next)), path_(std::move(path)), content_(std::move(content)) {}
  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    if (req.method == "PUT" && ++puts_ == 2) {
      std::ofstream(ToPath(path_), std::ios::binary | std::ios::trunc) << content_;
      fs::last_write_time(ToPath(path_), fs::last_write_time(ToPath(path_)) + 10s);
    }
    return next_->Do(ctx, req);
  }

 private:
  std::shared_ptr<net::HttpClient> next_;
  std::string path_, content_;
  int puts_ = 0;
};

TEST_F(SyncServerTest, AFileChangedDuringItsUploadLeavesNoUploadOpen) {
  const std::string before = Content(3 * kPartSize, 7), after = Content(3 * kPartSize, 8);
  Write("wächst.bin", before);
  Scan();
  auto plain = http_;
  http_ = std::make_shared<ChangingStorage>(plain, Abs("wächst.bin"), after);
  NewUploader();
  http_ = plain;
  MakeSyncer();
  DeliverAll();
  EXPECT_TRUE(OpenUploads().empty()) << "the upload begun for the old content is aborted";
  for (const auto& u : Uploads()) {
    EXPECT_EQ(u["complete_rejections"], 0) << "the change is found before the completion";
    EXPECT_NE(u["status"], "completed");
  }
  Scan();
  NewUploader();
  MakeSyncer();
  DeliverAll();
  EXPECT_EQ(Server(), Folder());
  EXPECT_TRUE(OpenUploads().empty());
  EXPECT_EQ(Failed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tobrinel::sync
