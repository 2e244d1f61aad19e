#include "sync/syncer.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_os.h"
#ifdef _WIN32
#include "sync/win_path.h"
#endif

namespace tobrinel::sync {
namespace {

TEST_F(SyncerTest, NewFilesAreUploadedOnceAndExclusionsNever) {
  Write("Bericht.docx", "report");
  Write("Fotos/Übersicht ä.txt", "umlaut");
  Write("Fotos/THUMBS.db", "x");
  Write("a/b/Desktop.ini", "x");
  Write("a/~$Bericht.docx", "lock");
  Write("$RECYCLE.BIN/old.txt", "x");

  Stats st = Scan();
  EXPECT_EQ(st.files, 2);
  EXPECT_EQ(st.hashed, 2);
  EXPECT_EQ(st.changed, 2);
  auto items = NewItems();
  ASSERT_EQ(items.size(), 2u);
  // Lexical order of the walk.
  const auto& up = items[1];
  EXPECT_EQ(up.kind, "upload");
  std::string rel = "Fotos/Übersicht ä.txt";
  EXPECT_EQ(up.key, "sync:s1:" + ShortHash(rel) + ":" + Sha("umlaut").substr(0, 16) + ":" +
                        std::to_string(up.payload["mod_time"].get<std::int64_t>()) + ":2");
  EXPECT_EQ(ShortHash(rel), Sha(rel).substr(0, 12));
  EXPECT_EQ(up.payload["purpose"], "sync");
  EXPECT_EQ(up.payload["sha256"], Sha("umlaut"));
  EXPECT_EQ(up.payload["path"], Abs(rel));
  EXPECT_EQ(up.payload["sync"]["rel_path"], rel);
  EXPECT_EQ(up.payload["sync"]["scope_id"], "s1");
  EXPECT_EQ(up.payload["sync"]["observed_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(Table("sync_files"), (std::map<std::string, std::string>{
                                     {"Bericht.docx", Sha("report")}, {rel, Sha("umlaut")}}));

