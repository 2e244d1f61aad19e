// A stand-in for the automation helper program that can misbehave on purpose. The environment
// variable TOBRINEL_TEST_HELPER chooses how:
//   (unset)       a well-behaved helper with the seven tools; Snapshot describes how it was
//                 started (working directory, arguments, PATH, WINDOWS_MCP_TOOLS)
//   extra-tool    offers an eighth tool
//   die-on-call   exits with status 3 when a tool is called
//   hang          never answers a tool call and does not exit when its input ends
//   deaf          answers the handshake and the tool list, then never reads its input again
//   garbage       answers a tool call with a line that is not JSON
//   no-handshake  writes "bad config" to its error output and exits with status 2
// With the arguments "spawn-hanging-child" it is instead the parent of a helper in mode "hang",
// started through the agent's launcher: it prints the child's process id and waits for ever.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/sys.h"
#include "helper/helper.h"
#include "helper/process.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/stdio.h"

namespace {

using namespace tobrinel;

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int SpawnHangingChild(const char* self) {
  helper::Command cmd;
  cmd.exe = self;
  cmd.args = {"serve"};
  cmd.env = helper::CurrentEnvironment();
  cmd.env.push_back("TOBRINEL_TEST_HELPER=hang");
  auto p = helper::OsLauncher()->Start(cmd, nullptr);
  if (!p) {
    std::printf("error %s\n", p.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("%d\n", (*p)->Pid());
  std::fflush(stdout);
  SleepForever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "spawn-hanging-child") return SpawnHangingChild(argv[0]);
  std::string mode = sys::Getenv("TOBRINEL_TEST_HELPER").value_or("");
  auto out = mcp::StdoutWriter();
  if (mode == "no-handshake") {
    std::fputs("bad config\n", stderr);
    return 2;
  }
  std::fputs("test helper ready\n", stderr);
  std::fflush(stderr);

  std::string started;
  {
    std::error_code ec;
    started = "cwd=" + std::filesystem::current_path(ec).string() + "\nargs=";
    for (int i = 1; i < argc; ++i) started += std::string(i > 1 ? " " : "") + argv[i];
    started += "\nPATH=" + sys::Getenv("PATH").value_or("");
    started += "\nWINDOWS_MCP_TOOLS=" + sys::Getenv("WINDOWS_MCP_TOOLS").value_or("");
  }

  mcp::ServerOptions o;
  o.info = {"windows-mcp", "0.0.1+tobrinel.test"};
  for (const auto& t : helper::ToolList())
    o.tools.push_back(mcp::Tool{t, "", {{"type", "object"}}});
  if (mode == "extra-tool") o.tools.push_back(mcp::Tool{"Wait", "", {{"type", "object"}}});
  o.call = [&](const Context&, const std::string& name, const mcp::Json&) {
    if (mode == "die-on-call") {
      std::fputs("dying now\n", stderr);
      std::fflush(stderr);
      std::_Exit(3);
    }
    if (mode == "hang") SleepForever();
    if (mode == "garbage") (void)out->Write("garbage garbage\n");
    if (name == "Snapshot") return mcp::CallToolResult{{mcp::ContentItem::Text(started)}, false};
    return mcp::CallToolResult{{mcp::ContentItem::Text("did " + name)}, false};
  };
  mcp::Server server(o);
  auto in = mcp::StdinReader();
  if (mode == "deaf") {
    mcp::LineReader lines(*in);
    for (;;) {
      auto line = lines.ReadLine();
      if (!line || !*line) return 0;
      auto msg = mcp::ParseMessage(**line);
      if (!msg) continue;
      if (auto answer = server.Handle(Context(), *msg)) {
        (void)out->Write(mcp::EncodeMessage(*answer) + "\n");
      }
      if (msg->method == "tools/list") {
        std::fputs("not reading any more\n", stderr);
        std::fflush(stderr);
        SleepForever();
      }
    }
  }
  (void)server.Serve(Context(), *in, *out);
  if (mode == "hang") SleepForever();
  return 0;
}
