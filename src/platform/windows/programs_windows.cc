/*
 * Builds the list of programs a user can start. List walks the shortcut folders, turns each usable
 * shortcut into a Program, adds Notepad and then the programs behind open windows, all on one
 * thread with a COM apartment because the shell calls need it. The running programs come last,
 * since they are skipped when an earlier entry has the same exe name. A shortcut, icon or name
 * that cannot be read is dropped or left empty; only a canceled context makes the whole listing
 * fail.
 */
#include "platform/windows/programs_windows.h"

#include <windows.h>
// After windows.h, whose types and macros they use.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// After shlobj.h.
#include <knownfolders.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/win.h"
#include "image/png.h"
#include "platform/shell_link.h"

namespace tobrinel::platform {
namespace {

// A longer file is cut here, not refused: the parser then sees only its first 65,536 bytes.
constexpr std::size_t kMaxShortcutSize = 64 * 1024;
constexpr auto kNetworkConsoleCheck = std::chrono::seconds(2);
// Also bounds the pixel buffer: 256 * 256 * 4 = 262,144 bytes at most.
constexpr int kMaxIconSide = 256;

// Folders below a program files folder that hold one folder per product rather than one product.
constexpr const char* kVendorFolders[] = {
    "microsoft",
    "common files",
    "windows kits",
    "microsoft sdks",
    "windowsapps",
    "windows nt",
    "microsoft visual studio",
};

// Goes through UTF-16 so that letters outside ASCII are lowered as well. Path and name comparisons
// here need both sides in this form.
std::string Lower(const std::string& s) {
  std::wstring w = win::Wide(s);
  if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  return win::Narrow(w);
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  // Text of white space only ends here; substr would throw on npos. Otherwise " a b " has b = 1
  // and its last character at 3, which gives 3 characters, "a b".
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string TrimTrailingBackslashes(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps no trailing separator: "C:\a.exe" gives "C:", and a bare file name gives "".
std::string DirName(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The text from the last "." of the last element, "" when there is none.
std::string Extension(const std::string& path) {
  // Cutting to the last element first keeps a dot in a folder name from counting, as in
  // "C:\v1.2\tool".
  std::string base = BaseName(path);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string Stem(const std::string& path) {
  std::string base = BaseName(path);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// ext must be in lower case and include the dot, as only the path's side is lowered.
bool HasExtension(const std::string& path, const char* ext) {
  return Lower(Extension(path)) == ext;
}

bool IsFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Env(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  // A result as large as the buffer or larger is the size needed, not a length, and buf then holds
  // no usable text. Such a value is treated like an unset variable.
  if (n == 0 || n >= std::size(buf)) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = win::Narrow(path);
  // Needed whether or not the call succeeded; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

// Reads at most `limit` bytes from the start of the file.
std::optional<std::string> ReadHead(const std::string& path, std::size_t limit) {
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data(limit, '\0');
  std::size_t got = 0;
  bool ok = true;
  // One ReadFile may return less than asked, so reading goes on until the limit or the end of the
  // file. A 1,500-byte file gives 1500, then 0, and data is cut to 1500. An error midway discards
  // everything, so a caller never gets a head that a failed read cut short.
  while (got < limit) {
    DWORD n = 0;
    if (!ReadFile(h, data.data() + got, static_cast<DWORD>(limit - got), &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  if (!ok) return std::nullopt;
  data.resize(got);
  return data;
}

// Runs `fn` on a thread of its own inside a single-threaded COM apartment, as the shell's calls
// want; when COM cannot be initialised the work still runs.
void WithCOM(const std::function<void()>& fn) {
  // A new thread has no apartment yet, so the caller's own COM mode cannot conflict with this one.
  // Capturing fn by reference holds because of the join below, which also means the caller waits
  // for all of the work.
  std::thread t([&fn] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    fn();
    if (SUCCEEDED(hr)) CoUninitialize();
  });
  t.join();
}

// The shortcut's target when it is an advertised Windows Installer shortcut whose component is
// installed locally; "" otherwise. msi.dll is loaded only here, as few shortcuts need it.
std::string MsiTarget(const std::string& shortcut) {
  using GetShortcutTarget = UINT(WINAPI*)(LPCWSTR, LPWSTR, LPWSTR, LPWSTR);
  using GetComponentPath = int(WINAPI*)(LPCWSTR, LPCWSTR, LPWSTR, DWORD*);
  constexpr int kInstallStateLocal = 3;
  HMODULE msi = LoadLibraryW(L"msi.dll");
  if (!msi) return "";
  // Through void*: GetProcAddress's own type never matches the function's.
  auto get_target = reinterpret_cast<GetShortcutTarget>(
      reinterpret_cast<void*>(GetProcAddress(msi, "MsiGetShortcutTargetW")));
  auto get_path = reinterpret_cast<GetComponentPath>(
      reinterpret_cast<void*>(GetProcAddress(msi, "MsiGetComponentPathW")));
  std::string out;
  if (get_target && get_path) {
    wchar_t product[39] = {}, feature[39] = {}, component[39] = {};
    if (get_target(win::Wide(shortcut).c_str(), product, feature, component) == ERROR_SUCCESS) {
      wchar_t path[520] = {};
      DWORD len = static_cast<DWORD>(std::size(path));
      // Other states, such as a feature advertised but not yet installed, leave out empty, so the
      // shortcut is dropped.
      if (get_path(product, component, path, &len) == kInstallStateLocal) {
        out = win::Narrow(std::wstring_view(path, wcsnlen(path, std::size(path))));
      }
    }
  }
  // get_target and get_path point into the library and are dead after this; out is already a copy.
  FreeLibrary(msi);
  return out;
}

// A path on a drive letter that Windows reports as a network drive.
bool IsRemoteDrive(const std::string& path) {
  // Needs the full "X:\" start, as in "Z:\tools\a.exe". A UNC path such as "\\server\share" gives
  // false here, so ReadShortcut also looks at the link's network field.
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  const char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  const wchar_t root[] = {static_cast<wchar_t>(d), L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

// Reads a bitmap's pixels as 32-bit top-down BGRA rows.
Result<std::vector<std::uint8_t>> DIBits(HBITMAP bitmap, int width, int height) {
  HDC dc = GetDC(nullptr);
  if (!dc) return Fail(Error("icon: no DC"));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  // A negative height asks GDI for the top row first; a positive one would return the picture
  // upside down.
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // Rows of 32-bit pixels need no padding, so a 32 by 32 bitmap takes exactly 4,096 bytes. Both
  // sides must be positive, which IconImage checks first.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  int rows =
      GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (rows == 0) return Fail(Error("icon: GetDIBits failed"));
  return pixels;
}

std::string EncodeIcon(const Image& img) {
  auto png = image::EncodePNG(img.width, img.height, img.rgba);
  return png ? *png : "";
}

// The first folders of `path`'s folder below `root` ("" elements dropped).
std::vector<std::string> FoldersBelow(const std::string& path, const std::string& root) {
  std::string dir = DirName(path);
  // Compares lengths only, so path must lie below root and root must have no trailing separator.
  // With root "C:\Program Files", the path "C:\Program Files\Foo\bin\a.exe" leaves "Foo\bin" and
  // gives Foo and bin. A file directly in root leaves "" and gives no folders.
  std::string rel = dir.size() > root.size() ? dir.substr(root.size() + 1) : "";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("\\/", start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) out.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Depth-first walk in ascending name order, calling `on_link` for each ".lnk" file. Entries that
// cannot be read are skipped; folder links (reparse points) are not followed, so a loop of them
// cannot trap the walk.
Error Walk(const Context& ctx, const std::wstring& dir, bool recurse,
           const std::function<void(const std::wstring&)>& on_link) {
  // Entries are gathered first because they must be sorted, and so that the search handle is
  // closed before the walk goes deeper.
  struct Entry {
    std::string name;
    std::wstring path;
    bool dir;
  };
  std::vector<Entry> entries;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (!std::wcscmp(fd.cFileName, L".") || !std::wcscmp(fd.cFileName, L"..")) continue;
      const bool is_dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (is_dir && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      entries.push_back({win::Narrow(fd.cFileName), dir + L"\\" + fd.cFileName, is_dir});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  // Orders by the UTF-8 bytes, so upper-case ASCII names come before lower-case ones. Files and
  // folders are mixed in one order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    // Checked before every entry at every depth. The error passes up through the recursion and
    // ends the whole walk, whereas an unreadable folder just has no entries.
    if (ctx.Canceled()) return ctx.Err();
    if (e.dir) {
      if (!recurse) continue;
      if (Error err = Walk(ctx, e.path, recurse, on_link)) return err;
    } else if (HasExtension(e.name, ".lnk")) {
      on_link(e.path);
    }
  }
  return Error();
}

}  // namespace

// Gives "" on failure or when the path does not fit. UnderDir is then false for each path, so no
// shortcut's target is marked as system.
std::string WindowsDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? "" : win::Narrow(std::wstring_view(buf, n));
}

std::string SystemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? "" : win::Narrow(std::wstring_view(buf, n));
}

bool UnderDir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  // The added backslash makes the match end at a folder boundary: "C:\Program Files" does not
  // cover "C:\Program Files (x86)\a.exe". The folder itself is not under itself either.
  const std::string prefix = Lower(TrimTrailingBackslashes(dir)) + "\\";
  return Lower(path).rfind(prefix, 0) == 0;
}

Result<std::string> ExpandEnv(const std::string& text) {
  wchar_t buf[1024];
  DWORD n = ExpandEnvironmentStringsW(win::Wide(text).c_str(), buf, 1024);
  // The count includes the terminator, so 1024 still fits and anything above is the size that
  // would have been needed. A variable that does not exist is no error: Windows leaves its %NAME%
  // in the text.
  if (n == 0 || n > 1024) return Fail(Error("expand: path too long"));
  return win::Narrow(std::wstring_view(buf, wcsnlen(buf, n)));
}

// Finds the product's folder from the first or second level below a known install root.
// "C:\Program Files\Foo\bin\a.exe" gives "C:\Program Files\Foo"; "C:\Program Files\Common
// Files\Foo\a.exe" goes one level deeper and gives "C:\Program Files\Common Files\Foo". System
// programs get "", as do files directly in an install root.
std::string InstallRoot(const std::string& exe_path, bool system) {
  if (system) return "";
  std::vector<std::string> roots = {Env(L"ProgramFiles"), Env(L"ProgramFiles(x86)"),
                                    Env(L"ProgramW6432")};
  // Programs installed for one user only live here. An unset variable is left out, or the root
  // would become a bare "\Programs".
  if (std::string local = Env(L"LOCALAPPDATA"); !local.empty()) {
    roots.push_back(TrimTrailingBackslashes(local) + "\\Programs");
  }
  std::string root;
  for (const std::string& r : roots) {
    if (UnderDir(exe_path, r)) {
      root = TrimTrailingBackslashes(r);
      break;
    }
  }
  if (root.empty()) root = DirName(exe_path);
  const std::vector<std::string> below = FoldersBelow(exe_path, root);
  if (below.empty()) return "";
  // Lowered because kVendorFolders is written in lower case; the result keeps the path's own
  // spelling.
  const std::string first = Lower(below[0]);
  const bool vendor =
      std::find_if(std::begin(kVendorFolders), std::end(kVendorFolders),
                   [&](const char* v) { return first == v; }) != std::end(kVendorFolders);
  if (!vendor) return root + "\\" + below[0];
  // An exe directly in a vendor folder gets "", since that folder is shared by several products.
  return below.size() > 1 ? root + "\\" + below[0] + "\\" + below[1] : "";
}

// Reads the subsystem from the executable's PE headers without running or loading it. A file that
// cannot be opened, is too short or has other headers counts as not console.
bool IsConsole(const std::string& path) {
  constexpr std::uint16_t kPe32 = 0x10b, kPe32Plus = 0x20b, kConsoleSubsystem = 3;
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Succeeds only when all size bytes were read, so the header fields are never taken from a
  // half-filled buffer.
  auto read_at = [h](std::uint32_t off, void* out, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = off;
    DWORD n = 0;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadFile(h, out, size, &n, nullptr) &&
           n == size;
  };
  bool console = false;
  unsigned char dos[64];
  if (read_at(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
    // The DOS header holds the PE header's offset in its last four bytes, lowest first: F8 00 00
    // 00 means 248. The top byte is widened to unsigned before the shift, as shifting it as an int
    // could run into the sign bit.
    const std::uint32_t pe =
        dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<std::uint32_t>(dos[63]) << 24;
    // Signature (4), file header (20), then the optional header up to its Subsystem at 68.
    unsigned char hdr[4 + 20 + 70];
    if (pe < 0x10000000 && read_at(pe, hdr, sizeof hdr) && !std::memcmp(hdr, "PE\0\0", 4)) {
      const std::uint16_t opt_size = static_cast<std::uint16_t>(hdr[20] | hdr[21] << 8);
      const unsigned char* opt = hdr + 24;
      const std::uint16_t magic = static_cast<std::uint16_t>(opt[0] | opt[1] << 8);
      const std::uint16_t subsystem = static_cast<std::uint16_t>(opt[68] | opt[69] << 8);
      // Subsystem takes bytes 68 and 69 of the optional header, so a header that declares fewer
      // than 70 bytes does not have it. The field sits at the same place in both the 32-bit and
      // the 64-bit format.
      console = opt_size >= 70 && (magic == kPe32 || magic == kPe32Plus) &&
                subsystem == kConsoleSubsystem;
    }
  }
  CloseHandle(h);
  return console;
}

std::string FileDescription(const std::string& path) {
  const std::wstring wpath = win::Wide(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(wpath.c_str(), 0, size, info.data())) return "";
  void* translation = nullptr;
  UINT len = 0;
  // One translation entry is two WORDs, language and code page, hence at least 4 bytes. Only the
  // first entry is used.
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &translation, &len) || len < 4) {
    return "";
  }
  const auto* pair = static_cast<const WORD*>(translation);
  wchar_t query[64];
  // The pair becomes eight hex digits in the block's name: 0x0409 and 0x04b0 give "040904b0".
  std::swprintf(query, std::size(query), L"\\StringFileInfo\\%04x%04x\\FileDescription", pair[0],
                pair[1]);
  void* text = nullptr;
  if (!VerQueryValueW(info.data(), query, &text, &len) || len == 0) return "";
  const auto* w = static_cast<const wchar_t*>(text);
  return Trim(win::Narrow(std::wstring_view(w, wcsnlen(w, len))));
}

// The icon stays the caller's to destroy. GetIconInfo makes new bitmaps, though, and the cleanup
// object deletes them on each return path, errors included.
Result<Image> IconImage(void* icon) {
  ICONINFO ii{};
  if (!GetIconInfo(static_cast<HICON>(icon), &ii)) return Fail(Error("icon: GetIconInfo failed"));
  struct Bitmaps {
    ICONINFO& ii;
    ~Bitmaps() {
      if (ii.hbmColor) DeleteObject(ii.hbmColor);
      if (ii.hbmMask) DeleteObject(ii.hbmMask);
    }
  } cleanup{ii};
  if (!ii.hbmColor) return Fail(Error("icon: monochrome"));
  BITMAP bm{};
  if (!GetObjectW(ii.hbmColor, sizeof bm, &bm)) return Fail(Error("icon: GetObject failed"));
  if (bm.bmWidth < 1 || bm.bmWidth > kMaxIconSide || bm.bmHeight < 1 ||
      bm.bmHeight > kMaxIconSide) {
    return Fail(Error("icon: unexpected size"));
  }
  auto pixels = DIBits(ii.hbmColor, bm.bmWidth, bm.bmHeight);
  if (!pixels) return Fail(pixels.error());
  Image img{bm.bmWidth, bm.bmHeight, std::move(*pixels)};
  bool any_alpha = false;
  // GDI gives blue first and Image wants red first, so bytes 0 and 2 of each pixel change places.
  // The same pass notes whether any pixel has alpha at all.
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    std::swap(img.rgba[i], img.rgba[i + 2]);
    any_alpha = any_alpha || img.rgba[i + 3] != 0;
  }
  // Icons without an alpha channel read as alpha 0 throughout and would come out invisible. Their
  // mask decides instead: black (0) is opaque, white stays transparent. A pixel read as 10 20 30 0
  // is 30 20 10 0 after the swap and 30 20 10 255 where the mask is black.
  if (!any_alpha) {
    auto mask = DIBits(ii.hbmMask, bm.bmWidth, bm.bmHeight);
    if (!mask) return Fail(mask.error());
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      if ((*mask)[i] == 0) img.rgba[i + 3] = 255;
    }
  }
  return img;
}

// Needs COM initialised on the calling thread, which List provides through WithCOM. When the shell
// knows nothing about the path, both fields stay empty; when only the icon fails, the name is
// kept.
ShellInfo GetShellInfo(const std::string& path) {
  SHFILEINFOW sfi{};
  if (!SHGetFileInfoW(win::Wide(path).c_str(), 0, &sfi, sizeof sfi,
                      SHGFI_ICON | SHGFI_DISPLAYNAME)) {
    return {};
  }
  ShellInfo out;
  out.name = win::Narrow(std::wstring_view(
      sfi.szDisplayName, wcsnlen(sfi.szDisplayName, std::size(sfi.szDisplayName))));
  if (sfi.hIcon) {
    auto img = IconImage(sfi.hIcon);
    // The shell hands over ownership of the icon. IconImage has copied the pixels by now, so it
    // can go even if the conversion failed.
    DestroyIcon(sfi.hIcon);
    if (img) out.icon = EncodeIcon(*img);
  }
  return out;
}

// False means either that fn said no or that the time ran out; the caller cannot tell which. fn
// may still be running after the return, so it must own everything it uses.
bool WithTimeout(std::chrono::milliseconds limit, std::function<bool()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool result = false;
  };
  auto state = std::make_shared<State>();
  // Detached on purpose: a check stuck on an unreachable share cannot be interrupted, and the
  // listing must not wait for it. It touches only the shared state it owns a reference to.
  std::thread([state, fn = std::move(fn)] {
    bool r = fn();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->result = r;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  // The predicate covers a check that finished before the wait began as well as spurious wake-ups.
  // result is read with the lock held again.
  return state->cv.wait_for(lock, limit, [&] { return state->done; }) && state->result;
}

// Tries three sources for the target in turn: the link's own path, its relative path, then Windows
// Installer. nullopt means the shortcut is not listed, because it cannot be read or parsed, has no
// target or does not lead to an .exe.
std::optional<Program> ReadShortcut(const std::string& path, const std::string& windows_dir) {
  auto data = ReadHead(path, kMaxShortcutSize);
  if (!data) return std::nullopt;
  auto link = lnk::Parse(*data);
  if (!link) return std::nullopt;

  std::string target = link->target;
  if (target.empty() && !link->relative_path.empty()) {
    const std::wstring joined = win::Wide(DirName(path) + "\\" + link->relative_path);
    wchar_t full[MAX_PATH * 2];
    // Resolves the ".." parts: a shortcut in "C:\Menu" with "..\App\a.exe" gives "C:\App\a.exe".
    // The result is used only if that file exists, so a stale relative path still leaves the
    // Windows Installer try below.
    DWORD n = GetFullPathNameW(joined.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    if (n > 0 && n < std::size(full) && IsFile(full))
      target = win::Narrow(std::wstring_view(full, n));
  }
  if (target.empty()) target = MsiTarget(path);
  if (target.empty()) return std::nullopt;
  if (link->env_target) {
    auto expanded = ExpandEnv(target);
    if (!expanded) return std::nullopt;
    target = *expanded;
  }
  // Must follow the expansion, as the extension may come from a variable. It drops shortcuts to
  // documents, folders and scripts.
  if (!HasExtension(target, ".exe")) return std::nullopt;

  Program p;
  p.exe = BaseName(target);
  p.path = target;
  p.arguments = Trim(link->arguments);
  p.args = !p.arguments.empty();
  p.work_dir = link->working_dir;
  // Unlike the target, a working folder that cannot be expanded does not cost the program its
  // entry; it is only left empty.
  if (p.work_dir.find('%') != std::string::npos) {
    auto expanded = ExpandEnv(p.work_dir);
    p.work_dir = expanded ? *expanded : "";
  }
  p.shortcut = path;
  // Asks about the shortcut rather than its target, so a name or icon set on the shortcut wins.
  ShellInfo info = GetShellInfo(path);
  p.name = info.name.empty() ? Stem(path) : info.name;
  p.icon = std::move(info.icon);
  p.system = UnderDir(target, windows_dir);
  if (!link->network.empty() || IsRemoteDrive(target)) {
    // target is captured by value because the check may outlive this call. A share that does not
    // answer within two seconds leaves console false.
    p.console = WithTimeout(kNetworkConsoleCheck, [target] { return IsConsole(target); });
  } else {
    p.console = IsConsole(target);
  }
  p.root = InstallRoot(target, p.system);
  return p;
}

// Adds programs that have a window but no shortcut. If the windows cannot be listed the result is
// simply empty, so the shortcuts found before still count.
std::vector<Program> RunningPrograms(const Context& ctx, Desktop& desktop,
                                     const std::vector<Program>& found,
                                     const std::string& windows_dir) {
  auto windows = desktop.Windows(ctx);
  if (!windows) return {};
  std::set<std::string> seen;
  // Matches by exe name, not full path: a listed "Foo.exe" also hides a running "foo.exe" from
  // another folder.
  for (const Program& p : found) seen.insert(Lower(p.exe));
  const DWORD self = GetCurrentProcessId();
  std::vector<Program> out;
  for (const Window& w : *windows) {
    if (w.path.empty() || w.title.empty() || w.pid == self || w.elevated) continue;
    const std::string exe = BaseName(w.path);
    if (!HasExtension(exe, ".exe") || seen.count(Lower(exe))) continue;
    if (UnderDir(w.path, windows_dir) ||
        Lower(w.path).find("\\windowsapps\\") != std::string::npos) {
      continue;
    }
    // Several windows of one program give one entry, filled from the first window that passes the
    // checks above.
    seen.insert(Lower(exe));
    Program p;
    p.name = FileDescription(w.path);
    if (p.name.empty()) p.name = Stem(exe);
    p.exe = exe;
    p.path = w.path;
    // false holds here because paths under the Windows folder were skipped above.
    p.root = InstallRoot(w.path, false);
    p.icon = GetShellInfo(w.path).icon;
    p.running = true;
    out.push_back(std::move(p));
  }
  return out;
}

WindowsPrograms::WindowsPrograms(std::shared_ptr<Desktop> desktop,
                                 std::optional<std::vector<ShortcutFolder>> folders)
    : desktop_(std::move(desktop)), folders_(std::move(folders)) {}

Result<std::vector<Program>> WindowsPrograms::List(const Context& ctx) {
  std::vector<ShortcutFolder> folders;
  // A folder list given to the constructor replaces the known folders entirely, even when it is
  // empty.
  if (folders_) {
    folders = *folders_;
  } else {
    // The flag says whether to go into subfolders: Start menu folders are nested, while on the
    // desktops only the top level counts. Shared folders come before the user's own, and the
    // result keeps that order.
    const std::pair<REFKNOWNFOLDERID, bool> known[] = {
        {FOLDERID_CommonPrograms, true},
        {FOLDERID_Programs, true},
        {FOLDERID_PublicDesktop, false},
        {FOLDERID_Desktop, false},
    };
    for (const auto& [id, recurse] : known) {
      if (std::string dir = KnownFolder(id); !dir.empty()) folders.push_back({dir, recurse});
    }
  }
  const std::string windows_dir = WindowsDir();
  const std::string system_dir = SystemDir();

  std::vector<Program> programs;
  Error err;
  // The lambda may fill these locals by reference, as WithCOM returns only after it has finished.
  WithCOM([&] {
    for (const ShortcutFolder& f : folders) {
      err = Walk(ctx, win::Wide(f.dir), f.recurse, [&](const std::wstring& file) {
        if (auto p = ReadShortcut(win::Narrow(file), windows_dir))
          programs.push_back(std::move(*p));
      });
      // Returns from the lambda only. err is checked after WithCOM, where the programs gathered so
      // far are given up.
      if (err) return;
    }
    if (!system_dir.empty()) {
      const std::string notepad = system_dir + "\\notepad.exe";
      // Added as an entry of its own whether or not a shortcut already led to it; entries from
      // shortcuts are not merged by exe either.
      if (IsFile(win::Wide(notepad))) {
        Program p;
        p.name = "Editor";
        p.exe = "notepad.exe";
        p.path = notepad;
        p.system = true;
        p.icon = GetShellInfo(notepad).icon;
        programs.push_back(std::move(p));
      }
    }
    if (desktop_) {
      // Runs after the shortcuts and Notepad are in programs, which it uses to leave out what is
      // already listed. The new entries are appended only once it has finished reading that list.
      std::vector<Program> running = RunningPrograms(ctx, *desktop_, programs, windows_dir);
      for (Program& p : running) programs.push_back(std::move(p));
    }
  });
  if (err) return Fail(err);
  return programs;
}

}  // namespace tobrinel::platform
