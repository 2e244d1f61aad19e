// A Desktop that records what the tools asked of it, one line per call, and answers from fields
// the test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "windows-mcp/desktop.h"

namespace tobrinel::wmcp::testing {

// The input operations, Capture and Describe go through record, so they appear in calls in the
// order they were made. Screen and Monitors answer directly: they leave no line and do not run
// on_call, though they do honour fail.
class FakeDesktop final : public Desktop {
 public:
  std::vector<std::string> calls;
  Error fail;  // returned by every operation when set
  platform::Rect screen{0, 0, 300, 200};
  // Independent of screen, so a test that changes one must change the other itself if they are to
  // agree.
  std::vector<platform::Rect> monitors{{0, 0, 300, 200}};
  DesktopState state;
  bool noise = false;                  // Capture returns pixels that do not compress
  std::function<void()> on_call;       // runs at every call, after it is recorded

  Error Move(int x, int y) override { return record("move " + Pos(x, y)); }
  Error Click(int x, int y, Button b, int clicks) override {
    // Indexed by the numeric value of Button, so the order here must match the order of that enum.
    const char* names[] = {"left", "right", "middle"};
    return record("click " + Pos(x, y) + " " + names[static_cast<int>(b)] + " " +
                  std::to_string(clicks));
  }
  Error Scroll(int x, int y, bool horizontal, int notches) override {
    return record("scroll " + Pos(x, y) + (horizontal ? " h " : " v ") + std::to_string(notches));
  }
  Error Type(const Context&, const std::vector<Keystroke>& strokes,
             std::chrono::milliseconds interval) override {
    // Stored before the outcome is decided, so the strokes are kept even when fail is set. Each
    // call replaces those of the one before.
    typed = strokes;
    return record("type " + std::to_string(strokes.size()) + " every " +
                  std::to_string(interval.count()) + "ms");
  }
  Error Press(const std::vector<std::uint16_t>& keys) override {
    std::ostringstream line;
    line << "press";
    // Codes are written in decimal: ctrl+c, 0x11 and 0x43, gives "press 17 67".
    for (auto k : keys) line << ' ' << k;
    return record(line.str());
  }
  Result<platform::Rect> Screen() override {
    if (fail) return Fail(fail);
    return screen;
  }
  Result<std::vector<platform::Rect>> Monitors() override {
    if (fail) return Fail(fail);
    return monitors;
  }
  Result<platform::Image> Capture(const platform::Rect& area) override {
    if (Error err = record("capture " + Pos(area.x0, area.y0) + "-" + Pos(area.x1, area.y1))) {
      return Fail(err);
    }
    platform::Image img;
    img.width = area.Width();
    img.height = area.Height();
    // Fills the alpha byte as well as the colours. The cast comes first so that the product is
    // computed in size_t and cannot overflow int.
    img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0x80);
    if (noise) {
      // A xorshift generator with a fixed seed, so each noisy capture of a given size has the same
      // bytes. The seed must not be zero, since zero shifted and xored stays zero.
      std::uint32_t x = 2463534242u;
      for (auto& b : img.rgba) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
      }
    }
    return img;
  }
  Result<DesktopState> Describe() override {
    if (Error err = record("describe")) return Fail(err);
    return state;
  }

  std::vector<Keystroke> typed;

 private:
  static std::string Pos(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  Error record(std::string line) {
    calls.push_back(std::move(line));
    // Runs before fail is read, so the callback can make the very call that triggered it fail.
    if (on_call) on_call();
    return fail;
  }
};

}  // namespace tobrinel::wmcp::testing
