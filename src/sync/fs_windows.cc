// The file-system seam on Windows. Directories are listed with FindFirstFileExW in its basic,
// large-fetch form, which hands over size and times with each name, so a walk needs no second
// call per file. Every path goes to the API in its "\\?\" form, so folders deeper than MAX_PATH
// work. Reparse points that are name surrogates (symbolic links, junctions, mount points) are
// links and never entered; other reparse points (cloud placeholders, deduplicated files) are the
// files and folders they stand for.
#include <windows.h>

#include <algorithm>

#include "base/files.h"
#include "base/sys.h"
#include "base/win.h"
#include "sync/fs.h"
#include "sync/win_path.h"

namespace tobrinel::sync {

namespace {

constexpr DWORD kNameSurrogateBit = 0x20000000;

Error OSError(const std::string& op, const std::string& path, DWORD code = GetLastError()) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::WrapText(op + " " + path + ": " + ErrNotExist().Text(), ErrNotExist());
  }
  return win::CodeError(op, path, code);
}

std::int64_t UnixNanos(const FILETIME& ft) {
  return sys::UnixNanosFromFileTime((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                    ft.dwLowDateTime);
}

// A file whose content lives elsewhere: offline, or fetched when it is opened or read (the
// placeholders of cloud drives). The two recall attributes are newer than some headers.
constexpr DWORD kRecallOnOpen = 0x00040000;
constexpr DWORD kRecallOnDataAccess = 0x00400000;
constexpr DWORD kOnlineOnly = FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess;

EntryInfo InfoOf(DWORD attrs, DWORD reparse_tag, DWORD size_high, DWORD size_low,
                 const FILETIME& mtime) {
  EntryInfo info;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag & kNameSurrogateBit)) {
    info.type = EntryType::Link;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = EntryType::Dir;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    info.type = EntryType::Other;
  } else {
    info.type = EntryType::File;
  }
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low);
  info.mtime_ns = UnixNanos(mtime);
  info.online_only = (attrs & kOnlineOnly) != 0;
  return info;
}

EntryInfo InfoOf(const WIN32_FIND_DATAW& fd) {
  return InfoOf(fd.dwFileAttributes, fd.dwReserved0, fd.nFileSizeHigh, fd.nFileSizeLow,
                fd.ftLastWriteTime);
}

// The entry itself, as its parent's listing shows it (links not followed).
Result<EntryInfo> FindOne(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(LongPath(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(OSError("stat", path));
  FindClose(h);
  return InfoOf(fd);
}

class WindowsDir final : public Dir {
 public:
  explicit WindowsDir(std::string path) : path_(std::move(path)) {}

  Result<std::vector<DirEntry>> List() override {
    std::vector<DirEntry> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((LongPath(path_) + L"\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // The root of an empty drive has not even "." to list.
      if (code == ERROR_FILE_NOT_FOUND) return out;
      return Fail(OSError("read directory", path_, code));
    }
    DWORD code = ERROR_NO_MORE_FILES;
    do {
      std::wstring_view name(fd.cFileName);
      if (name == L"." || name == L"..") continue;
      DirEntry de;
      de.name = win::Narrow(name);
      de.info = InfoOf(fd);
      out.push_back(std::move(de));
    } while (FindNextFileW(h, &fd) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return Fail(OSError("read directory", path_, code));
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<std::unique_ptr<Dir>> Open(std::string_view name) override {
    std::string path = path_ + "\\" + std::string(name);
    auto info = FindOne(path);
    if (!info) return Fail(info.error());
    if (info->type != EntryType::Dir) return Fail(Error("open " + path + ": not a directory"));
    return std::unique_ptr<Dir>(new WindowsDir(std::move(path)));
  }

 private:
  std::string path_;
};

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsFile() override { CloseHandle(h_); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_, buf, want, &got, nullptr)) return Fail(OSError("read", path_));
    return static_cast<std::size_t>(got);
  }

  Result<EntryInfo> Stat() override {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h_, &bh)) return Fail(OSError("stat", path_));
    return InfoOf(bh.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), 0,
                  bh.nFileSizeHigh, bh.nFileSizeLow, bh.ftLastWriteTime);
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::string> Absolute(const std::string& path) override {
    std::wstring w = win::Wide(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return Fail(OSError("absolute path of", path));
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0) return Fail(OSError("absolute path of", path));
    full.resize(n);
    // "C:\" keeps its separator; "C:\Docs\" loses it.
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    return win::Narrow(full);
  }

  Result<std::string> Real(const std::string& path) override {
    // The open follows every link on the way, which is the point here; the handle's final path
    // is where the path really leads.
    HANDLE h = CreateFileW(LongPath(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(OSError("resolve", path));
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    DWORD code = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return Fail(OSError("resolve", path, code));
    buf.resize(n);
    // The answer comes in the "\\?\" form: "\\?\C:\..." or "\\?\UNC\server\share\...".
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
      buf = L"\\\\" + buf.substr(8);
    } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
      buf = buf.substr(4);
    }
    while (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
    return win::Narrow(buf);
  }

  std::string Join(const std::string& root, std::string_view rel) override {
    if (rel.empty() || rel == ".") return root;
    std::string out = root;
    if (out.empty() || out.back() != '\\') out += '\\';
    for (char c : rel) out += c == '/' ? '\\' : c;
    return out;
  }

  Result<EntryInfo> Stat(const std::string& path, bool follow) override {
    if (!follow) {
      auto info = FindOne(path);
      // A drive's root cannot be found as an entry of anything; ask for its attributes.
      if (info || Is(info.error(), ErrNotExist())) return info;
    }
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &a)) {
      return Fail(OSError("stat", path));
    }
    return InfoOf(a.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), 0,
                  a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime);
  }

  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    auto info = Stat(path, true);
    if (!info) return Fail(info.error());
    if (info->type != EntryType::Dir) return Fail(Error("open " + path + ": not a directory"));
    return std::unique_ptr<Dir>(new WindowsDir(path));
  }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(OSError("open", path));
    return std::unique_ptr<File>(new WindowsFile(h, path));
  }
};

}  // namespace

std::wstring LongPath(const std::string& path) {
  std::wstring w = win::Wide(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  if (w.size() >= 2 && w[1] == L':') return L"\\\\?\\" + w;
  return w;
}

std::string RealNames(const std::string& root, std::wstring_view rel) {
  std::wstring dir = LongPath(root);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  std::string out = root;
  bool found = true;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find(L'\\', start);
    if (end == std::wstring_view::npos) end = rel.size();
    std::wstring_view name = rel.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    std::wstring real(name);
    // Wildcards are no part of a file name; with one the search would match other files.
    if (found && name.find_first_of(L"*?") == std::wstring_view::npos) {
      WIN32_FIND_DATAW fd;
      std::wstring probe = dir;
      probe.push_back(L'\\');
      probe += real;
      HANDLE h =
          FindFirstFileExW(probe.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
      if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
        real = fd.cFileName;
      } else {
        found = false;
      }
    }
    dir.push_back(L'\\');
    dir += real;
    out.push_back('\\');
    out += win::Narrow(real);
  }
  return out;
}

std::unique_ptr<FileSystem> NewOSFileSystem() { return std::make_unique<WindowsFileSystem>(); }

}  // namespace tobrinel::sync
