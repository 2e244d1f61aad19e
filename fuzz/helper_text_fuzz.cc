// The helper's screenshot and desktop texts come from another program: reading the geometry and
// rewriting positions must take any bytes, and quoted text must come through unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actuator/geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::actuator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = ParseGeometry(text, 1280, 720);
  Geometry geo = g ? *g : Geometry{0, 0, 1280, 720, 0};
  geo.scale = 0.5;
  (void)ScreenshotWidth(text);
  const std::string out = SnapshotInShotPixels(text, geo);
  // Every double quote of the input is copied.
  std::size_t in_quotes = 0, out_quotes = 0;
  for (char c : text) in_quotes += c == '"';
  for (char c : out) out_quotes += c == '"';
  if (in_quotes != out_quotes) std::abort();
  return 0;
}
