/*
 * Joins an engine link, an executor and a recorder behind one State and keeps the shell's views in
 * step with it. Status callbacks store their part of the State under mu_ and call changed(), which
 * copies it and hands the copy to the shell with the lock released. Server messages and session
 * events travel the other way: to the executor directly, to the recorder through a queue that one
 * worker thread empties in order. All three may still be absent, so callers take a shared_ptr copy
 * under attach_mu_ and test it. StartEngine retries the build until it succeeds or its context
 * ends.
 */
#include "desktop/controller.h"

#include <algorithm>
#include <exception>
#include <variant>

#include "base/select.h"
#include "base/timefmt.h"

namespace tobrinel::desktop {
namespace {

// A paused recording still counts as active: it blocks run.batch and is stopped on withdrawal,
// just like a running one.
bool Active(const std::string& recording_state) {
  return recording_state == "recording" || recording_state == "paused";
}

// Goes through the engine's own JSON text, so the view gets the same fields the engine writes,
// without a second mapping here.
nlohmann::ordered_json EngineJson(const engine::Status& s) {
  try {
    return nlohmann::ordered_json::parse(engine::ToJSON(s));
  } catch (const std::exception&) {
    // The engine writes its own status; this cannot fail short of running out of memory.
    return nlohmann::ordered_json::object();
  }
}

struct Tray {
  TrayIcon icon;
  std::string tip;
};

// The first match wins, so the order is the priority: recording, then automation, then connection.
// With a paused recording, a running automation and a lost connection, the tray says "Aufzeichnung
// pausiert"; the connection shows only while nothing is recorded and no run is paused, running or
// waiting.
Tray ChooseTray(const State& s) {
  const std::string& rec = s.recording.state;
  const executor::Phase phase = s.run.phase;
  const std::string& eng = s.engine.state;
  if (rec == "paused") return {std::string(kTrayAttention), "Tobrinel: Aufzeichnung pausiert"};
  if (rec == "recording") return {std::string(kTrayAttention), "Tobrinel: Aufzeichnung läuft"};
  if (phase == executor::Phase::kPaused)
    return {std::string(kTrayAttention), "Tobrinel: Automation pausiert"};
  if (phase == executor::Phase::kRunning)
    return {std::string(kTrayExecuting), "Tobrinel führt eine Automation aus"};
  // Must precede the general kWaiting case below, which would otherwise take checkpoints too and
  // show the approval text for them.
  if (phase == executor::Phase::kWaiting && s.run.waiting == "checkpoint")
    return {std::string(kTrayAttention), "Tobrinel: Kontrollpunkt: wartet auf dein Ja in der App"};
  if (phase == executor::Phase::kWaiting)
    return {std::string(kTrayAttention), "Tobrinel: Wartet auf deine Freigabe in der App"};
  if (eng == engine::kOnline) return {std::string(kTrayOnline), "Tobrinel: Verbunden"};
  if (eng == engine::kPairing)
    return {std::string(kTrayAttention), "Tobrinel: Gerät noch nicht verbunden"};
  if (eng == engine::kPolling)
    return {std::string(kTrayAttention), "Tobrinel: Verbunden (eingeschränkt)"};
  // Also the answer for states without a case of their own, such as the kConnecting the
  // constructor starts with.
  return {std::string(kTrayOffline), "Tobrinel: Keine Verbindung"};
}

}  // namespace

// The error is a function-local static, so it is built once, thread-safely, on first use, and the
// returned reference stays valid for callers to keep or compare. The three functions below work
// the same way.
const Error& ErrProgramNotInList() {
  static const Error e("desktop: program not in the list");
  return e;
}
const Error& ErrSelectionNotLoaded() {
  static const Error e("desktop: selection not loaded");
  return e;
}
const Error& ErrRelativeFolder() {
  static const Error e("desktop: folder dialog returned a relative path");
  return e;
}
const Error& ErrEngineNotStarted() {
  static const Error e("desktop: engine not started");
  return e;
}

// ---- Deferred ----

void Deferred::Do(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ready_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  // Runs on the caller's thread with mu_ released, so fn may itself call Do without deadlocking on
  // it.
  fn();
}

// Runs the queued functions in the order they came, in rounds. ready_ turns true only under the
// lock that finds the queue empty, so a Do arriving while a round runs is queued and taken by the
// next round; it can neither be lost nor overtake an earlier one.
void Deferred::Ready() {
  for (;;) {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(fns_);
      if (taken.empty()) {
        ready_ = true;
        return;
      }
    }
    for (auto& fn : taken) fn();
  }
}

