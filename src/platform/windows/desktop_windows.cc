#include "platform/windows/desktop_windows.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <dwmapi.h>
#include <tlhelp32.h>
#include <winver.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <vector>

#include "base/select.h"
#include "base/win.h"
#include "net/winhttp/winhttp_util.h"
#include "protocol/quote.h"

namespace tobrinel::platform {

namespace {

using net::win::ErrorFromCode;
using win::Narrow;
using win::Wide;

constexpr DWORD kAttrExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS
constexpr DWORD kAttrCloaked = 14;             // DWMWA_CLOAKED
constexpr DWORD kNewProcessGroup = 0x200;      // CREATE_NEW_PROCESS_GROUP
constexpr DWORD kMediumIntegrity = 0x2000;
constexpr DWORD kErrorElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED
constexpr Duration kForegroundLimit = std::chrono::milliseconds(300);
constexpr Duration kForegroundPoll = std::chrono::milliseconds(20);
constexpr Duration kVersionTTL = std::chrono::seconds(60);

std::wstring LowerWide(std::wstring s) {
  if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

std::string Lower(std::string_view s) { return Narrow(LowerWide(Wide(s))); }

// ---- per-monitor DPI awareness ----

using SetThreadDpiAwarenessContextFn = HANDLE(WINAPI*)(HANDLE);

// Looked up once: Windows before 10 (1607) has no per-thread DPI awareness, and there the thread
// keeps whatever awareness the process has.
SetThreadDpiAwarenessContextFn DpiSetter() {
  static const SetThreadDpiAwarenessContextFn fn = [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    FARPROC p = user32 ? GetProcAddress(user32, "SetThreadDpiAwarenessContext") : nullptr;
    return reinterpret_cast<SetThreadDpiAwarenessContextFn>(reinterpret_cast<void (*)()>(p));
  }();
  return fn;
}

// Runs f with the calling thread per-monitor aware (version 2), so that the geometry it reads is
// in physical pixels, and puts the thread's previous awareness back afterwards.
template <class F>
auto WithPhysicalPixels(F&& f) {
  const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
  SetThreadDpiAwarenessContextFn set = DpiSetter();
  HANDLE previous = set ? set(kPerMonitorAwareV2) : nullptr;
  struct Restore {
    SetThreadDpiAwarenessContextFn set;
    HANDLE previous;
    ~Restore() {
      if (previous) set(previous);
    }
  } restore{set, previous};
  return f();
}

// ---- processes ----

// The integrity level of a token: the last sub-authority of its mandatory label.
Result<std::uint32_t> TokenIntegrity(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) return Fail(Error("token integrity: no size"));
  // The label holds a pointer, so the buffer must be aligned for one.
  std::vector<std::uint64_t> buf((size + 7) / 8);
  if (!GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size)) {
    return Fail(ErrorFromCode("GetTokenInformation", GetLastError()));
  }
  return IntegrityFromLabel(reinterpret_cast<const std::uint8_t*>(buf.data()), size);
}

Result<std::uint32_t> ProcessIntegrity(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return Fail(ErrorFromCode("OpenProcessToken", GetLastError()));
  }
  auto level = TokenIntegrity(token);
  CloseHandle(token);
  return level;
}

// The agent's own level, read once; medium when it cannot be read.
std::uint32_t OwnIntegrity() {
  static const std::uint32_t level = [] {
    auto l = ProcessIntegrity(GetCurrentProcess());
    return l ? *l : kMediumIntegrity;
  }();
  return level;
}

struct ProcessInfo {
  std::string path;
  std::string process;
  bool elevated = true;
};

std::string ImagePath(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return "";
  buf.resize(n);
  return Narrow(buf);
}

