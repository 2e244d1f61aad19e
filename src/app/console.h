// The agent's terminal: interrupts (Ctrl-C, SIGTERM, the console window closing) and text output.
// The per-OS halves live in console_posix.cc and console_windows.cc.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tobrinel::app {

// Makes the terminal print UTF-8 (the QR code is drawn with block characters). Harmless when
// output goes to a file or a pipe.
void PrepareConsole();

// Windows: a windowed program has no terminal of its own. Connects standard input and output to
// the terminal it was started from (keeping those that were redirected to files or pipes); with
// `own` and no such terminal, opens a console of its own, through which Ctrl-C arrives. Nothing
// elsewhere.
void UseConsole(bool own);

// Opens a web address or a local file in the user's browser (xdg-open; on Windows the shell's
// handler for it), without waiting for the browser.
Error OpenInBrowser(const std::string& target);

// Turns every interrupt into a call of `on_interrupt` with the number of interrupts so far (1 for
// the first). The call is made on a thread of the watcher's own, never inside a signal handler, so
// it may lock, log and cancel contexts. At most one watcher exists at a time.
//
// On Windows a console close, log-off or shutdown event gives the process only a few seconds: the
// watcher holds that event until Done() is called (or five seconds pass), so the agent can finish
// its orderly shutdown first.
class InterruptWatcher {
 public:
  static Result<std::unique_ptr<InterruptWatcher>> Install(std::function<void(int)> on_interrupt);
  // Restores the default handling and joins the watcher's thread.
  ~InterruptWatcher();

  // Tells a waiting close event that shutdown has finished.
  void Done();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  struct Impl;

 private:
  explicit InterruptWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::app
