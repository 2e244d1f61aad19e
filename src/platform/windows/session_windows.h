// The Windows session watcher: a hidden top-level window that receives the system's
// session-change notifications (lock, unlock, connect, disconnect) and end-of-session messages,
// turned into SessionEvents on the caller's queue.
//
//   WM_WTSSESSION_CHANGE  console/remote connect (1, 3)       "connected"
//                         console/remote disconnect (2, 4)    "disconnected"
//                         lock (7), unlock (8)                "locked", "unlocked"
//   WM_ENDSESSION         ending, log-off flag (high bit)     "logoff" (with an acknowledgement)
//                         ending, without it                  "ended"  (with an acknowledgement)
//
// Other codes, and an end-session message saying the end was cancelled, give no event.
//
// Events are handed over inside the window procedure, so the system's end-of-session processing
// waits until the consumer has taken the event and, for "logoff" and "ended", has fired its
// acknowledgement or 3 seconds have passed: long enough for the agent to stop a run and report
// it, never long enough to hold the user's log-off hostage. A consumer that never takes events
// holds the message loop until the context ends.
//
// The window must be top-level (message-only windows get no end-of-session messages) and is
// never shown. Its class "TobrinelSessionWatcher" is registered once per process; one window
// procedure serves every watcher through a registry of handlers by window handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace tobrinel::platform {

class SessionWatcher final : public Session {
 public:
  // `clock` times the acknowledgement bound and the wait for the window thread; null means a
  // real clock of its own. It must outlive the watcher.
  explicit SessionWatcher(Clock* clock = nullptr);
  // Joins a window thread that Watch gave up waiting for.
  ~SessionWatcher() override;

  // Sets the window up (an error at once when that fails), delivers events until ctx ends and
  // returns ctx's error, or "session watcher: window thread did not end" when the window's
  // thread does not finish within 2 seconds of that. One Watch at a time per watcher.
  Error Watch(const Context& ctx, std::shared_ptr<Queue<SessionEvent>> sink) override;

  // The hidden window while Watch runs, else 0.
  std::uintptr_t Handle();

 private:
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  std::mutex mu_;
  std::uintptr_t hwnd_ = 0;  // guarded by mu_
  bool watching_ = false;    // guarded by mu_
  std::thread thread_;       // touched only by the one running Watch and the destructor
};

}  // namespace tobrinel::platform
