#include <windows.h>

#include "base/win.h"
#include "sync/win_path.h"
#include "test_os.h"

namespace tobrinel::sync {

namespace {

class WindowsLock final : public FileLock {
 public:
  explicit WindowsLock(HANDLE h) : h_(h) {}
  ~WindowsLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<FileLock> LockFile(const std::string& path) {
  // No sharing at all: reading, writing and deleting by others all fail while it is held.
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WindowsLock>(h);
}

bool WriteDeepFile(const std::string& path, const std::string& content) {
  std::wstring w = LongPath(path);
  // Every folder from the drive down; existing ones fail harmlessly.
  for (std::size_t i = w.find(L'\\', 7); i != std::wstring::npos; i = w.find(L'\\', i + 1)) {
    CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == content.size();
}

std::wstring ShortName(const std::string& path) {
  std::wstring in = LongPath(path).substr(4);  // without "\\\\?\\"
  DWORD n = GetShortPathNameW(in.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetShortPathNameW(in.c_str(), out.data(), n);
  out.resize(n);
  return out;
}

bool SetFileTimeUnix(const std::string& path, std::int64_t unix_seconds) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const auto ticks = static_cast<std::uint64_t>((unix_seconds + 11644473600LL) * 10000000);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  return ok != 0;
}

}  // namespace tobrinel::sync
