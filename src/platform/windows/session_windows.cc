#include "platform/windows/session_windows.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wtsapi32.h>

#include <functional>
#include <map>

#include "base/select.h"
#include "net/winhttp/winhttp_util.h"

namespace tobrinel::platform {

namespace {

using net::win::ErrorFromCode;

constexpr wchar_t kClassName[] = L"TobrinelSessionWatcher";
constexpr Duration kAckLimit = std::chrono::seconds(3);
constexpr Duration kThreadEndLimit = std::chrono::seconds(2);

// Answers true with *result when it handled the message.
using Handler = std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)>;

// One window procedure serves every watcher window of the process; it finds the window's own
// handler here.
class Handlers {
 public:
  void Add(HWND h, std::shared_ptr<Handler> handler) {
    std::lock_guard<std::mutex> l(mu_);
    map_[h] = std::move(handler);
  }
  void Remove(HWND h) {
    std::lock_guard<std::mutex> l(mu_);
    map_.erase(h);
  }
  std::shared_ptr<Handler> Find(HWND h) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<HWND, std::shared_ptr<Handler>> map_;
};

Handlers& Registry() {
  static Handlers* h = new Handlers();  // never destroyed: window threads may outlive statics
  return *h;
}

LRESULT CALLBACK SessionWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (auto handler = Registry().Find(h)) {
    LRESULT result = 0;
    if ((*handler)(msg, wp, lp, &result)) return result;
  }
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

// Once per process; a failed attempt is reported to its caller and tried again by the next.
Error RegisterWindowClass(HINSTANCE module) {
  static std::mutex mu;
  static bool registered = false;
  std::lock_guard<std::mutex> l(mu);
  if (registered) return Error();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SessionWndProc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) {
    DWORD code = GetLastError();
    if (code != ERROR_CLASS_ALREADY_EXISTS) return ErrorFromCode("RegisterClassEx", code);
  }
  registered = true;
  return Error();
}

const char* ChangeKind(WPARAM code) {
  switch (code) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      return "connected";
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      return "disconnected";
    case WTS_SESSION_LOCK:
      return "locked";
    case WTS_SESSION_UNLOCK:
      return "unlocked";
    default:
      return nullptr;
  }
}

// Hands one event to the sink and, for the end of the session, holds the caller (the window
// procedure, and with it the system's end-of-session processing) until the consumer acknowledges
// or the bound passes.
void Emit(const Context& ctx, Clock& clock, Queue<SessionEvent>& sink, const char* kind,
          bool with_ack) {
  SessionEvent ev;
  ev.kind = kind;
  ev.time = clock.Now();
  if (with_ack) ev.ack = std::make_shared<Event>();
  std::shared_ptr<Event> ack = ev.ack;
  if (sink.Send(ctx, std::move(ev))) return;  // the context ended first: dropped
  if (!ack) return;
  auto timer = clock.NewTimer(kAckLimit);
  Select(ctx, {On(*ack), On(timer->Done())});
  timer->Stop();
}

struct StartReport {
  Event done;
  Error err;  // written before done fires
};

}  // namespace

SessionWatcher::SessionWatcher(Clock* clock) {
  if (!clock) {
    own_clock_ = std::make_unique<RealClock>();
    clock = own_clock_.get();
  }
  clock_ = clock;
}

SessionWatcher::~SessionWatcher() {
  if (thread_.joinable()) thread_.join();
}

std::uintptr_t SessionWatcher::Handle() {
  std::lock_guard<std::mutex> l(mu_);
  return hwnd_;
}

Error SessionWatcher::Watch(const Context& ctx, std::shared_ptr<Queue<SessionEvent>> sink) {
  if (!sink) return Error("session watcher: no event queue");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (watching_) return Error("session watcher: already watching");
    watching_ = true;
  }
  struct Done {
    SessionWatcher* w;
    ~Done() {
      std::lock_guard<std::mutex> l(w->mu_);
      w->watching_ = false;
    }
  } done{this};
  // A thread left behind by an earlier Watch that gave up on it.
  if (thread_.joinable()) thread_.join();

  auto start = std::make_shared<StartReport>();
  auto finished = std::make_shared<Event>();
  Clock& clock = *clock_;
  thread_ = std::thread([this, ctx, sink, start, finished, &clock] {
    struct Finish {
      Event& e;
      ~Finish() { e.Fire(); }
    } finish{*finished};
    auto report = [&start](Error e) {
      start->err = std::move(e);
      start->done.Fire();
    };

    HINSTANCE module = GetModuleHandleW(nullptr);
    if (Error e = RegisterWindowClass(module)) return report(e);
    HWND h = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, module,
                             nullptr);
    if (!h) return report(ErrorFromCode("CreateWindowEx", GetLastError()));

    Registry().Add(h, std::make_shared<Handler>(
                          [ctx, sink, h, &clock](UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
                            switch (msg) {
                              case WM_QUERYENDSESSION:
                                *result = 1;  // the session may end
                                return true;
                              case WM_ENDSESSION:
                                if (wp != 0) {
                                  // ENDSESSION_LOGOFF is the highest bit of the flags.
                                  bool logoff =
                                      static_cast<std::int32_t>(static_cast<std::uint32_t>(lp)) < 0;
                                  Emit(ctx, clock, *sink, logoff ? "logoff" : "ended", true);
                                }
                                *result = 0;
                                return true;
                              case WM_WTSSESSION_CHANGE:
                                if (const char* kind = ChangeKind(wp))
                                  Emit(ctx, clock, *sink, kind, false);
                                *result = 0;
                                return true;
                              case WM_DESTROY:
                                // The notifications must be given up while the window still exists.
                                WTSUnRegisterSessionNotification(h);
                                return false;
                              default:
                                return false;
                            }
                          }));

    if (!WTSRegisterSessionNotification(h, NOTIFY_FOR_THIS_SESSION)) {
      Error e = ErrorFromCode("WTSRegisterSessionNotification", GetLastError());
      Registry().Remove(h);
      DestroyWindow(h);
      // DestroyWindow posted the quit message meant for the loop that never ran.
      MSG m;
      PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
      return report(e);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      hwnd_ = reinterpret_cast<std::uintptr_t>(h);
    }
    report(Error());

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      hwnd_ = 0;
    }
    if (IsWindow(h)) DestroyWindow(h);  // the loop ended without WM_CLOSE
    Registry().Remove(h);
  });

  (void)Wait(Context(), start->done);  // the window thread always reports
  if (start->err) {
    thread_.join();
    return start->err;
  }

  (void)Wait(Context(), ctx.Done());
  {
    std::lock_guard<std::mutex> l(mu_);
    if (hwnd_) PostMessageW(reinterpret_cast<HWND>(hwnd_), WM_CLOSE, 0, 0);
  }
  auto timer = clock.NewTimer(kThreadEndLimit);
  Select(Context(), {On(*finished), On(timer->Done())});
  timer->Stop();
  if (!finished->Fired()) return Error("session watcher: window thread did not end");
  thread_.join();
  return ctx.Err();
}

}  // namespace tobrinel::platform
