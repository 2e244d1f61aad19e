// The shortcut reader's throughput on both targets (plain figures, as Google Benchmark does not
// build for Windows here):
//   shell_link_bench [seconds]   parses a typical Start menu shortcut (ID list, LinkInfo with
//                                Unicode paths, working folder, arguments, icon location) and a
//                                shortcut named only by its environment block, for `seconds`
//                                each (default 2), and prints files and megabytes per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shell_link.h"
#include "platform/shell_link_builder.h"

namespace {

using namespace tobrinel;

void Measure(const char* what, const std::string& data, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long long files = 0;
  std::size_t sink = 0;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) {
      auto link = platform::lnk::Parse(data);
      if (!link) {
        std::fprintf(stderr, "%s: %s\n", what, link.error().Text().c_str());
        std::exit(1);
      }
      sink += link->target.size();
    }
    files += 1000;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-12s %5zu bytes  %10.0f files/s  %8.1f MB/s  (%zu)\n", what, data.size(),
              files / took, files * data.size() / took / 1e6, sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string typical =
      testing::LinkBuilder()
          .IdList(180)
          .LocalPath("C:\\PROGRA~1\\MOZILL~1\\", "firefox.exe",
                     u"C:\\Program Files\\Mozilla Firefox\\", u"firefox.exe")
          .Unicode()
          .Name(u"Browse the web")
          .WorkingDir(u"C:\\Program Files\\Mozilla Firefox")
          .Arguments(u"-private-window")
          .IconLocation(u"C:\\Program Files\\Mozilla Firefox\\firefox.exe")
          .Extra(0xA0000003, 96)  // a tracker block, walked past only when no target was found
          .Build();
  const std::string env = testing::LinkBuilder()
                              .IdList(120)
                              .Unicode()
                              .Arguments(u"/k")
                              .Extra(0xA0000003, 96)
                              .EnvBlock("", u"%windir%\\system32\\cmd.exe")
                              .Build();
  Measure("typical", typical, seconds);
  Measure("environment", env, seconds);
  return 0;
}
