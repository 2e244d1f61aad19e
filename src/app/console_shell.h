// The window shell of the headless agent: a terminal. It shows what the controller's projection
// decides, as lines: the pairing code with its QR code when a new code is waiting, one line per
// tray change, "Automation läuft: …" when the run overlay would appear, and the connection, the
// queue, the folder sync and the user's program and folder choice as they change. It has no
// dialogs and no file manager. Thread-safe: the controller calls it from any task.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/ports.h"

namespace tobrinel::app {

// Server text made safe for a terminal: C0 and C1 control characters (escape sequences that
// could clear the screen or set the window title, line breaks, DEL) are removed, and bytes that
// are not UTF-8 become U+FFFD.
std::string TerminalText(std::string_view text);

class ConsoleShell final : public desktop::Shell {
 public:
  explicit ConsoleShell(std::ostream& out) : out_(out) {}

  void Emit(const std::string& event, const nlohmann::ordered_json& data) override;
  Error OpenPath(const std::string& path) override;
  Result<std::string> PickFolder(const std::string& title) override;
  void SetOverlayVisible(bool visible) override;
  void SetRecordingControls(const std::string& state) override;
  void SetTray(const desktop::TrayIcon& icon, const std::string& tooltip) override;
  void ShowMain() override {}

  // Prints one line of its own.
  void Line(const std::string& text);

 private:
  std::string stateLines(const nlohmann::ordered_json& s);

  std::mutex mu_;
  std::ostream& out_;
  std::string claim_url_;
  std::string state_;
  std::optional<std::pair<std::int64_t, std::int64_t>> counts_;
  std::string sync_state_;
  std::string server_;
  nlohmann::ordered_json refused_ = nlohmann::ordered_json::array();
  std::string error_;
  std::string setup_;
  std::string run_title_;
};

}  // namespace tobrinel::app