// ---- JSON ----

nlohmann::ordered_json ToJson(const desktop::Setup& s) {
  nlohmann::ordered_json j;
  // Set up front so that an empty list is written as [] and the key is there for the view in every
  // case.
  j["programs"] = nlohmann::ordered_json::array();
  for (const auto& p : s.programs) {
    nlohmann::ordered_json e;
    e["exe"] = p.exe;
    e["name"] = p.name;
    // Optional fields are left out when empty, false or unset, here and in the State below; a
    // reader has to take a missing key as that default.
    if (!p.id.empty()) e["id"] = p.id;
    if (!p.window_processes.empty()) e["window_processes"] = p.window_processes;
    j["programs"].push_back(std::move(e));
  }
  j["folders"] = s.folders;
  if (s.saving) j["saving"] = true;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

nlohmann::ordered_json ToJson(const State& s) {
  nlohmann::ordered_json j;
  j["engine"] = EngineJson(s.engine);
  j["run"] = executor::ToJson(s.run);
  nlohmann::ordered_json r;
  r["state"] = s.recording.state;
  if (!s.recording.recording_id.empty()) r["recording_id"] = s.recording.recording_id;
  if (!s.recording.title.empty()) r["title"] = s.recording.title;
  // A default Time means that no start is known; it is left out instead of being sent as a date.
  if (s.recording.since != Time{}) r["since"] = FormatRFC3339(s.recording.since);
  r["events"] = s.recording.events;
  r["outside_allowlist"] = s.recording.outside_allowlist;
  r["granted"] = s.recording.granted;
  r["consent"] = s.recording.consent;
  j["recording"] = std::move(r);
  if (!s.qr.empty()) j["qr"] = s.qr;
  j["version"] = s.version;
  if (s.execution_consent) j["execution_consent"] = true;
  if (s.onboarding) {
    nlohmann::ordered_json o;
    o["step"] = s.onboarding->step;
    o["number"] = s.onboarding->number;
    o["total"] = s.onboarding->total;
    o["url"] = s.onboarding->url;
    if (!s.onboarding->qr.empty()) o["qr"] = s.onboarding->qr;
    j["onboarding"] = std::move(o);
  }
  if (s.setup) j["setup"] = ToJson(*s.setup);
  return j;
}

// ---- life ----

Controller::Controller(Options o) : o_(std::move(o)) {
  // An injected clock stays the caller's and must outlive the controller; own_clock_ is filled
  // only when none is given. The rest of the code uses clock_ and need not know which it is.
  if (o_.clock == nullptr) {
    own_clock_ = std::make_unique<RealClock>();
    clock_ = own_clock_.get();
  } else {
    clock_ = o_.clock;
  }
  auto [root, cancel] = WithCancel(Context());
  root_ = root;
  cancel_root_ = cancel;
  state_.version = o_.version;
  state_.engine.state = std::string(engine::kConnecting);
  state_.engine.since = clock_->Now();
}

Controller::~Controller() {
  // Cancelled first: the worker's Receive and the context of a command in progress both hang on
  // root_, so the join below need not wait for a command's full time limit if the command heeds
  // its context.
  cancel_root_();
  rec_cmds_.Close();
  if (rec_worker_.joinable()) rec_worker_.join();
  // The threads are moved out under the lock but joined after it is released, so a task that still
  // needs pmu_ to finish cannot deadlock with the join. The builds below are handled alike.
  std::thread save, bg;
  {
    std::lock_guard lock(pmu_);
    save = std::move(save_task_);
    bg = std::move(bg_task_);
  }
  if (save.joinable()) save.join();
  if (bg.joinable()) bg.join();
  std::vector<std::thread> builds;
  {
    std::lock_guard lock(builds_mu_);
    builds.swap(builds_);
  }
  for (auto& t : builds) t.join();
}

// Hands out a counted copy, so the object stays alive for the caller even if Attach replaces it
// meanwhile, and no lock is held while it is called. Null until attached. execRef and recorderRef
// follow the same rule.
std::shared_ptr<EngineLink> Controller::engineRef() {
  std::shared_lock lock(attach_mu_);
  return engine_;
}
std::shared_ptr<executor::Executor> Controller::execRef() {
  std::shared_lock lock(attach_mu_);
  return exec_;
}
std::shared_ptr<Recorder> Controller::recorderRef() {
  std::shared_lock lock(attach_mu_);
  return recorder_;
}

// ---- state and projection ----

void Controller::changed() {
  {
    std::lock_guard lock(mu_);
    stale_ = true;
    // Another task is projecting: it takes the new state before it stops. Two tasks projecting
    // at once could hand their copies to the shell in the other order and leave the views on
    // the older state until the next change, which may be long in coming.
    if (projecting_) return;
    projecting_ = true;
  }
  // Should a shell call throw, the next change projects again.
  struct Unwind {
    Controller* c;
    bool armed = true;
    ~Unwind() {
      if (!armed) return;
      std::lock_guard lock(c->mu_);
      c->projecting_ = false;
    }
  } unwind{this};
  for (;;) {
    State copy;
    Tray tray;
    bool tray_changed = false, overlay = false, overlay_changed = false, controls_changed = false,
         pairing_entered = false;
    {
      std::lock_guard lock(mu_);
      // Checked and given up under one lock: a later change starts a projection of its own.
      if (!stale_) {
        projecting_ = false;
        unwind.armed = false;
        return;
      }
      stale_ = false;
      if (state_.engine.pairing) {
        // The QR image is made again only when the claim URL differs from the one it was made for;
        // repeated status updates during one pairing reuse it.
        if (state_.engine.pairing->claim_url != qr_for_) {
          qr_for_ = state_.engine.pairing->claim_url;
          state_.qr = QRDataURL(qr_for_);
        }
      } else {
        qr_for_.clear();
        state_.qr.clear();
      }
      copy = state_;
      tray = ChooseTray(copy);
      // Compared and remembered under the lock, so the shell gets a call only for what differs
      // from the last projection. "state" is the exception: it is emitted in each round.
      tray_changed = tray.icon != tray_ || tray.tip != tip_;
      tray_ = tray.icon;
      tip_ = tray.tip;
      // Any phase but idle shows the overlay, so it stays up while a run is paused or waiting.
      overlay = copy.run.phase != executor::Phase::kIdle;
      overlay_changed = overlay != overlay_;
      overlay_ = overlay;
      controls_changed = copy.recording.state != rec_controls_;
      rec_controls_ = copy.recording.state;
      const bool pairing = copy.engine.state == engine::kPairing;
      // True only on the step into pairing: the main window comes forward once, not again on each
      // later change while pairing goes on.
      pairing_entered = pairing && !was_pairing_;
      was_pairing_ = pairing;
    }
    const auto& shell = o_.shell;
    // Goes round again instead of returning: the check at the top must see whether a change came
    // in meanwhile, and gives up projecting_ under the lock.
    if (!shell) continue;
    // The shell is called without mu_, so a handler that calls GetState or causes another change
    // does not deadlock; such a change sets stale_ and is picked up by the next round.
    shell->Emit("state", ToJson(copy));
    if (tray_changed) shell->SetTray(tray.icon, tray.tip);
    if (overlay_changed) shell->SetOverlayVisible(overlay);
    if (controls_changed) shell->SetRecordingControls(copy.recording.state);
    if (pairing_entered) shell->ShowMain();
  }
}

void Controller::beat() {
  if (auto e = engineRef()) e->Beat();
}

void Controller::setLocalError(const std::string& code, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    Time since = clock_->Now();
    // A repeat of the same code keeps its first time. With failures at 10:00:00 and 10:00:01, the
    // message is the newer one and since stays 10:00:00, showing how long the trouble has lasted.
    if (state_.engine.error && state_.engine.error->code == code) since = state_.engine.error->since;
    state_.engine.error = engine::StatusError{code, message, since};
  }
  changed();
}

