// The agent as a Windows tray application: start-up in order, the window shell's event loop, and
// the ordered shutdown. Windows builds only.
#pragma once

#include "app/cli.h"

namespace tobrinel::app {

// Runs the tray application until the user quits; returns the process's exit status (1 with a
// "tobrinel: ..." line on standard error when it could not start).
int RunWindowed(const CommandLine& cl);

}  // namespace tobrinel::app