  // Nothing changed: nothing is read and nothing is queued.
  st = Scan();
  EXPECT_EQ(st.unchanged, 2);
  EXPECT_EQ(st.hashed, 0);
  EXPECT_TRUE(NewItems().empty());
  EXPECT_GE(changes_.load(), 4) << "scanning on and off, twice";
}

TEST_F(SyncerTest, PathsLongerThanMaxPath) {
  std::string rel;
  for (char c = 'a'; c < 'a' + 12; ++c) rel.append(25, c).append("/");
  rel += "Größe €.txt";
  ASSERT_TRUE(WriteDeepFile(Abs(rel), "deep"));
  ASSERT_GT(Abs(rel).size(), 300u);
  Stats st = Scan();
  EXPECT_EQ(st.files, 1);
  EXPECT_EQ(Table("sync_files")[rel], Sha("deep"));
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
}

#ifndef _WIN32
// Deeper than any path the OS opens by name: listed, but reported as skipped, once.
TEST_F(SyncerTest, PathsTooLongToOpenAreReportedSkippedOnce) {
  std::string rel;
  while (root_.size() + 1 + rel.size() <= kMaxPathBytes) rel.append(200, 'x').append("/");
  rel += "tief.txt";
  ASSERT_TRUE(WriteDeepFile(Abs(rel), "deep"));
  Write("flach.txt", "flat");
  Stats st = Scan();
  EXPECT_EQ(st.skipped, 1);
  auto items = NewItems();
  ASSERT_EQ(What(items), (std::vector<std::string>{"upload", "sync.skipped"}));
  EXPECT_EQ(items[1].payload["reason"], "path_too_long");
  EXPECT_EQ(items[1].payload["rel_path"], rel);
  Scan();
  EXPECT_TRUE(NewItems().empty());
  EXPECT_EQ(sink_->Records("sync: path too long to read; skipped").size(), 1u);
  EXPECT_TRUE(sink_->Records("sync: file not readable (locked?), retry next scan").empty());
  // Cut in two, so that the temporary folder can be removed by its paths.
  const std::string half = rel.substr(0, rel.find('/', rel.size() / 2));
  fs::rename(ToPath(Abs(half)), ToPath(tmp_.Join("half")));
}
#endif

TEST_F(SyncerTest, ChangeDetection) {
  Write("a.txt", "one");
  Write("b.txt", "two");
  // Whole seconds: the standard library sets times to the second on Windows.
  auto t = std::chrono::floor<std::chrono::seconds>(MTime("a.txt")) - std::chrono::seconds(60);
  SetMTime("a.txt", t);
  Scan();
  NewItems();

  // Same size and time: the content is not looked at.
  Write("a.txt", "ONE");
  SetMTime("a.txt", t);
  Stats st = Scan();
  EXPECT_EQ(st.hashed, 0);
  EXPECT_TRUE(NewItems().empty());

  // A touch: hashed, the index takes the new time, nothing is sent.
  SetMTime("b.txt", MTime("b.txt") + std::chrono::seconds(5));
  st = Scan();
  EXPECT_EQ(st.hashed, 1);
  EXPECT_EQ(st.unchanged, 2);
  EXPECT_TRUE(NewItems().empty());
  st = Scan();
  EXPECT_EQ(st.hashed, 0) << "the touched time is in the index";

  // New content: a new upload.
  Write("b.txt", "two, longer");
  st = Scan();
  EXPECT_EQ(st.changed, 1);
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
  EXPECT_EQ(Table("sync_files")["b.txt"], Sha("two, longer"));
}

TEST_F(SyncerTest, MovesAndDeletions) {
  Write("a.txt", "same");
  Write("b.txt", "same");
  Write("c.txt", "other");
  Write("dir/x.txt", "x");
  Write("dir/sub/y.txt", "y");
  Scan();
  NewItems();
  // Uploaded: the server has them, so it is told of their moves.
  ASSERT_TRUE(outbox_->DB().Exec(Context(), "UPDATE items SET state = 'done'"));

  // Two files of one content both renamed, one renamed into a folder, a folder deleted.
  Move("a.txt", "a2.txt");
  Move("b.txt", "b2.txt");
  Move("c.txt", "neu/c.txt");
  Remove("dir");
  Stats st = Scan();
  EXPECT_EQ(st.moved, 3);
  EXPECT_EQ(st.deleted, 2);
  EXPECT_EQ(st.changed, 0);
  auto items = NewItems();
  EXPECT_EQ(What(items), (std::vector<std::string>{"sync.moved", "sync.moved", "sync.moved",
                                                   "sync.deleted", "sync.deleted"}));
  std::set<std::pair<std::string, std::string>> moves;
  for (const auto& i : items) {
    if (i.what() == "sync.moved")
      moves.insert({i.payload["from"].get<std::string>(), i.payload["to"].get<std::string>()});
  }
  EXPECT_TRUE(moves.count({"c.txt", "neu/c.txt"}));
  EXPECT_EQ(moves.size(), 3u);

  const auto& mv = items[2];
  EXPECT_EQ(mv.raw, nlohmann::ordered_json({{"type", "sync.moved"},
                                            {"idempotency_key", mv.key},
                                            {"scope_id", "s1"},
                                            {"from", "c.txt"},
                                            {"to", "neu/c.txt"},
                                            {"sha256", Sha("other")},
                                            {"ts", "2026-01-01T00:00:00Z"}})
                        .dump());
  const auto& del = items[3];
  EXPECT_EQ(del.payload["rel_path"], "dir/sub/y.txt");
  EXPECT_EQ(
      del.key.rfind(
          "sync:s1:del:" + ShortHash("dir/sub/y.txt") + ":" + Sha("y").substr(0, 16) + ":", 0),
      0u);
  EXPECT_EQ(Table("sync_files").size(), 3u);
  EXPECT_TRUE(Table("sync_files").count("neu/c.txt"));
  EXPECT_TRUE(NewItems().empty());
  Scan();
  EXPECT_TRUE(NewItems().empty());
}

TEST_F(SyncerTest, TooLargeFiles) {
  scope_.max_file_size = 100;
  std::string small(50, 's');
  Write("f.bin", small);
  struct Step {
    const char* what;
    std::size_t size;
    std::vector<std::string> items;
    bool skip_entry;
  } steps[] = {
      {"grows above the limit after its upload", 150, {"sync.deleted", "sync.skipped"}, true},
      {"stays as it is", 150, {}, true},
      {"grows further", 160, {"sync.skipped"}, true},
      {"shrinks below the limit", 80, {"upload"}, false},
      {"grows again", 170, {"sync.deleted", "sync.skipped"}, true},
  };
  Scan();
  ASSERT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
  std::set<std::string> keys;
  for (const auto& s : steps) {
    if (s.size != fs::file_size(ToPath(Abs("f.bin")))) Write("f.bin", std::string(s.size, 'x'));
    Scan();
    auto items = NewItems();
    EXPECT_EQ(What(items), s.items) << s.what;
    for (const auto& i : items) EXPECT_TRUE(keys.insert(i.key).second) << s.what;
    if (!items.empty() && items.back().what() == "sync.skipped") {
      EXPECT_EQ(items.back().payload["reason"], "too_large");
      EXPECT_EQ(items.back().payload["size"], s.size);
    }
    EXPECT_EQ(Table("sync_skipped").count("f.bin") == 1, s.skip_entry) << s.what;
    EXPECT_EQ(Table("sync_files").count("f.bin") == 1, !s.skip_entry) << s.what;
  }
  // A too-large file that goes away is reported deleted, with the skip list's own key.
  Remove("f.bin");
  Scan();
  auto items = NewItems();
  ASSERT_EQ(What(items), std::vector<std::string>{"sync.deleted"});
  EXPECT_EQ(items[0].key.rfind("sync:s1:del:" + ShortHash("f.bin") + ":skip:170:", 0), 0u);
  EXPECT_TRUE(Table("sync_skipped").empty());
}

TEST_F(SyncerTest, MissingRootFailsAndChangesNothing) {
  Write("a.txt", "a");
  Scan();
  NewItems();
  auto before = Table("sync_files");
  fs::rename(ToPath(root_), ToPath(root_ + "-unplugged"));
  auto st = syncer_->ScanScope(Context(), scope_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrRootUnavailable()));
  EXPECT_EQ(st.error().Text(), "sync: scope root unavailable: " + root_);
  EXPECT_EQ(Table("sync_files"), before);
  EXPECT_TRUE(NewItems().empty());
  EXPECT_FALSE(syncer_->Scanning());

