// The two coordinate spaces of a run. The desktop and the helper work in screen pixels (physical
// pixels of the virtual desktop); the server sees only the last full screenshot the agent sent,
// shrunk to at most 1280 pixels on its longer edge, and every position it sends or receives is in
// that screenshot's pixels ("shot pixels"). The Geometry learned from that screenshot converts
// between the two, and the helper's texts are read and rewritten here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tobrinel::actuator {

// Rounds to the nearest whole number, halves away from zero; clamped to the 64-bit range.
std::int64_t RoundHalfAway(double v);

struct Geometry {
  std::int64_t origin_x = 0;  // screen position of the screenshot's top-left pixel
  std::int64_t origin_y = 0;
  std::int64_t screen_w = 0;  // the captured screen in screen pixels
  std::int64_t screen_h = 0;
  double scale = 0;  // shot width / screen width; one factor for both axes. REQUIRES: > 0

  std::pair<std::int64_t, std::int64_t> ToScreen(std::int64_t x, std::int64_t y) const;
  std::pair<std::int64_t, std::int64_t> ToShot(std::int64_t x, std::int64_t y) const;
  bool operator==(const Geometry&) const = default;
};

// The screen size from the first "Screenshot Size: (W,H)" (or "Screenshot Original Size") line
// of the helper's screenshot text, else w and h; the origin from the smallest left and top of the
// monitors on its "Visible Displays:" line, else 0, 0. The scale is left at 0 for the caller.
// Fails with "helper_error: screenshot has no size" when the size is not positive.
Result<Geometry> ParseGeometry(std::string_view text, std::int64_t w, std::int64_t h);

// The W of the size line, or nothing.
std::optional<std::int64_t> ScreenshotWidth(std::string_view text);

// The helper's desktop description with every position outside double-quoted text converted to
// shot pixels ("(x,y)" and "(x,y,x2,y2)", written without spaces), under a first line saying so.
// Quoted text (names, titles) is copied as it is, also when it looks like a position.
std::string SnapshotInShotPixels(std::string_view text, const Geometry& g);

}  // namespace tobrinel::actuator
