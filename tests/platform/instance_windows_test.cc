// The same-session test against the named objects of a real Windows session.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "platform/instance.h"
#include "testing/testing.h"

namespace tobrinel::instance {
namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

std::string UniqueId() {
  std::random_device rd;
  return "com.tobrinel.test-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(InstanceWindows, WhereTheRunningAgentIs) {
  enum class Shell { kNone, kMutex, kEvent };
  enum class Want { kOtherSession, kHandOver };
  struct Case {
    const char* name;
    Shell shell;
    Want want;
  } cases[] = {
      {"no shell object: another session", Shell::kNone, Want::kOtherSession},
      {"the shell's mutex: here", Shell::kMutex, Want::kHandOver},
      // Opening it fails for the wrong type, yet it exists in this session.
      {"a shell object of another type: here", Shell::kEvent, Want::kHandOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = UniqueId();
    auto global = UserLockName(id);
    ASSERT_TRUE(global) << global.error();
    // The running agent, as seen from here: its per-user object exists, its session mark does not.
    Handle agent{CreateMutexW(nullptr, FALSE, Wide(*global).c_str())};
    ASSERT_TRUE(agent.h);
    std::wstring local = Wide(SessionLockName(id));
    Handle shell{c.shell == Shell::kMutex   ? CreateMutexW(nullptr, FALSE, local.c_str())
                 : c.shell == Shell::kEvent ? CreateEventW(nullptr, TRUE, FALSE, local.c_str())
                                            : nullptr};
    auto lock = Acquire(id, log::Logger());
    if (c.want == Want::kOtherSession) {
      ASSERT_FALSE(lock);
      EXPECT_TRUE(Is(lock.error(), ErrOtherSession())) << lock.error();
    } else {
      ASSERT_TRUE(lock) << lock.error();
      EXPECT_TRUE(lock->Held());
    }
  }
}

}  // namespace
}  // namespace tobrinel::instance
