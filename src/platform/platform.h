// The one boundary between the agent's logic and the operating system: the records that cross it,
// the interfaces through which the logic asks for OS services, the errors they share, and the
// Platform bundle that start-up builds once and hands to the engine, the controller and the
// actuator.
//
// Nothing here does any work. Each OS has its implementations under platform/windows and
// platform/linux (chosen by CMake, see system.h); platform/stub has do-nothing services for what
// an OS lacks; tests/testing has in-memory fakes. Logic modules include only this header, so they
// build and run against fakes on every target.
//
// Coordinates are physical pixels of the virtual desktop ("screen pixels"): all monitors, with
// the origin at the top-left corner of the primary monitor, so positions left of or above it are
// negative.
//
// Records are plain values, copied freely. Interfaces are used through std::shared_ptr; each
// implementation says which of its methods are safe from several threads. Every method that takes
// a Context returns when it ends; the Desktop and Capture methods return the context's error at
// once when it has already ended.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"
#include "net/proxy.h"

namespace tobrinel::platform {

// ---- shared errors (compared by identity with Is, also through wrapping) ----

// "unsupported operation": the service is not available on this system (the stubs return it).
const Error& ErrUnsupported();
// "platform: not found": a stored secret or a program to launch does not exist.
const Error& ErrNotFound();
// "platform: program requires elevation": the program can only be started as administrator.
const Error& ErrRequiresElevation();

// What this build calls its operating system towards the server ("windows" or "linux"): the
// pairing request's platform and the user agent use it. A Linux machine never claims to be a
// Windows PC.
std::string_view OSName();

// ---- records ----

// A rectangle with exclusive right and bottom edges, as the OS's rectangles are. An empty
// rectangle is all zeros.
struct Rect {
  int x0 = 0, y0 = 0;  // left, top
  int x1 = 0, y1 = 0;  // right, bottom (exclusive)

  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A top-level window. Input-event windows fill only title, class_name, process, path and pid.
struct Window {
  std::string title;
  std::string class_name;
  std::string process;  // executable file name in lower case ("notepad.exe"); "" when unknown
  std::string path;     // full executable path; "" when it cannot be read
  std::uint32_t pid = 0;
  std::uintptr_t handle = 0;  // 0 when the producer does not fill it
  Rect rect;                  // the visible frame; zeros for a minimized window
  // The owning process runs at a higher integrity level than the agent, or cannot be inspected.
  bool elevated = false;
  friend bool operator==(const Window&, const Window&) = default;
};

// An installed or running program the user can pick.
struct Program {
  std::string name;   // the shortcut's or file's description, else the file name without extension
  std::string exe;    // executable file name
  std::string path;   // full path of the executable
  bool args = false;  // the shortcut passes arguments
  std::string arguments;  // those arguments, trimmed
  std::string work_dir;   // the shortcut's working directory, environment references expanded
  std::string shortcut;   // the shortcut file it came from; "" otherwise
  std::string root;       // the program's installation root
  bool system = false;    // part of the Windows installation itself
  bool console = false;   // a console program
  bool running = false;   // found through a running window rather than a shortcut
  std::string icon;       // the icon as an encoded image (bytes); "" when none
};

// One raw keyboard or mouse event.
struct InputEvent {
  std::string kind;    // "key_down", "key_up", "mouse_down", "mouse_up" or "wheel"
  int x = 0, y = 0;    // screen position (key events: where the mouse was)
  std::string key;     // the key's name (key events)
  std::string text;    // what the key types with the current layout (key-down events only)
  std::string button;  // "left", "right", "middle", "x1" or "x2" (mouse button events)
  int delta = 0;       // wheel distance, signed; one notch is 120
  bool horizontal = false;
  std::uint32_t vk = 0;    // virtual-key code (key events)
  std::uint32_t scan = 0;  // scan code (key events)
  bool injected = false;   // the OS marks the event as injected by software
  Time time{};
  Window window;  // the foreground window (keys) or the window under the pointer (mouse)
};

// One user-interface element.
struct Element {
  std::string name;
  std::string control_type;  // the control type's name
  std::string automation_id;
  std::string class_name;
  Rect rect;
  bool is_password = false;
  std::int64_t pid = 0;
};

// An image in memory: 4 bytes per pixel in R, G, B, A order, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// A captured image and the screen rectangle it shows.
struct Frame {
  Image image;
  Rect rect;
};

// A request to start a program.
struct LaunchSpec {
  std::string exe;        // executable file name, used when path is empty
  std::string path;       // full path; when set it is started directly
  std::string arguments;  // a raw argument text
  std::string work_dir;
};

// One item of a helper tool result.
struct Content {
  std::string type;       // "text" or "image"
  std::string text;       // for "text"
  std::string data;       // for "image": the encoded image bytes
  std::string mime_type;  // for "image", as the helper gave it
};

// The outcome of one automation helper tool call.
struct ToolResult {
  std::vector<Content> content;
  bool is_error = false;  // the helper reported the call as failed

