// The scanner's test fixture: a scope folder and an outbox in a temporary folder, a fake clock,
// the real file system with faults to inject, and readers for what was queued and indexed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "crypto/sha256.h"
#include "sync/syncer.h"
#include "testing/testing.h"

namespace tobrinel::sync {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

using testing::LogSink;
using testing::RecordingClock;

// The OS file system with faults injected by absolute path: files that cannot be opened (as if
// another program held them locked), folders that cannot be listed, files that change while
// they are read, and files listed as online only (a cloud drive's placeholders).
class FaultyFS final : public FileSystem {
 public:
  // Paths are matched as whole strings, so enter them as Abs() builds them. No mutex guards these
  // sets, and a scan may read them from two threads, so fill them while no scan is running.
  std::set<std::string> locked, unlisted, changing, online_only;

  // How often each file was opened since the last call (scans open from two threads).
  std::map<std::string, int> TakeOpened() {
    std::lock_guard<std::mutex> l(opened_mu_);
    return std::exchange(opened_, {});
  }

  Result<std::string> Absolute(const std::string& p) override { return os_->Absolute(p); }
  Result<std::string> Real(const std::string& p) override { return os_->Real(p); }
  std::string Join(const std::string& r, std::string_view rel) override {
    return os_->Join(r, rel);
  }
  Result<EntryInfo> Stat(const std::string& p, bool follow) override {
    return os_->Stat(p, follow);
  }
  Result<std::unique_ptr<Dir>> OpenDir(const std::string& p) override {
    auto d = os_->OpenDir(p);
    if (!d) return d;
    // Opening an unlisted folder still succeeds here; the failure comes later, from the wrapper's
    // List().
    return std::unique_ptr<Dir>(new FaultyDir(this, std::move(*d), p));
  }
  Result<std::unique_ptr<File>> Open(const std::string& p) override {
    {
      std::lock_guard<std::mutex> l(opened_mu_);
      // Counted before the check for locked files, so a refused open counts as well. The lock is
      // released before the real open, so parallel opens do not wait for each other.
      ++opened_[p];
    }
    if (locked.count(p)) {
      return Fail(Error("open " + p +
                        ": The process cannot access the file because it is being "
                        "used by another process"));
    }
    auto f = os_->Open(p);
    if (!f || !changing.count(p)) return f;
    return std::unique_ptr<File>(new GrowingFile(std::move(*f)));
  }

 private:
  class FaultyDir final : public Dir {
   public:
    // Keeps a plain pointer to the file system that made it, so that file system must outlive the
    // folder handle.
    FaultyDir(FaultyFS* fs, std::unique_ptr<Dir> d, std::string path)
        : fs_(fs), d_(std::move(d)), path_(std::move(path)) {}
    Result<std::vector<DirEntry>> List() override {
      if (fs_->unlisted.count(path_)) return Fail(Error("open " + path_ + ": permission denied"));
      auto list = d_->List();
      if (list) {
        for (auto& e : *list) {
          // Only the flag in the listing changes. The file keeps its content on disk and can still
          // be opened, so TakeOpened() shows whether a scan opened it anyway.
          if (fs_->online_only.count(fs_->Join(path_, e.name))) e.info.online_only = true;
        }
      }
      return list;
    }
    Result<std::unique_ptr<Dir>> Open(std::string_view name) override {
      auto d = d_->Open(name);
      if (!d) return d;
      // Subfolders are wrapped too, with the path carried on. With a plain handle, faults set for
      // paths further down would have no effect in a scan that descends by handle.
      return std::unique_ptr<Dir>(new FaultyDir(fs_, std::move(*d), fs_->Join(path_, name)));
    }

   private:
    FaultyFS* fs_;
    std::unique_ptr<Dir> d_;
    std::string path_;
  };
  class GrowingFile final : public File {
   public:
    explicit GrowingFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
    Result<std::size_t> Read(char* b, std::size_t n) override { return f_->Read(b, n); }
    Result<EntryInfo> Stat() override {
      auto i = f_->Stat();
      // Only the open handle reports the extra byte. A file of 10 bytes still reads as 10 and has
      // size 10 by path, but this call says 11, as if it had grown since it was listed.
      if (i) i->size += 1;
      return i;
    }

   private:
    std::unique_ptr<File> f_;
  };
  std::unique_ptr<FileSystem> os_ = NewOSFileSystem();
  std::mutex opened_mu_;
  std::map<std::string, int> opened_;  // guarded by opened_mu_
};

struct QueuedItem {
  std::string kind;
  std::string key;
  std::string raw;
  json payload;
  // The message type, or "upload".
  std::string what() const {
    // A message payload must hold a string under "type": the const operator[] does not check for a
    // missing key, and get throws on another JSON type.
    return kind == "upload" ? "upload" : payload["type"].get<std::string>();
  }
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("scope");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(MkdirAll(root_));
    auto ob = outbox::Outbox::Open(tmp_.Join("outbox.db"), log::Logger(), clock_);
    ASSERT_TRUE(ob) << ob.error();
    outbox_ = std::move(*ob);
    scope_.id = "s1";
    scope_.path = root_;
    // The whole temporary folder is chosen; the agent's data directory lies beside the scope.
    chosen_ = std::make_unique<ChosenFolders>(tmp_.Join("chosen_folders.json"));
    ASSERT_FALSE(chosen_->Add(tmp_.path()));
    data_dir_ = tmp_.Join("data");
    // Comes last because Make() hands out raw pointers to the outbox and the chosen folders, and
    // copies the data directory.
    Make();
  }

