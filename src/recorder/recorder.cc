#include "recorder/recorder.h"

#include <atomic>
#include <optional>
#include <thread>

#include "base/queue.h"
#include "base/select.h"
#include "recorder/aggregate.h"
#include "recorder/shooter.h"

namespace tobrinel::recorder {

const Error& ErrNotRecording() {
  static const Error e("recorder: not recording");
  return e;
}

const Error& ErrSessionEnded() {
  static const Error e("recorder: session ended");
  return e;
}

Tuning Tuning::WithDefaults() const {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Tuning t = *this;
  auto dur = [](Duration& v, Duration def) {
    if (v <= Duration::zero()) v = def;
  };
  auto num = [](int& v, int def) {
    if (v <= 0) v = def;
  };
  dur(t.element_timeout, milliseconds(150));
  dur(t.shot_timeout, seconds(1));
  dur(t.shot_min_gap, milliseconds(500));
  num(t.max_edge, 1280);
  num(t.jpeg_quality, 75);
  num(t.batch_events, 50);
  dur(t.batch_delay, seconds(2));
  dur(t.type_idle, seconds(2));
  dur(t.double_click, milliseconds(500));
  dur(t.scroll_merge, milliseconds(500));
  num(t.drag_distance, 8);
  num(t.clock_samples, 5);
  dur(t.max_duration, std::chrono::hours(1));
  dur(t.learn_wait, seconds(5));
  return t;
}

// One hand-over to a recording's task. The task takes it (taken) or the caller withdraws it, never
// both: whoever moves `state` away from kOffered first decides.
struct Recorder::Command {
  static constexpr int kOffered = 0, kTaken = 1, kWithdrawn = 2;
  std::function<Error()> fn;
  std::atomic<int> state{kOffered};
  Event taken;
  Event finished;
  Error result;  // written before `finished` fires
};

struct Recorder::Session {
  std::string id;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<Queue<platform::InputEvent>> input =
      std::make_shared<Queue<platform::InputEvent>>(kInputQueue);
  // Capacity one and a hand-over acknowledgement: the caller waits until the task took it.
  Queue<std::shared_ptr<Command>> commands{1};
  Event done;
  bool installed = false;
  bool paused = false;
  bool stopped = false;
  Duration limit{};
  std::unique_ptr<Shooter> shooter;
  std::unique_ptr<Aggregator> agg;
  std::thread task;
};

Recorder::Recorder(Deps d)
    : d_(std::move(d)),
      t_(d_.tuning.WithDefaults()),
      own_clock_(d_.clock ? nullptr : std::make_unique<RealClock>()),
      clock_(d_.clock ? d_.clock : own_clock_.get()),
      server_(*clock_) {}

Recorder::~Recorder() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = cur_;
  }
  if (s) s->cancel();
  if (last_ && last_->task.joinable()) last_->task.join();
}

recorder::Status Recorder::Status() {
  std::lock_guard l(mu_);
  return status_;
}

void Recorder::setStatus(const Session* s, const std::function<void(recorder::Status&)>& change) {
  recorder::Status copy;
  {
    std::lock_guard l(mu_);
    if (s && cur_.get() != s) return;
    change(status_);
    copy = status_;
  }
  if (d_.on_status) d_.on_status(copy);
}

void Recorder::sendState(const std::string& id, const std::string& state, const std::string& by,
                         const std::string& reason, std::optional<std::int64_t> last_seq) {
  const Time now = clock_->Now();
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  {
    // Two changes within one tick of a coarse clock would share a key, and the outbox would keep
    // only the first: the time in the key moves on by at least a nanosecond.
    std::lock_guard l(mu_);
    if (ns <= last_state_ns_) ns = last_state_ns_ + 1;
    last_state_ns_ = ns;
  }
  protocol::RecordingState m;
  m.idempotency_key = "rec:" + id + ":state:" + state + ":" + std::to_string(ns);
  m.recording_id = id;
  m.state = state;
  m.by = by;
  m.ts = server_.At(now);
  m.reason = reason;
  m.last_seq = last_seq;
  if (Error e = d_.sink.send(Context(), m.idempotency_key, m); e) {
    d_.log.Error("recorder: queue recording.state", {{"err", e}, {"state", state}});
  }
}

Error Recorder::refuse(const std::string& id, const std::string& reason, const Error& cause) {
  sendState(id, "failed", std::string(protocol::kByAgent), reason, std::nullopt);
  return Error::WrapText("recorder: " + reason + ": " + cause.Text(), cause);
}

