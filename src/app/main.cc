// Process entry of the agent.
#include <cstdio>
#include <cstring>

#include "app/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("%s\n", tobrinel::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: tobrinel-desktop [--version]\n");
  return 2;
}
