// The seam between the helper's tools and the operating system: synthetic input, screen capture
// and a description of the desktop. desktop_windows.cc drives the real Windows desktop;
// desktop_unsupported.cc stands in on other systems (every operation fails), and tests use fakes.
//
// Every position is a physical pixel of the virtual desktop: the process declares itself
// per-monitor DPI aware (PrepareProcess) before it touches a window, so Windows neither scales
// the input it is given nor the pixels it captures.
//
// Implementations need not be thread-safe: the server calls one tool at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tobrinel::wmcp {

enum class Button { Left, Right, Middle };

// One step of typing: either a UTF-16 code unit sent as a Unicode character, or a virtual key
// pressed and released (Enter for line feeds, Tab).
struct Keystroke {
  bool unicode = true;
  std::uint16_t code = 0;  // the code unit, or the virtual-key code
  // The previous stroke and this one are the two halves of one character (a surrogate pair):
  // no pause between them.
  bool continues = false;
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

// A top-level window or a control inside one, as the desktop description lists it.
struct Node {
  std::string name;     // the title or label
  std::string kind;     // control type ("Button", "Edit", ...) or the window class
  std::string process;  // executable file name for windows; "" for elements
  platform::Rect rect;  // screen pixels
};

struct DesktopState {
  bool has_foreground = false;
  Node foreground;
  std::vector<Node> windows;   // visible top-level windows, topmost first
  std::vector<Node> elements;  // interactive elements of the foreground window
  std::string source;          // how it was found, e.g. "window enumeration"
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual Error Move(int x, int y) = 0;
  // Moves the pointer to (x, y) and clicks `clicks` times (1 to 3).
  virtual Error Click(int x, int y, Button button, int clicks) = 0;
  // Moves the pointer to (x, y) and turns the wheel `notches` notches: positive is up (vertical)
  // or right (horizontal).
  virtual Error Scroll(int x, int y, bool horizontal, int notches) = 0;
  // Sends the strokes in order into the focused window, waiting `interval` between characters.
  // Ends early with ctx's error when ctx ends during a wait.
  virtual Error Type(const Context& ctx, const std::vector<Keystroke>& strokes,
                     std::chrono::milliseconds interval) = 0;
  // Presses the virtual keys in order and releases them in reverse order.
  virtual Error Press(const std::vector<std::uint16_t>& keys) = 0;

  // The bounds of the whole virtual desktop.
  virtual Result<platform::Rect> Screen() = 0;
  // Every monitor's rectangle, the primary one first.
  virtual Result<std::vector<platform::Rect>> Monitors() = 0;
  // The pixels of `area` (inside Screen()); A is 255 everywhere.
  virtual Result<platform::Image> Capture(const platform::Rect& area) = 0;
  virtual Result<DesktopState> Describe() = 0;
};

// The desktop of this system.
std::unique_ptr<Desktop> NewSystemDesktop();

// Declares the process per-monitor DPI aware (V2 where the system has it, else the older forms);
// returns which form took effect, for the log. Call once before any window is touched.
std::string PrepareProcess();

}  // namespace tobrinel::wmcp