// Each round builds on a fresh thread and waits for the result. Success attaches the parts and
// returns them; failure shows a local error and tries again after 1, 2, 4, 8, 16, 32 and then 60
// seconds each time. It returns an error only when ctx ends.
Result<Parts> Controller::StartEngine(const Context& ctx, Factory build, Duration timeout) {
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    // The build opens the local database and may hang (a disk that does not answer, a file held
    // by a backup tool); it runs on a task of its own so quitting never waits for it, and hands
    // its result to a one-slot queue that never blocks it.
    auto slot = std::make_shared<Queue<Result<Parts>>>(1);
    // Slot and build are captured by value because the thread can outlive this call when ctx ends
    // first.
    std::thread task([slot, build] {
      Result<Parts> r = Fail(Error("desktop: engine build failed"));
      try {
        r = build();
      } catch (const std::exception& e) {
        // Turned into an ordinary failure, which is retried; an exception leaving a thread's
        // function would end the process.
        r = Fail(Error(std::string("desktop: engine build failed: ") + e.what()));
      }
      slot->TrySend(r);
    });
    // Destroying a joinable std::thread terminates the process, so an unfinished build is parked
    // in builds_ for the destructor to join.
    auto keep = [this, &task] {
      std::lock_guard lock(builds_mu_);
      builds_.push_back(std::move(task));
    };
    auto timer = clock_->NewTimer(timeout);
    std::optional<Result<Parts>> got;
    bool closed = false;
    int which = Select(ctx, {slot->RecvCase(got, &closed), On(timer->Done())});
    // The timeout abandons nothing: the error is shown and the same build is waited for without a
    // limit. A second build beside it could meet the same held file. If it succeeds after all, the
    // status stored by Attach replaces the error.
    if (which == 1) {
      setLocalError("storage_unavailable", "opening local storage does not complete");
      which = Select(ctx, {slot->RecvCase(got, &closed)});
    }
    timer->Stop();
    if (which < 0 || !got) {
      keep();
      return Fail(ctx.Err());
    }
    // The result is already in the queue, so the thread has nothing left to do but return and this
    // join is brief.
    task.join();
    Result<Parts> r = std::move(*got);
    if (r) {
      Parts p = std::move(*r);
      // A factory may supply its own link; one is made from the engine only when it did not.
      if (!p.link && p.engine) p.link = LinkEngine(p.engine);
      Attach(p.link, p.executor);
      return p;
    }
    o_.log.Error("engine start failed; retrying", {{"err", r.error()}, {"retry_in", delay}});
    setLocalError("storage_unavailable", r.error().Text());
    if (Sleep(ctx, *clock_, delay)) return Fail(ctx.Err());
    delay = std::min<Duration>(delay * 2, std::chrono::seconds(60));
  }
}