// Reads what the rules need of a process and leaves its handle open in *handle (null when the
// process cannot be opened).
ProcessInfo ReadProcess(DWORD pid, HANDLE* handle) {
  ProcessInfo info;
  if (pid == 0) return info;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return info;
  info.path = ImagePath(h);
  if (!info.path.empty()) {
    info.process = Narrow(LowerWide(std::filesystem::path(Wide(info.path)).filename().wstring()));
  }
  auto level = ProcessIntegrity(h);
  info.elevated = !level || OwnIntegrity() < *level;
  *handle = h;
  return info;
}

// What is known of the processes whose windows were looked at lately. Every click and key looks
// up the window it acts on, and reading a process's image and integrity costs seven calls into
// the system (each a server round trip under Wine), more than the rest of the lookup. An entry
// keeps its process handle open: while a handle is open the system cannot give the process id to
// another process, so an entry can never describe a different program than the one the id now
// names. A process whose handle cannot be had (another user's, an elevated one) is read afresh
// every time.
class ProcessCache {
 public:
  ProcessInfo Get(DWORD pid) {
    if (pid == 0) return ProcessInfo{};
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->pid != pid) continue;
        entries_.splice(entries_.begin(), entries_, it);  // most recently used first
        return entries_.front().info;
      }
    }
    HANDLE h = nullptr;
    ProcessInfo info = ReadProcess(pid, &h);
    if (!h) return info;
    std::lock_guard<std::mutex> l(mu_);
    for (const Entry& e : entries_) {
      if (e.pid == pid) {  // another thread read it meanwhile
        CloseHandle(h);
        return e.info;
      }
    }
    entries_.push_front(Entry{pid, h, info});
    if (entries_.size() > kCapacity) {
      CloseHandle(entries_.back().handle);
      entries_.pop_back();
    }
    return info;
  }

 private:
  static constexpr std::size_t kCapacity = 32;
  struct Entry {
    DWORD pid;
    HANDLE handle;
    ProcessInfo info;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

// Lives as long as the program: the handles it holds are closed by the system at exit.
ProcessCache& Processes() {
  static ProcessCache* cache = new ProcessCache();
  return *cache;
}

// ---- windows ----

Rect FrameRect(HWND h) {
  if (IsIconic(h)) return Rect{};
  RECT r{};
  if (FAILED(DwmGetWindowAttribute(h, kAttrExtendedFrameBounds, &r, sizeof r)) &&
      !GetWindowRect(h, &r)) {
    return Rect{};
  }
  return Rect{r.left, r.top, r.right, r.bottom};
}

Window Describe(HWND h) {
  Window w;
  w.handle = reinterpret_cast<std::uintptr_t>(h);
  int len = GetWindowTextLengthW(h);
  if (len > 0) {
    std::wstring title(static_cast<std::size_t>(len) + 1, L'\0');
    int n = GetWindowTextW(h, title.data(), len + 1);
    title.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    w.title = Narrow(title);
  }
  wchar_t cls[257];
  int n = GetClassNameW(h, cls, 257);
  if (n > 0) w.class_name = Narrow(std::wstring_view(cls, static_cast<std::size_t>(n)));
  w.rect = WithPhysicalPixels([h] { return FrameRect(h); });

  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  ProcessInfo info = Processes().Get(pid);
  w.pid = pid;
  w.path = info.path;
  w.process = info.process;
  w.elevated = info.elevated;
  return w;
}

BOOL CALLBACK CollectWindow(HWND h, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(h);
  return TRUE;
}

bool Cloaked(HWND h) {
  DWORD cloaked = 0;
  return SUCCEEDED(DwmGetWindowAttribute(h, kAttrCloaked, &cloaked, sizeof cloaked)) &&
         cloaked != 0;
}

bool InFront(HWND h) {
  HWND fg = GetForegroundWindow();
  return fg != nullptr && (fg == h || GetAncestor(fg, GA_ROOT) == h);
}

// Up to `limit`, looks every 20 ms whether h has come to the front.
bool WaitForeground(const Context& ctx, Clock& clock, HWND h, Duration limit) {
  const Time until = clock.Now() + limit;
  for (;;) {
    if (InFront(h)) return true;
    if (clock.Now() >= until || ctx.Canceled()) return false;
    if (Sleep(ctx, clock, kForegroundPoll)) return false;
  }
}

void ActivateInput(HWND h) {
  // A zero move is enough for the system to count this process as the source of the last input,
  // which is one of the conditions under which SetForegroundWindow is allowed.
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;
  SendInput(1, &in, sizeof in);
  SetForegroundWindow(h);
}

void ActivateAttach(HWND h) {
  // Sharing the foreground thread's input state lets this thread hand the foreground on.
  HWND fg = GetForegroundWindow();
  DWORD fg_thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  DWORD self = GetCurrentThreadId();
  bool attached = fg_thread != 0 && fg_thread != self && AttachThreadInput(self, fg_thread, TRUE);
  BringWindowToTop(h);
  SetForegroundWindow(h);
  if (attached) AttachThreadInput(self, fg_thread, FALSE);
}

// ---- launching ----

Error NotFound(const std::string& name) {
  return Error::WrapText("launch " + name + ": " + ErrNotFound().Text(), ErrNotFound());
}

bool IsFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsAbsolute(const std::wstring& path) { return std::filesystem::path(path).is_absolute(); }

std::wstring Folder(const std::wstring& path) {
  return std::filesystem::path(path).parent_path().wstring();
}

std::string FileName(const std::string& path) {
  return Narrow(std::filesystem::path(Wide(path)).filename().wstring());
}

std::wstring Join(std::wstring dir, const std::wstring& name) {
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + name;
}

// One argument quoted the way the C runtime's command-line parser reads it back: backslashes are
// literal except before a double quote, where they must be doubled.
std::wstring QuoteArg(const std::wstring& s) {
  if (!s.empty() && s.find_first_of(L" \t\"") == std::wstring::npos) return s;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

// Starts the program and lets it go: the agent neither waits for it nor keeps its handles.
Error Start(const std::wstring& path, std::wstring cmdline, const std::wstring& dir,
            const std::string& name) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmdline.data(), nullptr, nullptr, FALSE, kNewProcessGroup,
                      nullptr, dir.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    if (code == kErrorElevationRequired) {
      return Error::WrapText("launch " + name + ": " + ErrRequiresElevation().Text(),
                             ErrRequiresElevation());
    }
    return Error::Wrap("launch " + name, ErrorFromCode("CreateProcess", code));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error();
}

Error LaunchPath(const std::string& path, const std::string& arguments,
                 const std::string& work_dir) {
  std::wstring wpath = Wide(path);
  if (!IsAbsolute(wpath) || !IsFile(wpath)) return NotFound(FileName(path));
  std::wstring dir = Folder(wpath);
  if (!work_dir.empty() && IsDir(Wide(work_dir))) dir = Wide(work_dir);
  std::wstring cmdline = QuoteArg(wpath);
  if (!arguments.empty()) cmdline += L" " + Wide(arguments);
  return Start(wpath, cmdline, dir, FileName(path));
}

// A bare "name.exe": no folder, drive or quote, and the .exe extension in any case.
bool IsExeName(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:\"") != std::string::npos) return false;
  if (name.size() < 4) return false;
  return Lower(name.substr(name.size() - 4)) == ".exe";
}

