#include "platform/instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "testing/testing.h"

namespace tobrinel::instance {
namespace {

// Every test runs with a data directory of its own, so that lock files (Linux) go there and are
// removed with it.
class Instance : public ::testing::Test {
 protected:
  static std::string UniqueId() {
    std::random_device rd;
    return "com.tobrinel.test-" + std::to_string(rd()) + std::to_string(rd());
  }
  testing::TempDir data_;
  testing::ScopedEnv env_{"LOCALAPPDATA", data_.path().c_str()};
  std::string id_ = UniqueId();
};

TEST_F(Instance, FirstAcquireTakesTheLockAndReleaseIsIdempotent) {
  auto lock = Acquire(id_, log::Logger());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->Held());
  lock->Release();
  lock->Release();
  EXPECT_FALSE(lock->Held());
  // Released: the next start takes it afresh.
  auto again = Acquire(id_, log::Logger());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Held());
}

TEST_F(Instance, SecondStartInThisSessionIsToldTheAgentRunsHere) {
  auto first = Acquire(id_, log::Logger());
  ASSERT_TRUE(first);
  // No window shell to hand the launch to: the second start learns that the agent runs here.
  auto second = Acquire(id_, log::Logger());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning())) << second.error();
  EXPECT_EQ(second.error().Text(), "instance: already running");
  Lock shell = HoldSessionLock(id_);
  auto third = Acquire(id_, log::Logger());
  if (shell.Held()) {
    // Windows: with the shell's object present, a hand-over lock.
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->Held());
  } else {
    // Linux: no window shell; the second start is refused outright.
    ASSERT_FALSE(third);
    EXPECT_TRUE(Is(third.error(), ErrAlreadyRunning()));
  }
}

TEST_F(Instance, TheLockLivesInTheUsersDataDirectory) {
  auto name = UserLockName(id_);
  ASSERT_TRUE(name) << name.error();
  if (name->rfind("Global\\", 0) == 0) {
    EXPECT_NE(name->find(id_ + "-S-1-"), std::string::npos) << *name;
    return;
  }
  EXPECT_EQ(*name,
            JoinPath(JoinPath(JoinPath(data_.path(), "Tobrinel"), "Desktop"), id_ + ".lock"));
  auto lock = Acquire(id_, log::Logger());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(ToPath(*name)));
}

}  // namespace
}  // namespace tobrinel::instance