  // Can be called again to replace the syncer, for instance with other watch options. The outbox,
  // index and clock stay, so the new syncer finds what the old one stored. The old one is
  // destroyed only after the new one has been built.
  void Make(int batch = 0, WatchOptions watch = {}) {
    Deps d;
    d.watch = watch;
    d.new_watcher = new_watcher_;
    d.outbox = outbox_.get();
    d.log = log::Logger(log::NewJSONHandler(sink_, log::Level::Debug), &clock_);
    d.clock = &clock_;
    d.batch_size = batch;
    d.fs = &fs_;
    // A syncer running on a thread of its own may call this from there, which is why the counter
    // is atomic.
    d.on_change = [this] { ++changes_; };
    d.chosen = chosen_.get();
    d.data_dir = data_dir_;
    auto s = Syncer::New(std::move(d));
    ASSERT_TRUE(s) << s.error();
    syncer_ = std::move(*s);
  }

  std::string Abs(const std::string& rel) { return fs_.Join(root_, rel); }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = ToPath(Abs(rel));
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the caller scans or sets a time.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  fs::file_time_type MTime(const std::string& rel) { return fs::last_write_time(ToPath(Abs(rel))); }
  void SetMTime(const std::string& rel, fs::file_time_type t) {
    fs::last_write_time(ToPath(Abs(rel)), t);
  }
  void Move(const std::string& from, const std::string& to) {
    fs::path t = ToPath(Abs(to));
    // A rename does not create missing target folders, so they are made first.
    fs::create_directories(t.parent_path());
    fs::rename(ToPath(Abs(from)), t);
  }
  // Takes a file or a whole folder tree; a path that does not exist is no error.
  void Remove(const std::string& rel) { fs::remove_all(ToPath(Abs(rel))); }

  Stats Scan(std::optional<std::vector<std::string>> paths = std::nullopt) {
    auto st = syncer_->ScanPaths(Context(), scope_, paths);
    // A failed scan marks the test as failed but lets it go on, with empty Stats.
    EXPECT_TRUE(st) << st.error();
    return st ? *st : Stats();
  }

  // The items queued since the last call.
  std::vector<QueuedItem> NewItems() {
    std::vector<QueuedItem> out;
    EXPECT_FALSE(outbox_->DB().Query(
        Context(), "SELECT kind, idempotency_key, payload, id FROM items WHERE id > ? ORDER BY id",
        {last_item_}, [&](const db::Row& r) {
          out.push_back({r.Text(0), r.Text(1), r.Bytes(2), json::parse(r.Bytes(2))});
          // Moves the cursor with each row. After items 1 to 3 were read, the next call returns
          // ids from 4 on, so a call whose result is dropped just skips what is queued so far.
          last_item_ = r.Int64(3);
          return Error();
        }));
    return out;
  }
  static std::vector<std::string> What(const std::vector<QueuedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.what());
    return out;
  }

  // rel_path -> sha256 of the index, or of the skip list (size instead of the hash).
  std::map<std::string, std::string> Table(const std::string& table) {
    std::map<std::string, std::string> out;
    // Any name other than "sync_files" reads the skip list, so a misspelt table name gives no
    // error.
    std::string sql = table == "sync_files"
                          ? "SELECT rel_path, sha256 FROM sync_files WHERE scope_id = ?"
                          : "SELECT rel_path, size FROM sync_skipped WHERE scope_id = ?";
    EXPECT_FALSE(outbox_->DB().Query(Context(), sql, {scope_.id}, [&](const db::Row& r) {
      out[r.Text(0)] = r.Text(1);
      return Error();
    }));
    return out;
  }
  std::int64_t Count(const std::string& sql) {
    // Stays -1 if the query yields no row, which keeps that apart from a count of 0.
    std::int64_t n = -1;
    EXPECT_FALSE(outbox_->DB().QueryRow(Context(), sql, {}, [&](const db::Row& r) {
      n = r.Int64(0);
      return Error();
    }));
    return n;
  }

  static std::string Sha(const std::string& content) { return *crypto::Sha256Hex(content); }

  // Members are destroyed in reverse order, so the order matters: the syncer goes before the
  // outbox, chosen folders, file system and clock it points to, and the temporary folder goes
  // last.
  TempDir tmp_;
  std::string root_;
  RecordingClock clock_;
  // Copied into the Deps by Make(), so a test must set it before the syncer is built. Empty unless
  // a test sets it.
  std::function<Result<std::unique_ptr<FsWatcher>>(FsWatcher::EventFunc, FsWatcher::ErrorFunc)>
      new_watcher_;
  FaultyFS fs_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  std::unique_ptr<outbox::Outbox> outbox_;
  std::unique_ptr<ChosenFolders> chosen_;
  std::string data_dir_;
  std::unique_ptr<Syncer> syncer_;
  api::SyncScope scope_;
  std::int64_t last_item_ = 0;
  std::atomic<int> changes_{0};
};

}  // namespace tobrinel::sync
