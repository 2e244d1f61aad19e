// The folders chosen on this PC and what the sync makes of the server's scopes with them: the
// path rules of both notations, the remembered list, and the scopes a scan or the loop refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "fixture.h"
#include "sync/chosen_folders.h"

namespace tobrinel::sync {
namespace {

using testing::WaitFor;

// Fills in the id and the path only; the other fields of the scope keep their defaults.
api::SyncScope Scope(std::string id, std::string path) {
  api::SyncScope s;
  s.id = std::move(id);
  s.path = std::move(path);
  return s;
}

TEST(CleanFolderTest, BothNotations) {
  struct Case {
    PathStyle style;
    std::string path;
    std::string want;  // the clean form, or the reason it is refused
  };
  const auto W = PathStyle::kWindows;
  const auto P = PathStyle::kPosix;
  // ".." stops at the root, so "C:\a\..\.." ends as "C:\" and "/a/../../b/." as "/b". "C:Docs"
  // counts as relative because it depends on the drive's current folder. The device forms also
  // begin with a backslash pair or look rooted, yet must get their own reason. In the last case
  // the length 4 keeps the zero byte inside the string.
  const Case cases[] = {
      {W, "C:\\Users\\a\\Docs", "C:\\Users\\a\\Docs"},
      {W, "c:/Users//a/./Docs/", "C:\\Users\\a\\Docs"},
      {W, "C:\\", "C:\\"},
      {W, "C:\\a\\..\\..", "C:\\"},
      {W, "Docs", "relative path"},
      {W, "C:Docs", "relative path"},
      {W, "C:", "relative path"},
      {W, "\\Docs", "relative path"},
      {W, "\\\\server\\share", "network path"},
      {W, "//server/share/Docs", "network path"},
      {W, "\\/server\\share", "network path"},
      {W, "\\\\?\\C:\\Users", "device path"},
      {W, "\\\\.\\PhysicalDrive0", "device path"},
      {W, "\\??\\C:\\Users", "device path"},
      {W, "C:\\Docs\\a.txt:secret", "invalid path"},
      {W, "", "invalid path"},
      {P, "/home/a/Docs/", "/home/a/Docs"},
      {P, "/", "/"},
      {P, "/a/../../b/.", "/b"},
      {P, "docs", "relative path"},
      {P, "./docs", "relative path"},
      {P, "//server/share", "network path"},
      {P, std::string("/a\0b", 4), "invalid path"},
  };
  for (const auto& c : cases) {
    auto got = CleanFolder(c.path, c.style);
    // One comparison serves both outcomes: the clean path on success, the error's text on refusal.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.path;
  }
}

TEST(CleanFolderTest, WithinAndRelative) {
  struct Case {
    PathStyle style;
    std::string path, folder;
    bool within;
    // Written with "/" in both notations. It is empty for the folder itself as well as for a path
    // outside it, so only within tells those two apart.
    std::string rel;
  };
  const auto W = PathStyle::kWindows;
  const auto P = PathStyle::kPosix;
  // Whole elements are compared, so "C:\Users\ab" does not lie in "C:\Users\a" although the text
  // begins alike. Case is ignored in the Windows notation only. A root already ends in its
  // separator, and "C:\x" in "C:\" still has to give "x".
  const Case cases[] = {
      {W, "C:\\Users\\a\\Docs\\x\\y", "C:\\Users\\a\\Docs", true, "x/y"},
      {W, "c:\\users\\A\\docs", "C:\\Users\\a\\Docs", true, ""},
      {W, "C:\\Users\\ab", "C:\\Users\\a", false, ""},
      {W, "C:\\x", "C:\\", true, "x"},
      {W, "D:\\x", "C:\\", false, ""},
      {P, "/home/a/Docs/x", "/home/a/Docs", true, "x"},
      {P, "/home/A/Docs", "/home/a/Docs", false, ""},
      {P, "/home/ab", "/home/a", false, ""},
      {P, "/x", "/", true, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Within(c.path, c.folder, c.style), c.within) << c.path << " in " << c.folder;
    EXPECT_EQ(RelativeTo(c.path, c.folder, c.style), c.rel) << c.path << " in " << c.folder;
  }
  // The same rules for paths that are already relative to a scope.
  EXPECT_TRUE(RelWithin("AppData/Local/x", "appdata/local", PathStyle::kWindows));
  EXPECT_FALSE(RelWithin("AppData/Local/x", "appdata/local", PathStyle::kPosix));
  EXPECT_FALSE(RelWithin("AppData/Localx", "AppData/Local", PathStyle::kPosix));
}

TEST(ChosenFoldersTest, RemembersCleanFoldersOnceAndSignalsChanges) {
  testing::TempDir tmp;
  const std::string file = tmp.Join(ChosenFolders::kFile);
  const std::string docs = tmp.Join("Docs");
  ChosenFolders c(file);
  // An Error is true when something failed, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(c.Load()) << "a missing file is an empty list";
  EXPECT_TRUE(c.List().empty());

  ASSERT_FALSE(c.Add(docs + "/"));
  // TryTake uses the signal up, so the check after the second Add sees only what that call raised.
  EXPECT_TRUE(c.Changed().TryTake());
  ASSERT_FALSE(c.Add(docs));
  EXPECT_FALSE(c.Changed().TryTake()) << "nothing new, nothing to tell";
  EXPECT_EQ(c.List(), std::vector<std::string>{docs});
  Error rel = c.Add("Docs");
  EXPECT_EQ(rel.Text(), "sync: chosen folder Docs: relative path");
#ifndef _WIN32
  // The file must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // A second object on the same file shows that Add has already written the list to disk.
  ChosenFolders again(file);
  ASSERT_FALSE(again.Load());
  EXPECT_EQ(again.List(), std::vector<std::string>{docs});
  ASSERT_FALSE(again.Remove(docs));
  EXPECT_TRUE(again.Changed().TryTake());
  // c still holds docs from its own Add; Load has to replace that list with the file's content,
  // not merge the two.
  ASSERT_FALSE(c.Load());
  EXPECT_TRUE(c.List().empty());

  // A file that is not ours syncs nothing, and the next choice writes a good one over it.
  std::ofstream(ToPath(file), std::ios::trunc) << "{\"folders\": 7}";
  // The temporary stream above closes at the end of its statement, so the text is on disk before
  // this read.
  Error bad = c.Load();
  EXPECT_NE(bad.Text().find("sync: chosen folders: "), std::string::npos) << bad;
  EXPECT_TRUE(c.List().empty());
  // The failed load must not block the next Add, which replaces the damaged content; the other
  // object then reads it without an error.
  ASSERT_FALSE(c.Add(docs));
  ASSERT_FALSE(again.Load());
  EXPECT_EQ(again.List(), std::vector<std::string>{docs});
}

// A scope as the server could send it, and the reason it is refused ("" for admitted).
struct ScopeCase {
  std::string path;
  std::string reason;
};

class AdmitTest : public SyncerTest {
 protected:
  // Reduces a scan to one word for the table: "" if the scope was scanned, otherwise the reason
  // carried by the error. An error without that detail gives its full text, so a mismatch shows
  // what really happened.
  std::string Refusal(const std::string& path) {
    api::SyncScope s = Scope("x", path);
    auto st = syncer_->ScanScope(Context(), s);
    if (st) return "";
    EXPECT_TRUE(Is(st.error(), ErrScopeRefused())) << st.error();
    const auto* why = As<RefusedDetail>(st.error());
    return why ? why->reason : st.error().Text();
  }
};

TEST_F(AdmitTest, OnlyChosenLocalFoldersOutsideTheDataDirectoryAreScanned) {
  // The folders exist before the scans, so the refusal comes from the rule and not from a missing
  // directory.
  ASSERT_FALSE(MkdirAll(data_dir_));
  ASSERT_FALSE(MkdirAll(data_dir_ + "/logs"));
  testing::TempDir elsewhere;
  const bool win = kNativeStyle == PathStyle::kWindows;
  // Some rows differ by platform because "/" and "/etc" are ordinary folders that nobody chose,
  // while the Windows rows name devices. "logs/.." leads back to the data directory and has to be
  // refused like it, so the path is cleaned before it is judged.
  const ScopeCase cases[] = {
      {root_, ""},
      {tmp_.path(), ""},
      {"scope", "relative"},
      {win ? "\\\\127.0.0.1\\c$\\Users" : "//127.0.0.1/share", "network"},
      {win ? "\\\\?\\C:\\Windows" : "/", win ? "device" : "not_chosen"},
      {win ? "C:\\x\\CON" : "/etc", win ? "device" : "not_chosen"},
      {data_dir_, "data_dir"},
      {data_dir_ + "/logs", "data_dir"},
      {data_dir_ + "/logs/..", "data_dir"},
      {elsewhere.path(), "not_chosen"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.path), c.reason) << c.path;
}

TEST_F(AdmitTest, TheDataDirectoryInsideAChosenScopeIsNeverWalked) {
  // The agent's data inside the scope, as in a chosen home folder.
  data_dir_ = Abs("data");
  Make();
  Write("data/keyring.json", "{\"token\":\"secret\"}");
  Write("data/logs/desktop.log", "log");
  Write("notes.txt", "notes");
  Scan();
  // The first scan walks the whole scope, this one is told which paths to look at. Both routes
  // must keep out of the data directory, also when it is named directly or in another case.
  Scan(std::vector<std::string>{"data/keyring.json", "data", "DATA/keyring.json", "data/logs"});
  std::vector<std::string> uploaded;
  for (const auto& i : NewItems()) uploaded.push_back(i.payload["filename"].get<std::string>());
  // The list covers both scans, so notes.txt is also not uploaded a second time.
  EXPECT_EQ(uploaded, std::vector<std::string>{"notes.txt"});
}

#ifndef _WIN32
TEST_F(AdmitTest, LinksAreJudgedByWhereTheyLead) {
  testing::TempDir elsewhere;
  ASSERT_FALSE(MkdirAll(data_dir_));
  // Inside the chosen folder, leading out of it or into the agent's data.
  std::filesystem::create_directory_symlink(ToPath(elsewhere.path()), ToPath(Abs("out")));
  std::filesystem::create_directory_symlink(ToPath(data_dir_), ToPath(Abs("keys")));
  // Outside it, leading into it.
  std::filesystem::create_directory_symlink(ToPath(root_), ToPath(elsewhere.Join("in")));
  // As written, this path lies in the chosen folder; only following the link shows that it leads
  // out. The next one leads into the data directory, and that reason is the one reported.
  EXPECT_EQ(Refusal(Abs("out")), "not_chosen");
  EXPECT_EQ(Refusal(Abs("keys")), "data_dir");
  // A folder must be chosen both as written and where it leads.
  EXPECT_EQ(Refusal(elsewhere.Join("in")), "not_chosen");
}
#endif

class ChosenLoopTest : public SyncerTest {
 protected:
  // Cancel comes before the join, since the loop would otherwise keep running and the join would
  // not return. Both checks allow for a test that never called Start.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Start(std::vector<api::SyncScope> scopes) {
    // Set before the thread exists, because the loop reads config_ through the callback without a
    // lock.
    config_ = api::SyncConfig{std::nullopt, std::move(scopes)};
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    // The thread gets its own copy of the context, as the local one is gone once Start returns.
    thread_ = std::thread([this, ctx = ctx] {
      (void)syncer_->Run(
          ctx, [this]() -> std::optional<api::SyncConfig> { return config_; }, trigger_);
    });
  }
  std::optional<api::SyncConfig> config_;  // set before the loop starts
  // Passed to the loop but not raised by the test below, so the later scan has to come from the
  // change in the chosen folders.
  Signal trigger_;
  CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(ChosenLoopTest, RefusedScopesAreLoggedOnceAndSyncedOnceChosen) {
  testing::TempDir elsewhere;
  std::ofstream(ToPath(elsewhere.Join("x.txt"))) << "x";
  api::SyncScope outside = Scope("out", elsewhere.path());
  Write("a.txt", "a");
  Start({scope_, outside, Scope("rel", "Dokumente")});
  ASSERT_TRUE(WaitFor([&] { return syncer_->Snapshot().last_scan != Time{}; }));
  // The scans of the scope found a.txt; the others were not even looked at.
  EXPECT_EQ(syncer_->Snapshot().refused,
            (std::vector<RefusedScope>{{"out", elsewhere.path(), "not_chosen"},
                                       {"rel", "Dokumente", "relative"}}));
  auto logged = sink_->Records("sync: scope refused");
  // Two refused scopes, two records. The reasons are logged as short words, the same ones the
  // snapshot lists.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["scope"], "out");
  EXPECT_EQ(logged[0]["reason"], "not_chosen");
  EXPECT_EQ(What(NewItems()), std::vector<std::string>{"upload"}) << "a.txt only";

  // The user chooses the folder: it is scanned at once, without a word from the server.
  ASSERT_FALSE(chosen_->Add(elsewhere.path()));
  // Down from two to one: the chosen folder is now admitted, while the relative path cannot become
  // valid by any choice.
  ASSERT_TRUE(WaitFor([&] { return syncer_->Snapshot().refused.size() == 1; }));
  std::vector<QueuedItem> items;
  ASSERT_TRUE(WaitFor([&] {
    // Items are collected across the polls, because each call hands out only what is new. a.txt
    // was already taken by the check above, so the first one here has to be x.txt.
    for (auto& i : NewItems()) items.push_back(std::move(i));
    return !items.empty();
  }));
  EXPECT_EQ(items[0].payload["filename"], "x.txt");
  EXPECT_EQ(sink_->Records("sync: scope refused").size(), 2u) << "the relative one stays refused";
}

}  // namespace
}  // namespace tobrinel::sync
