// The automation helper process: starts the helper program (windows-mcp.exe) as a child, talks
// MCP to it over its standard input and output, checks that it offers exactly the expected
// tools, serialises tool calls, converts their results, notices when the program has died,
// restarts it within limits, and ends it with the agent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "helper/process.h"
#include "mcp/types.h"
#include "platform/platform.h"

namespace tobrinel::helper {

// The helper tool list, in this order: passed to the program, the only tools it may offer, and
// the only names that may be called.
const std::vector<std::string>& ToolList();

// Identity errors, recognised through wrapping with Is.
const Error& ErrNotInAllowlist();    // "helper: tool not in allowlist"
const Error& ErrToolListMismatch();  // "helper: tool list does not match the allowlist"
const Error& ErrProcessExited();     // "helper: process exited"
const Error& ErrTooManyRestarts();   // "helper: too many restarts"
const Error& ErrClosed();            // "helper: closed"
const Error& ErrNotStarted();        // "helper: not started"

struct HelperConfig {
  std::string exe;  // required
  // Working and state directory; default: the user's local cache directory (on Windows the
  // local application-data folder; the temporary directory when it cannot be found) joined with
  // "Tobrinel" and "helper".
  std::string dir;
  // The base environment ("NAME=value"); absent: the agent's own.
  std::optional<std::vector<std::string>> env;
  int type_interval_ms = 0;   // > 0: passed to the program
  Duration start_timeout{};   // default 60 s; one start including the handshake
  int max_restarts = 0;       // default 3 within restart_window
  Duration restart_window{};  // default 5 minutes
  log::Logger logger;         // default: drops everything
  Clock* clock = nullptr;     // default: a real clock of the Helper's own
};

// The path of the helper program next to the agent's executable:
// <dir of exe>/windows-mcp/windows-mcp.exe.
std::string HelperExeNextTo(const std::string& agent_exe);

// Keeps the last `max` bytes written to it. Thread-safe.
class TailWriter {
 public:
  explicit TailWriter(std::size_t max) : max_(max) {}
  // Always takes all of `data`.
  std::size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::string buf_;
};

// The child's environment: `base` without PATH and the variables that would change the
// program's behaviour (Python, virtual environments, Conda, uv, its own WINDOWS_MCP_ settings,
// telemetry), with a PATH of only the system folders and the program's settings appended.
std::vector<std::string> helperEnv(const std::vector<std::string>& base, int type_interval_ms);
// A text that is a JSON array of strings becomes its strings joined with "\n"; any other text
// stays as it is.
std::string decodeTextList(const std::string& text);
// Whether a result that the program did not mark as failed reads as a failure anyway.
bool looksLikeError(const platform::ToolResult& r);
platform::ToolResult convertResult(const mcp::CallToolResult& r);
// The offered tool names must equal the tool list, whatever their order.
Error checkToolNames(std::vector<std::string> offered);

class Helper final : public platform::Helper {
 public:
  // Applies the defaults; starts nothing. `launcher` null: the operating system's.
  explicit Helper(HelperConfig cfg, std::shared_ptr<Launcher> launcher = nullptr);
  ~Helper() override;

  Error Start(const Context& ctx) override;
  // A call lasts at most as long as its Context allows, also when the program has stopped reading
  // or answering. kMaxUnanswered calls in a row that end by their deadline without an answer
  // count as a hung program: it is killed, and the next call starts it again (a counted restart).
  Result<platform::ToolResult> Call(const Context& ctx, const std::string& tool,
                                    const platform::ToolArgs& args) override;
  // Ends the call in progress (if any) instead of waiting behind it, then ends the program: by
  // closing its input, and by killing it when it has not exited 5 seconds later.
  Error Close() override;

  static constexpr int kMaxUnanswered = 3;
  // The program's version from the last successful handshake.
  std::string Version();

  // For tests: the applied configuration and the current child's process id (0 when none).
  const HelperConfig& config() const { return cfg_; }
  int Pid();

  struct Running;

 private:
  Error startLocked(const Context& ctx);
  Result<std::unique_ptr<Running>> spawnHelper(const Context& ctx);
  Result<platform::ToolResult> callLocked(const Context& ctx, const std::string& tool,
                                          const platform::ToolArgs& args);
  Error ensureRunningLocked(const Context& ctx);
  Error checkTools(const Context& ctx, Running& p);
  bool diedAfter(Running& p, const Error& err);
  void dropLocked();

  HelperConfig cfg_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  log::Logger log_;
  std::shared_ptr<Launcher> launcher_;

  std::mutex mu_;
  std::unique_ptr<Running> proc_;
  std::string version_;
  bool has_version_ = false;  // a handshake has succeeded once
  std::vector<Time> starts_;
  bool closed_ = false;
  bool gave_up_ = false;
  int unanswered_ = 0;  // calls in a row that ended by their deadline without an answer

  // Apart from mu_, which a call holds throughout, so that Close can reach the call in progress.
  // Never held while calling out.
  std::mutex call_mu_;
  CancelFunc call_cancel_;  // ends the call in progress
  bool closing_ = false;    // Close has begun; no new call starts
};

// NewHelper: the Helper for `cfg` as the platform interface.
std::shared_ptr<Helper> NewHelper(HelperConfig cfg);

}  // namespace tobrinel::helper
