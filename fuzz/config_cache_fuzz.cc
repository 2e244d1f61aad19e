// config.json is written by us but lives in the user's data folder, where anything may change it,
// and a torn write leaves any prefix of it. Besides not crashing: a cache that decodes is written
// back in one canonical form, which decodes to the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = FromJSON(text);
  if (!c) return 0;
  const std::string once = ToJSON(*c);
  auto again = FromJSON(once);
  if (!again) {
    std::fprintf(stderr, "canonical cache does not decode: %s\n", once.c_str());
    std::abort();
  }
  if (ToJSON(*again) != once) {
    std::fprintf(stderr, "canonical cache changes on a second round: %s\n", once.c_str());
    std::abort();
  }
  return 0;
}