std::wstring Trim(std::wstring s, const wchar_t* chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::wstring::npos) return L"";
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::wstring ExpandEnv(const std::wstring& s) {
  DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
  if (n == 0) return s;
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(s.c_str(), out.data(), n);
  if (n == 0) return s;
  out.resize(n - 1);
  return out;
}

// The default value of an App Paths key, as a usable path, or "".
std::wstring AppPath(HKEY root, REGSAM view, const std::wstring& name) {
  std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return L"";
  DWORD type = 0, size = 0;
  std::wstring value;
  if (RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    value.resize(size / sizeof(wchar_t) + 1);
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) ==
        ERROR_SUCCESS) {
      value.resize(got / sizeof(wchar_t));
      value.resize(wcsnlen(value.c_str(), value.size()));
    } else {
      value.clear();
    }
  }
  RegCloseKey(k);
  value = ExpandEnv(Trim(Trim(value, L" \t\r\n"), L"\""));
  return !value.empty() && IsAbsolute(value) && IsFile(value) ? value : L"";
}

std::wstring SystemFolder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = get(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : L"";
}

UINT WINAPI SystemDir(LPWSTR buf, UINT n) { return GetSystemDirectoryW(buf, n); }
UINT WINAPI WindowsDir(LPWSTR buf, UINT n) { return GetWindowsDirectoryW(buf, n); }

