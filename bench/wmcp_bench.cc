// Latency of the automation helper's two hot tools on the real desktop: one Click and one
// full-screen Screenshot, each as a tool call in process and as an MCP round trip (JSON and
// base64 included) over in-memory pipes; the Screenshot also split into capture and PNG encoding.
// Windows only (run under Wine by bench/wmcp_bench.sh on a 1920x1080 display).
//
//   wmcp_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "image/png.h"
#include "mcp/client.h"
#include "windows-mcp/desktop.h"
#include "windows-mcp/server.h"

namespace {

using namespace tobrinel;
using Clock = std::chrono::steady_clock;

void Measure(const char* what, int rounds, const std::function<bool()>& once) {
  std::vector<double> ms;
  // One round first, untimed: the first call pays for loading codecs and touching fresh memory.
  for (int i = -1; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!once()) {
      std::printf("%-34s failed\n", what);
      return;
    }
    if (i >= 0)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %8.2f ms   p90 %8.2f ms   min %8.2f ms   (%d rounds)\n", what,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  std::printf("dpi awareness: %s\n", wmcp::PrepareProcess().c_str());
  auto desktop = wmcp::NewSystemDesktop();
  auto screen = desktop->Screen();
  if (!screen) {
    std::printf("no screen: %s\n", screen.error().Text().c_str());
    return 1;
  }
  std::printf("virtual desktop: %dx%d\n", screen->Width(), screen->Height());
  wmcp::Toolbox tools(*desktop, {});
  const nlohmann::json click = {{"loc", {screen->x0 + 5, screen->y0 + 5}}};

  Measure("Click (tool call)", rounds, [&] { return !tools.Call("Click", click).is_error; });
  Measure("Screenshot (tool call)", rounds,
          [&] { return !tools.Call("Screenshot", nlohmann::json::object()).is_error; });
  platform::Image img;
  Measure("  of which: GDI capture", rounds, [&] {
    auto r = desktop->Capture(*screen);
    if (r) img = std::move(*r);
    return r.has_value();
  });
  Measure("  of which: PNG encoding", rounds,
          [&] { return image::EncodePNG(img.width, img.height, img.rgba).has_value(); });

  // The same calls as MCP round trips through the server and the agent's client.
  mcp::Server server(wmcp::NewServerOptions(tools, log::Logger()));
  mcp::Pipe to_server, to_client;
  std::thread serving([&, in = to_server.TakeReader(), out = to_client.TakeWriter()] {
    (void)server.Serve(Context(), *in, *out);
    (void)out->Close();
  });
  {
    mcp::Client client(to_client.TakeReader(), to_server.TakeWriter(),
                       mcp::ClientOptions{{"wmcp-bench", "1"}});
    if (client.Initialize(Context())) {
      Measure("Click (MCP round trip)", rounds, [&] {
        auto r = client.CallTool(Context(), "Click", click);
        return r && !r->is_error;
      });
      Measure("Screenshot (MCP round trip)", rounds, [&] {
        auto r = client.CallTool(Context(), "Screenshot", nlohmann::json::object());
        return r && !r->is_error;
      });
    }
    (void)client.Close();
    serving.join();
  }
  return 0;
}
