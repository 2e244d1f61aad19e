// A real window for the tool tests: a button, a multi-line edit control, a long list, an
// accelerator (ctrl+shift+k) and an area painted in two known colours. It runs its own message
// loop on a thread of its own and counts what its handlers saw.
#pragma once

#include <windows.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace tobrinel::wmcp::testing {

// Controls and the accelerator both report through WM_COMMAND with their id in the low word, so
// these values must stay distinct.
inline constexpr int kButtonId = 1, kEditId = 2, kListId = 3, kShortcutId = 100;
inline constexpr COLORREF kLeftColour = RGB(255, 0, 0), kRightColour = RGB(0, 128, 255);
// The right and bottom edges are exclusive: 60 by 40 pixels, with the colours meeting at x = 250.
inline const RECT kPainted = {220, 10, 280, 50};  // client coordinates; left half and right half

// "(a,b,...)" as the tools write positions.
inline std::string Tuple(std::initializer_list<long> values) {
  std::ostringstream out;
  out << '(';
  for (auto it = values.begin(); it != values.end(); ++it)
    out << (it == values.begin() ? "" : ",") << *it;
  out << ')';
  return out.str();
}

// The window belongs to thread_, which creates it and handles its messages, while the test reads
// its state from another thread. The counters are atomic for that reason. The handles are plain
// because they are written before the constructor sees ready and do not change afterwards.
class TestWindow {
 public:
  std::atomic<int> clicks{0}, shortcuts{0};
  HWND main = nullptr, button = nullptr, edit = nullptr, list = nullptr;

  TestWindow() {
    std::atomic<bool> ready{false};
    // ready lives on the constructor's stack, so the thread may use it no later than the store
    // that lets the constructor go on.
    thread_ = std::thread([this, &ready] {
      // Must run on this thread, because Windows delivers a window's messages to the queue of the
      // thread that created it.
      create();
      ready = true;
      ACCEL accel{FVIRTKEY | FCONTROL | FSHIFT, 'K', kShortcutId};
      HACCEL table = CreateAcceleratorTableW(&accel, 1);
      MSG msg;
      // GetMessageW returns 0 for WM_QUIT and -1 on an error, and the comparison ends the loop for
      // both.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // A matched accelerator has already been sent as WM_COMMAND. Dispatching the key as well
        // would pass it on to the focused control.
        if (TranslateAcceleratorW(main, table, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      DestroyAcceleratorTable(table);
    });
    while (!ready) std::this_thread::yield();
    // Input reaches the window only once it is shown and in front.
    tobrinel::testing::WaitFor(
        [&] { return IsWindowVisible(main) && GetForegroundWindow() == main; });
  }
  ~TestWindow() {
    // A thread cannot destroy a window that another one created, so it is asked to close. WM_CLOSE
    // leads to DestroyWindow, then WM_DESTROY posts the quit message, the loop ends and the join
    // returns.
    PostMessageW(main, WM_CLOSE, 0, 0);
    thread_.join();
  }

  RECT ScreenRect(HWND h) const {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
  }
  POINT Centre(HWND h) const {
    RECT r = ScreenRect(h);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  HWND Focus() const {
    GUITHREADINFO info{};
    // The call fails unless the size is filled in. GetFocus would not do here, as it reports on
    // the calling thread's own queue, and the window belongs to another thread.
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info);
    return info.hwndFocus;
  }
  std::wstring EditText() const {
    // Holds 255 characters and the terminating null, so longer text is cut off.
    wchar_t buf[256] = {};
    GetWindowTextW(edit, buf, 256);
    return buf;
  }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Null for the messages sent while the window is being created, since create stores the
    // pointer afterwards. Code that uses self must therefore stay in messages that come later.
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_COMMAND:
        // The high word tells a click from the button's other notifications. For an accelerator
        // the high word is 1, so the next line tests the id alone.
        if (LOWORD(wp) == kButtonId && HIWORD(wp) == BN_CLICKED) ++self->clicks;
        if (LOWORD(wp) == kShortcutId) ++self->shortcuts;
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT left = kPainted, right = kPainted;
        // The middle is (220 + 280) / 2 = 250. FillRect leaves out the right edge, so column 249
        // is the last of the left colour and 250 the first of the right.
        left.right = right.left = (kPainted.left + kPainted.right) / 2;
        HBRUSH a = CreateSolidBrush(kLeftColour), b = CreateSolidBrush(kRightColour);
        FillRect(dc, &left, a);
        FillRect(dc, &right, b);
        DeleteObject(a);
        DeleteObject(b);
        // BeginPaint and EndPaint must both run: until the area is marked as painted, Windows
        // keeps sending WM_PAINT.
        EndPaint(h, &ps);
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  void create() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // A system colour passed as a class brush has to be its index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"WmcpTestWindow";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The result is not checked: a second window in the same process finds the class already
    // registered and uses it.
    RegisterClassW(&wc);
    // Topmost, so that ordinary windows do not cover the points the tests click and capture.
    main = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"wmcp test window",
                           WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 40, 420, 340, nullptr, nullptr,
                           wc.hInstance, nullptr);
    // Stored before the button exists, so its clicks find a valid pointer in Proc.
    SetWindowLongPtrW(main, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w,
                     int h, int id) {
      // For a child window the menu parameter carries the control's id, the one that WM_COMMAND
      // later reports.
      return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, main,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), wc.hInstance,
                             nullptr);
    };
    button = child(L"BUTTON", L"Press me", BS_PUSHBUTTON, 10, 10, 100, 30, kButtonId);
    edit = child(L"EDIT", L"", WS_BORDER | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL, 10, 50,
                 200, 60, kEditId);
    list = child(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 10, 120, 200, 150, kListId);
    // A hundred items are far more than fit in a height of 150 pixels, so the list has room to
    // scroll. It copies each string, so the temporary may end with the statement.
    for (int i = 0; i < 100; ++i) {
      SendMessageW(list, LB_ADDSTRING, 0,
                   reinterpret_cast<LPARAM>((L"item " + std::to_wstring(i)).c_str()));
    }
    // Paints at once and not when the loop first runs, so the colours are drawn before the
    // constructor is released.
    UpdateWindow(main);
    SetForegroundWindow(main);
  }

  std::thread thread_;
};

}  // namespace tobrinel::wmcp::testing
