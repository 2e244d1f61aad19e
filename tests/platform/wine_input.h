// Real desktop input for tests under Wine: X input through xdotool on the display Wine draws to
// (Wine takes it as hardware input), keyboard layouts through setxkbmap, a window of the test's
// own on a thread that pumps its messages, and other programs' windows. Header-only; Windows
// tests only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "base/win.h"
#include "testing/testing.h"

namespace tobrinel::testing {

// Runs a command line of the Linux side with /bin/sh and waits until it has finished. Wine starts
// Unix programs without a process handle, so the command leaves a mark file when it is done.
inline bool RunUnix(const std::string& command) {
  static std::atomic<int> counter{0};
  const std::string mark = "/tmp/tobrinel-wine-input-" + std::to_string(GetCurrentProcessId()) +
                           "-" + std::to_string(counter++);
  std::wstring wmark = L"Z:" + win::Wide(mark);
  for (auto& c : wmark) {
    if (c == L'/') c = L'\\';
  }
  std::string script = command + "; touch " + mark;
  std::wstring line = L"/bin/sh -c \"";
  for (wchar_t c : win::Wide(script)) {
    if (c == L'"' || c == L'\\') line += L'\\';
    line += c;
  }
  line += L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return false;
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  const bool done =
      WaitFor([&] { return GetFileAttributesW(wmark.c_str()) != INVALID_FILE_ATTRIBUTES; });
  DeleteFileW(wmark.c_str());
  return done;
}

inline bool Xdo(const std::string& args) { return RunUnix("xdotool " + args); }

// A borderless window filled with one colour, owned by a thread with a message loop. It counts the
// key presses it receives, so a test knows when input has gone all the way through.
class TestWindow {
 public:
  TestWindow(const std::wstring& title, RECT r, COLORREF color) {
    Event ready;
    thread_ = std::thread([&, title, r, color] {
      MSG m;
      PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      tid_ = GetCurrentThreadId();
      static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TobrinelInputTestWindow";
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        return RegisterClassExW(&wc) != 0;
      }();
      (void)registered;
      brush_ = CreateSolidBrush(color);
      hwnd_ = CreateWindowExW(0, L"TobrinelInputTestWindow", title.c_str(), WS_POPUP | WS_VISIBLE,
                              r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
      SetForegroundWindow(hwnd_);
      ready.Fire();
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      DestroyWindow(hwnd_);
      DeleteObject(brush_);
    });
    (void)Wait(Context(), ready);
  }
  ~TestWindow() {
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  int keys() const { return keys_.load(); }
  // The screen position of a point of the window.
  POINT At(int x, int y) const {
    POINT p{x, y};
    ClientToScreen(hwnd_, &p);
    return p;
  }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(
          h, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN)) self->keys_++;
    if (self && msg == WM_ERASEBKGND) {
      RECT rc;
      GetClientRect(h, &rc);
      FillRect(reinterpret_cast<HDC>(wp), &rc, self->brush_);
      return 1;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  std::thread thread_;
  std::atomic<DWORD> tid_{0};
  HWND hwnd_ = nullptr;
  HBRUSH brush_ = nullptr;
  std::atomic<int> keys_{0};
};

// Another program: test_window.exe beside the test executable with `args`, ended with the object.
class OtherProgram {
 public:
  explicit OtherProgram(const std::wstring& args) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    std::wstring line = L"\"" + dir + L"test_window.exe\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &si, &pi_);
  }
  ~OtherProgram() {
    if (!started_) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

}  // namespace tobrinel::testing
