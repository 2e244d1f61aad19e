// The Windows desktop services for real: top-level windows of a class of the test's own (on a
// thread that pumps their messages, as a program's UI thread does), Notepad as a separate
// process, and App Paths entries written to the test's own keys in both registry views.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/win.h"
#include "platform/windows/desktop_windows.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

using testing::WaitFor;
using win::Narrow;
using win::Wide;

constexpr wchar_t kTestClass[] = L"TobrinelDesktopTestWindow";

// A thread with a message loop that owns the test's windows, so that the desktop services (which
// send messages to them from the test's thread) get answers.
class UiThread {
 public:
  // Returns only once the thread can take jobs. PostThreadMessageW fails for a thread without a
  // message queue, so the queue is made and id_ stored before ready fires. The wait also keeps the
  // local event alive while the thread uses it.
  UiThread() {
    Event ready;
    thread_ = std::thread([this, &ready] {
      MSG m;
      PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the message queue
      id_ = GetCurrentThreadId();
      ready.Fire();
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        // Messages posted to a thread carry no window, and DispatchMessageW would drop them, so
        // jobs are picked out here.
        if (m.hwnd == nullptr && m.message == WM_APP) {
          auto* job = reinterpret_cast<Job*>(m.lParam);
          job->fn();
          // Fired last: Run may return at once and take the job off its stack, so the loop must
          // not touch it afterwards.
          job->done.Fire();
          continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    });
    EXPECT_FALSE(Wait(Context(), ready));
  }
  // Windows can be destroyed only by the thread that made them, so that goes through Run while the
  // loop still turns. WM_QUIT then makes GetMessageW return 0, which ends the loop and lets join
  // return.
  ~UiThread() {
    Run([this] {
      for (HWND h : windows_) DestroyWindow(h);
    });
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  // Runs fn on the window thread and blocks until it is done, so fn may capture the caller's
  // locals by reference and the job can live on this stack. It must not be called from within a
  // job: the thread would wait for work that only it can do.
  void Run(std::function<void()> fn) {
    Job job{std::move(fn), {}};
    PostThreadMessageW(id_, WM_APP, 0, reinterpret_cast<LPARAM>(&job));
    EXPECT_FALSE(Wait(Context(), job.done));
  }

  // Creates the window on the window thread, which thereby owns it and answers its messages. The
  // rect holds edges, while the system wants a size: 100,100,400,300 becomes 300 by 200. Hidden
  // windows are recorded for the destructor too.
  HWND NewWindow(const std::wstring& title, RECT r, bool show = true) {
    HWND h = nullptr;
    Run([&] {
      // A window class belongs to the process, not to the thread, and a second registration under
      // the same name fails. The static does it once, however many UiThread objects the tests
      // make.
      static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kTestClass;
        return RegisterClassExW(&wc) != 0;
      }();
      EXPECT_TRUE(registered);
      h = CreateWindowExW(0, kTestClass, title.c_str(), WS_OVERLAPPEDWINDOW, r.left, r.top,
                          r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
      if (h && show) ShowWindow(h, SW_SHOWNORMAL);
      if (h) windows_.push_back(h);
    });
    EXPECT_NE(h, nullptr);
    return h;
  }

 private:
  // Lives on the stack of Run; the window thread gets only a pointer to it, in the message's
  // lParam.
  struct Job {
    std::function<void()> fn;
    Event done;
  };
  std::thread thread_;
  // Written by the thread before the constructor's wait ends and unchanged after that, so other
  // threads read it without a lock.
  DWORD id_ = 0;
  std::vector<HWND> windows_;  // touched only on the thread
};

std::uintptr_t Handle(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// Screen coordinates, with right and bottom just outside the window. The zeroed RECT makes the
// answer an empty rect when the call fails.
Rect WindowRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return Rect{r.left, r.top, r.right, r.bottom};
}

std::string OwnPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// Used to compare Windows paths, whose case does not matter. The cast is needed because tolower is
// undefined for negative values, which the bytes of non-ASCII UTF-8 text can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string SystemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// The ids of all running processes with this file name, in any case. As a set, two snapshots can
// be compared directly to see what was started between them.
std::set<DWORD> Pids(const wchar_t* exe = L"notepad.exe") {
  std::set<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is filled in beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (_wcsicmp(pe.szExeFile, exe) == 0) pids.insert(pe.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}

// Termination is asynchronous, so this waits up to ten seconds for the process to end; later looks
// at the process list then no longer find it. The wait is what needs SYNCHRONIZE. A process that
// cannot be opened, such as one already gone, is passed over.
void Kill(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return;
  TerminateProcess(h, 0);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
}

// Runs `start` and answers the process of `exe` it started (0 when none came up); the process is
// ended again by the caller through Kill.
DWORD Started(const std::function<void()>& start, const wchar_t* exe = L"notepad.exe") {
  // Taken before the start, so that a copy already running is not mistaken for the new one. If
  // several appear at once the highest id is answered, as the set is walked in ascending order.
  std::set<DWORD> before = Pids(exe);
  start();
  DWORD pid = 0;
  WaitFor([&] {
    for (DWORD p : Pids(exe)) {
      if (!before.count(p)) pid = p;
    }
    return pid != 0;
  });
  // The result of WaitFor is not needed: after a timeout pid is still 0, and callers assert on
  // that.
  return pid;
}

// The first visible window of `pid`, once it shows one.
std::optional<Window> WindowOf(WindowsDesktop& d, DWORD pid) {
  std::optional<Window> found;
  WaitFor([&] {
    auto all = d.Windows(Context());
    // A failed listing counts as "not yet" and is tried again until the wait runs out.
    if (!all) return false;
    for (const Window& w : *all) {
      // A window without a title is skipped, so a program that is still setting up its window is
      // polled further.
      if (w.pid == pid && !w.title.empty()) found = w;
    }
    return found.has_value();
  });
  return found;
}

TEST(WindowsDesktopTest, ListsVisibleWindowsTopmostFirstAndDescribesThem) {
  UiThread ui;
  HWND a = ui.NewWindow(L"Tobrinel A \u00e4", RECT{100, 100, 400, 300});
  HWND b = ui.NewWindow(L"Tobrinel B", RECT{150, 150, 450, 350});
  HWND hidden = ui.NewWindow(L"Tobrinel hidden", RECT{0, 0, 100, 100}, false);
  // Puts B on top explicitly, so the order checked below does not hang on how the windows were
  // activated when shown.
  ui.Run([&] { SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); });

  WindowsDesktop d;
  auto all = d.Windows(Context());
  ASSERT_TRUE(all) << all.error();
  // The position in the list, or -1 for a window that is not in it. A smaller position means
  // nearer the top, hence B before A.
  auto index = [&](HWND h) {
    auto it = std::find_if(all->begin(), all->end(),
                           [&](const Window& w) { return w.handle == Handle(h); });
    return it == all->end() ? -1 : static_cast<int>(it - all->begin());
  };
  ASSERT_GE(index(a), 0);
  ASSERT_GE(index(b), 0);
  EXPECT_LT(index(b), index(a));
  EXPECT_EQ(index(hidden), -1);

  const Window& w = (*all)[index(a)];
  // The title went in as UTF-16 and comes back as UTF-8, where U+00E4 is the two bytes C3 A4.
  EXPECT_EQ(w.title, "Tobrinel A \xc3\xa4");
  EXPECT_EQ(w.class_name, "TobrinelDesktopTestWindow");
  EXPECT_EQ(w.pid, GetCurrentProcessId());
  EXPECT_EQ(Lower(w.path), Lower(OwnPath()));
  EXPECT_EQ(w.process, "platform_test.exe");
  EXPECT_FALSE(w.elevated);  // the agent's own level
  EXPECT_EQ(w.rect, WindowRect(a));
  // Describing a single handle must give the same fields as the listing does.
  EXPECT_EQ(DescribeWindow(Handle(a)), w);
}

TEST(WindowsDesktopTest, ForegroundWindowAtAndMinimizedWindows) {
  UiThread ui;
  HWND a = ui.NewWindow(L"Tobrinel front", RECT{200, 200, 500, 400});
  HWND child = nullptr;
  // The child has to be made on the thread that owns its parent, so that the same message loop
  // serves both.
  ui.Run([&] {
    child = CreateWindowExW(0, L"STATIC", L"inside", WS_CHILD | WS_VISIBLE, 50, 50, 100, 50, a,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  });
  ASSERT_NE(child, nullptr);
  WindowsDesktop d;
  Window target = DescribeWindow(Handle(a));
  ASSERT_FALSE(d.Activate(Context(), target));
  auto fg = d.Foreground(Context());
  ASSERT_TRUE(fg) << fg.error();
  EXPECT_EQ(fg->handle, Handle(a));

  // A point on the child control answers its top-level window.
  RECT cr{};
  // Screen coordinates, as WindowAt takes them. The middle of the 100 by 50 control lies well
  // inside the parent's client area.
  GetWindowRect(child, &cr);
  auto at = d.WindowAt(Context(), (cr.left + cr.right) / 2, (cr.top + cr.bottom) / 2);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->handle, Handle(a));
  EXPECT_EQ(at->title, "Tobrinel front");

  ui.Run([&] { ShowWindow(a, SW_MINIMIZE); });
  // No polling is needed: Run returns only after ShowWindow has finished on the window's own
  // thread.
  ASSERT_TRUE(IsIconic(a));
  auto all = d.Windows(Context());
  ASSERT_TRUE(all) << all.error();
  auto it = std::find_if(all->begin(), all->end(),
                         [&](const Window& w) { return w.handle == Handle(a); });
  ASSERT_NE(it, all->end());
  // A minimized window stays in the list, but with an empty rect.
  EXPECT_EQ(it->rect, Rect{});

  // Activating restores it first.
  auto method = d.ActivateWith(Context(), "plain", *it);
  ASSERT_TRUE(method) << method.error();
  // On success the answer is the name of the activation method.
  EXPECT_EQ(*method, "plain");
  EXPECT_FALSE(IsIconic(a));
  EXPECT_EQ(GetForegroundWindow(), a);
}

TEST(WindowsDesktopTest, ActivationErrors) {
  UiThread ui;
  HWND gone = ui.NewWindow(L"Tobrinel gone", RECT{0, 0, 100, 100});
  // Described while it still exists, so it keeps a real handle and process. Describing it after
  // the destruction gives the emptier result checked at the end.
  Window gone_window = DescribeWindow(Handle(gone));
  ui.Run([&] { DestroyWindow(gone); });
  HWND live = ui.NewWindow(L"Tobrinel live", RECT{0, 0, 100, 100});

  WindowsDesktop d;
  char hex[32];
  // Formats the handle as the error text does, in lower-case hex with a 0x prefix: 0x1a2b, for
  // example.
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(Handle(gone)));
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Each row has one thing wrong. The unknown method and the cancelled context are paired with a
  // live window, so that a missing window cannot be the cause of the error.
  const struct {
    const char* method;
    Window w;
    Context ctx;
    std::string text;
  } cases[] = {
      {"auto", Window{}, Context(), "desktop: no window: no window handle"},
      {"auto", gone_window, Context(),
       std::string("desktop: no window: window ") + hex + " is gone"},
      {"sideways", DescribeWindow(Handle(live)), Context(),
       "desktop: unknown activation method \"sideways\""},
      {"auto", DescribeWindow(Handle(live)), ended, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = d.ActivateWith(c.ctx, c.method, c.w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A window whose process cannot be told is one the agent must not drive.
  Window unknown = DescribeWindow(Handle(gone));
  EXPECT_EQ(unknown.pid, 0u);
  EXPECT_EQ(unknown.path, "");
  EXPECT_EQ(unknown.process, "");
  EXPECT_TRUE(unknown.elevated);
  // The same failures through Activate, this time checked by kind instead of by text.
  EXPECT_TRUE(Is(d.Activate(Context(), Window{}), ErrNoWindow()));
  EXPECT_TRUE(Is(d.Activate(Context(), gone_window), ErrNoWindow()));
  EXPECT_TRUE(Is(d.Foreground(ended).error(), ErrCanceled()));
  EXPECT_TRUE(Is(d.WindowAt(ended, 0, 0).error(), ErrCanceled()));
  EXPECT_TRUE(Is(d.Windows(ended).error(), ErrCanceled()));
}

TEST(WindowsDesktopTest, LaunchesNotepadByNameAndActivatesItsWindow) {
  UiThread ui;
  HWND mine = ui.NewWindow(L"Tobrinel mine", RECT{0, 0, 300, 300});
  WindowsDesktop d;
  ASSERT_FALSE(d.Activate(Context(), DescribeWindow(Handle(mine))));

  // The odd case is deliberate input: names are matched without regard to case, and the process
  // still reports itself as notepad.exe below.
  DWORD pid = Started([&] { EXPECT_FALSE(d.Launch(Context(), LaunchSpec{"NotePad.EXE"})); });
  ASSERT_NE(pid, 0u);
  auto w = WindowOf(d, pid);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->process, "notepad.exe");
  EXPECT_EQ(Lower(w->path), Lower(SystemDir() + "\\notepad.exe"));
  EXPECT_FALSE(w->elevated);

  // Notepad may already be in front after its start. Bringing the test's window forward first
  // means the next Activate really has to change the foreground.
  ASSERT_FALSE(d.Activate(Context(), DescribeWindow(Handle(mine))));
  ASSERT_FALSE(d.Activate(Context(), *w));
  auto fg = d.Foreground(Context());
  ASSERT_TRUE(fg) << fg.error();
  EXPECT_EQ(fg->pid, pid);
  // Read afresh, since the window may have moved or been resized since WindowOf described it. The
  // point asked for is its middle.
  Rect r = DescribeWindow(w->handle).rect;
  auto at = d.WindowAt(Context(), (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->pid, pid);
  Kill(pid);
}

TEST(WindowsDesktopTest, LaunchByPathPassesArgumentsAndIgnoresAMissingWorkDir) {
  testing::TempDir dir;
  std::string file = dir.Join("desk note.txt");
  std::ofstream(file) << "hello";
  WindowsDesktop d;
  LaunchSpec spec;
  spec.exe = "nowhere-at-all.exe";  // the path wins
  spec.path = SystemDir() + "\\notepad.exe";
  // The quotes keep the path together as one argument, because the file name holds a space.
  spec.arguments = "\"" + file + "\"";
  // This folder is never created; the launch must succeed all the same.
  spec.work_dir = dir.Join("missing");
  DWORD pid = Started([&] { EXPECT_FALSE(d.Launch(Context(), spec)); });
  ASSERT_NE(pid, 0u);
  // Notepad names the file it opened in its title.
  EXPECT_TRUE(WaitFor([&] {
    // WindowOf is satisfied by any title, and the first one may not name the file yet, so the
    // outer wait asks again.
    auto w = WindowOf(d, pid);
    return w && w->title.find("desk note") != std::string::npos;
  }));
  Kill(pid);
}

TEST(WindowsDesktopTest, LaunchRefusesWhatItCannotStart) {
  testing::TempDir dir;
  WindowsDesktop d;
  // The first field of the spec is the name, the second the path. Names that are malformed (no
  // .exe, a folder, quotes) are refused with a plain error, and only well-formed ones that lead
  // nowhere count as not found. Refused names are quoted with escapes, so one backslash appears as
  // two. A bare notepad.exe given as the path is not searched for, although the same text as a
  // name would be found.
  const struct {
    LaunchSpec spec;
    std::string text;
    bool not_found;
  } cases[] = {
      {LaunchSpec{""}, "launch \"\" is not an executable name", false},
      {LaunchSpec{"notepad"}, "launch \"notepad\" is not an executable name", false},
      {LaunchSpec{"C:\\windows\\notepad.exe"},
       "launch \"C:\\\\windows\\\\notepad.exe\" is not an executable name", false},
      {LaunchSpec{"sub/notepad.exe"}, "launch \"sub/notepad.exe\" is not an executable name",
       false},
      {LaunchSpec{"\"notepad.exe\""}, "launch \"\\\"notepad.exe\\\"\" is not an executable name",
       false},
      {LaunchSpec{"tobrinel-nowhere.exe"}, "launch tobrinel-nowhere.exe: platform: not found",
       true},
      {LaunchSpec{"notepad.exe", dir.Join("missing.exe")},
       "launch missing.exe: platform: not found", true},
      {LaunchSpec{"notepad.exe", "notepad.exe"}, "launch notepad.exe: platform: not found", true},
      {LaunchSpec{"notepad.exe", dir.path()}, "", true},  // a folder is no program
  };
  std::set<DWORD> before = Pids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.exe + " | " + c.spec.path);
    Error err = d.Launch(Context(), c.spec);
    // An Error is true when something failed, the opposite of a Result, which is true when it
    // holds a value.
    ASSERT_TRUE(err);
    // An empty text means that only the kind of error is checked, not its wording.
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(Is(err, ErrNotFound()), c.not_found);
  }
  EXPECT_EQ(Pids(), before);  // nothing was started
}

// App Paths keys of the test's own, removed again at the end.
class AppPathsKey {
 public:
  // Writes the key's default value, the place where App Paths keeps a program's location. The view
  // picks the 32-bit or 64-bit side of the registry, and 0 leaves the choice to the system.
  AppPathsKey(HKEY root, REGSAM view, const std::string& name, const std::wstring& value)
      : root_(root), view_(view) {
    key_ = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + Wide(name);
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_, nullptr,
                              &k, nullptr);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) return;
    // The size is in bytes and includes the terminating null: three characters take (3 + 1) * 2 =
    // 8. REG_EXPAND_SZ stores %SystemRoot% as written, leaving the expansion to the reader.
    RegSetValueExW(k, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  // Must use the same view as the creation, or it would look for the key on the other side of the
  // registry.
  ~AppPathsKey() { RegDeleteKeyExW(root_, key_.c_str(), view_, 0); }

 private:
  HKEY root_;
  REGSAM view_;
  std::wstring key_;
};

TEST(WindowsDesktopTest, ResolvesNamesThroughAppPathsTheSystemFoldersAndPath) {
  // Part of each made-up name, so that test processes running at the same time do not share keys
  // or files.
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string user = "tobrinel-desk-user-" + pid + ".exe";
  const std::string wow = "tobrinel-desk-wow-" + pid + ".exe";
  const std::string stale = "tobrinel-desk-stale-" + pid + ".exe";
  const std::string notepad = SystemDir() + "\\notepad.exe";
  // White space, quotes and an environment reference, as installers write them.
  AppPathsKey user_key(HKEY_CURRENT_USER, 0, user, L"  \"%SystemRoot%\\system32\\notepad.exe\" ");
  // Written to the 32-bit view alone, so it is found only if the lookup goes beyond the 64-bit
  // view.
  AppPathsKey wow_key(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, wow, Wide(notepad));
  // The entry exists but its target does not, so the name must come out as not found instead of as
  // a dead path.
  AppPathsKey stale_key(HKEY_CURRENT_USER, 0, stale, L"C:\\nowhere\\gone.exe");

  testing::TempDir dir;
  const std::string on_path = "tobrinel-desk-path-" + pid + ".exe";
  // The files made here are only resolved, never started, so they need not be working programs.
  std::ofstream(dir.Join(on_path)) << "MZ";
  // A relative entry never counts, even when the file lies in the current directory.
  const std::string here = dir.Join("here");
  CreateDirectoryW(Wide(here).c_str(), nullptr);
  std::ofstream(here + "\\relative-" + on_path) << "MZ";
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  SetCurrentDirectoryW(Wide(here).c_str());
  // Three kinds of entry: a relative one, which would find the file in the current directory if it
  // counted, a quoted folder whose quotes must be stripped, and a plain one.
  testing::ScopedEnv path("PATH", (".;\"" + dir.path() + "\";C:\\windows").c_str());

  const struct {
    std::string name;
    std::string want;  // "" : not found
  } cases[] = {
      {user, notepad},
      {wow, notepad},
      {stale, ""},
      {"notepad.exe", notepad},
      {"regedit.exe", ""},  // in the Windows folder: filled in below
      {on_path, dir.Join(on_path)},
      {"relative-" + on_path, ""},
  };
  // Copied, not referenced, because the table is const and the regedit row gets its expected path
  // inside the loop.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "regedit.exe") {
      wchar_t buf[MAX_PATH];
      UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
      c.want = Narrow(std::wstring_view(buf, n)) + "\\regedit.exe";
    }
    auto got = ResolveExe(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(Is(got.error(), ErrNotFound()));
      EXPECT_EQ(got.error().Text(), "launch " + c.name + ": platform: not found");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(Lower(*got), Lower(c.want));
    }
  }
  // The current directory belongs to the whole process, and Windows does not delete a folder while
  // a process has it as its current directory, so it is put back before the temporary folder goes.
  SetCurrentDirectoryW(cwd);

