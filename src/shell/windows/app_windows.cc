/*
 * Runs the agent's windows on Windows: a main window, a small overlay for the running automation,
 * and a tray icon with its menu, all owned by the thread that calls Create. Other threads reach
 * them through OnUI, which sends a function to the main window's procedure and waits for it. Tray
 * clicks and menu choices leave as callbacks from AppOptions, while overlay buttons queue a method
 * name for a worker thread. Create comes first, then Run on the same thread; Quit removes the icon
 * and destroys the windows, which ends Run.
 */
#include "shell/windows/app_windows.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/win.h"
#include "image/decode.h"
#include "platform/instance.h"
#include "shell/run_card.h"
#include "shell/windows/focus_windows.h"

namespace tobrinel::shell::win {
namespace {

using tobrinel::win::Narrow;
using tobrinel::win::Wide;

// The first message carries mouse events from the tray icon, the second a function that OnUI sends
// and waits for, the third a function posted without waiting. Windows leaves the numbers from
// WM_APP upwards to the application, so they do not collide with system messages.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kCallMessage = WM_APP + 2;
constexpr UINT kPostMessage = WM_APP + 3;  // wParam: a std::function<void()>* to run and delete
constexpr UINT kTrayId = 1;

// The tray menu's commands.
enum Command : UINT { kShowMain = 1, kRecToggle, kRecStop, kQuit };

constexpr int kMainWidth = 440, kMainHeight = 640;
constexpr int kOverlayWidth = 560, kOverlayHeight = 72;
// The overlay sits 12 pixels from the right and bottom edges of the primary work area.
constexpr int kOverlayMargin = 12;

// The overlay card's parts, in client pixels.
constexpr int kCardRadius = 24;
// Both buttons are laid out from the right edge. The stop button spans x 468 to 544 (560 - 16 - 76
// up to 560 - 16), and the pause button ends 8 pixels before it, spanning 356 to 460. Painting and
// hit testing share these rectangles, so a change moves the picture and the click area together.
constexpr RECT kStopButton{kOverlayWidth - 16 - 76, 18, kOverlayWidth - 16, 54};
constexpr RECT kPauseButton{kStopButton.left - 8 - 104, 18, kStopButton.left - 8, 54};

// The right and bottom edges lie outside: on the stop button x = 543 is a hit and x = 544 is not.
bool InRect(const RECT& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// A dark taskbar (Windows 10 and later) asks for the dark set; without the setting (older systems)
// the normal icon is used.
bool TaskbarIsDark() {
  DWORD value = 1, size = sizeof value;
  // RRF_RT_REG_DWORD makes the call fail for a value of another type, which then counts as a light
  // taskbar just like a missing one.
  LSTATUS s = ::RegGetValueW(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                             L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return s == ERROR_SUCCESS && value == 0;
}

// A 32-bit icon with its alpha channel from a PNG.
Result<HICON> IconFromPNG(std::string_view png) {
  // The caller owns the returned icon and has to free it with DestroyIcon. A PNG that does not
  // decode is reported before any GDI object exists.
  auto px = image::Decode(png);
  if (!px) return Fail(px.error());
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = px->width;
  bi.bV5Height = -px->height;  // top-down rows, as decoded
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00ff0000;
  bi.bV5GreenMask = 0x0000ff00;
  bi.bV5BlueMask = 0x000000ff;
  bi.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color =
      ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (color == nullptr) return Fail(tobrinel::win::LastError("CreateDIBSection", "tray icon"));
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t n = static_cast<std::size_t>(px->width) * px->height;
  for (std::size_t i = 0; i < n; ++i) {
    // Red and blue change places on the way into the bitmap. A pixel decoded as the bytes 11 22 33
    // ff is stored as 33 22 11 ff, which on a little-endian machine reads as 0xff112233 and so
    // fits the masks above.
    out[i * 4 + 0] = px->rgba[i * 4 + 2];
    out[i * 4 + 1] = px->rgba[i * 4 + 1];
    out[i * 4 + 2] = px->rgba[i * 4 + 0];
    out[i * 4 + 3] = px->rgba[i * 4 + 3];
  }
  // The mask is all zero: the colour bitmap's alpha decides.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>((px->width + 15) / 16 * 2) * px->height);
  // CreateBitmap expects each row padded to 16 bits, which sets the size of the buffer: a width of
  // 64 needs (64 + 15) / 16 * 2 = 8 bytes a row, a width of 20 needs 4 instead of 3.
  HBITMAP mask = ::CreateBitmap(px->width, px->height, 1, 1, zeros.data());
  ICONINFO ii{TRUE, 0, 0, mask, color};
  // CreateIconIndirect copies both bitmaps into the icon, so they are deleted afterwards whether
  // or not it succeeded.
  HICON icon = ::CreateIconIndirect(&ii);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  if (icon == nullptr) return Fail(tobrinel::win::LastError("CreateIconIndirect", "tray icon"));
  return icon;
}

// Bright text on the overlay's dark card.
constexpr COLORREF kCard = RGB(0x17, 0x17, 0x1c);
constexpr COLORREF kCardBorder = RGB(0x33, 0x33, 0x3d);
constexpr COLORREF kText = RGB(0xf4, 0xf3, 0xfb);
constexpr COLORREF kTextDim = RGB(0xa1, 0xa1, 0xaa);
constexpr COLORREF kButton = RGB(0x2a, 0x2a, 0x33);
constexpr COLORREF kDanger = RGB(0xef, 0x44, 0x44);
constexpr COLORREF kRunning = RGB(0x7c, 0x6c, 0xf2);
constexpr COLORREF kStill = RGB(0xf5, 0x9e, 0x0b);

// RoundRect takes the width and height of the corner ellipse, so the radius given here acts as a
// diameter: the card passes 48 to get corners of 24 pixels. The previous brush and pen are
// selected back before the new ones are deleted, since GDI objects must not be deleted while a
// device context still uses them.
void FillRound(HDC dc, const RECT& r, int radius, COLORREF fill, COLORREF border) {
  HBRUSH b = ::CreateSolidBrush(fill);
  HPEN p = ::CreatePen(PS_SOLID, 1, border);
  auto ob = ::SelectObject(dc, b);
  auto op = ::SelectObject(dc, p);
  ::RoundRect(dc, r.left, r.top, r.right, r.bottom, radius, radius);
  ::SelectObject(dc, ob);
  ::SelectObject(dc, op);
  ::DeleteObject(b);
  ::DeleteObject(p);
}

// DT_NOPREFIX keeps an ampersand in a title visible instead of turning it into an underline, and
// DT_END_ELLIPSIS shortens a title that is too wide for its rectangle.
void DrawText(HDC dc, const std::string& text, RECT r, HFONT font, COLORREF color, UINT flags) {
  auto of = ::SelectObject(dc, font);
  ::SetTextColor(dc, color);
  std::wstring w = Wide(text);
  ::DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
              flags | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  ::SelectObject(dc, of);
}

}  // namespace

// The state shared by the window procedures, the worker and App's methods. Both windows and the
// worker keep its plain address, so it has to stay in place until they are gone; moving the
// unique_ptr into the App passes on ownership without moving the object.
struct App::Impl {
  AppOptions o;
  DWORD ui_thread = 0;
  // Atomic because threads other than the UI thread read it. Null means that the window is not
  // there yet or is already destroyed, and OnUI then returns without running its function.
  std::atomic<HWND> main{nullptr};
  std::atomic<HWND> overlay{nullptr};
  UINT taskbar_created = 0;
  UINT show_message = 0;
  HFONT font = nullptr;
  HFONT bold = nullptr;
  instance::Lock session;
  bool com = false;
  std::unique_ptr<WebViewHost> web;  // UI thread only

  std::mutex mu;  // guards what follows
  HMENU menu = nullptr;
  bool rec_visible = false;
  std::string toggle_label = "Aufzeichnung pausieren";
  HICON light = nullptr;
  HICON dark = nullptr;
  std::wstring tooltip;
  bool tray_shown = false;
  bool dark_theme = false;
  nlohmann::ordered_json run = nlohmann::ordered_json::object();
  bool quit = false;
  std::atomic<bool> session_ended{false};  // WM_ENDSESSION is answered once

  FocusTracker tracker;

  // The overlay buttons' calls, one after the other on a worker of their own.
  std::mutex wmu;
  std::condition_variable_any wcv;
  std::deque<std::string> calls;
  // Declared after the queue, its mutex and its condition variable, so it is destroyed, and
  // thereby joined, while they still exist.
  std::jthread worker;

  void buildMenu();
  void trayUpdate(DWORD op);
  void onTray(LPARAM what);
  void command(UINT cmd);
  void paintOverlay(HWND h);
  void overlayClick(int x, int y);
  void endSession(LPARAM why);
  static bool AskQuit();
  static Impl* Of(HWND h, UINT msg, LPARAM lp);
  static LRESULT CALLBACK MainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK OverlayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
};

// REQUIRES: the UI thread, mu held.
void App::Impl::buildMenu() {
  // The menu is rebuilt as a whole because the recording entries come and go. Choices are
  // recognised by command id and not by position, so a hidden entry does not shift the meaning of
  // the others.
  if (menu) ::DestroyMenu(menu);
  menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING, kShowMain, L"Status öffnen");
  if (rec_visible) {
    ::AppendMenuW(menu, MF_STRING, kRecToggle, Wide(toggle_label).c_str());
    ::AppendMenuW(menu, MF_STRING, kRecStop, L"Aufzeichnung beenden");
  }
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kQuit, L"Beenden…");
}

// REQUIRES: mu held.
void App::Impl::trayUpdate(DWORD op) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  // The window and the id together name the icon, so adding, changing and deleting must use the
  // same pair. A delete therefore has to happen while main still holds the window.
  nid.hWnd = main;
  nid.uID = kTrayId;
  if (op != NIM_DELETE) {
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = dark_theme && dark ? dark : light;
    // Copies at most 127 characters into the 128 of szTip. The zeroed structure supplies the
    // terminator when a longer tooltip is cut off.
    wcsncpy(nid.szTip, tooltip.c_str(), ARRAYSIZE(nid.szTip) - 1);
  }
  BOOL ok = ::Shell_NotifyIconW(op, &nid);
  if (op == NIM_DELETE) {
    tray_shown = false;
  } else if (ok) {
    tray_shown = true;
  } else if (op == NIM_MODIFY) {
    // Explorer lost the icon (it restarted before we heard of it): add it again.
    tray_shown = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }
  if (ok && op == NIM_ADD) o.log.Info("tray icon added");
  if (!ok && op == NIM_ADD)
    o.log.Warn("tray icon not added",
               {{"err", tobrinel::win::LastError("Shell_NotifyIcon", "add")}});
}

