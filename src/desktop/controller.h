// The desktop controller: the one state record the user interface shows, folded from the status
// reports of engine, executor and recorder and projected onto the window shell (the "state"
// event, tray icon and tooltip, run overlay, recording menu entries, the main window when pairing
// begins); the routing of server messages to executor and recorder; session lock and end; the
// user's run and recording controls; unpair and quit; and the user's choice of programs and
// folders.
//
// Threads: every public method may be called from any task. Status callbacks may change the state
// concurrently; one task at a time projects it onto the shell, and that task goes on until what it
// sent is the latest state, so the shell never ends on an older copy than the newest. The state
// lock (mu_) guards the state and the projection memory, the picker lock (pmu_) the program
// picker; the references to engine, executor and recorder sit behind attach_mu_. No two of them
// are held together, and none is held while the shell, the engine, the executor, the recorder,
// the catalogue or the file system is called.
//
// Tasks of its own: the engine builds of StartEngine, the recording command worker, the
// background load of the program picks and the setup save. The destructor cancels and joins them
// all; a build that hangs for good holds the destructor, as it would hold the process anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "desktop/ports.h"
#include "desktop/programs.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "platform/platform.h"
#include "protocol/messages.h"

namespace tobrinel::desktop {

// "desktop: program not in the list"
const Error& ErrProgramNotInList();
// "desktop: selection not loaded": the setup has not been read from the server yet.
const Error& ErrSelectionNotLoaded();
// "desktop: folder dialog returned a relative path"
const Error& ErrRelativeFolder();
// "desktop: engine not started"
const Error& ErrEngineNotStarted();

// The PNG data URL of a QR code (level M, 512 x 512 pixels) of `text`; "" when it cannot be
// encoded.
std::string QRDataURL(const std::string& text);

// Holds calls to the window shell until it exists. Do runs at once after Ready; before, calls
// are kept and Ready runs them in the order given, including those added while it runs.
class Deferred {
 public:
  void Do(std::function<void()> fn);
  void Ready();

 private:
  std::mutex mu_;
  bool ready_ = false;
  std::vector<std::function<void()>> fns_;
};

struct RecordingStatus {
  std::string state = "idle";  // "idle", "recording" or "paused"
  std::string recording_id;
  std::string title;
  Time since{};
  std::int64_t events = 0;
  bool outside_allowlist = false;
  bool granted = false;
  bool consent = false;
  bool operator==(const RecordingStatus&) const = default;
};

struct OnboardingView {
  std::string step;
  std::int64_t number = 0;
  std::int64_t total = 0;
  std::string url;
  std::string qr;  // PNG data URL of url
  bool operator==(const OnboardingView&) const = default;
};

struct SetupProgram {
  std::string exe;
  std::string name;
  std::string id;
  std::vector<std::string> window_processes;
  bool operator==(const SetupProgram&) const = default;
};

// The user's choice of programs and folders, as the UI shows it.
struct Setup {
  std::vector<SetupProgram> programs;
  std::vector<std::string> folders;
  bool saving = false;
  std::string error;  // "load_failed", "save_failed" or ""
  bool operator==(const Setup&) const = default;
};

struct State {
  engine::Status engine;
  executor::Status run;
  RecordingStatus recording;
  std::string qr;
  std::string version;
  bool execution_consent = false;
  std::optional<OnboardingView> onboarding;
  std::optional<desktop::Setup> setup;
};

// {"engine", "run", "recording", "qr" (omitted when empty), "version", "execution_consent"
// (omitted when false), "onboarding" (omitted when absent), "setup" (omitted when absent)}.
nlohmann::ordered_json ToJson(const State& s);
nlohmann::ordered_json ToJson(const desktop::Setup& s);

struct Options {
  std::shared_ptr<desktop::Shell> shell;           // absent: nothing is projected
  std::shared_ptr<platform::Programs> programs;    // the program catalogue; may be absent
  std::string version;
  std::string log_dir;
  std::string data_dir;  // holds programs.json
  log::Logger log;       // default: discards everything
  Clock* clock = nullptr;  // default: a real clock owned by the controller
  // Told after PickFolder added a folder (added true) and after RemoveFolder removed one (false),
  // with the folder's path. Runs on the caller's task, without the controller's locks.
  std::function<void(const std::string& folder, bool added)> on_folder_choice;
};

// What the factory builds. `engine` is the real engine when there is one; `link` is how the
// controller reaches it (made from `engine` when left empty).
struct Parts {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<EngineLink> link;
  std::shared_ptr<executor::Executor> executor;
};
using Factory = std::function<Result<Parts>()>;

class Controller {
 public:
  static constexpr std::size_t kRecordingQueue = 16;
  static constexpr Duration kRecordingCommandLimit = std::chrono::seconds(30);
  static constexpr Duration kSessionEndWait = std::chrono::seconds(2);
  static constexpr Duration kShutdownRecordingWait = std::chrono::seconds(2);
  static constexpr Duration kListFresh = std::chrono::seconds(120);
  static constexpr Duration kSaveLimit = std::chrono::seconds(15);
  static constexpr Duration kBackgroundLoadLimit = std::chrono::seconds(30);
  static constexpr std::size_t kMaxWindowProcesses = 10;