  // A file where the folder should be is no better.
  std::ofstream(ToPath(root_)) << "not a folder";
  EXPECT_TRUE(Is(syncer_->ScanScope(Context(), scope_).error(), ErrRootUnavailable()));
}

TEST_F(SyncerTest, UnreadableThingsAreSkippedAndRetried) {
  Write("locked.docx", "v1");
  Write("secret/keep.txt", "k");
  Write("ok.txt", "ok");
  Scan();
  NewItems();
  ASSERT_EQ(Table("sync_files").size(), 3u);

  Write("locked.docx", "v2, being written");
  Write("secret/new.txt", "n");
  Write("growing.log", "g");
  fs_.unlisted.insert(Abs("secret"));
  fs_.changing.insert(Abs("growing.log"));
  Stats st;
  {
    auto lock = LockFile(Abs("locked.docx"));
#ifdef _WIN32
    ASSERT_TRUE(lock) << "a real lock on Windows";
#endif
    if (!lock) fs_.locked.insert(Abs("locked.docx"));
    st = Scan();
  }
  EXPECT_EQ(st.skipped, 2) << "the locked file and the one that changed while read";
  EXPECT_TRUE(NewItems().empty());
  EXPECT_EQ(Table("sync_files").size(), 3u) << "nothing below the unreadable folder is deleted";
  EXPECT_EQ(sink_->Records("sync: file not readable (locked?), retry next scan").size(), 1u);
  auto cannot = sink_->Records("sync: cannot read");
  ASSERT_EQ(cannot.size(), 1u);
  EXPECT_EQ(cannot[0]["path"], Abs("secret"));
  EXPECT_EQ(cannot[0]["level"], "WARN");

  fs_.locked.clear();
  fs_.unlisted.clear();
  fs_.changing.clear();
  st = Scan();
  EXPECT_EQ(st.changed, 3);
  EXPECT_EQ(NewItems().size(), 3u);
}

