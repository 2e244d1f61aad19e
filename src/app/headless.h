// The agent without a window: the desktop controller with the engine and the executor under one
// root context, and a terminal as its shell (the pairing code and its QR code, the connection
// state, the queue, the tray's lines). Ctrl-C ends it in order.
#pragma once

#include <string>
#include <vector>

#include "app/cli.h"
#include "base/error.h"
#include "sync/chosen_folders.h"

namespace tobrinel::app {

// The user name as the service shows it: without a "DOMAIN\" in front, and cut before an "@"
// that is not its first character.
std::string ShortUserName(std::string raw);

// The capabilities this build offers: "sync", "execute" when actions can be carried out (on
// Windows through the automation helper, elsewhere only simulated), and "record" only when the
// platform has input hooks for the recorder.
std::vector<std::string> Capabilities(bool execute, bool record = false);
// Whether this build carries out actions: always on Windows, elsewhere only when simulating.
bool CanExecute(bool simulate);

// The folders chosen for the sync after the command line's additions and removals (relative
// folders are taken from the current folder). A folder that cannot be chosen is an error that
// names it.
Error ApplyFolderChoice(sync::ChosenFolders& chosen, const CommandLine& cl);

// Runs the headless agent until an interrupt; returns the process's exit status.
int RunHeadless(const CommandLine& cl = {});

}  // namespace tobrinel::app
