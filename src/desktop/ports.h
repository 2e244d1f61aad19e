// What the controller drives and what drives it: the window shell, the engine as the controller
// sees it, and the recorder. Each is an interface here so the controller's decisions can be tested
// against small fakes, and so the window shell, the console shell and the recorder, which live
// above or beside this module, plug in without the controller knowing them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "protocol/messages.h"
#include "recorder/recorder.h"

namespace tobrinel::desktop {

// The tray icon: "online", "offline", "executing" or "attention".
using TrayIcon = std::string;
inline constexpr std::string_view kTrayOnline = "online";
inline constexpr std::string_view kTrayOffline = "offline";
inline constexpr std::string_view kTrayExecuting = "executing";
inline constexpr std::string_view kTrayAttention = "attention";

// The window shell as the controller drives it. The controller calls every method without any of
// its own locks held, so an implementation may call back into the controller. Calls come from
// whatever task changed the state (engine, executor, recorder, UI); implementations must be safe
// from several threads.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event with its data to every web view.
  virtual void Emit(const std::string& event, const nlohmann::ordered_json& data) = 0;
  // Opens a folder in the file manager.
  virtual Error OpenPath(const std::string& path) = 0;
  // The folder dialog; an empty path and no error when the user cancelled.
  virtual Result<std::string> PickFolder(const std::string& title) = 0;
  virtual void SetOverlayVisible(bool visible) = 0;
  // Shows or hides the recording entries of the tray menu for a recording state ("idle",
  // "recording", "paused").
  virtual void SetRecordingControls(const std::string& state) = 0;
  virtual void SetTray(const TrayIcon& icon, const std::string& tooltip) = 0;
  // Shows and focuses the main window.
  virtual void ShowMain() = 0;
};

// The engine's operations that the controller uses. The real engine is adapted by LinkEngine;
// every method may be called from any task.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual engine::Status Status() = 0;
  // Asks the channel for a heartbeat now; returns at once.
  virtual void Beat() = 0;
  // The final "stopped" heartbeat.
  virtual Error SendStopped(const Context& ctx) = 0;
  // Forgets the identity and pairs again.
  virtual Error Reset(const Context& ctx) = 0;
  virtual Result<api::DeviceSetup> Setup(const Context& ctx) = 0;
  virtual Error PutSetup(const Context& ctx, const api::DeviceSetup& setup) = 0;
  virtual bool HasConfig() = 0;
  virtual engine::Engine::RecordGrant RecordConfig() = 0;
  virtual bool ExecutionConsent() = 0;
  virtual std::optional<api::Onboarding> Onboarding() = 0;
};

// The real engine behind EngineLink; the link keeps the engine alive.
std::shared_ptr<EngineLink> LinkEngine(std::shared_ptr<engine::Engine> e);

// "recorder: not recording": the recorder has no recording that matches. A recorder
// implementation returns this error (or one wrapping it) so the controller can tell a stale stop
// from a real failure.
const Error& ErrNotRecording();
// True for ErrNotRecording, also when a recorder returns an error of its own with that text.
bool IsNotRecording(const Error& err);

// What a recording start needs to know about the device and the run.
struct RecorderConfig {
  bool granted = false;  // the configuration grants "record"
  bool consent = false;  // the user's consent to recording is on record
  std::vector<std::string> allowlist;
  bool busy = false;  // an automation run is not idle
};

// The recorder's status report.
struct RecorderStatus {
  std::string state = "idle";  // "idle", "recording" or "paused"
  std::string recording_id;
  std::string title;
  Time since{};  // zero when idle
  std::int64_t events = 0;
  bool outside = false;  // the user works in a program that may not be recorded
};

// The recorder as the controller drives it. The controller calls these only from its one command
// worker, one at a time; "by" is "user", "server" or "agent", "reason" may be empty.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Error Start(const Context& ctx, const protocol::RecordingStart& msg,
                      const RecorderConfig& config) = 0;
  // An empty id stops the current recording whatever its id.
  virtual Error Stop(const Context& ctx, const std::string& recording_id, const std::string& by,
                     const std::string& reason) = 0;
  virtual Error Pause(const Context& ctx, const std::string& by, const std::string& reason) = 0;
  virtual Error Resume(const Context& ctx, const std::string& by) = 0;
  virtual Error UpdateAllowlist(const Context& ctx, const std::vector<std::string>& allowlist) = 0;
};

// The real recorder behind the controller's Recorder; the link keeps the recorder alive.
std::shared_ptr<Recorder> LinkRecorder(std::shared_ptr<recorder::Recorder> r);
// The recorder's status report as the controller takes it.
RecorderStatus RecorderStatusOf(const recorder::Status& s);

}  // namespace tobrinel::desktop