TEST_F(SyncerTest, LimitedScans) {
  Write("a/1.txt", "1");
  Write("a/2.txt", "2");
  Write("b/3.txt", "3");
  Write("top.txt", "t");
  Scan();
  NewItems();
  Remove("a");
  Remove("b");
  Write("b/4.txt", "4");
  Write("$RECYCLE.BIN/x.txt", "x");

  // Only what lies at or below a requested path is looked at or reported deleted; requested
  // paths that are missing, below excluded folders or outside the scope are nothing.
  Stats st =
      Scan(std::vector<std::string>{"a", "a/1.txt", "$RECYCLE.BIN/x.txt", "../b", "nirgends"});
  EXPECT_EQ(st.deleted, 2);
  EXPECT_EQ(What(NewItems()), (std::vector<std::string>{"sync.deleted", "sync.deleted"}));
  EXPECT_EQ(Table("sync_files").count("b/3.txt"), 1u);

  Scan(std::vector<std::string>{"b/4.txt"});
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
  EXPECT_EQ(Table("sync_files").count("b/3.txt"), 1u);
  Scan(std::vector<std::string>{"."});
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"sync.deleted"});
  EXPECT_EQ(Table("sync_files").size(), 2u);

  // A path below another comes after a sibling whose name goes on with a byte below "/": it is
  // still walked once, as part of its folder.
  Write("d/x.txt", "x");
  Write("d b.txt", "d b");
  st = Scan(std::vector<std::string>{"d/x.txt", "d b.txt", "d"});
  EXPECT_EQ(st.changed, 2);
  EXPECT_EQ(What(NewItems()), (std::vector<std::string>{"upload", "upload"}));
}

// A file dated past 2262 is indexed and sent with the latest time nanoseconds can hold.
TEST_F(SyncerTest, AFileFromTheFarFutureKeepsALateTime) {
  Write("2300.txt", "x");
  if (!SetFileTimeUnix(Abs("2300.txt"), 10413792000)) {
    GTEST_SKIP() << "this file system cannot date a file 2300";
  }
  Scan();
  auto items = NewItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload["sync"]["mtime"].get<std::string>().substr(0, 4), "2262");
  EXPECT_EQ(Count("SELECT mtime_ns FROM sync_files"), std::numeric_limits<std::int64_t>::max());
  Scan();
  EXPECT_TRUE(NewItems().empty());
}

// A file changed moments ago is still being written as far as the scan can tell: it is read
// once it has been still for the settle time, and so a file that keeps growing goes out once.
TEST_F(SyncerTest, AFileIsReadOnceItHasSettled) {
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  Write("wächst.log", "a");
  ASSERT_TRUE(SetFileTimeUnix(Abs("wächst.log"), now_s - 1));
  Stats st = Scan();
  EXPECT_EQ(st.settling, 1);
  EXPECT_EQ(st.hashed, 0);
  EXPECT_TRUE(NewItems().empty());

  // It grew meanwhile: still not read.
  clock_.fake.Advance(std::chrono::seconds(2));
  Write("wächst.log", "ab");
  ASSERT_TRUE(SetFileTimeUnix(Abs("wächst.log"), now_s + 1));
  EXPECT_EQ(Scan().settling, 1);
  EXPECT_TRUE(NewItems().empty());

  clock_.fake.Advance(std::chrono::seconds(2));
  st = Scan();
  EXPECT_EQ(st.settling, 0);
  auto items = NewItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload["sha256"], Sha("ab"));

  // A time ahead of the clock does not keep a file back.
  Write("morgen.txt", "m");
  ASSERT_TRUE(SetFileTimeUnix(Abs("morgen.txt"), now_s + 86400));
  EXPECT_EQ(Scan().settling, 0);
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
}

