/*
 * Turns two optional text values into helper settings and wraps a toolbox as the options of an MCP
 * server. The tool list is copied once, while the options are built. Each later call runs through
 * one callback, which times Toolbox::Call, logs the outcome and turns the result into protocol
 * content. A failed tool stays an ordinary result with its error mark set.
 */
#include "windows-mcp/server.h"

#include <charconv>

namespace tobrinel::wmcp {

// The biggest screenshot, as base64, with 8 MiB left for its texts and the message around it.
static_assert(kMaxImageBytes / 3 * 4 + (std::size_t{8} << 20) < mcp::kMaxLineBytes,
              "a screenshot must fit into one message line");

std::string ServerVersion() { return std::string(TOBRINEL_VERSION) + "+tobrinel.helper"; }

Settings ReadSettings(const std::optional<std::string>& tools,
                      const std::optional<std::string>& type_interval_ms) {
  Settings s;
  std::vector<std::string> unknown;
  if (tools && !tools->empty()) s.tools = OfferedTools(*tools, &unknown);
  for (const std::string& u : unknown)
    s.warnings.push_back("unknown tool in WINDOWS_MCP_TOOLS: " + u);
  if (type_interval_ms && !type_interval_ms->empty()) {
    const std::string& v = *type_interval_ms;
    int ms = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // from_chars stops at the first character it can't use, so the end check is what refuses
    // "20ms"; "+5" and " 5" fail at once and leave ms at -1.
    if (ec != std::errc() || end != v.data() + v.size() || ms < 0 || ms > 10000) {
      s.warnings.push_back("WINDOWS_MCP_TYPE_INTERVAL_MS is not a whole number from 0 to 10000");
    } else {
      s.type_interval = std::chrono::milliseconds(ms);
    }
  }
  return s;
}

mcp::ServerOptions NewServerOptions(Toolbox& toolbox, log::Logger log) {
  mcp::ServerOptions opts;
  opts.info = {kServerName, ServerVersion()};
  for (const ToolSpec& t : toolbox.List())
    opts.tools.push_back({t.name, t.description, t.input_schema});
  opts.call = [&toolbox, log](const Context& ctx, const std::string& name, const mcp::Json& args) {
    const auto start = std::chrono::steady_clock::now();
    platform::ToolResult r = toolbox.Call(name, args, ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    if (r.is_error) {
      log.Warn("tool failed", {{"tool", name}, {"took", took}, {"err", r.Text()}});
    } else {
      log.Info("tool done", {{"tool", name}, {"took", took}});
    }
    mcp::CallToolResult out;
    out.is_error = r.is_error;
    // The items are moved out of r, so the log lines above, which read r.Text(), have to come
    // first.
    for (platform::Content& c : r.content) {
      out.content.push_back(c.type == "image"
                                ? mcp::ContentItem::Image(std::move(c.data), std::move(c.mime_type))
                                : mcp::ContentItem::Text(std::move(c.text)));
    }
    return out;
  };
  return opts;
}

}  // namespace tobrinel::wmcp
