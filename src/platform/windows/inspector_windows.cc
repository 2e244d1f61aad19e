/*
 * Answers "which element is here" by passing each call to one long-lived worker thread through a
 * one-slot queue. A call builds a request with an answer queue of its own, sends it and waits
 * there, so an answer cannot reach another caller. The worker opens the source, serves requests
 * until the queue is closed and closes the source on the same thread. The outcome of the start is
 * kept for later calls. Focus look-ups also take a Win32 reading, which can add the password mark
 * or stand in when the worker's answer is a failure.
 */
#include "platform/windows/inspector_windows.h"

#include "platform/windows/uia_windows.h"
// After windows.h (through uia_windows.h).
#include <optional>

#include "base/select.h"
#include "base/win.h"
#include "platform/input_text.h"

namespace tobrinel::platform {

using win::Narrow;

// Held by both the asking call and the worker through a shared_ptr, so it outlives a caller that
// gives up early. x and y count only when focused is false.
struct WindowsInspector::Request {
  bool focused = false;
  int x = 0, y = 0;
  Queue<Result<Element>> out{1};  // a late answer lands here and is dropped with the request
};

namespace {

using SetThreadDpiAwarenessContextFn = HANDLE(WINAPI*)(HANDLE);

// Changes the calling thread alone, so it has to run on the thread that does the look-ups. The
// function is looked up at run time: where user32 lacks it, set stays null and nothing changes.
void PerMonitorAware() {
  static const SetThreadDpiAwarenessContextFn set = [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    FARPROC p = user32 ? GetProcAddress(user32, "SetThreadDpiAwarenessContext") : nullptr;
    return reinterpret_cast<SetThreadDpiAwarenessContextFn>(reinterpret_cast<void (*)()>(p));
  }();
  if (set) set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

std::string Text(void* element, int id) {
  uia::Variant v;
  if (!uia::Property(element, id, v) || (*v).vt != VT_BSTR || !(*v).bstrVal) return "";
  return Narrow((*v).bstrVal);
}

// nullopt keeps a missing or differently typed value apart from a real 0.
std::optional<long> Number(void* element, int id) {
  uia::Variant v;
  if (!uia::Property(element, id, v) || (*v).vt != VT_I4) return std::nullopt;
  return (*v).lVal;
}

bool Flag(void* element, int id) {
  uia::Variant v;
  return uia::Property(element, id, v) && (*v).vt == VT_BOOL && (*v).boolVal != VARIANT_FALSE;
}

// Every field is read on its own: one that fails stays empty.
Element Describe(void* e) {
  Element el;
  el.name = Text(e, uia::kName);
  el.automation_id = Text(e, uia::kAutomationId);
  el.class_name = Text(e, uia::kClassName);
  if (auto t = Number(e, uia::kControlType)) el.control_type = ControlTypeName(*t);
  if (auto pid = Number(e, uia::kProcessId)) el.pid = *pid;
  el.is_password = Flag(e, uia::kIsPassword);
  RECT r{};
  if (uia::BoundingRect(e, &r)) el.rect = Rect{r.left, r.top, r.right, r.bottom};
  // The window style can only add the password mark, never remove one that UI Automation gave.
  if (!el.is_password) {
    if (auto h = Number(e, uia::kNativeWindowHandle); h && *h != 0) {
      // The handle arrives as a signed 32-bit value. Going through uint32_t keeps a high bit from
      // spreading: 0x80000010 stays that, where a direct 64-bit cast would give
      // 0xFFFFFFFF80000010.
      el.is_password = IsPasswordEdit(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(*h)));
    }
  }
  return el;
}

class UiaSource final : public ElementSource {
 public:
  Error Open() override {
    PerMonitorAware();
    init_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init_)) return ErrUiaUnavailable();
    automation_ = uia::Create();
    return automation_ ? Error() : ErrUiaUnavailable();
  }
  Result<Element> Focused() override {
    void* e = nullptr;
    return Answer(uia::GetFocusedElement(automation_, &e), e);
  }
  Result<Element> At(int x, int y) override {
    void* e = nullptr;
    return Answer(uia::ElementFromPoint(automation_, POINT{x, y}, &e), e);
  }
  void Close() override {
    uia::Release(automation_);
    automation_ = nullptr;
    // S_FALSE counts as success too and needs its own CoUninitialize. After a failed
    // CoInitializeEx there is nothing to balance. The automation object goes first, while COM is
    // still up.
    if (SUCCEEDED(init_)) CoUninitialize();
  }

 private:
  // Takes over e: it is released here on success and failure alike, after Describe has copied what
  // it needs. A call that succeeds with a null element still answers ErrNotFound.
  static Result<Element> Answer(HRESULT hr, void* e) {
    Result<Element> out = Fail(Wrap("inspector: no element", ErrNotFound()));
    if (SUCCEEDED(hr) && e) out = Describe(e);
    uia::Release(e);
    return out;
  }
  HRESULT init_ = E_FAIL;
  void* automation_ = nullptr;
};

