// A small program with one window, for the tests that need another program's window on the
// screen: a borderless window filled with one colour (so that its pixels are known), optionally
// with a button, a normal edit and a password edit. It runs until its window is closed or it is
// ended.
//   test_window.exe [--rect X,Y,W,H] [--color RRGGBB] [--title TEXT] [--controls] [--topmost]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int x = 100, y = 100, w = 400, h = 300;
  unsigned color = 0x3366CC;
  std::wstring title = L"Tobrinel Testfenster";
  bool controls = false, topmost = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    const bool more = i + 1 < argc;
    if (a == L"--rect" && more) {
      std::swscanf(argv[++i], L"%d,%d,%d,%d", &x, &y, &w, &h);
    } else if (a == L"--color" && more) {
      color = static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 16));
    } else if (a == L"--title" && more) {
      title = argv[++i];
    } else if (a == L"--controls") {
      controls = true;
    } else if (a == L"--topmost") {
      topmost = true;
    }
  }
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.hInstance = self;
  wc.hbrBackground = CreateSolidBrush(RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"TobrinelTestWindow";
  RegisterClassExW(&wc);
  HWND win = CreateWindowExW(topmost ? WS_EX_TOPMOST : 0, wc.lpszClassName, title.c_str(),
                             WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, self, nullptr);
  if (!win) return 1;
  if (controls) {
    CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 100, 30,
                    win, reinterpret_cast<HMENU>(1), self, nullptr);
    CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 50,
                    200, 26, win, reinterpret_cast<HMENU>(2), self, nullptr);
    HWND pw = CreateWindowExW(0, L"EDIT", L"",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD, 10,
                              90, 200, 26, win, reinterpret_cast<HMENU>(3), self, nullptr);
    SetFocus(pw);
  }
  SetForegroundWindow(win);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(win, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  return 0;
}