void Controller::Attach(std::shared_ptr<EngineLink> engine,
                        std::shared_ptr<executor::Executor> exec) {
  {
    std::unique_lock lock(attach_mu_);
    engine_ = engine;
    exec_ = exec;
  }
  // Both calls come after the lock is released: OnRunStatus ends in beat(), which takes attach_mu_
  // again through engineRef() and would deadlock under the unique lock. They fetch the current
  // status, since changes before the attachment may not have reached this controller.
  if (engine) OnEngineStatus(engine->Status());
  if (exec) OnRunStatus(exec->Status());
}

void Controller::OnEngineStatus(const engine::Status& s) {
  {
    std::lock_guard lock(mu_);
    // Replaces the whole engine part, so an error left there by setLocalError disappears with the
    // first real status.
    state_.engine = s;
  }
  changed();
}

void Controller::OnRunStatus(const executor::Status& s) {
  {
    std::lock_guard lock(mu_);
    state_.run = s;
  }
  changed();
  // Comes after the state is stored, so that a heartbeat asking HeartbeatStatus finds the new
  // state. The same order holds for OnRecordingStatus.
  beat();
}

void Controller::OnRecordingStatus(const RecorderStatus& s) {
  {
    std::lock_guard lock(mu_);
    auto& r = state_.recording;
    // Copied field by field because granted and consent live in the same struct but come from
    // OnConfig; assigning a whole new value would wipe them.
    r.state = s.state;
    r.recording_id = s.recording_id;
    r.title = s.title;
    r.since = s.since;
    r.events = s.events;
    r.outside_allowlist = s.outside;
  }
  changed();
  beat();
}

