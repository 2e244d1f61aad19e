// Process entry of the agent.
#include <cstdio>
#include <cstring>

#include "app/startup.h"
#include "app/version.h"
#include "base/sys.h"

int main(int argc, char** argv) {
  using namespace tobrinel;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("%s\n", kVersion);
      return 0;
    }
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: tobrinel-desktop [--version]\n");
    return 2;
  }
  app::StartOptions opts;
  opts.version = kVersion;
  opts.server = sys::Getenv("TOBRINEL_SERVER_URL").value_or("");
  auto started = app::Start(opts);
  if (!started) {
    if (Is(started.error(), instance::ErrOtherSession())) {
      std::fprintf(stderr, "Tobrinel läuft bereits in einer anderen Sitzung.\n");
      return 0;
    }
    std::fprintf(stderr, "tobrinel: %s\n", started.error().Text().c_str());
    return 1;
  }
  // The engine, the executor and the window shell are composed here as they land.
  started->log.Info("tobrinel desktop stopped");
  (void)started->close_log();
  started->lock.Release();
  return 0;
}
