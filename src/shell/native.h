// The window system under the tray application: what TrayShell asks of the native windows, the
// tray and the dialogs, and what they report back. The Windows implementation is
// windows/app_windows.cc; tests drive TrayShell over a fake.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::shell {

// Every method may be called from any thread; the implementation moves window work to its UI
// thread itself.
class Native {
 public:
  virtual ~Native() = default;
  // Shows the main window without taking the focus; FocusMain brings it to the front.
  virtual void ShowMain() = 0;
  virtual void FocusMain() = 0;
  // Sets the tray icon (the light image, and the dark one for a dark taskbar) and its tooltip.
  virtual Error SetTray(std::string_view light_png, std::string_view dark_png,
                        const std::string& tooltip) = 0;
  // The two recording entries of the tray menu: shown or not, and the toggle's label.
  virtual void SetRecordingMenu(bool visible, const std::string& toggle_label) = 0;
  // Shows the run overlay without taking the focus from the user's program, or hides it and
  // gives the focus back; may block the caller for a few hundred milliseconds.
  virtual void SetOverlayVisible(bool visible) = 0;
  // An event for the web views (and the native overlay, which draws from "state").
  virtual void Emit(const std::string& event, const nlohmann::ordered_json& data) = 0;
  virtual Error OpenPath(const std::string& path) = 0;
  // The folder dialog; a cancelled dialog is an error whose text contains "cancelled by user".
  virtual Result<std::string> PickFolder(const std::string& title) = 0;
};

// What the native side reports to the shell; set before the native side starts.
struct NativeEvents {
  std::function<void()> show_main;         // tray click and "Status öffnen"
  std::function<void()> main_ready;        // the main window's page is ready
  std::function<void()> recording_toggle;  // "Aufzeichnung pausieren" / "... fortsetzen"
  std::function<void()> recording_stop;    // "Aufzeichnung beenden"
  std::function<void()> quit;              // "Beenden…"
  // The user's session ends (log-off, shutdown): the agent's whole ordered end, which must be
  // over when it returns, since the process may be ended at any moment after that. Window calls
  // it makes from other tasks are still served while it runs.
  std::function<void()> session_end;
};

}  // namespace tobrinel::shell