void App::Impl::onTray(LPARAM what) {
  switch (LOWORD(what)) {
    case WM_LBUTTONUP:
      if (o.events.show_main) o.events.show_main();
      break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: {
      POINT pt;
      ::GetCursorPos(&pt);
      HMENU m;
      {
        std::lock_guard lock(mu);
        m = menu;
      }
      // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
      ::SetForegroundWindow(main);
      // TPM_RETURNCMD returns the chosen command instead of posting WM_COMMAND. A result of 0
      // means that the menu was dismissed, which is why the command ids start at 1. The WM_NULL
      // posted afterwards is the usual Windows remedy for a tray menu that would otherwise close
      // at once the next time it opens.
      UINT cmd = static_cast<UINT>(::TrackPopupMenu(
          m, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, main, nullptr));
      ::PostMessageW(main, WM_NULL, 0, 0);
      if (cmd != 0) command(cmd);
      break;
    }
    default:
      break;
  }
}

void App::Impl::command(UINT cmd) {
  switch (cmd) {
    case kShowMain:
      if (o.events.show_main) o.events.show_main();
      break;
    case kRecToggle:
      if (o.events.recording_toggle) o.events.recording_toggle();
      break;
    case kRecStop:
      if (o.events.recording_stop) o.events.recording_stop();
      break;
    case kQuit:
      // The quit function must not hold the UI thread, which the shutdown still needs: it only
      // starts the shutdown.
      if (AskQuit() && o.events.quit) o.events.quit();
      break;
    default:
      break;
  }
}