  // And a program known only to the 32-bit view really starts.
  WindowsDesktop d;
  DWORD started = Started([&] { EXPECT_FALSE(d.Launch(Context(), LaunchSpec{wow})); });
  ASSERT_NE(started, 0u);
  Kill(started);
}

TEST(AppVersionsTest, ReadsTheRunningProgramsVersionOncePerMinute) {
  // Wine's Notepad carries no version resource; its task manager does.
  FakeClock clock;
  AppVersions versions(clock);
  EXPECT_EQ(versions.Version("tobrinel-not-running.exe"), "");
  // Any task manager already running would give a version at once, and the empty answer that the
  // caching steps build on would not occur.
  for (DWORD p : Pids(L"taskmgr.exe")) Kill(p);
  // This empty answer starts the minute on the fake clock.
  EXPECT_EQ(versions.Version("TaskMgr.exe"), "");

  WindowsDesktop d;
  DWORD pid = Started([&] { EXPECT_FALSE(d.Launch(Context(), LaunchSpec{"taskmgr.exe"})); },
                      L"taskmgr.exe");
  ASSERT_NE(pid, 0u);
  // The empty answer is kept for a minute, then the system is asked again.
  clock.Advance(std::chrono::seconds(59));
  // At 59 seconds the old answer still holds although the program now runs. One second later, at
  // exactly 60, it has expired.
  EXPECT_EQ(versions.Version("taskmgr.exe"), "");
  clock.Advance(std::chrono::seconds(1));
  std::string v = versions.Version("taskmgr.exe");
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << v;
  // The pattern alone would accept all zeros, which would mean that no real version was read.
  EXPECT_NE(v, "0.0.0.0");
  Kill(pid);
  // The clock has not moved since the last call, so the answer comes from the cache, and the
  // different case shows that names share one entry whatever their spelling.
  EXPECT_EQ(versions.Version("TASKMGR.EXE"), v);  // cached, although no longer running
}