// Online-only files are never read (that would download them): reported as skipped once, and
// uploaded once their content is here. One sent while it was here stays as it is.
TEST_F(SyncerTest, OnlineOnlyFilesAreNotRead) {
  Write("hier.txt", "here");
  Scan();
  NewItems();
  Write("wolke.txt", "in the cloud");
  fs_.online_only = {Abs("wolke.txt"), Abs("hier.txt")};
  fs_.locked = fs_.online_only;  // reading either would fail the test
  Stats st = Scan();
  EXPECT_EQ(st.skipped, 1);
  EXPECT_EQ(st.hashed, 0);
  auto items = NewItems();
  ASSERT_EQ(What(items), std::vector<std::string>{"sync.skipped"});
  EXPECT_EQ(items[0].payload["reason"], "online_only");
  EXPECT_EQ(items[0].payload["rel_path"], "wolke.txt");
  Scan();
  EXPECT_TRUE(NewItems().empty());

  fs_.online_only.clear();
  fs_.locked.clear();
  Scan();
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"});
  EXPECT_EQ(Table("sync_files").size(), 2u);
}

#ifdef _WIN32
// Names as a watcher may give them, short or in another case, become the names the folder lists.
TEST_F(SyncerTest, EventNamesBecomeTheRealLongNames) {
  Write("Langer Ordnername/Bericht über alles.docx", "x");
  const std::string want = Abs("Langer Ordnername\\Bericht über alles.docx");
  EXPECT_EQ(RealNames(root_, L"langer ordnername\\BERICHT ÜBER ALLES.DOCX"), want);
  const std::wstring short_name = ShortName(want);
  if (short_name.find(L'~') == std::wstring::npos) GTEST_SKIP() << "no 8.3 names on this volume";
  const std::wstring root_w = ShortName(root_);
  EXPECT_EQ(RealNames(root_, std::wstring_view(short_name).substr(root_w.size() + 1)), want);
  // A name that is gone is kept as given.
  EXPECT_EQ(RealNames(root_, L"Langer Ordnername\\WEG~1.TXT"), Abs("Langer Ordnername\\WEG~1.TXT"));
}
#endif

TEST_F(SyncerTest, DedupePathsKeepsTheTopmostOfEachBranch) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"d", "d b.txt", "d/x.txt"}, {"d", "d b.txt"}},
      {{"d/x.txt", "d-1/y", "d.txt", "d"}, {"d", "d-1/y", "d.txt"}},
      {{"a/b", "a/b/c", "a/b c/d", "a/b!"}, {"a/b", "a/b c/d", "a/b!"}},
      {{"x", "y", "."}, {"."}},
      {{"dd", "d"}, {"d", "dd"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = DedupePaths(in);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << ::testing::PrintToString(in);
  }
}

// Files are read two at a time, ahead of the walk, yet everything is queued in the walk's order
// with the keys' numbers in that order, each file is opened once, and files the scan must not
// read (excluded, online only, unchanged, still settling) are never opened.
TEST_F(SyncerTest, FilesReadAheadAreQueuedInTheWalksOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    names.push_back(name);
  }
  Write("d/" + names[0], "indexed before");
  Scan();
  NewItems();
  fs_.TakeOpened();
  std::map<std::string, std::string> want;  // rel -> content, of the files to be queued
  std::set<std::string> never;              // files that must not be opened
  for (int i = 1; i < 60; ++i) {
    const std::string rel = "d/" + names[static_cast<std::size_t>(i)];
    if (i == 20) {
      Write("d/f20.txt/inner.txt", "a folder among the files");
      want["d/f20.txt/inner.txt"] = "a folder among the files";
      continue;
    }
    Write(rel, "content " + std::to_string(i));
    if (i == 7) fs_.locked.insert(Abs(rel));
    if (i == 11) fs_.changing.insert(Abs(rel));
    if (i == 13) fs_.online_only.insert(Abs(rel));
    if (i == 13) never.insert(Abs(rel));
    if (i != 7 && i != 11 && i != 13) want[rel] = "content " + std::to_string(i);
  }
  Write("d/THUMBS.db", "excluded");
  never.insert(Abs("d/THUMBS.db"));
  // Changed a second ago by the clock: left to settle. (The others lie ahead of the fake clock,
  // which does not keep them back.)
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ASSERT_TRUE(SetFileTimeUnix(Abs("d/f40.txt"), now_s - 1));
  want.erase("d/f40.txt");
  never.insert(Abs("d/f40.txt"));
  never.insert(Abs("d/" + names[0]));

  Stats st = Scan();
  EXPECT_EQ(st.changed, static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(st.settling, 2) << "the file still being written and the one that changed";
  auto items = NewItems();
  std::vector<std::string> got_order;
  for (const auto& it : items) {
    if (it.kind != "upload") continue;
    const std::string rel = it.payload["sync"]["rel_path"];
    got_order.push_back(rel);
    EXPECT_EQ(it.payload["sha256"], Sha(want[rel])) << rel;
  }
  std::vector<std::string> walk_order;
  for (const auto& [rel, content] : want) walk_order.push_back(rel);
  EXPECT_EQ(got_order, walk_order);
  // The keys' numbers follow the walk.
  std::int64_t last = 0;
  for (const auto& it : items) {
    const std::int64_t n = std::stoll(it.key.substr(it.key.rfind(':') + 1));
    EXPECT_GT(n, last) << it.key;
    last = n;
  }
  for (const auto& [path, n] : fs_.TakeOpened()) {
    EXPECT_EQ(never.count(path), 0u) << path;
    EXPECT_EQ(n, 1) << path;
  }
}