Error Recorder::Start(const Context& ctx, const protocol::RecordingStart& msg, const Config& cfg) {
  const std::string& id = msg.recording_id;
  if (!cfg.granted) return refuse(id, "not_granted", Error("capability record not granted"));
  if (!cfg.consent) return refuse(id, "no_consent", Error("no logged consent"));
  {
    std::unique_lock l(mu_);
    if (cur_) {
      l.unlock();
      return refuse(id, "busy", Error("another recording is running"));
    }
  }
  if (cfg.busy) return refuse(id, "busy", Error("an automation is running"));

  if (d_.server_time) {
    auto [c, cancel] = WithTimeout(ctx, *clock_, kSyncLimit);
    Error e = server_.Sync(c, d_.server_time, t_.clock_samples);
    cancel();
    if (e) d_.log.Warn("recorder: server time unavailable, using the local clock", {{"err", e}});
  }
  const auto allow = Aggregator::AllowSet(cfg.allowlist);

  // The previous recording's task has stopped it and is ending; it is joined before the next.
  if (last_ && last_->task.joinable()) last_->task.join();
  last_.reset();

  auto s = std::make_shared<Session>();
  s->id = id;
  // The recording lives on its own, not as long as whoever asked for it.
  std::tie(s->ctx, s->cancel) = WithCancel(Context());
  s->limit = msg.max_duration_seconds > 0 ? Duration(std::chrono::seconds(msg.max_duration_seconds))
                                          : t_.max_duration;
  s->shooter =
      std::make_unique<Shooter>(d_.capture, d_.sink.upload_image, "rec:" + id, t_, *clock_);
  AggregatorDeps ad;
  ad.recording_id = id;
  ad.tuning = t_;
  ad.clock = clock_;
  ad.server = &server_;
  ad.ctx = s->ctx;
  ad.inspector = d_.inspector;
  Session* raw = s.get();
  ad.shot = [raw](Time now, const platform::Window& w) {
    return raw->shooter->Shot(raw->ctx, now, w);
  };
  ad.learn = d_.learn;
  ad.send = d_.sink.send;
  ad.on_events = [this, raw](std::int64_t seq) {
    setStatus(raw, [seq](recorder::Status& st) { st.events = seq; });
  };
  ad.on_outside = [this, raw](bool outside) {
    setStatus(raw, [outside](recorder::Status& st) { st.outside = outside; });
  };
  ad.log = d_.log;
  s->agg = std::make_unique<Aggregator>(std::move(ad));
  s->agg->SetAllowlist(cfg.allowlist);

  if (Error e = d_.hooks->Start(s->ctx, s->input); e) {
    s->cancel();
    sendState(id, "failed", std::string(protocol::kByAgent), "error", std::nullopt);
    return Error::WrapText("recorder: error: " + e.Text(), e);
  }
  s->installed = true;

  {
    std::lock_guard l(mu_);
    cur_ = s;
  }
  const Time now = clock_->Now();
  setStatus(nullptr, [&](recorder::Status& st) {
    st = recorder::Status{"recording", id, msg.title, now, 0, false};
  });
  sendState(id, "started", std::string(protocol::kByServer), "", std::nullopt);
  d_.log.Info("recording started",
              {{"recording_id", id}, {"allowlist", log::Strings(allow.begin(), allow.end())}});
  last_ = s;
  s->task = std::thread([this, s] { run(s); });
  return Error();
}

void Recorder::drain(Session& s) {
  while (auto ev = s.input->TryReceive()) s.agg->Handle(*ev);
}

void Recorder::run(const std::shared_ptr<Session>& sp) {
  Session& s = *sp;
  Ticker ticker(*clock_, kTick);
  auto limit = clock_->NewTimer(s.limit);
  while (!s.stopped) {
    std::optional<std::shared_ptr<Command>> cmd;
    std::optional<platform::InputEvent> ev;
    bool closed = false;
    const int got =
        Select(s.ctx, {On(limit->Done()), On(ticker.C()), s.commands.RecvCase(cmd, &closed),
                       s.input->RecvCase(ev, &closed)});
    if (got < 0) break;  // the recorder is going away
    switch (got) {
      case 0:
        drain(s);
        stopSession(s, std::string(protocol::kByAgent), "max_duration");
        break;
      case 1:
        drain(s);
        s.agg->Tick(clock_->Now());
        break;
      case 2: {
        if (!cmd || !*cmd) break;
        Command& c = **cmd;
        int offered = Command::kOffered;
        if (!c.state.compare_exchange_strong(offered, Command::kTaken)) break;  // withdrawn
        c.taken.Fire();
        drain(s);
        c.result = c.fn();
        c.finished.Fire();
        break;
      }
      case 3:
        if (ev) s.agg->Handle(*ev);
        break;
    }
  }
  ticker.Stop();
  limit->Stop();
  s.agg->Stop();
  if (s.installed) {
    if (Error e = d_.hooks->Stop(); e) d_.log.Error("recorder: remove hooks", {{"err", e}});
    s.installed = false;
  }
  s.shooter->Close();
  s.cancel();
  s.agg->Close();
  s.done.Fire();
}