std::wstring Getenv(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring out(n, L'\0');
  n = GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

}  // namespace

const Error& ErrNoWindow() {
  static const Error e("desktop: no window");
  return e;
}

const Error& ErrActivationFailed() {
  static const Error e("desktop: activation failed");
  return e;
}

Result<std::uint32_t> IntegrityFromLabel(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uintptr_t)) return Fail(Error("token integrity: short label"));
  std::uintptr_t sid = 0;
  std::memcpy(&sid, data, sizeof sid);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (sid < begin || sid >= begin + size) {
    return Fail(Error("token integrity: label SID outside the buffer"));
  }
  // SID: revision (1 byte), sub-authority count (1), identifier authority (6), then the
  // sub-authorities of 4 bytes each.
  const std::size_t off = sid - begin;
  const std::size_t avail = size - off;
  if (avail < 8) return Fail(Error("token integrity: malformed SID"));
  const std::size_t count = data[off + 1];
  if (count == 0 || avail < 8 + 4 * count) return Fail(Error("token integrity: malformed SID"));
  std::uint32_t level = 0;
  std::memcpy(&level, data + off + 8 + 4 * (count - 1), sizeof level);
  return level;
}

Window DescribeWindow(std::uintptr_t handle) {
  return Describe(reinterpret_cast<HWND>(handle));
}

Result<std::string> ResolveExe(const std::string& name) {
  const std::wstring wname = Wide(name);
  const struct {
    HKEY root;
    REGSAM view;
  } views[] = {
      {HKEY_CURRENT_USER, 0}, {HKEY_LOCAL_MACHINE, 0}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
  for (const auto& v : views) {
    std::wstring p = AppPath(v.root, v.view, wname);
    if (!p.empty()) return Narrow(p);
  }
  for (auto get : {SystemDir, WindowsDir}) {
    std::wstring dir = SystemFolder(get);
    if (dir.empty()) continue;
    std::wstring p = Join(dir, wname);
    if (IsFile(p)) return Narrow(p);
  }
  // The search path, but only its absolute entries: a relative one would resolve against
  // whatever the current directory happens to be.
  std::wstring path = Getenv(L"PATH");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(L';', pos);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = Trim(path.substr(pos, end - pos), L"\"");
    pos = end + 1;
    if (dir.empty()) continue;
    std::wstring p = Join(dir, wname);
    if (IsAbsolute(p) && IsFile(p)) return Narrow(p);
  }
  return Fail(NotFound(name));
}

WindowsDesktop::WindowsDesktop(Clock* clock) {
  if (!clock) {
    own_clock_ = std::make_unique<RealClock>();
    clock = own_clock_.get();
  }
  clock_ = clock;
}

WindowsDesktop::~WindowsDesktop() = default;

Error WindowsDesktop::Activate(const Context& ctx, const Window& w) {
  auto r = ActivateWith(ctx, "auto", w);
  return r ? Error() : r.error();
}