// Draws the card into a memory bitmap and copies it to the window in one step, so no half-drawn
// state shows. BeginPaint and EndPaint are needed in any case: without them the area stays invalid
// and WM_PAINT keeps coming.
void App::Impl::paintOverlay(HWND h) {
  PAINTSTRUCT ps;
  HDC wdc = ::BeginPaint(h, &ps);
  RECT rc{0, 0, kOverlayWidth, kOverlayHeight};
  HDC dc = ::CreateCompatibleDC(wdc);
  HBITMAP bmp = ::CreateCompatibleBitmap(wdc, kOverlayWidth, kOverlayHeight);
  auto old = ::SelectObject(dc, bmp);
  HBRUSH clear = ::CreateSolidBrush(RGB(0, 0, 0));
  ::FillRect(dc, &rc, clear);
  ::DeleteObject(clear);
  ::SetBkMode(dc, TRANSPARENT);

  RunCard card;
  {
    std::lock_guard lock(mu);
    // Painting works from this copy, so an Emit on another thread cannot change the texts midway
    // and does not have to wait for the drawing.
    card = CardOf(run);
  }
  FillRound(dc, RECT{0, 0, kOverlayWidth - 1, kOverlayHeight - 1}, kCardRadius * 2, kCard,
            kCardBorder);
  // The activity dot: the brand colour while working, amber while it stands still.
  RECT dot{22, kOverlayHeight / 2 - 6, 34, kOverlayHeight / 2 + 6};
  FillRound(dc, dot, 12, card.paused || card.waiting ? kStill : kRunning,
            card.paused || card.waiting ? kStill : kRunning);
  // The text ends 12 pixels before the leftmost button: at x = 344 normally, and at x = 456 while
  // waiting, when there is no pause button.
  const int text_right = card.waiting ? kStopButton.left - 12 : kPauseButton.left - 12;
  // A single line is centred over the full 72 pixels. Two lines meet near the middle: the first
  // rests on y = 36, the second starts at y = 38.
  if (card.line2.empty()) {
    DrawText(dc, card.line1, RECT{46, 0, text_right, kOverlayHeight}, bold, kText, DT_VCENTER);
  } else {
    DrawText(dc, card.line1, RECT{46, 14, text_right, 36}, bold, kText, DT_BOTTOM);
    DrawText(dc, card.line2, RECT{46, 38, text_right, 58}, font, kTextDim, DT_TOP);
  }
  if (!card.waiting) {
    FillRound(dc, kPauseButton, 16, kButton, kButton);
    DrawText(dc, card.paused ? "Fortsetzen" : "Pause", kPauseButton, bold, kText,
             DT_CENTER | DT_VCENTER);
  }
  FillRound(dc, kStopButton, 16, kDanger, kDanger);
  DrawText(dc, "Stopp", kStopButton, bold, RGB(255, 255, 255), DT_CENTER | DT_VCENTER);

  ::BitBlt(wdc, 0, 0, kOverlayWidth, kOverlayHeight, dc, 0, 0, SRCCOPY);
  ::SelectObject(dc, old);
  ::DeleteObject(bmp);
  ::DeleteDC(dc);
  ::EndPaint(h, &ps);
}