  // The text of every "text" item in order, joined with "\n"; other items are skipped; "" when
  // there is none.
  std::string Text() const;
};

// A change of the user's Windows session.
struct SessionEvent {
  std::string kind;  // "connected", "disconnected", "locked", "unlocked", "logoff" or "ended"
  Time time{};
  // Only for "logoff" and "ended": the consumer fires it once it has finished handling the event
  // (the watcher holds the session end until then). Null for the other kinds.
  std::shared_ptr<Event> ack;
};

// ---- interfaces (operations in alphabetical order) ----

// Tool arguments: a JSON object from names to any JSON values.
using ToolArgs = nlohmann::json;

class Capture {
 public:
  virtual ~Capture() = default;
  // The visible area of the window's process.
  virtual Result<Frame> CaptureWindow(const Context& ctx, const Window& w) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Brings the window to the foreground.
  virtual Error Activate(const Context& ctx, const Window& w) = 0;
  virtual Result<Window> Foreground(const Context& ctx) = 0;
  // Starts a program without waiting for it. A missing program is (or wraps) ErrNotFound; one
  // that needs administrator rights ErrRequiresElevation.
  virtual Error Launch(const Context& ctx, const LaunchSpec& spec) = 0;
  // The top-level window at a screen position.
  virtual Result<Window> WindowAt(const Context& ctx, int x, int y) = 0;
  // The visible top-level windows, topmost first.
  virtual Result<std::vector<Window>> Windows(const Context& ctx) = 0;
};

// The automation helper program. Guards its own state; Call may come from several threads.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual Result<ToolResult> Call(const Context& ctx, const std::string& tool,
                                  const ToolArgs& args) = 0;
  virtual Error Close() = 0;
  virtual Error Start(const Context& ctx) = 0;
};

// Low-level input hooks. Start delivers events into `sink` until Stop; the hooks keep their own
// reference to the sink, so it may outlive the caller's.
class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual Error Start(const Context& ctx, std::shared_ptr<Queue<InputEvent>> sink) = 0;
  virtual Error Stop() = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual Result<Element> ElementAt(const Context& ctx, int x, int y) = 0;
  virtual Result<Element> FocusedElement(const Context& ctx) = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual Error Start(const std::string& path, const std::vector<std::string>& args) = 0;
  // Checks the installer's code signature and that its signer is `signer`.
  virtual Error Verify(const std::string& path, const std::string& signer) = 0;
  // The version the installer's own version resource names (the "FileVersion" text), which the
  // signature covers; ErrNotFound (wrapped) when it has none.
  virtual Result<std::string> FileVersion(const std::string& path) = 0;
};

// A small store of secrets kept by the OS for this user (the device identity lives here). Every
// implementation is safe from several threads. Values are UTF-8 text.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Removes the entry; a missing entry is no error.
  virtual Error Delete(const std::string& key) = 0;
  // The value; ErrNotFound (possibly wrapped) when there is no entry.
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& value) = 0;
};

class Programs {
 public:
  virtual ~Programs() = default;
  virtual Result<std::vector<Program>> List(const Context& ctx) = 0;
};

// The proxy the system settings choose for a request (none: a direct connection). It is the HTTP
// client's own proxy interface, so the bundle's Proxy() goes straight into net::ClientOptions.
using Proxy = net::Proxy;

// The user's session: Watch delivers SessionEvents into `sink` until ctx ends.
class Session {
 public:
  virtual ~Session() = default;
  virtual Error Watch(const Context& ctx, std::shared_ptr<Queue<SessionEvent>> sink) = 0;
};

// The services every part needs, built once at start-up. The getters always return a service
// (a stub where the OS has none) and the same one on every call; they are safe from any thread.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<platform::Desktop> Desktop() = 0;
  virtual std::shared_ptr<platform::Helper> Helper() = 0;
  virtual std::shared_ptr<platform::Hooks> Hooks() = 0;
  virtual std::shared_ptr<platform::Keyring> Keyring() = 0;
  virtual std::shared_ptr<platform::Proxy> Proxy() = 0;
};

}  // namespace tobrinel::platform
