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

#include "platform/platform.h"
#include "windows-mcp/desktop.h"

namespace tobrinel::wmcp {

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // a JSON Schema of the arguments object
};

// The largest PNG a screenshot sends. As base64 inside one message line it must stay below the
// agent's line cap of 64 MiB with room for the texts (server.cc checks this at compile time); a
// bigger capture is sent at half its size, as often as needed.
inline constexpr std::size_t kMaxImageBytes = std::size_t{40} << 20;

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
    std::size_t max_image_bytes = kMaxImageBytes;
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
  Result<platform::ToolResult> scroll(const Context& ctx, const nlohmann::json& args);
  Result<platform::ToolResult> shortcut(const nlohmann::json& args);
  Result<platform::ToolResult> screenshot(const nlohmann::json& args);
  Result<platform::ToolResult> snapshot(const nlohmann::json& args);

  Desktop& desktop_;
  Options opts_;
};

// The result texts of Screenshot: "Screenshot Size: (W,H)" (with `shrunk`, for an image smaller
// than the area: "Screenshot Original Size: (W,H)") and "Visible Displays: (l,t,r,b) ...".
std::string ScreenshotText(const platform::Rect& area, const std::vector<platform::Rect>& monitors,
                           bool shrunk = false);
// The image at half its width and height (rounded up), each pixel the mean of up to four.
platform::Image HalfSize(const platform::Image& img);
// The Snapshot text: the foreground window, the visible windows and the foreground window's
// interactive elements, each with its rectangle as (x,y,x2,y2) and its name in double quotes.
std::string SnapshotText(const DesktopState& state);

}  // namespace tobrinel::wmcp
