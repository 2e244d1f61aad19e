// Keeping the keyboard focus where the user has it while the run overlay comes and goes. The
// overlay never activates itself, but Windows may still hand the foreground to our process when
// one of its windows shows or hides; these helpers put it back on the user's program.
//
// Window handles are passed as HWND; all helpers may be called from any thread.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tobrinel::shell::win {

// The window belongs to this process.
bool Ours(HWND h);
// The window exists and is visible.
bool Alive(HWND h);
// Alive, not minimised, not a tool window, and not cloaked by the window manager (a failed read
// of the cloaked attribute counts as not cloaked).
bool Usable(HWND h);
// The first window from the top of the z-order (at most 1000 steps) that is not ours and is
// usable; null when there is none.
HWND TopmostOtherWindow();

// Runs `show` (which shows a window without activating it) and, for 300 ms, takes the foreground
// back to the window that had it whenever it moved to one of our windows.
void ShowKeepingFocus(const std::function<void()>& show);
// Runs `hide`; when the foreground does not move to another program by itself within 300 ms,
// gives it to `candidate`, or to the current foreground window when that belongs to another
// program, or, when both are gone or ours, to the topmost usable window of another program.
void HideKeepingFocus(const std::function<void()>& hide, HWND candidate);

// Sets the window's display affinity so screen captures (the agent's own screenshots too) show
// what lies beneath it.
Error ExcludeFromCapture(HWND h);

// Remembers the last foreground window of another program while the overlay is up, polling
// every 250 ms on a thread of its own.
class FocusTracker {
 public:
  ~FocusTracker() { End(); }
  // Starts polling; does nothing when already polling.
  void Start();
  // Stops polling (joins the thread) and returns the last window seen; it is kept until the
  // tracker next sees one.
  HWND End();

 private:
  std::mutex mu_;
  HWND last_ = nullptr;
  std::jthread poll_;
};

}  // namespace tobrinel::shell::win