TEST_F(SyncerTest, BatchesAreTransactionsWithTheirIndexChanges) {
  Make(/*batch=*/2);
  for (std::string i : {"0", "1", "2", "3", "4"}) Write("f" + i, "content " + i);
  // The fourth item cannot be stored: its batch is rolled back, index rows and all.
  ASSERT_FALSE(outbox_->DB().ExecScript(Context(), R"sql(
    CREATE TRIGGER refuse BEFORE INSERT ON items WHEN CAST(NEW.payload AS TEXT) LIKE '%"filename":"f3"%'
    BEGIN SELECT RAISE(ABORT, 'refused'); END;)sql"));
  auto st = syncer_->ScanScope(Context(), scope_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrRootUnavailable()));
  EXPECT_NE(st.error().Text().find("refused"), std::string::npos);
  EXPECT_EQ(Table("sync_files").size(), 2u);
  EXPECT_EQ(NewItems().size(), 2u);

  ASSERT_FALSE(outbox_->DB().ExecScript(Context(), "DROP TRIGGER refuse;"));
  Scan();
  EXPECT_EQ(NewItems().size(), 3u);
  EXPECT_EQ(Table("sync_files").size(), 5u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 5);
}

TEST_F(SyncerTest, ScanAllPrunesRemovedScopes) {
  Write("a.txt", "a");
  api::SyncScope other;
  other.id = "s2";
  other.path = tmp_.Join("other");
  ASSERT_FALSE(MkdirAll(other.path));
  std::ofstream(ToPath(JoinPath(other.path, "b.txt"))) << "b";

  EXPECT_EQ(syncer_->Snapshot().last_scan, Time{});
  syncer_->ScanAll(Context(), {scope_, other});
  auto snap = syncer_->Snapshot();
  EXPECT_TRUE(snap.last_ok);
  EXPECT_EQ(snap.last_scan, clock_.Now());
  EXPECT_EQ(sink_->Records("sync: scan done").size(), 2u);
  EXPECT_EQ(sink_->Records("sync: scan done")[0]["kind"], "full");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_scopes"), 2);

  // A scope that fails makes the run fail; a removed scope loses its rows.
  api::SyncScope gone = scope_;
  gone.path = tmp_.Join("unplugged");
  syncer_->ScanAll(Context(), {gone});
  EXPECT_FALSE(syncer_->Snapshot().last_ok);
  EXPECT_EQ(sink_->Records("sync: scan failed").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_files WHERE scope_id = 's2'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_files WHERE scope_id = 's1'"), 1);

  syncer_->ScanAll(Context(), {});
  EXPECT_TRUE(syncer_->Snapshot().last_ok);
  EXPECT_EQ(Count("SELECT (SELECT COUNT(*) FROM sync_files) + (SELECT COUNT(*) FROM sync_skipped)"
                  " + (SELECT COUNT(*) FROM sync_scopes)"),
            0);

  // A cancelled run neither prunes nor changes the status.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  syncer_->ScanAll(ctx, {scope_});
  EXPECT_TRUE(syncer_->Snapshot().last_ok);
}

#ifndef _WIN32
TEST_F(SyncerTest, LinksAreNotFollowed) {
  Write("real/a.txt", "a");
  TempDir outside;
  std::ofstream(ToPath(outside.Join("secret.txt"))) << "s";
  fs::create_directory_symlink(ToPath(root_), ToPath(Abs("real/loop")));
  fs::create_directory_symlink(ToPath(outside.path()), ToPath(Abs("out")));
  fs::create_symlink(ToPath(Abs("real/a.txt")), ToPath(Abs("alias.txt")));
  Stats st = Scan();
  EXPECT_EQ(st.files, 1);
  Scan(std::vector<std::string>{"out/secret.txt", "real/loop/real/a.txt"});
  EXPECT_EQ(Table("sync_files"), (std::map<std::string, std::string>{{"real/a.txt", Sha("a")}}));
}
#endif

}  // namespace
}  // namespace tobrinel::sync

