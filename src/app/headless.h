// The agent without a window: the engine and the executor under one root context, with what the
// user needs to see printed on the terminal (the pairing code and its QR code, the connection
// state, the queue). Ctrl-C ends it in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "base/context.h"
#include "base/log.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "identity/pair.h"
#include "protocol/messages.h"

namespace tobrinel::app {

// The user name as the service shows it: without a "DOMAIN\" in front, and cut before an "@"
// that is not its first character.
std::string ShortUserName(std::string raw);

// The capabilities this build offers: "sync", and "execute" only when actions can be carried out
// (simulated, as long as no real actuator is built in).
std::vector<std::string> Capabilities(bool simulate);

// Hands server messages to the executor; recording messages are refused, since this agent has no
// recorder.
class Router {
 public:
  Router(executor::Executor* exec, log::Logger log) : exec_(exec), log_(std::move(log)) {}
  void Handle(const Context& ctx, const protocol::Message& m, const engine::Reply& reply);

 private:
  executor::Executor* exec_;
  log::Logger log_;
};

// Server text made safe for a terminal: C0 and C1 control characters (escape sequences that
// could clear the screen or set the window title, line breaks, DEL) are removed, and bytes that
// are not UTF-8 become U+FFFD.
std::string TerminalText(std::string_view text);

// What the terminal shows: one line per change, never a token or a key. Every text that comes
// from the server passes TerminalText. Thread-safe.
class ConsoleView {
 public:
  explicit ConsoleView(std::ostream& out) : out_(out) {}
  void PairingCode(const identity::PairingCode& pc);
  void Status(const engine::Status& s);
  void Line(const std::string& text);

 private:
  std::mutex mu_;
  std::ostream& out_;
  std::string state_;
  std::string server_;
  std::optional<std::pair<std::int64_t, std::int64_t>> counts_;
  std::string sync_state_;
  std::vector<sync::RefusedScope> refused_;
  std::string error_;
};

// The folders chosen for the sync after the command line's additions and removals (relative
// folders are taken from the current folder). A folder that cannot be chosen is an error that
// names it.
Error ApplyFolderChoice(sync::ChosenFolders& chosen, const CommandLine& cl);

// Runs the headless agent until an interrupt; returns the process's exit status.
int RunHeadless(const CommandLine& cl = {});

}  // namespace tobrinel::app
