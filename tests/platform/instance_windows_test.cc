// The same-session test against the named objects of a real Windows session.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <random>

#include "platform/instance.h"
#include "testing/log_recorder.h"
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

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "";
  std::string out = text;
  LocalFree(text);
  return out;
}

// The user's SID, from the lock's name ("Global\\<id>-<SID>").
std::string UserSid(const std::string& id) {
  auto name = UserLockName(id);
  return name ? name->substr(name->find(id) + id.size() + 1) : "";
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
    // The running agent, as seen from here: its per-user object (the user's own, as the agent
    // makes it) exists, its session mark does not.
    std::string sid = UserSid(id);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Wide("O:" + sid + "D:P(A;;0x1f0001;;;" + sid + ")").c_str(), SDDL_REVISION_1, &sd,
        nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Handle agent{CreateMutexW(&sa, FALSE, Wide(*global).c_str())};
    LocalFree(sd);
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

TEST(InstanceWindows, TheLockBelongsToTheUserAlone) {
  std::string id = UniqueId();
  auto lock = Acquire(id, log::Logger());
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(lock->Held());
  Handle h{OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, Wide(*UserLockName(id)).c_str())};
  ASSERT_TRUE(h.h);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h.h, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::string user = UserSid(id);
  EXPECT_EQ(SidText(owner), user);
  // One entry: every right for the user, and nothing for anyone else.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(SidText(&ace->SidStart), user);
  EXPECT_EQ(ace->Mask & MUTEX_ALL_ACCESS, static_cast<DWORD>(MUTEX_ALL_ACCESS));
  LocalFree(sd);
}

// Someone else made an object under our lock's name (another user can create names in the global
// namespace). It says nothing about our agent: the agent runs, without the per-user lock.
TEST(InstanceWindows, AnObjectOfSomeoneElseIsNoRunningAgent) {
  std::string id = UniqueId();
  // Owned by the local system account, open to everyone.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Handle squatter{CreateMutexW(&sa, FALSE, Wide(*UserLockName(id)).c_str())};
  LocalFree(sd);
  if (!squatter.h) GTEST_SKIP() << "this account may not make objects owned by another";
  auto logs = std::make_shared<tobrinel::testing::LogRecorder>();
  auto lock = Acquire(id, log::Logger(logs));
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(lock->Held());
  auto warned = logs->Find("instance: per-user lock unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(std::get<Error>(tobrinel::testing::AttrOf(warned[0], "err"))
                .Text()
                .find("belongs to someone else"),
            std::string::npos);
}

}  // namespace
}  // namespace tobrinel::instance
