// The helper program's MCP server: the toolbox's tools offered over MCP, and the settings the
// agent passes through the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "mcp/server.h"
#include "windows-mcp/tools.h"

namespace tobrinel::wmcp {

// The name and version of the initialize answer. The version carries "+tobrinel." so that the
// agent can tell its own helper from another program with the same tools.
inline constexpr const char* kServerName = "windows-mcp";
std::string ServerVersion();

// What the environment asks of the helper.
struct Settings {
  std::vector<std::string> tools;              // WINDOWS_MCP_TOOLS; empty: all
  std::chrono::milliseconds type_interval{0};  // WINDOWS_MCP_TYPE_INTERVAL_MS
  std::vector<std::string> warnings;           // what was ignored, for the log
};

// Reads the settings from the two variables' values (nullopt: not set). Unknown tool names and
// an interval that is not a whole number from 0 to 10000 are ignored with a warning.
Settings ReadSettings(const std::optional<std::string>& tools,
                      const std::optional<std::string>& type_interval_ms);

// The server options that offer `toolbox`'s tools and run calls through it, logging each call's
// tool, outcome and duration (never its arguments: they may hold typed passwords).
// REQUIRES: `toolbox` outlives the server.
mcp::ServerOptions NewServerOptions(Toolbox& toolbox, log::Logger log);

}  // namespace tobrinel::wmcp