void Worker(ElementSource* source,
            std::shared_ptr<Queue<std::shared_ptr<WindowsInspector::Request>>> requests,
            Event* ready, Error* start_err) {
  if (Error e = source->Open()) {
    source->Close();
    *start_err = e;
    // The error must be written before this, because StartOnce reads it as soon as it wakes. ready
    // and start_err point into its stack frame, so neither may be touched after firing.
    ready->Fire();
    return;
  }
  ready->Fire();
  for (;;) {
    auto r = requests->Receive(Context());
    if (!r) break;  // closed: the inspector is going
    auto& req = **r;
    Result<Element> answer = req.focused ? source->Focused() : source->At(req.x, req.y);
    // Does not block: the slot is free, as each request gets a single answer. If the caller has
    // given up, the worker just moves on to the next request.
    req.out.TrySend(answer);
  }
  source->Close();
}

}  // namespace

const Error& ErrUiaUnavailable() {
  static const Error e("inspector: UI Automation unavailable");
  return e;
}

bool IsPasswordEditClass(const std::string& class_name, std::uint32_t style) {
  std::string lower = class_name;
  // tolower needs a value in unsigned char range, and UTF-8 bytes above 127 may be negative as
  // char. "RichEdit20W" becomes "richedit20w" and matches; without the style bit it is still no
  // password field.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("edit") != std::string::npos && (style & 0x20) != 0;  // ES_PASSWORD
}

bool IsPasswordEdit(std::uintptr_t window) {
  HWND h = reinterpret_cast<HWND>(window);
  if (!h) return false;
  wchar_t cls[257];
  const int n = GetClassNameW(h, cls, 257);
  if (n <= 0) return false;
  return IsPasswordEditClass(Narrow(std::wstring_view(cls, static_cast<std::size_t>(n))),
                             static_cast<std::uint32_t>(GetWindowLongPtrW(h, GWL_STYLE)));
}

Result<Element> FocusedControl() {
  HWND fg = GetForegroundWindow();
  if (!fg) return Fail(Wrap("inspector: no foreground window", ErrNotFound()));
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // The focus belongs to a thread's input state, so the foreground window's thread is asked, not
  // ours.
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(fg, nullptr), &info) || !info.hwndFocus) {
    return Fail(Wrap("inspector: no focused control", ErrNotFound()));
  }
  Element el;
  wchar_t cls[257];
  const int n = GetClassNameW(info.hwndFocus, cls, 257);
  if (n > 0) el.class_name = Narrow(std::wstring_view(cls, static_cast<std::size_t>(n)));
  el.is_password = IsPasswordEdit(reinterpret_cast<std::uintptr_t>(info.hwndFocus));
  return el;
}

std::unique_ptr<ElementSource> NewUiaSource() { return std::make_unique<UiaSource>(); }

WindowsInspector::WindowsInspector(std::unique_ptr<ElementSource> source,
                                   std::function<Result<Element>()> classic)
    : source_(source ? std::move(source) : NewUiaSource()),
      classic_(classic ? std::move(classic) : FocusedControl) {}

WindowsInspector::~WindowsInspector() {
  std::shared_ptr<Queue<std::shared_ptr<Request>>> q;
  {
    std::lock_guard lock(mu_);
    q = requests_;
  }
  // Closing ends the worker's Receive and with it the loop. The join must come before the members
  // go, since the worker uses source_ through a raw pointer.
  if (q) q->Close();
  if (worker_.joinable()) worker_.join();
}

Error WindowsInspector::StartOnce() {
  std::lock_guard lock(mu_);
  // Later callers get the first outcome. Those that arrive during the start wait on mu_ until it
  // is known.
  if (started_) return start_err_;
  started_ = true;
  requests_ = std::make_shared<Queue<std::shared_ptr<Request>>>(1);
  Event ready;
  Error err;
  // The worker writes to ready and err on this stack, so the wait below uses a context of its own
  // rather than the caller's.
  worker_ = std::thread(Worker, source_.get(), requests_, &ready, &err);
  (void)Wait(Context(), ready);
  start_err_ = err;
  return start_err_;
}

Result<Element> WindowsInspector::Ask(const Context& ctx, bool focused, int x, int y) {
  if (Error e = StartOnce()) return Fail(e);
  auto req = std::make_shared<Request>();
  req->focused = focused;
  req->x = x;
  req->y = y;
  // requests_ is read without the lock: it is set once, before StartOnce first returns.
  if (Error e = requests_->Send(ctx, req)) return Fail(e);
  auto answer = req->out.Receive(ctx);
  if (!answer) return Fail(answer.error());
  return std::move(*answer);
}

Result<Element> WindowsInspector::ElementAt(const Context& ctx, int x, int y) {
  return Ask(ctx, false, x, y);
}

Result<Element> WindowsInspector::FocusedElement(const Context& ctx) {
  // Read before Ask, which may wait behind other requests while the focus moves on.
  auto classic = classic_();
  auto found = Ask(ctx, true, 0, 0);
  if (found) {
    if (classic && classic->is_password) found->is_password = true;
    return found;
  }
  // Any failure of the worker's answer, a canceled wait included, falls back to the Win32 reading.
  // If both fail, the worker's error is the one returned.
  if (classic) return classic;
  return found;
}

}  // namespace tobrinel::platform
