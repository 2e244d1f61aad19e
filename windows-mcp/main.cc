// windows-mcp: the automation helper program the agent starts beside itself.
//
//   windows-mcp serve --transport stdio [--config PATH]
//   windows-mcp --version
//
// It serves MCP on its standard input and output until the input ends and logs to standard
// error (the agent keeps that in helper.log). The config file is accepted because the agent
// always passes one; this helper has no settings in it.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sys.h"
#include "mcp/stdio.h"
#include "windows-mcp/desktop.h"
#include "windows-mcp/server.h"

namespace {

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "windows-mcp: %s\nusage: windows-mcp serve --transport stdio [--config PATH]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tobrinel;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s\n", wmcp::ServerVersion().c_str());
    return 0;
  }
  if (args.empty() || args[0] != "serve") return Usage("expected the command serve");
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage("missing value for " + args[i]);
    if (args[i] == "--transport") {
      if (args[i + 1] != "stdio") return Usage("unsupported transport " + args[i + 1]);
    } else if (args[i] != "--config") {
      return Usage("unknown option " + args[i]);
    }
  }

  log::Logger log(log::NewTextHandler(log::StderrWriter(), log::Level::Info));
  const std::string dpi = wmcp::PrepareProcess();
  const wmcp::Settings settings = wmcp::ReadSettings(sys::Getenv("WINDOWS_MCP_TOOLS"),
                                                     sys::Getenv("WINDOWS_MCP_TYPE_INTERVAL_MS"));
  for (const std::string& w : settings.warnings) log.Warn("setting ignored", {{"why", w}});

  auto desktop = wmcp::NewSystemDesktop();
  wmcp::Toolbox toolbox(*desktop, {settings.tools, settings.type_interval});
  mcp::Server server(wmcp::NewServerOptions(toolbox, log));
  log::Strings offered;
  for (const wmcp::ToolSpec& t : toolbox.List()) offered.push_back(t.name);
  log.Info("serving",
           {{"version", wmcp::ServerVersion()}, {"dpi_awareness", dpi}, {"tools", offered}});

  auto in = mcp::StdinReader();
  auto out = mcp::StdoutWriter();
  if (Error err = server.Serve(Context(), *in, *out)) {
    log.Error("connection failed", {{"err", err}});
    return 1;
  }
  log.Info("input ended");
  return 0;
}