// Decides from the current run state which buttons exist, by the same rule as the painting. While
// the run waits, a click where the pause button would be does nothing, but the stop button still
// works.
void App::Impl::overlayClick(int x, int y) {
  RunCard card;
  {
    std::lock_guard lock(mu);
    card = CardOf(run);
  }
  std::string method;
  if (InRect(kStopButton, x, y)) {
    method = "Stop";
  } else if (!card.waiting && InRect(kPauseButton, x, y)) {
    method = card.paused ? "Resume" : "Pause";
  }
  if (method.empty() || !o.run_control) return;
  {
    std::lock_guard lock(wmu);
    // Only the method's name is queued here, so a slow run_control call holds up the worker and
    // not the UI thread. The check above also guarantees that the worker never calls an empty
    // function.
    calls.push_back(method);
  }
  wcv.notify_one();
}

void App::Impl::endSession(LPARAM why) {
  // The exchange tests and sets the flag in one step, so a second WM_ENDSESSION served by the wait
  // loop below does not start the shutdown again.
  if (session_ended.exchange(true) || !o.events.session_end) return;
  const char* reason = "shutdown";
  // The reason comes from bits in lParam, with no bit set meaning a shutdown or restart. If both
  // bits are set, the later test wins and the log says close_app.
  if ((why & ENDSESSION_LOGOFF) != 0) reason = "logoff";
  if ((why & ENDSESSION_CLOSEAPP) != 0) reason = "close_app";
  o.log.Info("session ends: shutting down", {{"reason", reason}});
  // Windows may end the process as soon as this message is answered, so the ordered end runs
  // now, on a task of its own: it calls into the windows (the tray icon goes, the windows are
  // destroyed), and this thread serves those calls while it waits.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    o.log.Warn("session end: no event to wait on",
               {{"err", tobrinel::win::LastError("CreateEvent", "session end")}});
    return;
  }
  std::thread task([this, done] {
    o.events.session_end();
    ::SetEvent(done);
  });
  // The wait ends for the event or for a message sent by another thread; posted messages and input
  // stay in the queue. A plain join here would deadlock as soon as session_end used OnUI, because
  // its SendMessageW needs this very thread to answer.
  while (::MsgWaitForMultipleObjectsEx(1, &done, INFINITE, QS_SENDMESSAGE, 0) != WAIT_OBJECT_0) {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // runs the sent calls
  }
  task.join();
  ::CloseHandle(done);
}

App::Impl* App::Impl::Of(HWND h, UINT msg, LPARAM lp) {
  // CreateWindowExW hands its last argument, the Impl, over with WM_NCCREATE, and it is kept in
  // the window for the messages that follow. A message that arrives earlier finds null, and both
  // window procedures then leave it to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  return reinterpret_cast<Impl*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
}

