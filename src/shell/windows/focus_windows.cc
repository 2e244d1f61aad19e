/*
 * Watches which window has the foreground around an overlay change and hands it back to another
 * program when this process ends up with it. Both focus wrappers run the caller's callback on the
 * calling thread and then block it while they poll, for roughly 300 ms at most. The handle
 * FocusTracker::End returns can serve as the candidate for HideKeepingFocus, which checks it again
 * because a window may vanish in the meantime.
 */
#include "shell/windows/focus_windows.h"

#include <chrono>
#include <condition_variable>
#include <string>

#include "base/win.h"

namespace tobrinel::shell::win {
namespace {

// DWMWA_CLOAKED, read through GetProcAddress: dwmapi is not on every system the agent may meet
// (Wine), and a failed read means "not cloaked".
constexpr DWORD kDwmCloaked = 14;
using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

bool Cloaked(HWND h) {
  // Looked up once, on the first call; the library is never freed, so the pointer stays valid.
  static const auto fn = [] {
    HMODULE m = ::LoadLibraryW(L"dwmapi.dll");
    return m ? reinterpret_cast<DwmGetWindowAttributeFn>(
                   reinterpret_cast<void*>(::GetProcAddress(m, "DwmGetWindowAttribute")))
             : nullptr;
  }();
  if (fn == nullptr) return false;
  DWORD cloaked = 0;
  if (FAILED(fn(h, kDwmCloaked, &cloaked, sizeof cloaked))) return false;
  return cloaked != 0;
}

// Sleeps in small steps for at most `total`, stopping early when `done` says so.
template <typename Fn>
void Poll(std::chrono::milliseconds total, std::chrono::milliseconds step, Fn done) {
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return;
    ::Sleep(static_cast<DWORD>(step.count()));
  }
}

}  // namespace

bool Ours(HWND h) {
  if (h == nullptr) return false;
  // Stays 0 for a dead handle, so a destroyed window counts as not ours; callers pair this with
  // Alive.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(h, &pid);
  return pid == ::GetCurrentProcessId();
}

bool Alive(HWND h) { return h != nullptr && ::IsWindow(h) && ::IsWindowVisible(h); }

bool Usable(HWND h) {
  if (!Alive(h) || ::IsIconic(h)) return false;
  if (::GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return false;
  return !Cloaked(h);
}

HWND TopmostOtherWindow() {
  HWND h = ::GetTopWindow(nullptr);
  // The z-order can change during the walk, so the step limit keeps it from looping endlessly.
  for (int i = 0; h != nullptr && i < 1000; ++i) {
    if (!Ours(h) && Usable(h)) return h;
    h = ::GetWindow(h, GW_HWNDNEXT);
  }
  return nullptr;
}

void ShowKeepingFocus(const std::function<void()>& show) {
  HWND before = ::GetForegroundWindow();
  show();
  if (before == nullptr || Ours(before)) return;
  // Showing a window may still move the foreground to our process on some systems: for a short
  // while, hand it back each time that happens.
  Poll(std::chrono::milliseconds(300), std::chrono::milliseconds(15), [&] {
    HWND now = ::GetForegroundWindow();
    if (now != nullptr && now != before && Ours(now) && Alive(before)) {
      ::SetForegroundWindow(before);
    }
    // Never done early: the foreground may be taken more than once within the 300 ms.
    return false;
  });
}

void HideKeepingFocus(const std::function<void()>& hide, HWND candidate) {
  HWND now = ::GetForegroundWindow();
  // A foreign window in front right now is more recent than the caller's candidate, so it wins.
  if (now != nullptr && !Ours(now)) candidate = now;
  hide();
  bool moved = false;
  Poll(std::chrono::milliseconds(300), std::chrono::milliseconds(25), [&] {
    HWND f = ::GetForegroundWindow();
    moved = f != nullptr && !Ours(f);
    return moved;
  });
  if (moved) return;
  if (candidate == nullptr || Ours(candidate) || !Alive(candidate))
    candidate = TopmostOtherWindow();
  if (candidate != nullptr) ::SetForegroundWindow(candidate);
}

Error ExcludeFromCapture(HWND h) {
  if (h == nullptr) return Error("overlay has no window handle yet");
  if (!::SetWindowDisplayAffinity(h, WDA_EXCLUDEFROMCAPTURE)) {
    return tobrinel::win::LastError("SetWindowDisplayAffinity", "overlay");
  }
  return Error();
}

void FocusTracker::Start() {
  std::lock_guard lock(mu_);
  if (poll_.joinable()) return;
  poll_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      HWND f = ::GetForegroundWindow();
      if (f != nullptr && !Ours(f)) {
        std::lock_guard l(mu_);
        last_ = f;
      }
      std::unique_lock l(m);
      // The predicate is always false, so only the timeout or a stop request ends the wait; End
      // need not sit out the 250 ms.
      cv.wait_for(l, stop, std::chrono::milliseconds(250), [] { return false; });
    }
  });
}

HWND FocusTracker::End() {
  std::jthread poll;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined after releasing it: the polling thread locks mu_ to
    // store last_, so joining while holding it could deadlock.
    poll = std::move(poll_);
  }
  if (poll.joinable()) {
    poll.request_stop();
    poll.join();
  }
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tobrinel::shell::win
