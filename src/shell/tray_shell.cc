/*
 * Forwards the controller's calls to the native windows and turns tray events into the
 * controller's commands. Calls without a result go through ui_, which holds them back until Init
 * has stored native_ and called Ready. OpenPath and PickFolder owe their caller an answer, so they
 * bypass ui_ and take their own reference to native_ under mu_. The focus of the main window is
 * settled between showMain and OnMainReady by two flags, whichever of them runs first.
 */
#include "shell/tray_shell.h"

#include "shell/icons.h"

namespace tobrinel::shell {

std::string_view FindTrayImage(std::string_view name) {
  for (const auto& img : TrayImages()) {
    if (img.name == name) return img.png;
  }
  return {};
}

std::string RecordingToggleLabel(const std::string& state) {
  return state == "paused" ? "Aufzeichnung fortsetzen" : "Aufzeichnung pausieren";
}

bool RecordingEntriesVisible(const std::string& state) {
  return state == "recording" || state == "paused";
}

void TrayShell::SetRecordingCommands(RecordingCommands rec) {
  std::lock_guard lock(mu_);
  rec_ = std::move(rec);
}

NativeEvents TrayShell::Events(std::function<void()> quit) {
  NativeEvents ev;
  ev.show_main = [this] { showMain(); };
  ev.main_ready = [this] { OnMainReady(); };
  ev.recording_toggle = [this] { OnRecordingToggle(); };
  ev.recording_stop = [this] {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop = rec_.stop;
    }
    // Runs on a copy with mu_ released, because a command may lead back into SetRecordingControls,
    // which locks the same non-recursive mutex.
    if (stop) stop();
  };
  ev.quit = std::move(quit);
  return ev;
}

void TrayShell::Init(std::shared_ptr<Native> native) {
  {
    std::lock_guard lock(mu_);
    native_ = std::move(native);
  }
  // Calls setTray directly instead of queuing it, so the offline icon comes first and a replayed
  // SetTray replaces it.
  setTray(std::string(desktop::kTrayOffline), "Tobrinel");
  ui_.Ready();
}

void TrayShell::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  ui_.Do([this, event, data] { native_->Emit(event, data); });
}

Error TrayShell::OpenPath(const std::string& path) {
  std::shared_ptr<Native> n;
  {
    std::lock_guard lock(mu_);
    n = native_;
  }
  if (!n) return Error("shell: no window shell yet");
  return n->OpenPath(path);
}

Result<std::string> TrayShell::PickFolder(const std::string& title) {
  std::shared_ptr<Native> n;
  {
    std::lock_guard lock(mu_);
    n = native_;
  }
  if (!n) return std::string();
  auto got = n->PickFolder(title);
  // A cancelled dialog is known only by its text and becomes an empty string, so a native side
  // that words it differently would turn a cancel into an error.
  if (!got && got.error().Text().find("cancelled by user") != std::string::npos) {
    return std::string();
  }
  return got;
}

void TrayShell::SetOverlayVisible(bool visible) {
  ui_.Do([this, visible] {
    log_.Info("run overlay", {{"visible", visible}});
    native_->SetOverlayVisible(visible);
  });
}

void TrayShell::SetRecordingControls(const std::string& state) {
  ui_.Do([this, state] {
    std::lock_guard lock(mu_);
    rec_state_ = state;
    native_->SetRecordingMenu(RecordingEntriesVisible(state), RecordingToggleLabel(state));
  });
}

void TrayShell::SetTray(const desktop::TrayIcon& icon, const std::string& tooltip) {
  ui_.Do([this, icon, tooltip] { setTray(icon, tooltip); });
}

void TrayShell::setTray(const desktop::TrayIcon& icon, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  const auto light = FindTrayImage("icons/tray-light-" + icon + ".png");
  const auto dark = FindTrayImage("icons/tray-dark-" + icon + ".png");
  if (light.empty() || dark.empty()) {
    log_.Error("tray icon missing", {{"icon", icon}});
    return;
  }
  if (Error e = native_->SetTray(light, dark, tooltip)) {
    log_.Warn("tray update failed", {{"icon", icon}, {"err", e}});
  }
}

void TrayShell::ShowMain() {
  ui_.Do([this] { showMain(); });
}

void TrayShell::showMain() {
  native_->ShowMain();
  bool ready;
  {
    std::lock_guard lock(mu_);
    // Remembers the wish for focus while the page is not ready. Two calls before that still lead
    // to a single FocusMain from OnMainReady.
    focus_pending_ = !main_ready_;
    ready = main_ready_;
  }
  if (ready) native_->FocusMain();
}

void TrayShell::OnMainReady() {
  bool pending;
  {
    std::lock_guard lock(mu_);
    main_ready_ = true;
    pending = focus_pending_;
    focus_pending_ = false;
  }
  if (pending) native_->FocusMain();
}

void TrayShell::OnRecordingToggle() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = rec_state_ == "paused" ? rec_.resume : rec_.pause;
  }
  if (fn) fn();
}

}  // namespace tobrinel::shell