LRESULT CALLBACK App::Impl::OverlayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Impl* self = Of(h, msg, lp);
  if (self == nullptr) return ::DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    // The click still reaches the overlay's buttons, but the user's program stays the active one.
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_PAINT:
      if (self->web) break;  // the web view draws the card
      self->paintOverlay(h);
      return 0;
    // Reports the background as erased. Otherwise the class's black brush would fill the window
    // before the card is copied in, which flickers.
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      if (self->web) self->web->Resize(h);
      return 0;
    case WM_LBUTTONUP:
      // LOWORD and HIWORD are unsigned, so the casts restore the sign: a coordinate of -1 would
      // otherwise read as 65535.
      self->overlayClick(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
      return 0;
    case WM_CLOSE:
      return 0;  // the overlay follows the run, not the user
    default:
      break;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK App::Impl::MainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Impl* self = Of(h, msg, lp);
  if (self == nullptr) return ::DefWindowProcW(h, msg, wp, lp);
  if (msg == kCallMessage) {
    (*reinterpret_cast<const std::function<void()>*>(wp))();
    return 0;
  }
  if (msg == kPostMessage) {
    // The poster has long moved on, so the message owns this function and the unique_ptr deletes
    // it after the call. The function behind kCallMessage belongs to a caller still blocked in
    // SendMessageW and must not be deleted.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(wp));
    (*fn)();
    return 0;
  }
  if (msg == kTrayMessage) {
    self->onTray(lp);
    return 0;
  }
  // RegisterWindowMessageW returns 0 on failure, and 0 is also WM_NULL, which onTray posts.
  // Without the second test, a failed registration would make that message look like a restart of
  // Explorer.
  if (msg == self->taskbar_created && msg != 0) {
    // Explorer started again: its tray is empty.
    std::lock_guard lock(self->mu);
    // Before the first SetTray there is no icon to show, and after Quit none may come back.
    // tray_shown is not asked, since it may still be true from the taskbar that is gone.
    if (self->light && !self->quit) self->trayUpdate(NIM_ADD);
    return 0;
  }
  if (msg == self->show_message && msg != 0) {
    if (self->o.events.show_main) self->o.events.show_main();
    return 0;
  }
  switch (msg) {
    case WM_CLOSE:
      ::ShowWindow(h, SW_HIDE);  // closing the main window only hides it
      return 0;
    case WM_SIZE:
      if (self->web) self->web->Resize(h);
      return 0;
    case WM_SETTINGCHANGE:
      // The string names the group of settings that changed and may be absent. The new theme is
      // stored even when no icon is shown, so that a later add picks the right image.
      if (lp != 0 &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(lp)) == L"ImmersiveColorSet") {
        std::lock_guard lock(self->mu);
        const bool dark = TaskbarIsDark();
        if (dark != self->dark_theme) {
          self->dark_theme = dark;
          if (self->tray_shown) self->trayUpdate(NIM_MODIFY);
        }
      }
      break;
    case WM_QUERYENDSESSION:
      return TRUE;  // the agent never holds up a log-off; it ends when WM_ENDSESSION comes
    case WM_ENDSESSION:
      // wParam is zero when the session end was called off after the query; the agent then keeps
      // running.
      if (wp) self->endSession(lp);
      return 0;
    // Only the main window posts the quit message. The overlay can thus be destroyed and made
    // again in Create without ending the message loop.
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<App>> App::Create(AppOptions o) {
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->o = std::move(o);
  p->ui_thread = ::GetCurrentThreadId();
  // The folder dialog needs a single-threaded apartment on this thread. com records the success,
  // because a successful call must be balanced by one CoUninitialize and a failed one by none.
  p->com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  // Registered names give the same number in every process of the session. Explorer broadcasts the
  // first one when its taskbar appears; HandOver posts the second from another process and must
  // build its name from the same id.
  p->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  p->show_message = ::RegisterWindowMessageW(Wide(p->o.id + ".ShowMain").c_str());
  p->dark_theme = TaskbarIsDark();

  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  for (auto [cls, proc] :
       {std::pair{kMainClass, &Impl::MainProc}, std::pair{kOverlayClass, &Impl::OverlayProc}}) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = cls;
    // A class left from an earlier Create in the same process is accepted, so the call can be
    // repeated.
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Fail(tobrinel::win::LastError("RegisterClassEx", Narrow(cls)));
    }
  }
  // Both windows start hidden and frameless; the main window keeps its taskbar button, the
  // overlay has none, stays on top and never takes the activation.
  HWND main =
      ::CreateWindowExW(0, kMainClass, L"Tobrinel", WS_POPUP | WS_CLIPCHILDREN, CW_USEDEFAULT,
                        CW_USEDEFAULT, kMainWidth, kMainHeight, nullptr, nullptr, inst, p);
  if (main == nullptr) return Fail(tobrinel::win::LastError("CreateWindowEx", "main window"));
  p->main = main;
  // With a web view the overlay is a transparent page composed straight onto the screen; without,
  // it is our own drawing, which needs the window's redirection surface.
  auto make_overlay = [&](bool web) {
    DWORD ex = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    if (web) ex |= WS_EX_NOREDIRECTIONBITMAP;
    return ::CreateWindowExW(ex, kOverlayClass, L"Tobrinel Automation", WS_POPUP, 0, 0,
                             kOverlayWidth, kOverlayHeight, nullptr, nullptr, inst, p);
  };
  HWND overlay = make_overlay(p->o.web_view);
  if (overlay == nullptr) {
    ::DestroyWindow(main);
    return Fail(tobrinel::win::LastError("CreateWindowEx", "overlay"));
  }
  if (p->o.web_view) {
    WebViewOptions w = p->o.web;
    w.post = [main](std::function<void()> fn) {
      // The function moves to the heap because PostMessageW returns before it runs. Ownership
      // passes to the message, and MainProc deletes it; if posting fails, nobody will receive it,
      // so it is deleted right here.
      auto* heap = new std::function<void()>(std::move(fn));
      if (!::PostMessageW(main, kPostMessage, reinterpret_cast<WPARAM>(heap), 0)) delete heap;
    };
    w.main_ready = p->o.events.main_ready;
    w.close_main = [main] { ::ShowWindow(main, SW_HIDE); };
    auto web = WebViewHost::Start(std::move(w), main, overlay);
    // A failed start is not an error of Create. The overlay made for the web view has no
    // redirection surface to draw on, so it is replaced by a new window. p->web stays null, and
    // that null is what later selects the native painting and the page in the browser.
    if (web) {
      p->web = std::move(*web);
    } else {
      p->o.log.Info("web view runtime not available; the window opens in the browser",
                    {{"err", web.error()}});
      ::DestroyWindow(overlay);
      overlay = make_overlay(false);
      if (overlay == nullptr) {
        ::DestroyWindow(main);
        return Fail(tobrinel::win::LastError("CreateWindowEx", "overlay"));
      }
    }
  }
  p->overlay = overlay;
  // After a successful SetWindowRgn the system owns the region, so it is not deleted here. No
  // redraw is asked for, as the window is still hidden.
  if (!p->web) {
    // Outside the rounded card our own overlay is see-through.
    ::SetWindowRgn(overlay,
                   ::CreateRoundRectRgn(0, 0, kOverlayWidth + 1, kOverlayHeight + 1,
                                        kCardRadius * 2, kCardRadius * 2),
                   FALSE);
  }
  // A negative height asks for the height of the characters themselves; a positive one would
  // include the space above them and give smaller text.
  p->font = ::CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                          L"Segoe UI");
  p->bold = ::CreateFontW(-14, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                          L"Segoe UI");
  {
    std::lock_guard lock(p->mu);
    p->buildMenu();
  }
  p->worker = std::jthread([p](std::stop_token stop) {
    while (true) {
      std::string method;
      {
        std::unique_lock lock(p->wmu);
        // The wait returns false only when a stop is requested and the queue is empty, so clicks
        // already queued are still carried out before the thread ends.
        if (!p->wcv.wait(lock, stop, [p] { return !p->calls.empty(); })) return;
        method = std::move(p->calls.front());
        p->calls.pop_front();
      }
      // Called with wmu released, so further clicks can be queued while this one is being handled.
      p->o.run_control(method);
    }
  });
  // Last: from here on a second start finds this agent and its window.
  p->session = instance::HoldSessionLock(p->o.id);
  return std::shared_ptr<App>(new App(std::move(impl)));
}