namespace tobrinel::sync {
namespace {

// A file counts as on the server only once its upload is done: a dead upload undoes it, and the
// next scan queues the file again under a new key.
TEST_F(SyncerTest, ADeadUploadIsQueuedAgain) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  Scan();
  auto first = NewItems();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(outbox_->DB().Exec(Context(), "UPDATE items SET state = 'done' WHERE id = 1"));
  ASSERT_TRUE(outbox_->DB().Exec(Context(), "UPDATE items SET state = 'dead' WHERE id = 2"));
  Stats st = Scan();
  EXPECT_EQ(st.changed, 1);
  auto again = NewItems();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload["sync"]["rel_path"], "b.txt");
  EXPECT_NE(again[0].key, first[1].key);
  EXPECT_TRUE(NewItems().empty());
  Scan();
  EXPECT_TRUE(NewItems().empty()) << "the new upload is pending: nothing more to queue";

  // Dead, and the file gone too: forgotten without a report.
  ASSERT_TRUE(outbox_->DB().Exec(Context(), "UPDATE items SET state = 'dead' WHERE id = 3"));
  Remove("b.txt");
  st = Scan();
  EXPECT_EQ(st.deleted, 0);
  EXPECT_TRUE(NewItems().empty());
  EXPECT_EQ(Table("sync_files"), (std::map<std::string, std::string>{{"a.txt", Sha("a")}}));
}

// An index written by the version before upload_item: the column is added, and a file whose
// upload is still pending does not count as on the server.
TEST_F(SyncerTest, AnOlderIndexIsMigrated) {
  Write("d.txt", "done");
  Write("p.txt", "pending");
  Scan();
  ASSERT_EQ(NewItems().size(), 2u);
  ASSERT_TRUE(outbox_->DB().Exec(Context(), "UPDATE items SET state = 'done' WHERE id = 1"));
  syncer_.reset();
  for (const char* sql : {
           "CREATE TABLE old AS SELECT scope_id, rel_path, size, mtime_ns, sha256 FROM sync_files",
           "DROP TABLE sync_files",
           "CREATE TABLE sync_files (scope_id TEXT NOT NULL, rel_path TEXT NOT NULL, size INTEGER "
           "NOT NULL, mtime_ns INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (scope_id, "
           "rel_path))",
           "INSERT INTO sync_files SELECT * FROM old",
           "DROP TABLE old",
       }) {
    ASSERT_TRUE(outbox_->DB().Exec(Context(), sql)) << sql;
  }
  Make();
  EXPECT_EQ(Count("SELECT upload_item FROM sync_files WHERE rel_path = 'p.txt'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_files WHERE upload_item IS NULL"), 1);
  Make();  // a second open finds nothing to do
  Move("d.txt", "d2.txt");
  Move("p.txt", "p2.txt");
  Scan();
  EXPECT_EQ(What(NewItems()), (std::vector<std::string>{"sync.moved", "sync.deleted", "upload"}));
}

}  // namespace
}  // namespace tobrinel::sync