TEST(IntegrityTest, ReadsTheLastSubAuthorityOfTheLabel) {
  // A label as the system fills it: a pointer to the SID, the attributes, then the SID itself.
  struct alignas(8) Buffer {
    std::uint8_t bytes[64];
  };
  // Writes an absolute address at the start of the buffer and the SID at sid_at; the bytes between
  // stay zero. The address points into this very buffer, so a copy of it would still refer to the
  // original. The SID must end within the 64 bytes.
  auto label = [](Buffer& b, std::size_t sid_at, std::vector<std::uint8_t> sid) {
    std::memset(b.bytes, 0, sizeof b.bytes);
    auto p = reinterpret_cast<std::uintptr_t>(b.bytes) + sid_at;
    std::memcpy(b.bytes, &p, sizeof p);
    std::memcpy(b.bytes + sid_at, sid.data(), sid.size());
  };
  // S-1-16-0x3000: revision 1, one sub-authority, authority 16, level 0x3000.
  const std::vector<std::uint8_t> high = {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0, 0};
  Buffer b;
  label(b, 16, high);
  auto level = IntegrityFromLabel(b.bytes, 16 + high.size());
  ASSERT_TRUE(level) << level.error();
  EXPECT_EQ(*level, 0x3000u);
  // Two sub-authorities: the last one counts.
  label(b, 16, {1, 2, 0, 0, 0, 0, 0, 16, 1, 0, 0, 0, 0x00, 0x20, 0, 0});
  EXPECT_EQ(*IntegrityFromLabel(b.bytes, 32), 0x2000u);

  // In turn: 4 bytes cannot hold the pointer; a size of 16 ends just where the SID begins; a SID
  // at 60 has 4 of its 8 header bytes; a count of zero leaves no last sub-authority; a count of
  // two needs 16 bytes, but 28 - 16 leaves 12.
  const struct {
    std::size_t sid_at;
    std::vector<std::uint8_t> sid;
    std::size_t size;
    std::string text;
  } bad[] = {
      {16, high, 4, "token integrity: short label"},
      {16, high, 16, "token integrity: label SID outside the buffer"},
      {60, {1, 1}, 64, "token integrity: malformed SID"},
      {16, {1, 0, 0, 0, 0, 0, 0, 16}, 24, "token integrity: malformed SID"},
      {16, {1, 2, 0, 0, 0, 0, 0, 16, 0, 0x30, 0, 0}, 28, "token integrity: malformed SID"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    label(b, c.sid_at, c.sid);
    // The buffer itself is always 64 bytes, so reading stays within memory; only the size passed
    // in tells the function where the label ends.
    auto r = IntegrityFromLabel(b.bytes, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace tobrinel::platform
