#include <gtest/gtest.h>

#include <random>

#include "platform/instance.h"
#include "testing/testing.h"

namespace tobrinel::instance {
namespace {

std::string UniqueId() {
  std::random_device rd;
  return "com.tobrinel.test-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(Instance, FirstAcquireTakesTheLockAndReleaseIsIdempotent) {
  std::string id = UniqueId();
  auto lock = Acquire(id, log::Logger());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->Held());
  lock->Release();
  lock->Release();
  EXPECT_FALSE(lock->Held());
  // Released: the next start takes it afresh.
  auto again = Acquire(id, log::Logger());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Held());
}

TEST(Instance, SecondStartIsToldApartBySession) {
  std::string id = UniqueId();
  auto first = Acquire(id, log::Logger());
  ASSERT_TRUE(first);
  // Without the shell's session-local object the running agent counts as being elsewhere.
  auto second = Acquire(id, log::Logger());
  Lock shell = HoldSessionLock(id);
  auto third = Acquire(id, log::Logger());
  if (shell.Held()) {
    // Windows: the other-session error, then (with the shell's object present) a hand-over lock.
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrOtherSession()));
    EXPECT_EQ(second.error().Text(), "instance: already running in another session of this user");
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->Held());
  } else {
    // Linux: no sessions; the second start is refused outright.
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning()));
    ASSERT_FALSE(third);
  }
}

}  // namespace
}  // namespace tobrinel::instance
