// The tray application's native side on Windows: the main window, the run overlay, the tray icon
// with its menu, and the dialogs. Without a web view runtime the main window's page opens in the
// user's browser (through the local UI server) and the overlay is a window of our own that draws
// the compact run card.
//
// Threads: Create runs on the thread that then calls Run (the UI thread). Every Native method and
// Quit may be called from any thread; window work is moved to the UI thread synchronously.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "shell/native.h"
#include "shell/windows/webview_windows.h"

namespace tobrinel::shell::win {

struct AppOptions {
  log::Logger log;
  NativeEvents events;
  // The single-instance id; the application holds its session-local object, by which a second
  // start finds it (HandOver).
  std::string id = "com.tobrinel.desktop";
  // Opens the main window's page in the user's browser (no web view runtime).
  std::function<void()> open_ui;
  // The overlay's buttons: "Pause", "Resume" or "Stop". Runs on a worker of the application,
  // since the controller may take a moment.
  std::function<void(const std::string& method)> run_control;
  // With a web view runtime both windows show the web UI (its post, main_ready and close_main
  // are the application's own); without, open_ui and the native overlay serve.
  bool web_view = false;
  WebViewOptions web;
};

class App final : public Native, public std::enable_shared_from_this<App> {
 public:
  static Result<std::shared_ptr<App>> Create(AppOptions o);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The message loop; returns once Quit has run.
  int Run();
  // Removes the tray icon, destroys the windows and ends Run. Safe from any thread, and more than
  // once.
  void Quit();

  // The quit question ("Beenden" / "Abbrechen"), shown on the UI thread; true for "Beenden".
  bool ConfirmQuit();

  void ShowMain() override;
  void FocusMain() override;
  Error SetTray(std::string_view light_png, std::string_view dark_png,
                const std::string& tooltip) override;
  void SetRecordingMenu(bool visible, const std::string& toggle_label) override;
  void SetOverlayVisible(bool visible) override;
  void Emit(const std::string& event, const nlohmann::ordered_json& data) override;
  Error OpenPath(const std::string& path) override;
  Result<std::string> PickFolder(const std::string& title) override;

  // What a look from outside needs (tests, diagnostics).
  HWND MainWindow() const;
  HWND OverlayWindow() const;
  // The menu's entries in order; a separator is "-".
  std::vector<std::string> MenuLabels();
  // Runs a menu entry by its position, as a click would.
  void ClickMenu(int index);
  bool TrayShown();
  std::string Tooltip();
  bool DarkIcons();
  // Whether the windows show the web UI in web views (else the browser and the native overlay).
  bool HasWebView();
  // Runs fn on the UI thread and waits for it.
  void OnUI(const std::function<void()>& fn);

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A second start in the same session: when an agent with its window shell runs here, asks it to
// show its main window and returns true (this process then ends).
bool HandOver(const std::string& id);

// The message shown when the agent already runs in another Windows session of this user.
void ShowOtherSession();

// The window class names, which a second start and the tests look for.
inline constexpr const wchar_t* kMainClass = L"TobrinelMainWindow";
inline constexpr const wchar_t* kOverlayClass = L"TobrinelOverlayWindow";

}  // namespace tobrinel::shell::win
