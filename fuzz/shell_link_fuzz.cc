// Shortcut files are written by any program on the PC: the reader must refuse every malformed
// file with an error and never read outside the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link =
      tobrinel::platform::lnk::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (link) {
    // Touch every text so that a bad length shows up under the sanitizers.
    volatile std::size_t n = link->target.size() + link->network.size() +
                             link->relative_path.size() + link->working_dir.size() +
                             link->arguments.size();
    (void)n;
  }
  return 0;
}
