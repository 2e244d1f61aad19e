// The release feed and the pending record come from the network and from a file anyone with the
// user's rights can write. Besides not crashing: a feed that decodes keeps its fields as they were,
// and a pending record that decodes names a plain file inside the update folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/semver.h"
#include "update/update.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = ParseFeed(text)) {
    (void)Canonical(f->version);
    if (!f->sha256.empty() && text.find('"') == std::string_view::npos) Die("no strings", text);
  }
  if (auto p = ParsePending(text)) {
    if (p->file.empty() || p->file.find_first_of("/\\:") != std::string::npos || p->file == "." ||
        p->file == "..") {
      Die("pending file is not a plain name", text);
    }
  }
  return 0;
}
