// The seven tools of the automation helper, independent of the protocol that carries them: their
// names, descriptions and argument schemas, the checking of arguments, and the texts of their
// results. The OS work goes through a Desktop.
//
// Every failure is a result marked as an error whose text begins with "Error: ", so that a caller
// that looks only at the text still sees it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "helper/desktop.h"
#include "platform/platform.h"

namespace tobrinel::wmcp {

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // a JSON Schema of the arguments object
};

// All tools in their fixed order: Snapshot, Screenshot, Click, Type, Scroll, Shortcut, Move.
const std::vector<ToolSpec>& AllTools();

// The tools that the WINDOWS_MCP_TOOLS value offers: its comma-separated names (spaces around
// them ignored), in the fixed order; all tools when the value is empty. Names that are no tool
// are left out and added to `unknown`.
std::vector<std::string> OfferedTools(std::string_view names, std::vector<std::string>* unknown);

class Toolbox {
 public:
  struct Options {
    std::vector<std::string> offered;            // empty: all tools
    std::chrono::milliseconds type_interval{0};  // pause between typed characters
  };

  // REQUIRES: `desktop` outlives the toolbox.
  Toolbox(Desktop& desktop, Options opts);

  // The offered tools, in the fixed order.
  std::vector<ToolSpec> List() const;
  // Runs one tool. A name that is not offered, bad arguments and OS failures are error results.
  // ctx ends waits inside a call (the pause between typed characters).
  platform::ToolResult Call(std::string_view name, const nlohmann::json& args,
                            const Context& ctx = Context());

 private:
  Result<std::vector<int>> position(const nlohmann::json& args);
  Result<platform::ToolResult> click(const nlohmann::json& args);
  Result<platform::ToolResult> move(const nlohmann::json& args);
  Result<platform::ToolResult> type(const Context& ctx, const nlohmann::json& args);
  Result<platform::ToolResult> scroll(const nlohmann::json& args);
  Result<platform::ToolResult> shortcut(const nlohmann::json& args);
  Result<platform::ToolResult> screenshot(const nlohmann::json& args);
  Result<platform::ToolResult> snapshot(const nlohmann::json& args);

  Desktop& desktop_;
  Options opts_;
};

// The result texts of Screenshot: "Screenshot Size: (W,H)" and "Visible Displays: (l,t,r,b) ...".
std::string ScreenshotText(const platform::Rect& area, const std::vector<platform::Rect>& monitors);
// The Snapshot text: the foreground window, the visible windows and the foreground window's
// interactive elements, each with its rectangle as (x,y,x2,y2) and its name in double quotes.
std::string SnapshotText(const DesktopState& state);

}  // namespace tobrinel::wmcp
