// The window shell of the tray application as the controller drives it: the desktop::Shell
// operations on top of the native windows, with what must hold whatever the window system
// (calls made before the windows exist wait and are replayed in order; a missing tray image
// changes nothing; a main window shown before its page is ready gets the focus once it is; the
// recording entries follow the recording state).
//
// Threads: the controller calls from any task; Init runs once on the UI thread. mu_ guards the
// recording state, the ready flags and the tray update; it is never held while the controller is
// called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "desktop/controller.h"
#include "desktop/ports.h"
#include "shell/native.h"

namespace tobrinel::shell {

// The controller's recording commands, which the tray menu's entries call.
struct RecordingCommands {
  std::function<void()> pause;
  std::function<void()> resume;
  std::function<void()> stop;
};

// The toggle's label for a recording state, and whether the two entries show.
std::string RecordingToggleLabel(const std::string& state);
bool RecordingEntriesVisible(const std::string& state);

class TrayShell final : public desktop::Shell {
 public:
  explicit TrayShell(log::Logger log) : log_(std::move(log)) {}

  void SetRecordingCommands(RecordingCommands rec);
  // The native side's events, wired to this shell (the quit entry to `quit`).
  NativeEvents Events(std::function<void()> quit);

  // Takes the native side, sets the tray to "offline" / "Tobrinel" and replays the calls made so
  // far. REQUIRES: once, after the native windows exist.
  void Init(std::shared_ptr<Native> native);

  void Emit(const std::string& event, const nlohmann::ordered_json& data) override;
  Error OpenPath(const std::string& path) override;
  Result<std::string> PickFolder(const std::string& title) override;
  void SetOverlayVisible(bool visible) override;
  void SetRecordingControls(const std::string& state) override;
  void SetTray(const desktop::TrayIcon& icon, const std::string& tooltip) override;
  void ShowMain() override;

  // The main window's page reports that it is ready.
  void OnMainReady();
  // The toggle entry: resumes a paused recording, else pauses.
  void OnRecordingToggle();

 private:
  void setTray(const desktop::TrayIcon& icon, const std::string& tooltip);
  void showMain();

  log::Logger log_;
  desktop::Deferred ui_;
  std::shared_ptr<Native> native_;  // set by Init, before ui_ is ready
  std::mutex mu_;
  RecordingCommands rec_;
  std::string rec_state_ = "idle";
  bool main_ready_ = false;
  bool focus_pending_ = false;
};

}  // namespace tobrinel::shell