Result<std::string> WindowsDesktop::ActivateWith(const Context& ctx, const std::string& method,
                                                 const Window& w) {
  if (w.handle == 0) {
    return Fail(Error::WrapText(ErrNoWindow().Text() + ": no window handle", ErrNoWindow()));
  }
  HWND h = reinterpret_cast<HWND>(w.handle);
  if (!IsWindow(h)) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(w.handle));
    return Fail(
        Error::WrapText(ErrNoWindow().Text() + ": window " + hex + " is gone", ErrNoWindow()));
  }
  if (IsIconic(h)) ShowWindow(h, SW_RESTORE);

  std::vector<std::string> methods;
  if (method == "auto") {
    methods = {"input", "attach"};
  } else {
    methods = {method};
  }
  for (const std::string& m : methods) {
    if (ctx.Canceled()) return Fail(ctx.Err());
    if (m == "input") {
      ActivateInput(h);
    } else if (m == "plain") {
      SetForegroundWindow(h);
    } else if (m == "attach") {
      ActivateAttach(h);
    } else {
      return Fail(Error("desktop: unknown activation method " + protocol::Quote(m)));
    }
    if (WaitForeground(ctx, *clock_, h, kForegroundLimit)) return m;
  }
  return Fail(Error::WrapText(ErrActivationFailed().Text() + ": " + protocol::Quote(w.title) +
                                  " (" + w.process + ") is not in the foreground",
                              ErrActivationFailed()));
}

Result<Window> WindowsDesktop::Foreground(const Context& ctx) {
  if (ctx.Canceled()) return Fail(ctx.Err());
  HWND h = GetForegroundWindow();
  if (!h) {
    return Fail(Error::WrapText(ErrNoWindow().Text() + ": no foreground window", ErrNoWindow()));
  }
  return Describe(h);
}

Error WindowsDesktop::Launch(const Context& ctx, const LaunchSpec& spec) {
  if (ctx.Canceled()) return ctx.Err();
  if (!spec.path.empty()) return LaunchPath(spec.path, spec.arguments, spec.work_dir);
  if (!IsExeName(spec.exe)) {
    return Error("launch " + protocol::Quote(spec.exe) + " is not an executable name");
  }
  auto path = ResolveExe(spec.exe);
  if (!path) return path.error();
  std::wstring wpath = Wide(*path);
  return Start(wpath, QuoteArg(wpath), Folder(wpath), spec.exe);
}

Result<Window> WindowsDesktop::WindowAt(const Context& ctx, int x, int y) {
  if (ctx.Canceled()) return Fail(ctx.Err());
  HWND h = WithPhysicalPixels([x, y] { return WindowFromPoint(POINT{x, y}); });
  if (!h) {
    return Fail(Error::WrapText(
        ErrNoWindow().Text() + " at (" + std::to_string(x) + "," + std::to_string(y) + ")",
        ErrNoWindow()));
  }
  if (HWND root = GetAncestor(h, GA_ROOT)) h = root;
  return Describe(h);
}

Result<std::vector<Window>> WindowsDesktop::Windows(const Context& ctx) {
  if (ctx.Canceled()) return Fail(ctx.Err());
  std::vector<HWND> all;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&all));
  std::vector<Window> out;
  for (HWND h : all) {
    if (!IsWindowVisible(h) || Cloaked(h)) continue;
    out.push_back(Describe(h));
  }
  return out;
}

std::string AppVersions::Version(const std::string& process) {
  const std::string name = Lower(process);
  std::lock_guard<std::mutex> l(mu_);
  const Time now = clock_.Now();
  auto it = cache_.find(name);
  if (it != cache_.end() && now - it->second.read < kVersionTTL) return it->second.version;

  std::wstring path;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    const std::wstring wname = Wide(name);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok && path.empty(); ok = Process32NextW(snap, &pe)) {
      if (LowerWide(pe.szExeFile) != wname) continue;
      HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
      if (!h) continue;
      path = Wide(ImagePath(h));
      CloseHandle(h);
    }
    CloseHandle(snap);
  }

  std::string version;
  if (!path.empty()) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<std::uint8_t> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (size > 0 && GetFileVersionInfoW(path.c_str(), 0, size, data.data()) &&
        VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO)) {
      version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionLS));
    }
  }
  cache_[name] = Entry{version, now};
  return version;
}

}  // namespace tobrinel::platform