State Controller::GetState() {
  std::lock_guard lock(mu_);
  return state_;
}

// Recording goes before the executor's phase. A run waiting for approval is reported as
// "executing", a paused one as "paused", and a missing executor as "idle".
std::string Controller::HeartbeatStatus() {
  if (recordingActive()) return "recording";
  if (auto x = execRef()) {
    switch (x->Status().phase) {
      case executor::Phase::kPaused:
        return "paused";
      case executor::Phase::kRunning:
      case executor::Phase::kWaiting:
        return "executing";
      default:
        break;
    }
  }
  return "idle";
}

// ---- routing ----

bool Controller::recordingActive() {
  std::lock_guard lock(mu_);
  return Active(state_.recording.state);
}

void Controller::AttachRecorder(std::shared_ptr<Recorder> rec) {
  {
    std::unique_lock lock(attach_mu_);
    recorder_ = std::move(rec);
  }
  // The worker starts with the first recorder and only once; attaching another swaps the pointer
  // and keeps the same queue and thread.
  std::call_once(rec_once_, [this] { rec_worker_ = std::thread([this] { recordingWorker(); }); });
}

// The single consumer of rec_cmds_: recorder commands run one after another in queue order, so a
// stop queued after a start cannot overtake it. Ends when root_ is cancelled or the queue is
// closed.
void Controller::recordingWorker() {
  for (;;) {
    auto cmd = rec_cmds_.Receive(root_);
    if (!cmd) return;
    // Each command has its own limit, apart from whoever queued it: a stop queued by a caller
    // that gave up waiting still completes.
    auto [c, cancel] = WithTimeout(root_, *clock_, kRecordingCommandLimit);
    (*cmd)(c);
    cancel();
  }
}

// Queues cmd for the worker and returns without waiting for it to run. False means only that no
// recorder is attached; a command that could not be queued is logged and still gives true. ctx
// limits the queueing, not the command.
bool Controller::recording(const Context& ctx, Command cmd) {
  auto rec = recorderRef();
  if (!rec) return false;
  // Binds the recorder attached now and keeps it alive until the command has run, even if another
  // is attached in between.
  std::function<void(const Context&)> bound = [rec, cmd = std::move(cmd)](const Context& c) {
    cmd(c, *rec);
  };
  if (Error e = rec_cmds_.Send(ctx, std::move(bound)); e) {
    o_.log.Warn("recording command dropped", {{"err", e}});
  }
  return true;
}

// True means the message was a recording one and is dealt with, including the case without a
// recorder, where the server gets capability_unavailable. False leaves it to Handle.
bool Controller::handleRecording(const protocol::Message& m, const engine::Reply& reply) {
  std::string recording_id;
  bool queued = false;
  if (const auto* stop = std::get_if<protocol::RecordingStop>(&m)) {
    recording_id = stop->recording_id;
    queued = recording(root_, [this, recording_id](const Context& c, Recorder& r) {
      Error e = r.Stop(c, recording_id, "server", "");
      if (IsNotRecording(e)) {
        o_.log.Info("recording.stop for a recording that is not running",
                    {{"recording_id", recording_id}});
      }
    });
  } else if (const auto* start = std::get_if<protocol::RecordingStart>(&m)) {
    recording_id = start->recording_id;
    queued = recording(root_, [this, msg = *start](const Context& c, Recorder& r) {
      RecorderConfig cfg;
      // Grant and busy state are read when the command runs, not when it is queued, so a start
      // that waited behind other commands is judged by the current ones. Without an engine, cfg
      // keeps its defaults.
      if (auto e = engineRef()) {
        auto grant = e->RecordConfig();
        cfg.granted = grant.granted;
        cfg.consent = grant.consent;
        cfg.allowlist = grant.allowlist;
      }
      if (auto x = execRef()) cfg.busy = x->Status().phase != executor::Phase::kIdle;
      if (Error e = r.Start(c, msg, cfg); e) {
        o_.log.Warn("recording not started", {{"recording_id", msg.recording_id}, {"err", e}});
      }
    });
  } else {
    return false;
  }
  if (!queued && reply) {
    (void)reply(protocol::Error{"capability_unavailable",
                                "record is not available on this device", recording_id});
  }
  return true;
}

