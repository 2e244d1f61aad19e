#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/instance.h"

namespace tobrinel::instance {

namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error Win32Error(const std::string& op, DWORD code) {
  return Error(op + ": Win32 error " + std::to_string(code));
}

// The text form (S-1-5-21-...) of the SID of the user that runs this process.
Result<std::string> UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Win32Error("open process token", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    DWORD code = GetLastError();
    CloseHandle(token);
    return Fail(Win32Error("get token user", code));
  }
  CloseHandle(token);
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  char* text = nullptr;
  if (!ConvertSidToStringSidA(user->User.Sid, &text)) {
    return Fail(Win32Error("convert SID", GetLastError()));
  }
  std::string sid = text;
  LocalFree(text);
  return sid;
}

// Whether a named object can be seen from this session. Only "not found" means it is absent:
// access denied (created with a stricter security descriptor) or a different object type (a
// window shell that guards itself with an event or a section) still mean it is here.
// The per-user object's name, in the namespace that all sessions share.
std::string GlobalName(const std::string& id, const std::string& sid) {
  return "Global\\" + id + "-" + sid;
}

bool ObjectPresent(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str());
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

// A security descriptor that gives the user alone every right on the object and makes the user its
// owner: nobody else can open, wait on or hold our lock, whatever the default DACL would allow.
struct UserOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~UserOnly() {
    if (sd) LocalFree(sd);
  }
};

Error MakeUserOnly(const std::string& sid, UserOnly& out) {
  // 0x1f0001 is MUTEX_ALL_ACCESS, written out: generic rights in an entry are not mapped the same
  // way everywhere.
  const std::wstring sddl = Wide("O:" + sid + "D:P(A;;0x1f0001;;;" + sid + ")");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd,
                                                            nullptr)) {
    return Win32Error("build security descriptor", GetLastError());
  }
  return Error();
}

// Whether the object behind `h` belongs to the user `sid`. An object that someone else made under
// our name is not our agent: it says nothing about where our agent runs.
Result<bool> OwnedBy(HANDLE h, const std::string& sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS) return Fail(Win32Error("read lock owner", code));
  char* text = nullptr;
  std::string owner_sid;
  if (owner != nullptr && ConvertSidToStringSidA(owner, &text)) {
    owner_sid = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return owner_sid == sid;
}

}  // namespace

void Lock::Release() {
  if (h_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(h_));
  if (session_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(session_));
  h_ = session_ = kNone;
}

std::string SessionLockName(const std::string& id) { return "Local\\" + id; }

Lock HoldSessionLock(const std::string& id) {
  HANDLE h = CreateMutexW(nullptr, FALSE, Wide(SessionLockName(id)).c_str());
  return h ? Lock(reinterpret_cast<std::intptr_t>(h)) : Lock();
}

Result<std::string> UserLockName(const std::string& id) {
  auto sid = UserSid();
  if (!sid) return Fail(sid.error());
  return GlobalName(id, *sid);
}

Result<Lock> Acquire(const std::string& id, const log::Logger& logger) {
  auto sid = UserSid();
  if (!sid) {
    logger.Warn("instance: no user SID, per-user lock skipped", {{"err", sid.error()}});
    return Lock();
  }
  std::wstring name = Wide(GlobalName(id, *sid));
  UserOnly security;
  if (Error e = MakeUserOnly(*sid, security)) {
    logger.Warn("instance: per-user lock unavailable", {{"err", e}});
    return Lock();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, security.sd, FALSE};
  SetLastError(0);
  HANDLE h = CreateMutexW(&sa, FALSE, name.c_str());
  DWORD code = GetLastError();
  if (h == nullptr) {
    // Access denied, too, when someone else made an object of this name that shuts us out.
    logger.Warn("instance: per-user lock unavailable", {{"err", Win32Error("create mutex", code)}});
    return Lock();
  }
  if (code == ERROR_ALREADY_EXISTS) {
    auto ours = OwnedBy(h, *sid);
    if (!ours || !*ours) {
      CloseHandle(h);
      logger.Warn("instance: per-user lock unavailable",
                  {{"err", ours ? Error("lock object " + GlobalName(id, *sid) +
                                        " belongs to someone else")
                                : ours.error()}});
      return Lock();
    }
  }
  // The agent's own mark in this session, for telling a second start here from one in another
  // session also when no window shell runs. It is only a hint: without it the lock still holds.
  std::string marker = "Local\\" + id + "-agent-" + *sid;
  if (code != ERROR_ALREADY_EXISTS) {
    HANDLE mark = CreateMutexW(nullptr, FALSE, Wide(marker).c_str());
    return Lock(reinterpret_cast<std::intptr_t>(h),
                mark ? reinterpret_cast<std::intptr_t>(mark) : Lock::kNone);
  }
  Lock lock(reinterpret_cast<std::intptr_t>(h));
  // Another agent of this user runs. Is it in this Windows session? Then the shell's
  // session-local object is visible here and the shell passes this launch on to it.
  if (ObjectPresent(SessionLockName(id))) return lock;
  lock.Release();
  // Here, but without a window shell to hand the launch to.
  if (ObjectPresent(marker)) return Fail(ErrAlreadyRunning());
  return Fail(ErrOtherSession());
}

}  // namespace tobrinel::instance
