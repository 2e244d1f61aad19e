#include <windows.h>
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
  SetLastError(0);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD code = GetLastError();
  if (h == nullptr) {
    logger.Warn("instance: per-user lock unavailable", {{"err", Win32Error("create mutex", code)}});
    return Lock();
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
