/*
 * Runs Start against a temporary data folder and reads back the log it writes. The fixture points
 * LOCALAPPDATA at that folder and uses a random id, so its lock does not meet that of another test
 * or of an installed agent. The result of Start owns the lock, and close_log is called before the
 * file is read.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/files.h"
#include "testing/testing.h"

namespace tobrinel::app {
namespace {

class Startup : public ::testing::Test {
 protected:
  Startup() {
    std::random_device rd;
    opts_.id = "com.tobrinel.test-" + std::to_string(rd()) + std::to_string(rd());
    opts_.version = "0.2.0-rc.2";
    opts_.server = "http://127.0.0.1:8787";
  }
  std::string LogText() {
    // The read is capped at 1 MiB, and a failed read gives an empty string, so a missing log shows
    // up as a search without a match.
    auto text = ReadFileCapped(
        JoinPath(JoinPath(JoinPath(JoinPath(data_.path(), "Tobrinel"), "Desktop"), "logs"),
                 "desktop.log"),
        1 << 20);
    return text ? *text : std::string();
  }
  // Must stay above env_, whose initialiser uses this path.
  testing::TempDir data_;
  testing::ScopedEnv env_{"LOCALAPPDATA", data_.path().c_str()};
  StartOptions opts_;
};

TEST_F(Startup, TheLocksWarningsReachTheLogOnceItIsOpen) {
  // Something else already has the lock's name, so the lock cannot be made and the agent runs
  // without it, saying why.
  auto name = instance::UserLockName(opts_.id);
  ASSERT_TRUE(name) << name.error();
#ifdef _WIN32
  // Named events and mutexes share one namespace on Windows. Widening the name char by char works
  // only for ASCII.
  HANDLE other =
      CreateEventW(nullptr, TRUE, FALSE, std::wstring(name->begin(), name->end()).c_str());
  ASSERT_TRUE(other);
#else
  ASSERT_FALSE(MkdirAll(*name));
#endif
  auto started = Start(opts_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->lock.Held());
  ASSERT_FALSE(started->close_log());
  std::string text = LogText();
  auto warning = text.find(R"("level":"WARN","msg":"instance: per-user lock unavailable","err":)");
  auto starting = text.find(
      R"("msg":"tobrinel desktop starting","version":"0.2.0-rc.2","server":"http://127.0.0.1:8787"})");
  EXPECT_NE(warning, std::string::npos) << text;
  EXPECT_NE(starting, std::string::npos) << text;
  // The lock is tried before the log is open, so its warning must be held back and then written
  // first.
  EXPECT_LT(warning, starting) << text;
#ifdef _WIN32
  CloseHandle(other);
#endif
}

TEST_F(Startup, ASecondStartStopsAtTheLockAndWritesNothing) {
  auto first = Start(opts_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->close_log());
  std::string before = LogText();
  // The first result is still in scope and holds the lock, although its log is closed.
  auto second = Start(opts_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), instance::ErrAlreadyRunning())) << second.error();
  EXPECT_EQ(LogText(), before);
}

}  // namespace
}  // namespace tobrinel::app
