// The service that the web UI calls, whatever carries the calls: the same dispatcher serves the
// local UI server and the web view's message channel. A call is a method name with its JSON
// arguments (an array, in the order the method takes them); the answer is the controller's result
// (null for methods without one) or its error. The "state" event reaches every open view through
// Events, which the window shell feeds (ViewShell).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/controller.h"
#include "desktop/ports.h"

namespace tobrinel::ui {

// "ui: unknown method"
const Error& ErrUnknownMethod();
// "ui: bad arguments"
const Error& ErrBadArguments();

// The fan-out of events to the open views. A sink gets the event as the JSON text
// {"event": name, "data": data}; it is called on the emitting task, without the fan-out's lock,
// and must not block (a server hands the text to its I/O thread). Thread-safe.
class Events {
 public:
  using Sink = std::function<void(const std::string& text)>;
  std::uint64_t Subscribe(Sink sink);
  void Unsubscribe(std::uint64_t id);
  void Emit(const std::string& event, const nlohmann::ordered_json& data);
  // {"event": name, "data": data} as sent.
  static std::string Text(const std::string& event, const nlohmann::ordered_json& data);

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Sink>> sinks_;
};

// A window shell that also sends every event to the views: wraps the shell the controller would
// otherwise drive (the console shell, the tray application). `inner` may be null.
class ViewShell final : public desktop::Shell {
 public:
  ViewShell(std::shared_ptr<desktop::Shell> inner, std::shared_ptr<Events> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  void Emit(const std::string& event, const nlohmann::ordered_json& data) override;
  Error OpenPath(const std::string& path) override;
  Result<std::string> PickFolder(const std::string& title) override;
  void SetOverlayVisible(bool visible) override;
  void SetRecordingControls(const std::string& state) override;
  void SetTray(const desktop::TrayIcon& icon, const std::string& tooltip) override;
  void ShowMain() override;

 private:
  std::shared_ptr<desktop::Shell> inner_;
  std::shared_ptr<Events> events_;
};

// What the service needs of the controller. desktop::Controller is adapted by ForController; the
// seam keeps the dispatcher testable without an engine.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual desktop::State GetState() = 0;
  virtual void Pause(const Context& ctx) = 0;
  virtual void Resume(const Context& ctx) = 0;
  virtual void Stop(const Context& ctx) = 0;
  virtual Error Unpair(const Context& ctx) = 0;
  virtual Error OpenLogs() = 0;
  virtual void PauseRecording() = 0;
  virtual void ResumeRecording() = 0;
  virtual void StopRecording() = 0;
  virtual Result<std::vector<desktop::ProgramChoice>> Programs(const Context& ctx) = 0;
  virtual Error SetProgram(const Context& ctx, const std::string& key, bool selected) = 0;
  virtual Error PickFolder() = 0;
  virtual void RemoveFolder(const std::string& path) = 0;
};

// The controller as the service's backend; the controller must outlive the adapter.
std::shared_ptr<Backend> ForController(desktop::Controller& ctl);

class DesktopService {
 public:
  DesktopService(std::shared_ptr<Backend> backend, std::shared_ptr<Events> events)
      : backend_(std::move(backend)), events_(std::move(events)) {}

  // Runs one method on the caller's task (a call may block: Programs reads the catalogue, Unpair
  // talks to the server). `args` must be an array (or null for none). Safe from several threads.
  Result<nlohmann::ordered_json> Call(const Context& ctx, std::string_view method,
                                      const nlohmann::json& args);
  // The "state" event's text for the current state: what a view that just connected needs.
  std::string StateEvent();
  Events& events() { return *events_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Events> events_;
};

// A message a page posts over the web view's channel, whose text any page shown there can choose:
// {"id": integer, "method": name, "args": [...]} is a call (no "args": none), {"window": "close"}
// asks to hide the window it came from, and anything else is ignored. Never throws.
struct BridgeMessage {
  enum class Kind { kIgnored, kClose, kCall };
  Kind kind = Kind::kIgnored;
  nlohmann::json id;  // an integer, sent back with the answer
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};
BridgeMessage ParseBridgeMessage(std::string_view json);
// The answer to a call as the page expects it: {"id": id, "result": ...} or {"id": id, "error":
// text}.
std::string BridgeAnswer(const nlohmann::json& id, const Result<nlohmann::ordered_json>& result);

}  // namespace tobrinel::ui
