// The agent without a window: the desktop controller with the engine and the executor under one
// root context, and a terminal as its shell (the pairing code and its QR code, the connection
// state, the queue, the tray's lines). Ctrl-C ends it in order.
#pragma once

#include <string>
#include <vector>

namespace tobrinel::app {

// The user name as the service shows it: without a "DOMAIN\" in front, and cut before an "@"
// that is not its first character.
std::string ShortUserName(std::string raw);

// The capabilities this build offers: "sync", and "execute" only when actions can be carried out
// (simulated, as long as no real actuator is built in).
std::vector<std::string> Capabilities(bool simulate);

// Runs the headless agent until an interrupt; returns the process's exit status.
int RunHeadless();

}  // namespace tobrinel::app
