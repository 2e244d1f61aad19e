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

}  // namespace

void Lock::Release() {
  if (h_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = kNone;
}

std::string SessionLockName(const std::string& id) { return "Local\\" + id; }

Lock HoldSessionLock(const std::string& id) {
  HANDLE h = CreateMutexW(nullptr, FALSE, Wide(SessionLockName(id)).c_str());
  return h ? Lock(reinterpret_cast<std::intptr_t>(h)) : Lock();
}

Result<Lock> Acquire(const std::string& id, const log::Logger& logger) {
  auto sid = UserSid();
  if (!sid) {
    logger.Warn("instance: no user SID, per-user lock skipped", {{"err", sid.error()}});
    return Lock();
  }
  std::wstring name = Wide("Global\\" + id + "-" + *sid);
  SetLastError(0);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD code = GetLastError();
  if (h == nullptr) {
    logger.Warn("instance: per-user lock unavailable", {{"err", Win32Error("create mutex", code)}});
    return Lock();
  }
  Lock lock(reinterpret_cast<std::intptr_t>(h));
  if (code != ERROR_ALREADY_EXISTS) return lock;
  // Another agent of this user runs. Is it in this Windows session? Then the shell's
  // session-local object is visible here and the shell passes this launch on to it.
  HANDLE local = OpenMutexW(SYNCHRONIZE, FALSE, Wide(SessionLockName(id)).c_str());
  if (local != nullptr) {
    CloseHandle(local);
    return lock;
  }
  lock.Release();
  return Fail(ErrOtherSession());
}

}  // namespace tobrinel::instance
