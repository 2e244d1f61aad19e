/*
 * Builds one picture of a process's windows out of a copy of the screen. CaptureWindow lists the
 * top-level windows from top to bottom, picks the monitor, and works out with GDI regions which
 * pixels belong to the process and are not covered. Grab then copies the bounding box, blackens
 * the rest and converts the pixels to RGBA. The whole run depends on the thread's DPI awareness
 * being switched first, because window rectangles, monitor bounds and the copy must share one
 * coordinate system.
 */
#include "platform/windows/capture_windows.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <dwmapi.h>

#include <algorithm>
#include <vector>

namespace tobrinel::platform {

namespace {

constexpr DWORD kAttrExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS
constexpr DWORD kAttrCloaked = 14;             // DWMWA_CLOAKED

using SetThreadDpiAwarenessContextFn = HANDLE(WINAPI*)(HANDLE);

// Per-monitor awareness (version 2) for the life of the object, where the system has it.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    // Looked up at run time and only once, so the program still loads on a Windows whose user32
    // lacks the function; the pointer is then null and awareness stays as it was.
    static const SetThreadDpiAwarenessContextFn fn = [] {
      HMODULE user32 = GetModuleHandleW(L"user32.dll");
      FARPROC p = user32 ? GetProcAddress(user32, "SetThreadDpiAwarenessContext") : nullptr;
      return reinterpret_cast<SetThreadDpiAwarenessContextFn>(reinterpret_cast<void (*)()>(p));
    }();
    set_ = fn;
    // The call returns the former context, or null when it fails, in which case the destructor has
    // nothing to restore.
    if (set_) previous_ = set_(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
  }
  ~PhysicalPixels() {
    if (set_ && previous_) set_(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  SetThreadDpiAwarenessContextFn set_ = nullptr;
  HANDLE previous_ = nullptr;
};

struct ZWindow {
  HWND handle;
  DWORD pid;
  RECT r;
};

BOOL CALLBACK Collect(HWND h, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<ZWindow>*>(param);
  if (!IsWindowVisible(h) || IsIconic(h)) return TRUE;
  DWORD cloaked = 0;
  // A cloaked window passes IsWindowVisible though nothing of it is on screen; kept in the list,
  // it would wrongly hide the windows below it.
  if (SUCCEEDED(DwmGetWindowAttribute(h, kAttrCloaked, &cloaked, sizeof cloaked)) && cloaked) {
    return TRUE;
  }
  RECT r{};
  // The DWM bounds leave out the invisible resize borders that GetWindowRect includes, so the
  // latter is only the fallback.
  if (FAILED(DwmGetWindowAttribute(h, kAttrExtendedFrameBounds, &r, sizeof r)) &&
      !GetWindowRect(h, &r)) {
    return TRUE;
  }
  if (IsRectEmpty(&r)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  out->push_back({h, pid, r});
  return TRUE;
}

// Frees GDI objects in reverse order of creation, on every way out.
class GdiScope {
 public:
  ~GdiScope() {
    // GDI cannot delete a bitmap that is still selected into a device context, so the old object
    // goes back first.
    if (mem_ && old_) SelectObject(mem_, old_);
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) DeleteObject(*it);
    if (mem_) DeleteDC(mem_);
    if (screen_) ReleaseDC(nullptr, screen_);
  }
  HGDIOBJ Own(HGDIOBJ o) {
    if (o) objects_.push_back(o);
    return o;
  }
  HDC screen_ = nullptr;
  HDC mem_ = nullptr;
  HGDIOBJ old_ = nullptr;

 private:
  std::vector<HGDIOBJ> objects_;
};

Error Fixed(const char* text) { return Error(text); }

// Copies `box` of the screen, black outside `visible` (screen coordinates; moved here).
Result<Image> Grab(const RECT& box, HRGN visible) {
  const int w = box.right - box.left, h = box.bottom - box.top;
  GdiScope g;
  g.screen_ = GetDC(nullptr);
  if (!g.screen_) return Fail(Fixed("capture: no screen DC"));
  g.mem_ = CreateCompatibleDC(g.screen_);
  if (!g.mem_) return Fail(Fixed("capture: CreateCompatibleDC failed"));
  auto bmp = static_cast<HBITMAP>(g.Own(CreateCompatibleBitmap(g.screen_, w, h)));
  if (!bmp) return Fail(Fixed("capture: CreateCompatibleBitmap failed"));
  g.old_ = SelectObject(g.mem_, bmp);
  // CAPTUREBLT takes layered windows along.
  if (!BitBlt(g.mem_, 0, 0, w, h, g.screen_, box.left, box.top, SRCCOPY | CAPTUREBLT)) {
    return Fail(Fixed("capture: BitBlt failed"));
  }
  // Moves the region from screen to bitmap coordinates: with box.left at 100, a part starting at x
  // = 150 now starts at 50.
  OffsetRgn(visible, -box.left, -box.top);
  auto hidden = static_cast<HRGN>(g.Own(CreateRectRgn(0, 0, w, h)));
  if (hidden) {
    CombineRgn(hidden, hidden, visible, RGN_DIFF);
    FillRgn(g.mem_, hidden, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  }
  // GetDIBits wants the bitmap out of every device context.
  SelectObject(g.mem_, g.old_);
  // Cleared so that the destructor does not select it a second time.
  g.old_ = nullptr;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  Image img;
  img.width = w;
  img.height = h;
  // Rows of 32-bit pixels need no padding, so this is the exact size; the casts come first so the
  // product is not computed in int.
  img.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  if (GetDIBits(g.mem_, bmp, 0, static_cast<UINT>(h), img.rgba.data(), &bi, DIB_RGB_COLORS) != h) {
    return Fail(Fixed("capture: GetDIBits failed"));
  }
  // GDI delivers blue, green, red and an unused byte: 10, 20, 30, 0 becomes 30, 20, 10, 255.
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    std::swap(img.rgba[i], img.rgba[i + 2]);
    img.rgba[i + 3] = 255;
  }
  return img;
}

}  // namespace

const Error& ErrNoVisibleWindow() {
  static const Error e("capture: no visible window of the process");
  return e;
}

Result<Frame> WindowsCapture::CaptureWindow(const Context& ctx, const Window& target) {
  if (ctx.Canceled()) return Fail(ctx.Err());
  if (target.pid == 0) return Fail(ErrNoVisibleWindow());
  PhysicalPixels pixels;

  std::vector<ZWindow> list;  // topmost first, as EnumWindows gives them
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&list));
  const DWORD pid = target.pid;
  HWND anchor = nullptr;
  HWND fg = GetForegroundWindow();
  DWORD fg_pid = 0;
  if (fg) GetWindowThreadProcessId(fg, &fg_pid);
  if (fg && fg_pid == pid) {
    anchor = fg;
  } else {
    // The list is topmost first, so the first match is the process's topmost window.
    for (const auto& z : list) {
      if (z.pid == pid) {
        anchor = z.handle;
        break;
      }
    }
  }
  if (!anchor) return Fail(ErrNoVisibleWindow());
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromWindow(anchor, MONITOR_DEFAULTTONEAREST), &mi)) {
    return Fail(ErrNoVisibleWindow());
  }
  const RECT monitor = mi.rcMonitor;

  // The destination of CombineRgn must already exist, hence the empty regions. `covered` gathers
  // all windows handled so far, `visible` the uncovered parts of the process, and `piece` is
  // scratch.
  struct Region {
    HRGN h = CreateRectRgn(0, 0, 0, 0);
    ~Region() {
      if (h) DeleteObject(h);
    }
  } visible, covered, piece;
  RECT box{};
  for (const auto& z : list) {
    RECT clip{};
    if (!IntersectRect(&clip, &z.r, &monitor)) continue;
    if (z.pid == pid) {
      SetRectRgn(piece.h, clip.left, clip.top, clip.right, clip.bottom);
      // Takes away what lies above. If another program spans x 0 to 100 over a target spanning 50
      // to 200, 100 to 200 stays visible, while the box still starts at 50 and that strip turns
      // black.
      CombineRgn(piece.h, piece.h, covered.h, RGN_DIFF);
      CombineRgn(visible.h, visible.h, piece.h, RGN_OR);
      RECT grown{};
      UnionRect(&grown, &box, &clip);
      box = grown;
    }
    // Must follow the subtraction above, or a window would be cut out by its own rectangle.
    SetRectRgn(piece.h, clip.left, clip.top, clip.right, clip.bottom);
    CombineRgn(covered.h, covered.h, piece.h, RGN_OR);
  }
  if (IsRectEmpty(&box)) return Fail(ErrNoVisibleWindow());
  auto img = Grab(box, visible.h);
  if (!img) return Fail(img.error());
  return Frame{std::move(*img), Rect{box.left, box.top, box.right, box.bottom}};
}

}  // namespace tobrinel::platform
