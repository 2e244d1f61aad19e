// Decode takes whatever the server (or anyone in between) sends. Besides not crashing, what it
// accepts must survive a round trip: written out and read again it gives the same text, so
// nothing that was read is lost or changed by our own writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Decode(text);
  if (!m) {
    if (m.error().Text().rfind("protocol: ", 0) != 0) Die("error without prefix", m.error().Text());
    return 0;
  }
  std::string once = Encode(*m);
  auto again = Decode(once);
  if (!again) Die("own text refused", again.error().Text() + "\n" + once);
  if (TypeOf(*again) != TypeOf(*m)) Die("type changed", once);
  std::string twice = Encode(*again);
  if (twice != once) Die("round trip changed the text", once + "\n" + twice);
  return 0;
}