void Controller::Handle(const Context& ctx, const protocol::Message& m,
                        const engine::Reply& reply) {
  // Comes before the executor check, so recording messages are answered even when no executor is
  // attached.
  if (handleRecording(m, reply)) return;
  auto x = execRef();
  if (!x) return;
  if (const auto* c = std::get_if<protocol::RunCancel>(&m)) {
    x->Cancel(ctx, c->run_id, c->reason);
  } else if (const auto* b = std::get_if<protocol::RunBatch>(&m)) {
    // Automation and recording exclude each other: a batch is refused while recording, and a start
    // carries cfg.busy for the opposite case. Cancelling a run stays possible in either.
    if (recordingActive()) {
      o_.log.Warn("run.batch refused: recording in progress", {{"run_id", b->run_id}});
      if (reply) {
        (void)reply(protocol::Error{"device_busy", "a recording is in progress on this device",
                                    b->batch_id});
      }
      return;
    }
    x->Enqueue(ctx, *b);
  } else if (const auto* a = std::get_if<protocol::RunActive>(&m)) {
    x->RunActive(a->run_id, a->IsActive(), a->title);
  } else if (const auto* w = std::get_if<protocol::RunWaiting>(&m)) {
    x->Waiting(w->run_id, w->waiting, w->reason, w->title);
  } else {
    o_.log.Warn("unhandled server message", {{"type", std::string(protocol::TypeOf(m))}});
  }
}

void Controller::OnConfig() {
  auto e = engineRef();
  if (!e || !e->HasConfig()) return;
  const auto grant = e->RecordConfig();
  loadPicksInBackground();
  const bool exec_consent = e->ExecutionConsent();
  std::optional<OnboardingView> ob;
  if (auto o = e->Onboarding()) ob = OnboardingView{o->step.value, o->number, o->total, o->url, ""};

  bool project = false, withdrawn = false;
  {
    std::lock_guard lock(mu_);
    if (ob) {
      if (state_.onboarding && state_.onboarding->url == ob->url) {
        // The view just built has an empty qr. Taking over the old image saves making it again and
        // is needed for the comparison below, which would otherwise see a difference on every
        // config.
        ob->qr = state_.onboarding->qr;
      } else if (!ob->url.empty()) {
        ob->qr = QRDataURL(ob->url);
      }
    }
    auto& rec = state_.recording;
    // Has to be worked out before the new values are stored, as it compares against the old ones.
    // An unchanged config causes no projection.
    project = grant.granted != rec.granted || grant.consent != rec.consent ||
              exec_consent != state_.execution_consent || ob != state_.onboarding;
    state_.execution_consent = exec_consent;
    state_.onboarding = ob;
    withdrawn = Active(rec.state) && (!grant.granted || !grant.consent);
    rec.granted = grant.granted;
    rec.consent = grant.consent;
  }
  if (withdrawn) {
    // If both are missing, the missing grant is the reason given.
    const std::string reason = !grant.granted ? "not_granted" : "no_consent";
    recording(root_, [this, reason](const Context& c, Recorder& r) {
      Error err = r.Stop(c, "", "server", reason);
      if (err && !IsNotRecording(err)) o_.log.Warn("stop recording after withdrawal", {{"err", err}});
    });
  } else if (recordingActive()) {
    recording(root_, [this, list = grant.allowlist](const Context& c, Recorder& r) {
      if (Error err = r.UpdateAllowlist(c, list); err) {
        o_.log.Warn("update recording allowlist", {{"err", err}});
      }
    });
  }
  if (project) changed();
}

// Queues a stop and waits until it has run or ctx ends. The worker applies its own time limit, so
// giving up here does not abort the stop.
void Controller::stopRecordingBy(const Context& ctx, const std::string& by,
                                 const std::string& reason) {
  if (!recordingActive()) return;
  // Shared with the command, which may fire it long after this function has stopped waiting and
  // returned.
  auto done = std::make_shared<Event>();
  const bool queued = recording(ctx, [done, by, reason](const Context& c, Recorder& r) {
    (void)r.Stop(c, "", by, reason);
    done->Fire();
  });
  if (!queued) return;
  (void)Wait(ctx, *done);
}

