/*
 * Checks the command line parser and the watcher for interrupt signals. ParseCommandLine turns a
 * list of arguments into an action, an error text and two folder lists. InterruptWatcher can be
 * installed only once at a time, so each test has to release its watcher before another can
 * install one.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/console.h"
#include "testing/testing.h"

#if !defined(_WIN32)
#include <csignal>
#endif

namespace tobrinel::app {
namespace {

TEST(CommandLineTest, Table) {
  using A = CommandLine::Action;
  // Rows with two flags show precedence: --version wins over a later unknown flag, which is then
  // not reported.
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string error;
  } cases[] = {
      {{}, A::kRun, ""},
      {{"--help"}, A::kHelp, ""},
      {{"-h"}, A::kHelp, ""},
      {{"--version"}, A::kVersion, ""},
      {{"-version"}, A::kVersion, ""},
      {{"--version", "--bogus"}, A::kVersion, ""},
      {{"--bogus"}, A::kBad, "unknown flag --bogus"},
      {{"pair"}, A::kBad, "unexpected argument pair"},
  };
  for (const auto& c : cases) {
    const auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.error, c.error);
  }
  EXPECT_NE(UsageText().find("--version"), std::string::npos);
}

TEST(CommandLineTest, FolderChoices) {
  // Both spellings are accepted, a value may contain spaces, and repeated flags add up in the
  // order given.
  const auto cl = ParseCommandLine(
      {"--sync-folder", "/a", "--unsync-folder=/b", "--sync-folder=/c d", "--sync-folder", "e"});
  EXPECT_EQ(cl.action, CommandLine::Action::kRun) << cl.error;
  EXPECT_EQ(cl.sync_folders, (std::vector<std::string>{"/a", "/c d", "e"}));
  EXPECT_EQ(cl.unsync_folders, std::vector<std::string>{"/b"});
  // A folder can be missing in three ways: no next argument, nothing after the equals sign, or an
  // empty next argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--sync-folder"}, {"--sync-folder="}, {"--unsync-folder", ""}}) {
    const auto bad = ParseCommandLine(args);
    EXPECT_EQ(bad.action, CommandLine::Action::kBad) << ::testing::PrintToString(args);
    EXPECT_NE(bad.error.find("needs a folder"), std::string::npos) << bad.error;
  }
  EXPECT_NE(UsageText().find("--sync-folder FOLDER"), std::string::npos);
}

TEST(InterruptWatcherTest, OnlyOneAtATime) {
  auto first = InterruptWatcher::Install([](int) {});
  ASSERT_TRUE(first) << first.error();
  auto second = InterruptWatcher::Install([](int) {});
  EXPECT_FALSE(second);
  // Destroying the first watcher frees the place; the failed second attempt must not have taken
  // it.
  first->reset();
  auto third = InterruptWatcher::Install([](int) {});
  EXPECT_TRUE(third) << third.error();
}

#if !defined(_WIN32)
TEST(InterruptWatcherTest, SignalsReachTheCallbackOnItsOwnThreadAndCount) {
  std::atomic<int> last{0};
  // n is a running count, not the signal number: SIGINT gives 1 and SIGTERM then gives 2.
  auto w = InterruptWatcher::Install([&](int n) { last = n; });
  ASSERT_TRUE(w) << w.error();
  ::raise(SIGINT);
  // Waiting here keeps the second signal from overwriting the 1 before it is seen.
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return last.load() == 1; }));
  ::raise(SIGTERM);
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return last.load() == 2; }));
}
#endif

}  // namespace
}  // namespace tobrinel::app
