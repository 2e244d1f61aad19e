#include <windows.h>

#define SECURITY_WIN32
#include <secext.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>

#include "base/files.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "base/win.h"

namespace tobrinel::win {

std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double before a quote (and before the closing one), single elsewhere.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's message for a Win32 error code, with the operation and path in front.
Error CodeError(const std::string& op, const std::string& path, unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  return Error(op + " " + path + ": " + msg);
}

Error LastError(const std::string& op, const std::string& path) {
  return CodeError(op, path, GetLastError());
}

}  // namespace tobrinel::win

namespace tobrinel::sys {

namespace {

using win::Narrow;
using win::Wide;

Error LastError(const std::string& op, const std::string& path, DWORD code = GetLastError()) {
  return win::CodeError(op, path, code);
}

// The wide form of a path for opening files: an absolute path too long for the plain form
// ("C:\..." or "\\server\share\...", already clean) gets the "\\?\" prefix, which lifts the
// MAX_PATH limit. Shorter paths stay as they are, so that their meaning does not change.
std::wstring FilePath(const std::string& path) {
  std::wstring w = Wide(path);
  constexpr std::size_t kPlainLimit = MAX_PATH - 12;  // what folder functions allow
  if (w.size() < kPlainLimit || w.starts_with(L"\\\\?\\")) return w;
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

bool NotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

class WinReadFile final : public ReadFile {
 public:
  WinReadFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinReadFile() override { CloseHandle(h_); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::ReadFile(h_, buf, want, &got, nullptr)) return Fail(LastError("read", path_));
    return static_cast<std::size_t>(got);
  }
  Error Seek(std::uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN)) return LastError("seek", path_);
    return Error();
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) {
  // Sharing everything: while the agent reads a file (to hash it, to send a part of it) its
  // owner can still save, rename or delete it.
  HANDLE h = CreateFileW(FilePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (NotFound(code)) {
      return Fail(Error::WrapText("open " + path + ": " + ErrNotExist().Text(), ErrNotExist()));
    }
    return Fail(LastError("open", path, code));
  }
  return std::unique_ptr<ReadFile>(new WinReadFile(h, path));
}

int LocalOffsetSeconds(std::int64_t unix_seconds) {
  __time64_t t = unix_seconds;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  long long local = DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                  static_cast<unsigned>(tm.tm_mday)) *
                        86400 +
                    tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return static_cast<int>(local - unix_seconds);
}

std::optional<std::string> Getenv(const char* name) {
  std::wstring wname = Wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

void Setenv(const char* name, const char* value) {
  std::wstring wname = Wide(name);
  SetEnvironmentVariableW(wname.c_str(), value ? Wide(value).c_str() : nullptr);
  // Keep the C runtime's copy (getenv) in step with the process environment.
  _wputenv_s(wname.c_str(), value ? Wide(value).c_str() : L"");
}

Result<std::string> UserConfigDir() {
  auto v = Getenv("AppData");
  if (!v || v->empty()) return Fail(Error("%AppData% is not defined"));
  return *v;
}

std::string RuntimeDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string s = Narrow(std::wstring_view(buf, n));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

Error MkdirAll(const std::string& path, unsigned /*mode: ACLs of the user's profile apply*/) {
  if (path.empty()) return Error("mkdir: empty path");
  std::wstring w = Wide(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    return (attr & FILE_ATTRIBUTE_DIRECTORY) ? Error()
                                             : Error("mkdir " + path + ": not a directory");
  }
  auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') {
    if (Error e = MkdirAll(path.substr(0, sep), 0)) return e;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError("mkdir", path);
  }
  return Error();
}

Error WriteFileSync(const std::string& path, std::string_view data, unsigned /*mode*/) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      Error e = LastError("write", path);
      CloseHandle(h);
      return e;
    }
    done += wrote;
  }
  if (!FlushFileBuffers(h)) {
    Error e = LastError("flush", path);
    CloseHandle(h);
    return e;
  }
  CloseHandle(h);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", from + " " + to);
  }
  return Error();
}

Result<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return Fail(LastError("GetComputerNameEx", ""));
  }
  return Narrow(std::wstring_view(buf, n));
}

std::uint32_t ProcessID() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastError("GetModuleFileName", ""));
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Fail(Error("GetModuleFileName: path too long"));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> UserName() {
  wchar_t buf[512];
  DWORD n = static_cast<DWORD>(std::size(buf));
  // The domain-qualified form first; a stand-alone PC answers with its own name as the domain.
  if (GetUserNameExW(NameSamCompatible, buf, &n)) return Narrow(std::wstring_view(buf, n));
  n = static_cast<DWORD>(std::size(buf));
  if (!GetUserNameW(buf, &n)) return Fail(LastError("GetUserName", ""));
  // The count includes the terminating zero.
  return Narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

Error SyncDir(const std::string&) { return Error(); }

Result<FileStat> StatFile(const std::string& path) {
  // Opening the file (for its attributes only, sharing everything) follows reparse points the way
  // a later read does; the backup flag lets the same call open folders.
  HANDLE h = CreateFileW(FilePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (NotFound(code)) {
      return Fail(Error::WrapText("stat " + path + ": " + ErrNotExist().Text(), ErrNotExist()));
    }
    return Fail(LastError("stat", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  DWORD type = GetFileType(h);
  Error err = ok ? Error() : LastError("stat", path);
  CloseHandle(h);
  if (err) return Fail(err);
  const std::uint64_t ft = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime;
  FileStat out;
  out.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mod_time_ns = UnixNanosFromFileTime(ft);
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && type == FILE_TYPE_DISK;
  return out;
}

}  // namespace tobrinel::sys

namespace tobrinel::sys {
namespace {

class WindowsFileHold final : public FileHold {
 public:
  explicit WindowsFileHold(HANDLE h) : h_(h) {}
  ~WindowsFileHold() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<FileHold>> HoldFile(const std::string& path) {
  // Read sharing only: every later open for reading or running succeeds, one for writing or
  // deleting (a rename included) fails while this handle is open, and the open itself fails when
  // someone already has the file open for writing.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("hold", path));
  return std::unique_ptr<FileHold>(std::make_unique<WindowsFileHold>(h));
}

}  // namespace tobrinel::sys