  explicit Controller(Options o);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- state and projection ----

  // Builds engine and executor, retrying with back-off (1 s doubling to 60 s) while the build
  // fails, and showing "storage_unavailable" while it fails or takes longer than `timeout`.
  // Returns the parts once attached, or the context's error.
  Result<Parts> StartEngine(const Context& ctx, Factory build, Duration timeout);
  void Attach(std::shared_ptr<EngineLink> engine, std::shared_ptr<executor::Executor> exec);
  void OnEngineStatus(const engine::Status& s);
  void OnRunStatus(const executor::Status& s);
  void OnRecordingStatus(const RecorderStatus& s);
  State GetState();
  // The status word of the heartbeat: "recording", "paused", "executing" or "idle".
  std::string HeartbeatStatus();

  // ---- routing and control ----

  // The engine's message handler.
  void Handle(const Context& ctx, const protocol::Message& m, const engine::Reply& reply);
  // The engine's configuration callback.
  void OnConfig();
  void OnSession(const Context& ctx, const platform::SessionEvent& ev);
  void AttachRecorder(std::shared_ptr<Recorder> rec);
  // The user's run controls.
  void Pause(const Context& ctx);
  void Resume(const Context& ctx);
  void Stop(const Context& ctx);
  // The user's recording controls; each only queues a command.
  void PauseRecording();
  void ResumeRecording();
  void StopRecording();
  Error Unpair(const Context& ctx);
  // Winds down for quit: stops a recording (waiting at most 2 s for it) and a run, then sends the
  // "stopped" heartbeat. Bounded by ctx (startup gives it 5 s).
  void Shutdown(const Context& ctx);
  Error OpenLogs();

  // ---- program and folder choice ----

  Result<std::vector<ProgramChoice>> Programs(const Context& ctx);
  Error SetProgram(const Context& ctx, const std::string& key, bool selected);
  Error PickFolder();
  void RemoveFolder(const std::string& path);
  std::vector<Pick> Picks();
  bool LearnWindow(const platform::Window& w);

 private:
  using Command = std::function<void(const Context&, Recorder&)>;

  void changed();
  void beat();
  void setLocalError(const std::string& code, const std::string& message);
  std::shared_ptr<EngineLink> engineRef();
  std::shared_ptr<executor::Executor> execRef();
  std::shared_ptr<Recorder> recorderRef();

  bool handleRecording(const protocol::Message& m, const engine::Reply& reply);
  bool recording(const Context& ctx, Command cmd);
  bool recordingActive();
  void stopRecordingBy(const Context& ctx, const std::string& by, const std::string& reason);
  void stopRecordingNow(const Context& ctx, const std::string& reason) {
    stopRecordingBy(ctx, "user", reason);
  }
  void recordingWorker();

  Result<std::vector<ProgramChoice>> programList(const Context& ctx);
  Error loadSetup(const Context& ctx);
  void saveSetup();
  void saveLoop();
  void setSetup(const std::function<void(desktop::Setup&)>& change);
  bool setupEditable();
  void loadPicksInBackground();
  std::vector<RememberedProgram> loadRemembered();
  void saveRemembered(const std::vector<RememberedProgram>& list);
  void remember(const std::string& id, bool keep, const platform::Program& p);
  std::vector<platform::Program> withRemembered(std::vector<platform::Program> catalogue,
                                                const std::optional<std::set<std::string>>& ids);

  Options o_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  Context root_;
  CancelFunc cancel_root_;

  std::shared_mutex attach_mu_;
  std::shared_ptr<EngineLink> engine_;
  std::shared_ptr<executor::Executor> exec_;
  std::shared_ptr<Recorder> recorder_;

  // The recording command queue and its worker, made at the first AttachRecorder.
  std::once_flag rec_once_;
  Queue<std::function<void(const Context&)>> rec_cmds_{kRecordingQueue};
  std::thread rec_worker_;

  std::mutex mu_;  // guards everything down to was_pairing_
  State state_;
  std::string qr_for_;
  TrayIcon tray_;
  std::string tip_;
  bool overlay_ = false;
  bool was_pairing_ = false;
  std::string rec_controls_;
  bool projecting_ = false;  // a task is calling the shell with the state
  bool stale_ = false;       // the state changed since that task took its copy

  // The program picker.
  std::mutex pmu_;
  std::vector<ProgramChoice> list_;
  std::optional<Time> listed_at_;
  std::map<std::string, platform::Program> raw_;
  std::set<std::string> targets_;
  bool bg_started_ = false;
  bool loaded_ = false;
  bool dirty_ = false;
  bool saving_ = false;
  std::thread save_task_;
  std::thread bg_task_;

  std::mutex remembered_mu_;  // one reader-modifier-writer of programs.json at a time

  std::mutex builds_mu_;
  std::vector<std::thread> builds_;
};

}  // namespace tobrinel::desktop