App::~App() {
  // The order matters: Quit first removes the tray icon and the windows, then the worker is
  // joined, and only then are the menu, icons and fonts freed that they could still be using.
  Quit();
  impl_->worker.request_stop();
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->tracker.End();
  std::lock_guard lock(impl_->mu);
  if (impl_->menu) ::DestroyMenu(impl_->menu);
  if (impl_->light) ::DestroyIcon(impl_->light);
  if (impl_->dark) ::DestroyIcon(impl_->dark);
  if (impl_->font) ::DeleteObject(impl_->font);
  if (impl_->bold) ::DeleteObject(impl_->bold);
  // CoUninitialize counts per thread, so it is skipped when the last reference is dropped on a
  // thread other than the one that called Create.
  if (impl_->com && ::GetCurrentThreadId() == impl_->ui_thread) ::CoUninitialize();
}

int App::Run() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop for both.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}

void App::Quit() {
  OnUI([this] {
    {
      std::lock_guard lock(impl_->mu);
      // The destructor calls Quit as well, so a second call has to leave everything alone.
      if (impl_->quit) return;
      impl_->quit = true;
      if (impl_->tray_shown) impl_->trayUpdate(NIM_DELETE);
    }
    impl_->web.reset();
    // The handle is cleared before the window is destroyed, so Emit and SetOverlayVisible, which
    // read it on their own threads, find null from here on.
    HWND overlay = impl_->overlay.exchange(nullptr);
    if (overlay) ::DestroyWindow(overlay);
    HWND main = impl_->main.load();
    if (main) ::DestroyWindow(main);
    impl_->main = nullptr;
  });
  // Outside OnUI, so it also happens when the main window is already gone. Once the lock is
  // released, HandOver in a new process no longer takes this agent for a running one.
  impl_->session.Release();
}

void App::OnUI(const std::function<void()>& fn) {
  // On the UI thread the function runs directly; from elsewhere SendMessageW blocks until it has
  // run, so callers may capture locals by reference. Without a main window it does not run at all,
  // and the caller's initial values are the result. Do not call this from another thread while
  // holding mu: many of the functions passed in lock it, and the caller would wait for itself.
  if (::GetCurrentThreadId() == impl_->ui_thread) {
    fn();
    return;
  }
  HWND main = impl_->main.load();
  if (main == nullptr) return;
  ::SendMessageW(main, kCallMessage, reinterpret_cast<WPARAM>(&fn), 0);
}

bool App::Impl::AskQuit() {
  bool quit = false;
  {
    using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    // comctl32 has the task dialog from version 6, which the program's manifest asks for.
    HMODULE cc = ::LoadLibraryW(L"comctl32.dll");
    // The function is looked up at run time because older versions of comctl32 do not export it,
    // and a fixed import would keep the program from starting with them.
    auto fn = cc ? reinterpret_cast<TaskDialogFn>(
                       reinterpret_cast<void*>(::GetProcAddress(cc, "TaskDialogIndirect")))
                 : nullptr;
    const wchar_t* text =
        L"Synchronisierung und Automationen werden gestoppt, bis du Tobrinel wieder startest.";
    if (fn != nullptr) {
      constexpr int kQuitButton = 100;
      // "Abbrechen" carries IDCANCEL: Escape and the close box choose it, and it is the default.
      TASKDIALOG_BUTTON buttons[] = {{kQuitButton, L"Beenden"}, {IDCANCEL, L"Abbrechen"}};
      TASKDIALOGCONFIG c{};
      c.cbSize = sizeof c;
      c.hwndParent = nullptr;
      c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
      c.pszWindowTitle = L"Tobrinel beenden?";
      c.pszMainIcon = MAKEINTRESOURCEW(-1);  // TD_WARNING_ICON
      c.pszContent = text;
      c.cButtons = ARRAYSIZE(buttons);
      c.pButtons = buttons;
      c.nDefaultButton = IDCANCEL;
      int chosen = 0;
      // Success only means that the dialog was shown; the answer is in chosen. A call that fails
      // falls through to the message box, so the question is still asked.
      if (SUCCEEDED(fn(&c, &chosen, nullptr, nullptr))) {
        quit = chosen == kQuitButton;
        ::FreeLibrary(cc);
        return quit;
      }
    }
    if (cc) ::FreeLibrary(cc);
    // Without the task dialog: the system's OK and Cancel, Cancel again the default.
    quit = ::MessageBoxW(nullptr, text, L"Tobrinel beenden?",
                         MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING | MB_SETFOREGROUND) == IDOK;
  }
  return quit;
}