Error Recorder::hand(const Context& ctx, const std::shared_ptr<Session>& s,
                     std::function<Error()> fn) {
  // A caller that has already given up starts nothing.
  if (ctx.Canceled()) return ctx.Err();
  auto cmd = std::make_shared<Command>();
  cmd->fn = std::move(fn);
  const int put = Select(ctx, {Case{&s->commands,
                                    [&] {
                                      auto c = cmd;
                                      return s->commands.TrySend(c);
                                    }},
                               On(s->done)});
  if (put < 0) return ctx.Err();
  if (put == 1) return ErrSessionEnded();
  const int took = Select(ctx, {On(cmd->taken), On(s->done)});
  if (took != 0) {
    int offered = Command::kOffered;
    if (cmd->state.compare_exchange_strong(offered, Command::kWithdrawn)) {
      return took < 0 ? ctx.Err() : ErrSessionEnded();
    }
  }
  // Taken: it runs to its end whatever happens to the caller.
  if (Wait(ctx, cmd->finished)) return ctx.Err();
  return cmd->result;
}

Error Recorder::Stop(const Context& ctx, const std::string& recording_id, const std::string& by,
                     const std::string& reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (cur_ && (recording_id.empty() || cur_->id == recording_id)) s = cur_;
  }
  if (!s) return ErrNotRecording();
  Session* raw = s.get();
  return hand(ctx, s, [this, raw, by, reason] {
    stopSession(*raw, by, reason);
    return Error();
  });
}

Error Recorder::Pause(const Context& ctx, const std::string& by, const std::string& reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = cur_;
  }
  if (!s) return ErrNotRecording();
  Session* raw = s.get();
  return hand(ctx, s, [this, raw, by, reason] {
    pauseSession(*raw, by, reason);
    return Error();
  });
}

Error Recorder::Resume(const Context& ctx, const std::string& by) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = cur_;
  }
  if (!s) return ErrNotRecording();
  Session* raw = s.get();
  return hand(ctx, s, [this, raw, by] { return resumeSession(*raw, by); });
}

Error Recorder::UpdateAllowlist(const Context& ctx, const std::vector<std::string>& allowlist) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = cur_;
  }
  if (!s) return Error();
  Session* raw = s.get();
  return hand(ctx, s, [raw, allowlist] {
    raw->agg->SetAllowlist(allowlist);
    return Error();
  });
}

void Recorder::stopSession(Session& s, const std::string& by, const std::string& reason) {
  if (s.stopped) return;
  s.agg->ReleaseHold(clock_->Now(), true);
  s.agg->FlushOpen();
  if (s.installed) {
    if (Error e = d_.hooks->Stop(); e) d_.log.Error("recorder: remove hooks", {{"err", e}});
    s.installed = false;
  }
  // Every image an event refers to is with the sink before the recording's last messages.
  s.shooter->Close();
  for (int retry = 1; !s.agg->FlushBatch(); ++retry) {
    if (retry > 5) break;  // given up after the sixth attempt
    if (Sleep(s.ctx, *clock_, std::chrono::milliseconds(100) * retry)) break;
  }
  s.stopped = true;
  s.agg->Stop();
  const std::int64_t last = s.agg->Seq();
  sendState(s.id, "stopped", by, reason, last);
  {
    std::lock_guard l(mu_);
    if (cur_.get() == &s) cur_.reset();
  }
  setStatus(nullptr, [](recorder::Status& st) { st = recorder::Status{}; });
  d_.log.Info("recording stopped", {{"recording_id", s.id},
                                    {"by", by},
                                    {"reason", reason},
                                    {"events", last},
                                    {"screenshots", s.shooter->Taken()}});
}

void Recorder::pauseSession(Session& s, const std::string& by, const std::string& reason) {
  if (s.paused || s.stopped) return;
  s.agg->ReleaseHold(clock_->Now(), true);
  s.agg->FlushOpen();
  if (s.installed) {
    if (Error e = d_.hooks->Stop(); e) d_.log.Error("recorder: remove hooks", {{"err", e}});
    s.installed = false;
  }
  (void)s.agg->FlushBatch();  // a failure keeps the batch for later
  s.paused = true;
  s.agg->Pause();
  setStatus(&s, [](recorder::Status& st) {
    st.state = "paused";
    st.outside = false;
  });
  sendState(s.id, "paused", by, reason, std::nullopt);
}

Error Recorder::resumeSession(Session& s, const std::string& by) {
  if (!s.paused || s.stopped) return Error();
  if (Error e = d_.hooks->Start(s.ctx, s.input); e) return e;
  s.installed = true;
  s.paused = false;
  s.agg->Resume();
  setStatus(&s, [](recorder::Status& st) { st.state = "recording"; });
  sendState(s.id, "resumed", by, "", std::nullopt);
  return Error();
}

}  // namespace tobrinel::recorder