void Controller::OnSession(const Context& ctx, const platform::SessionEvent& ev) {
  const std::string& kind = ev.kind;
  auto x = execRef();
  if (kind == "locked" || kind == "disconnected") {
    const std::string reason = "session_" + kind;
    o_.log.Info("session unavailable: input stopped", {{"reason", reason}});
    if (x) x->SessionUnavailable(ctx, reason);
    // Queued without waiting, so the ack below is not held up by a slow recorder. Nothing in the
    // "unlocked" branch resumes the recording; only the executor is told there.
    recording(ctx, [reason](const Context& c, Recorder& r) { (void)r.Pause(c, "agent", reason); });
  } else if (kind == "unlocked" || kind == "connected") {
    o_.log.Info("session available again", {{"event", kind}});
    if (x) x->SessionAvailable();
  } else if (kind == "ended" || kind == "logoff") {
    const std::string reason = "session_" + kind;
    o_.log.Info("session ends: stopping", {{"reason", reason}});
    if (x) x->SessionEnded(ctx, reason);
    // The sender is waiting for the ack, so the recorder gets at most kSessionEndWait to finish
    // before it fires.
    auto [c, cancel] = WithTimeout(ctx, *clock_, kSessionEndWait);
    stopRecordingBy(c, "agent", reason);
    cancel();
  }
  // Fires for every kind, known or not, and only after the work above, so the sender can go on
  // knowing that input was told to stop.
  if (ev.ack) ev.ack->Fire();
}

void Controller::Pause(const Context& ctx) {
  if (auto x = execRef()) x->Pause(ctx);
}
void Controller::Resume(const Context& ctx) {
  if (auto x = execRef()) x->Resume(ctx);
}
void Controller::Stop(const Context& ctx) {
  if (auto x = execRef()) x->Stop(ctx, "Stopp im Overlay");
}

void Controller::PauseRecording() {
  recording(root_, [](const Context& c, Recorder& r) { (void)r.Pause(c, "user", ""); });
}
void Controller::ResumeRecording() {
  recording(root_, [this](const Context& c, Recorder& r) {
    Error e = r.Resume(c, "user");
    if (e && !IsNotRecording(e)) o_.log.Error("resume recording", {{"err", e}});
  });
}
void Controller::StopRecording() {
  recording(root_, [](const Context& c, Recorder& r) { (void)r.Stop(c, "", "user", ""); });
}

// Work is stopped before the reset, so no recording or run is left going on a device being
// unpaired. Without an engine there is nothing to reset, and that counts as success.
Error Controller::Unpair(const Context& ctx) {
  auto e = engineRef();
  if (!e) return Error();
  stopRecordingNow(ctx, "unpaired");
  if (auto x = execRef(); x && x->Status().phase != executor::Phase::kIdle) {
    x->Stop(ctx, "Tobrinel wurde beendet");
  }
  return e->Reset(ctx);
}

void Controller::Shutdown(const Context& ctx) {
  {
    // A recorder that does not answer must not use up the whole quit time: the final heartbeat
    // still needs its own (up to 3 s) after this.
    auto [c, cancel] = WithTimeout(ctx, *clock_, kShutdownRecordingWait);
    stopRecordingNow(c, "shutdown");
    cancel();
  }
  if (auto x = execRef(); x && x->Status().phase != executor::Phase::kIdle) {
    x->Stop(ctx, "Tobrinel wurde beendet");
  }
  // Comes last, so the stopped heartbeat goes out after the recording and the run have been told
  // to end. A failure is only logged and does not hold up quitting.
  if (auto e = engineRef()) {
    if (Error err = e->SendStopped(ctx); err) {
      o_.log.Warn("could not send stopped heartbeat", {{"err", err}});
    }
  }
}

Error Controller::OpenLogs() {
  if (!o_.shell) return platform::ErrUnsupported();
  return o_.shell->OpenPath(o_.log_dir);
}

}  // namespace tobrinel::desktop