bool App::ConfirmQuit() {
  // Stays false when OnUI has no window to run on, so a missing answer counts as no.
  bool quit = false;
  OnUI([&] { quit = Impl::AskQuit(); });
  return quit;
}

void App::ShowMain() {
  bool web = false;
  OnUI([&] {
    web = impl_->web != nullptr;
    if (web) ::ShowWindow(impl_->main.load(), SW_SHOW);
  });
  impl_->o.log.Info("main window shown", {{"view", web ? "web view" : "browser"}});
  // No web view runtime: the main window's page opens in the user's browser.
  if (!web && impl_->o.open_ui) impl_->o.open_ui();
}

void App::FocusMain() {
  OnUI([&] {
    if (!impl_->web) return;
    ::SetForegroundWindow(impl_->main.load());
    impl_->web->Focus();
  });
}

bool App::HasWebView() {
  bool web = false;
  OnUI([&] { web = impl_->web != nullptr; });
  return web;
}

Error App::SetTray(std::string_view light_png, std::string_view dark_png,
                   const std::string& tooltip) {
  // Both images are decoded on the calling thread before anything changes, so a bad one leaves the
  // present icons in place. When the dark one fails, the light one is freed because nothing has
  // taken it over yet.
  auto light = IconFromPNG(light_png);
  if (!light) return light.error();
  auto dark = IconFromPNG(dark_png);
  if (!dark) {
    ::DestroyIcon(*light);
    return dark.error();
  }
  Error err;
  OnUI([&] {
    std::lock_guard lock(impl_->mu);
    if (impl_->quit) {
      ::DestroyIcon(*light);
      ::DestroyIcon(*dark);
      return;
    }
    HICON old_light = impl_->light, old_dark = impl_->dark;
    impl_->light = *light;
    impl_->dark = *dark;
    impl_->tooltip = Wide(tooltip);
    // An icon that could not be added leaves tray_shown false, so the next SetTray tries to add it
    // again.
    impl_->trayUpdate(impl_->tray_shown ? NIM_MODIFY : NIM_ADD);
    // The old icons are freed only after the tray has been given the new ones.
    if (old_light) ::DestroyIcon(old_light);
    if (old_dark) ::DestroyIcon(old_dark);
  });
  return err;
}

void App::SetRecordingMenu(bool visible, const std::string& toggle_label) {
  OnUI([&] {
    std::lock_guard lock(impl_->mu);
    impl_->rec_visible = visible;
    impl_->toggle_label = toggle_label;
    impl_->buildMenu();
  });
}

void App::SetOverlayVisible(bool visible) {
  HWND overlay = impl_->overlay.load();
  if (overlay == nullptr) return;
  if (visible) {
    ShowKeepingFocus([&] {
      OnUI([&] {
        RECT work;
        // On a work area that ends at 1920 x 1040 the overlay lands at x = 1920 - 560 - 12 = 1348
        // and y = 1040 - 72 - 12 = 956. It is worked out at every showing, so a moved taskbar or a
        // new resolution is followed. If the query fails, the overlay appears where it last was.
        if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
          ::SetWindowPos(overlay, HWND_TOPMOST, work.right - kOverlayWidth - kOverlayMargin,
                         work.bottom - kOverlayHeight - kOverlayMargin, 0, 0,
                         SWP_NOSIZE | SWP_NOACTIVATE);
        }
        ::ShowWindow(overlay, SW_SHOWNOACTIVATE);
        ::SetWindowPos(overlay, HWND_TOPMOST, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      });
    });
    Error e;
    OnUI([&] { e = ExcludeFromCapture(overlay); });
    if (e) impl_->o.log.Warn("overlay: exclude from capture failed", {{"err", e}});
    impl_->tracker.Start();
    return;
  }
  // Tracking ends before the overlay is hidden, and the window it yields is offered to
  // HideKeepingFocus.
  HWND candidate = impl_->tracker.End();
  HideKeepingFocus([&] { OnUI([&] { ::ShowWindow(overlay, SW_HIDE); }); }, candidate);
}

