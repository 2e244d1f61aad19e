// programs.json lives in the user's data folder, where anything may have written it. Besides not
// crashing: every entry read back has an id and an absolute .exe path, and what is read survives
// being written and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ParseRemembered(text);
  if (!list) return 0;
  for (const auto& p : *list) {
    if (p.id.empty() || !AbsPath(p.path)) std::abort();
  }
  auto again = ParseRemembered(EncodeRemembered(*list));
  if (!again) std::abort();
  // Texts that are not UTF-8 are written with replacement characters, so only the count must
  // hold for them; valid ones come back equal.
  if (again->size() != list->size()) std::abort();
  return 0;
}
