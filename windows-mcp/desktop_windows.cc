// The Windows desktop: SendInput for the pointer and the keyboard, GDI for capture, and the
// window tree for descriptions. The process is per-monitor DPI aware (PrepareProcess), so all
// coordinates here are physical pixels.
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/win.h"
#include "platform/input_text.h"
#include "platform/windows/uia_windows.h"
#include "windows-mcp/desktop.h"
#include "windows-mcp/keys.h"

namespace tobrinel::wmcp {

namespace uia = platform::uia;
using platform::Rect;

namespace {

Rect FromRECT(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The origin is negative when a monitor lies left of or above the primary one. With a
// 1920-pixel-wide monitor to the left of an equally wide primary, x is -1920 and the width 3840,
// so x0 = -1920 and x1 = 1920; the right and bottom edges lie just outside the desktop.
Rect VirtualScreen() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return {x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// Absolute input coordinates span the virtual desktop as 0..65535; Windows maps a value v back to
// the pixel (v * width) >> 16, so rounding up lands exactly on the pixel wanted.
INPUT MouseTo(int x, int y) {
  const Rect s = VirtualScreen();
  // At least 1, so that a missing display neither divides by zero nor gives clamp an upper bound
  // below its lower one. The 64-bit type is for cx * 65536, which passes the 32-bit limit once cx
  // reaches 32768.
  const long long w = std::max(1, s.Width()), h = std::max(1, s.Height());
  // Input counts from the virtual desktop's corner, so the origin is subtracted first; a position
  // outside the desktop ends up on the nearest edge pixel.
  const long long cx = std::clamp<long long>(x - s.x0, 0, w - 1);
  const long long cy = std::clamp<long long>(y - s.y0, 0, h - 1);
  INPUT in{};
  in.type = INPUT_MOUSE;
  // For cx = 100 and w = 1920 the exact quotient is 3413.33, rounded up to 3414; 3414 * 1920 >> 16
  // is 100, while 3413 would come back as pixel 99.
  in.mi.dx = static_cast<LONG>((cx * 65536 + w - 1) / w);
  in.mi.dy = static_cast<LONG>((cy * 65536 + h - 1) / h);
  // Without MOUSEEVENTF_VIRTUALDESK the range would span the primary monitor alone.
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  return in;
}

// A button or wheel event happens wherever the pointer is, so callers queue MouseTo ahead of it.
INPUT MouseEvent(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

INPUT Key(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// The scan code is filled in for programs that read it instead of the virtual key. Some keys share
// one: the left arrow and the 4 of the number pad differ there only by the extended flag.
INPUT VirtualKey(std::uint16_t vk, bool up) {
  DWORD flags = up ? KEYEVENTF_KEYUP : 0;
  if (IsExtendedKey(vk)) flags |= KEYEVENTF_EXTENDEDKEY;
  return Key(vk, static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)), flags);
}

// Passes the whole list in one SendInput call, which keeps other input from slipping in between
// the events. An empty list counts as success, which Type relies on for its final call.
Error Send(std::vector<INPUT> inputs, const char* what) {
  if (inputs.empty()) return Error();
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) {
    // Windows blocks injected input into windows of a higher integrity level (UIPI) and while
    // the secure desktop is shown; it says so only through the count.
    return win::LastError(std::string("send ") + what, "input");
  }
  return Error();
}

// Gives "" when the process cannot be opened or queried, so its window is still listed, just
// without an executable name.
std::string ProcessName(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  wchar_t buf[MAX_PATH];
  DWORD n = MAX_PATH;
  std::string name;
  if (QueryFullProcessImageNameW(h, 0, buf, &n)) {
    std::wstring path(buf, n);
    const size_t slash = path.find_last_of(L"\\/");
    name = AsciiLower(win::Narrow(slash == path.npos ? path : path.substr(slash + 1)));
  }
  CloseHandle(h);
  return name;
}

std::string WindowText(HWND h) {
  const int n = GetWindowTextLengthW(h);
  if (n <= 0) return "";
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(h, buf.data(), n + 1);
  // The length announced beforehand can exceed what is copied, so the buffer is cut to the count
  // GetWindowTextW returns; otherwise zero characters would trail the name.
  buf.resize(static_cast<size_t>(std::max(0, got)));
  return win::Narrow(buf);
}

std::string ClassName(HWND h) {
  wchar_t buf[256];
  const int n = GetClassNameW(h, buf, 256);
  return n > 0 ? win::Narrow(std::wstring_view(buf, static_cast<size_t>(n))) : "";
}

Node WindowNode(HWND h) {
  Node n;
  n.name = WindowText(h);
  n.kind = ClassName(h);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  n.process = ProcessName(pid);
  RECT r{};
  // Windows parks a minimized window far off the screen, so its rectangle stays at the default
  // instead of reporting a place nobody can see.
  if (!IsIconic(h) && GetWindowRect(h, &r)) n.rect = FromRECT(r);
  return n;
}

// The control type of a child window from its class (and, for buttons, its style), in the words
// UI Automation uses; "" for windows that take no input (labels, frames).
std::string ControlType(HWND h, const std::string& cls) {
  const std::string c = AsciiLower(cls);
  if (c == "button") {
    // The button kinds are whole numbers in the low style bits, not separate flags, so they are
    // masked out and compared as one value.
    switch (GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) {
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE:
        return "CheckBox";
      case BS_RADIOBUTTON:
      case BS_AUTORADIOBUTTON:
        return "RadioButton";
      case BS_GROUPBOX:
        return "";
      default:
        return "Button";
    }
  }
  if (c == "edit" || c.rfind("richedit", 0) == 0) return "Edit";
  if (c == "listbox" || c == "syslistview32") return "List";
  if (c == "combobox" || c == "comboboxex32") return "ComboBox";
  if (c == "systreeview32") return "Tree";
  if (c == "systabcontrol32") return "Tab";
  if (c == "scrollbar") return "ScrollBar";
  if (c == "msctls_trackbar32") return "Slider";
  if (c == "syslink") return "Hyperlink";
  if (c == "toolbarwindow32") return "ToolBar";
  return "";
}

// EnumWindows walks from the top of the stacking order down, which gives Describe its
// topmost-first list. Owned windows such as dialogs, tool windows and untitled ones are left out.
// Skipping still returns TRUE, because FALSE would end the enumeration.
BOOL CALLBACK AddTopLevel(HWND h, LPARAM p) {
  auto* out = reinterpret_cast<std::vector<Node>*>(p);
  if (!IsWindowVisible(h) || GetWindow(h, GW_OWNER) != nullptr) return TRUE;
  if (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  if (GetWindowTextLengthW(h) <= 0) return TRUE;
  out->push_back(WindowNode(h));
  return TRUE;
}

// EnumChildWindows visits nested children by itself, so no recursion is needed here.
BOOL CALLBACK AddChild(HWND h, LPARAM p) {
  auto* out = reinterpret_cast<std::vector<Node>*>(p);
  if (!IsWindowVisible(h) || !IsWindowEnabled(h)) return TRUE;
  const std::string kind = ControlType(h, ClassName(h));
  if (kind.empty()) return TRUE;
  Node n;
  n.kind = kind;
  // An edit control's text is what the user typed, possibly a password: it is no name.
  if (kind != "Edit") n.name = WindowText(h);
  RECT r{};
  if (GetWindowRect(h, &r)) n.rect = FromRECT(r);
  out->push_back(std::move(n));
  return TRUE;
}

// ---- UI Automation (declared in platform/windows/uia_windows.h) ----

// A large window (a browser page) can hold thousands of elements; the description stays readable.
constexpr int kMaxElements = 400;

// The control types that take input keep their names; the others are left out ("").
std::string UiaControlType(long id) {
  static const std::set<std::string> kInteractive = {
      "Button",   "CheckBox", "ComboBox",    "Edit",     "Hyperlink",
      "ListItem", "MenuItem", "RadioButton", "Slider",   "Spinner",
      "TabItem",  "TreeItem", "DataItem",    "Document", "SplitButton"};
  std::string name = platform::ControlTypeName(id);
  return kInteractive.count(name) ? name : "";
}

// The interactive elements under `window` through UI Automation; false when UI Automation is
// not there or fails, so that the caller falls back to the window tree.
bool UiaElements(HWND window, std::vector<Node>* out) {
  // Success, including S_FALSE on a thread already initialized, must be paired with
  // CoUninitialize. RPC_E_CHANGED_MODE means the thread already uses COM in another mode: the
  // search can still go ahead, but there is nothing to undo.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void *uia = uia::Create(), *root = nullptr, *condition = nullptr, *found = nullptr;
  bool ok = false;
  // Each call needs the pointer obtained before it, so the chain stops at the first failure. The
  // true condition matches every descendant; choosing by type and state is left to the loop.
  if (uia && SUCCEEDED(uia::ElementFromHandle(uia, window, &root)) && root &&
      SUCCEEDED(uia::CreateTrueCondition(uia, &condition)) &&
      SUCCEEDED(uia::FindAll(root, uia::kTreeScopeDescendants, condition, &found)) && found) {
    int count = 0;
    uia::ArrayLength(found, &count);
    ok = true;
    // The limit counts the elements kept, not those examined, so skipped ones do not use it up.
    for (int i = 0; i < count && static_cast<int>(out->size()) < kMaxElements; ++i) {
      void* e = nullptr;
      if (FAILED(uia::ArrayElement(found, i, &e)) || !e) continue;
      uia::Variant type, enabled, offscreen, name;
      Node n;
      if (uia::Property(e, uia::kControlType, type) && (*type).vt == VT_I4) {
        n.kind = UiaControlType((*type).lVal);
      }
      // The kind is tested first, which saves the other property reads for types that are dropped.
      // An unreadable enabled state rules an element out, while an unreadable off-screen state
      // does not.
      const bool usable = !n.kind.empty() && uia::Property(e, uia::kIsEnabled, enabled) &&
                          (*enabled).vt == VT_BOOL && (*enabled).boolVal != VARIANT_FALSE &&
                          !(uia::Property(e, uia::kIsOffscreen, offscreen) &&
                            (*offscreen).vt == VT_BOOL && (*offscreen).boolVal != VARIANT_FALSE);
      RECT r{};
      if (usable && uia::BoundingRect(e, &r)) {
        n.rect = FromRECT(r);
        // An edit's UI Automation name is its label, not its content.
        if (uia::Property(e, uia::kName, name) && (*name).vt == VT_BSTR && (*name).bstrVal) {
          n.name = win::Narrow((*name).bstrVal);
        }
        if (!n.rect.Empty()) out->push_back(std::move(n));
      }
      uia::Release(e);
    }
  }
  // Reached whether or not the search worked. The pointers go before CoUninitialize, since they
  // must not be used once COM is closed on this thread.
  uia::Release(found);
  uia::Release(condition);
  uia::Release(root);
  uia::Release(uia);
  if (SUCCEEDED(init)) CoUninitialize();
  return ok;
}

BOOL CALLBACK AddMonitor(HMONITOR m, HDC, LPRECT, LPARAM p) {
  auto* out = reinterpret_cast<std::vector<Rect>*>(p);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(m, &info)) return TRUE;
  if (info.dwFlags & MONITORINFOF_PRIMARY) {
    // The others keep their enumeration order: B, primary, C becomes primary, B, C.
    out->insert(out->begin(), FromRECT(info.rcMonitor));
  } else {
    out->push_back(FromRECT(info.rcMonitor));
  }
  return TRUE;
}

class WindowsDesktop final : public Desktop {
 public:
  Error Move(int x, int y) override { return Send({MouseTo(x, y)}, "pointer move"); }

  Error Click(int x, int y, Button button, int clicks) override {
    DWORD down = MOUSEEVENTF_LEFTDOWN, up = MOUSEEVENTF_LEFTUP;
    if (button == Button::Right) down = MOUSEEVENTF_RIGHTDOWN, up = MOUSEEVENTF_RIGHTUP;
    if (button == Button::Middle) down = MOUSEEVENTF_MIDDLEDOWN, up = MOUSEEVENTF_MIDDLEUP;
    std::vector<INPUT> in{MouseTo(x, y)};
    // The presses go out in one batch, so a second click comes soon enough to count as a
    // double-click. With clicks = 2 the list is move, down, up, down, up.
    for (int i = 0; i < clicks; ++i) {
      in.push_back(MouseEvent(down));
      in.push_back(MouseEvent(up));
    }
    return Send(std::move(in), "click");
  }

  Error Scroll(int x, int y, bool horizontal, int notches) override {
    std::vector<INPUT> in{MouseTo(x, y)};
    // One event is queued per notch, with the direction in the sign: notches = -3 makes three
    // events of -120. The cast to DWORD keeps the bit pattern, which Windows reads as signed. With
    // 0 notches only the pointer moves.
    const int step = notches > 0 ? WHEEL_DELTA : -WHEEL_DELTA;
    for (int i = 0; i < std::abs(notches); ++i) {
      in.push_back(MouseEvent(horizontal ? MOUSEEVENTF_HWHEEL : MOUSEEVENTF_WHEEL,
                              static_cast<DWORD>(step)));
    }
    return Send(std::move(in), "wheel");
  }

  Error Type(const Context& ctx, const std::vector<Keystroke>& strokes,
             std::chrono::milliseconds interval) override {
    std::vector<INPUT> batch;
    for (size_t i = 0; i < strokes.size(); ++i) {
      const Keystroke& k = strokes[i];
      if (k.unicode) {
        // KEYEVENTF_UNICODE wants a zero virtual key and takes the UTF-16 unit in the scan-code
        // field, so the character does not depend on the keyboard layout.
        batch.push_back(Key(0, k.code, KEYEVENTF_UNICODE));
        batch.push_back(Key(0, k.code, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
      } else {
        batch.push_back(VirtualKey(k.code, false));
        batch.push_back(VirtualKey(k.code, true));
      }
      // Looks one stroke ahead so that both halves of a surrogate pair share a batch. For "a" and
      // an emoji (strokes 0, 1 and 2), stroke 1 is no end because stroke 2 continues it; sends
      // follow strokes 0 and 2.
      const bool char_ends = i + 1 == strokes.size() || !strokes[i + 1].continues;
      if (interval.count() > 0 && char_ends) {
        if (Error err = Send(std::move(batch), "keyboard input")) return err;
        // A moved-from vector has unspecified content; clear makes it empty and usable again.
        batch.clear();
        // No wait follows the last character. When ctx ends during a wait, the characters sent so
        // far stay typed.
        if (i + 1 < strokes.size()) {
          if (Error err = Sleep(ctx, clock_, interval)) return err;
        }
      }
    }
    // Without an interval this sends the whole text at once; with one, the batch is already empty
    // here.
    return Send(std::move(batch), "keyboard input");
  }

  Error Press(const std::vector<std::uint16_t>& keys) override {
    std::vector<INPUT> in;
    for (std::uint16_t k : keys) in.push_back(VirtualKey(k, false));
    // For ctrl+shift+s, 0x11, 0x10 and 0x53 go down, then 0x53, 0x10 and 0x11 come up, so the
    // modifiers are still held when S is released.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) in.push_back(VirtualKey(*it, true));
    return Send(std::move(in), "key combination");
  }

  Result<Rect> Screen() override {
    const Rect s = VirtualScreen();
    if (s.Empty()) return Fail(Error("no display"));
    return s;
  }

  Result<std::vector<Rect>> Monitors() override {
    std::vector<Rect> out;
    if (!EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&out))) {
      return Fail(win::LastError("enumerate", "displays"));
    }
    return out;
  }

  Result<platform::Image> Capture(const Rect& area) override {
    HDC screen = GetDC(nullptr);
    if (!screen) return Fail(Error("capture: no screen device context"));
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = area.Width();
    bi.bmiHeader.biHeight = -area.Height();  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits per pixel the rows have no padding, so the copy loop can use one index for source
    // and target.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    Error err;
    if (!bmp) {
      err = win::LastError("capture: create", "bitmap");
    } else {
      HGDIOBJ old = SelectObject(mem, bmp);
      // CAPTUREBLT takes in layered windows as well. The source corner may be negative, as the
      // screen context uses virtual desktop coordinates.
      if (!BitBlt(mem, 0, 0, area.Width(), area.Height(), screen, area.x0, area.y0,
                  SRCCOPY | CAPTUREBLT)) {
        err = win::LastError("capture: copy", "screen");
      }
      // GDI may still hold the copy in its batch; it must be finished before the pixels are read
      // directly through bits.
      GdiFlush();
      // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
      // back first.
      SelectObject(mem, old);
    }
    platform::Image img;
    if (!err) {
      img.width = area.Width();
      img.height = area.Height();
      img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
      const auto* src = static_cast<const std::uint8_t*>(bits);
      for (size_t i = 0; i < img.rgba.size(); i += 4) {
        // GDI stores blue, green, red and an unused byte: 10, 20, 30 becomes 30, 20, 10, 255.
        img.rgba[i] = src[i + 2];
        img.rgba[i + 1] = src[i + 1];
        img.rgba[i + 2] = src[i];
        img.rgba[i + 3] = 255;
      }
    }
    // The pixel memory behind bits belongs to the bitmap, so it is freed only after the copy
    // above.
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    if (err) return Fail(err);
    return img;
  }

  Result<DesktopState> Describe() override {
    DesktopState s;
    // Null at moments when no window is active, such as during a switch; the window list is still
    // filled then, but there are no elements.
    HWND fg = GetForegroundWindow();
    if (fg) {
      s.has_foreground = true;
      s.foreground = WindowNode(fg);
    }
    EnumWindows(AddTopLevel, reinterpret_cast<LPARAM>(&s.windows));
    s.source = "UI Automation";
    // Where UI Automation is missing (or finds nothing, as with some older programs), the
    // foreground window's child windows stand in for its elements.
    if (fg && (!UiaElements(fg, &s.elements) || s.elements.empty())) {
      s.elements.clear();
      s.source = "window enumeration";
      EnumChildWindows(fg, AddChild, reinterpret_cast<LPARAM>(&s.elements));
    }
    if (!fg) s.source = "window enumeration";
    return s;
  }

 private:
  RealClock clock_;
};

}  // namespace

std::unique_ptr<Desktop> NewSystemDesktop() { return std::make_unique<WindowsDesktop>(); }

std::string PrepareProcess() {
  // Looked up at run time: older Windows versions (and Wine builds) lack the newer calls.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set_context = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // The forms are tried from the most capable down and the first success wins. A system can have
  // this call and still refuse V2, hence the second try through the same pointer.
  if (set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return "per-monitor v2";
  }
  if (set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return "per-monitor";
  if (SetProcessDPIAware()) return "system";
  return "unaware";
}

}  // namespace tobrinel::wmcp