void App::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  if (event != "state" || !data.is_object()) return;
  {
    std::lock_guard lock(impl_->mu);
    auto it = data.find("run");
    // A state without "run" clears the last one, so an old title does not stay on the card.
    impl_->run = it != data.end() ? *it : nlohmann::ordered_json::object();
  }
  // InvalidateRect works from any thread and only marks the window. The painting follows as
  // WM_PAINT on the UI thread, so Emit does not wait for it.
  if (HWND overlay = impl_->overlay.load()) ::InvalidateRect(overlay, nullptr, FALSE);
}

Error App::OpenPath(const std::string& path) {
  std::wstring cmd = L"explorer.exe " + tobrinel::win::QuoteArg(Wide(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. Success means that Explorer started, not that it found the path. Closing the two
  // handles afterwards does not end it.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return tobrinel::win::LastError("start explorer.exe", path);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Error();
}

Result<std::string> App::PickFolder(const std::string& title) {
  // The empty string remains if there is no main window left to run the dialog, and TrayShell uses
  // the same value for a cancelled one.
  Result<std::string> out = std::string();
  OnUI([&] {
    IFileOpenDialog* dlg = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IFileOpenDialog, reinterpret_cast<void**>(&dlg));
    if (FAILED(hr)) {
      out =
          Fail(tobrinel::win::CodeError("folder dialog", "create", static_cast<unsigned long>(hr)));
      return;
    }
    FILEOPENDIALOGOPTIONS opts = 0;
    dlg->GetOptions(&opts);
    // Limits the choice to folders with a real file system path, which SIGDN_FILESYSPATH below
    // relies on; a purely virtual folder has none.
    dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dlg->SetTitle(Wide(title).c_str());
    hr = dlg->Show(impl_->main.load());
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      // TrayShell::PickFolder looks for "cancelled by user" in this text, so the wording must
      // stay.
      out = Fail(Error("folder dialog: cancelled by user"));
    } else if (FAILED(hr)) {
      out = Fail(tobrinel::win::CodeError("folder dialog", "show", static_cast<unsigned long>(hr)));
    } else {
      IShellItem* item = nullptr;
      PWSTR path = nullptr;
      if (SUCCEEDED(dlg->GetResult(&item)) &&
          SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        out = Narrow(path);
        ::CoTaskMemFree(path);
      } else {
        out = Fail(Error("folder dialog: no folder chosen"));
      }
      // The item can exist even when reading its path failed, so it is released for both outcomes.
      if (item) item->Release();
    }
    dlg->Release();
  });
  return out;
}

HWND App::MainWindow() const { return impl_->main.load(); }
HWND App::OverlayWindow() const { return impl_->overlay.load(); }

std::vector<std::string> App::MenuLabels() {
  std::vector<std::string> out;
  OnUI([&] {
    std::lock_guard lock(impl_->mu);
    const int n = ::GetMenuItemCount(impl_->menu);
    for (int i = 0; i < n; ++i) {
      wchar_t buf[128] = {};
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_FTYPE | MIIM_STRING;
      mi.dwTypeData = buf;
      mi.cch = ARRAYSIZE(buf);
      ::GetMenuItemInfoW(impl_->menu, static_cast<UINT>(i), TRUE, &mi);
      // A separator is listed as "-" so that the positions match those ClickMenu takes. With the
      // recording entries shown, "Beenden…" has index 4; without them it has index 2.
      out.push_back(mi.fType & MFT_SEPARATOR ? "-" : Narrow(buf));
    }
  });
  return out;
}

void App::ClickMenu(int index) {
  UINT cmd = 0;
  OnUI([&] {
    std::lock_guard lock(impl_->mu);
    cmd = ::GetMenuItemID(impl_->menu, index);
  });
  // A separate step, after mu is released: the command's callback may end in SetRecordingMenu,
  // which locks mu on this same thread. A separator gives id 0 and an index outside the menu gives
  // 0xFFFFFFFF, and command ignores both.
  OnUI([&] { impl_->command(cmd); });
}

bool App::TrayShown() {
  std::lock_guard lock(impl_->mu);
  return impl_->tray_shown;
}

std::string App::Tooltip() {
  std::lock_guard lock(impl_->mu);
  return Narrow(impl_->tooltip);
}

bool App::DarkIcons() {
  std::lock_guard lock(impl_->mu);
  return impl_->dark_theme;
}

bool HandOver(const std::string& id) {
  // The mutex is opened only to see whether it exists, so the handle is closed at once and the
  // lock is never waited for.
  HANDLE running = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide(instance::SessionLockName(id)).c_str());
  if (running == nullptr) return false;
  ::CloseHandle(running);
  const UINT show = ::RegisterWindowMessageW(Wide(id + ".ShowMain").c_str());
  // The running agent makes its session object last, after its windows: its main window is there.
  HWND main = ::FindWindowW(kMainClass, nullptr);
  if (main != nullptr) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(main, &pid);
    // Its main window may take the foreground, which a process in the background may not.
    ::AllowSetForegroundWindow(pid);
    ::PostMessageW(main, show, 0, 0);
  }
  return true;
}

void ShowOtherSession() {
  ::MessageBoxW(nullptr, L"Tobrinel läuft bereits in einer anderen Sitzung.", L"Tobrinel",
                MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace tobrinel::shell::win
