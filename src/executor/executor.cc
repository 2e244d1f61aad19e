/*
 * Takes batches from a bounded queue, carries out their actions in order and reports each one,
 * while other threads pause, resume, stop or interrupt the work. Enqueue feeds the queue, Run's
 * loop passes each batch to runBatch, and the same loop's ticker retires an active run that has
 * gone quiet. A batch and the control calls meet in a shared RunControl: the calls set flags there
 * under mu_, then fire its event or cancel the action, and the batch reads the flags around every
 * action. The methods change state under the lock, release it, and only then call emit and the
 * sender.
 */
#include "executor/executor.h"

#include <algorithm>

#include "base/select.h"
#include "base/timefmt.h"

namespace tobrinel::executor {

using protocol::Action;
using protocol::RunBatch;

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "idle";
    case Phase::kRunning:
      return "running";
    case Phase::kPaused:
      return "paused";
    case Phase::kWaiting:
      return "waiting";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler can still
  // warn when a new Phase lacks a case.
  return "idle";
}

// ordered_json keeps insertion order, so "phase" comes first. A default Status gives
// {"phase":"idle"}, and "step" is absent until the first action of a batch begins.
nlohmann::ordered_json ToJson(const Status& s) {
  nlohmann::ordered_json j;
  j["phase"] = PhaseName(s.phase);
  if (!s.run_id.empty()) j["run_id"] = s.run_id;
  if (!s.title.empty()) j["title"] = s.title;
  if (s.step != 0) j["step"] = s.step;
  if (s.steps != 0) j["steps"] = s.steps;
  if (!s.action.empty()) j["action"] = s.action;
  if (!s.waiting.empty()) j["waiting"] = s.waiting;
  return j;
}

namespace {

// The error text of an action that met an unavailable or ended session.
std::string SessionError(const std::string& reason) {
  // Holds for every reason other than the two tested below.
  std::string_view sentence = "the Windows session ended";
  if (reason == protocol::kSessionLocked) {
    sentence = "the Windows session was locked; the run is paused until the user resumes it";
  } else if (reason == protocol::kSessionDisconnected) {
    sentence = "the remote session was disconnected; the run is paused until the user resumes it";
  }
  // The reason goes before the colon because ErrorCode takes that part as the code for the batch
  // log.
  return reason + ": " + std::string(sentence);
}

protocol::Result Skipped(const std::string& id, std::string error = {}) {
  protocol::Result r;
  r.id = id;
  r.skipped = true;
  r.error = std::move(error);
  return r;
}

protocol::Result Failed(const std::string& id, std::string error) {
  protocol::Result r;
  r.id = id;
  r.error = std::move(error);
  return r;
}

// Unicode code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::int64_t CodePoints(std::string_view s) {
  // "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the result
  // is 1. Malformed text is not rejected, it is counted by the same rule.
  return std::count_if(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The code of a failed result for the batch log: the text before the first ":", if it looks like
// one of our lower-case codes.
std::string ErrorCode(std::string_view error) {
  // Without a colon find returns npos and the whole text is the candidate, so "stopped" stays
  // "stopped", while "invalid_batch: the action id ..." gives "invalid_batch".
  std::string_view code = error.substr(0, error.find(':'));
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!code.empty() && space(code.front())) code.remove_prefix(1);
  while (!code.empty() && space(code.back())) code.remove_suffix(1);
  // The size test comes first so that code[0] is never read from an empty view. Digits, spaces and
  // capitals lead to "other", which keeps free text out of the log field.
  bool ok = code.size() >= 2 && code.size() <= 41 && code[0] >= 'a' && code[0] <= 'z' &&
            std::all_of(code.begin() + 1, code.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return ok ? std::string(code) : std::string("other");
}

// The first action id that a batch uses twice; empty when every id is unique.
std::string DuplicateId(const std::vector<Action>& actions) {
  // The views point into the ids of `actions`, which outlive the set. For the ids a, b, a the
  // third insert fails and "a" is returned.
  std::set<std::string_view> seen;
  for (const auto& a : actions) {
    if (!seen.insert(a.id).second) return a.id;
  }
  return {};
}

}  // namespace

Executor::Executor(Options o) : o_(std::move(o)) {
  if (o_.clock == nullptr) own_clock_ = std::make_unique<RealClock>();
  clock_ = o_.clock != nullptr ? o_.clock : own_clock_.get();
  // Calling an empty std::function throws, so a callback that does nothing lets emit call it
  // without a test.
  if (!o_.on_status) o_.on_status = [](const executor::Status&) {};
}

Executor::~Executor() {
  // A producer still blocked in Enqueue gives up at once; the queue goes only after it has left.
  queue_.Close();
  std::unique_lock<std::mutex> l(mu_);
  enqueue_done_.wait(l, [this] { return enqueuing_ == 0; });
}

Error Executor::Run(const Context& ctx) {
  Ticker ticker(*clock_, kActiveCheck);
  for (;;) {
    // Checked first: a batch or a tick that is ready must not keep an ended loop alive.
    if (ctx.Canceled()) break;
    std::optional<RunBatch> batch;
    bool closed = false;
    // The index follows the order of the list: 0 is the ticker, 1 the queue, and a negative value
    // ends the loop. As a batch runs inside this loop, ticks are not handled until it is over.
    int got = Select(ctx, {On(ticker.C()), queue_.RecvCase(batch, &closed)});
    if (got < 0) break;
    if (got == 0) {
      expireActive();
    } else if (batch) {
      runBatch(ctx, *batch);
    } else if (closed) {
      break;
    }
  }
  ticker.Stop();
  // Nobody takes batches any more: a producer must not wait for room that never comes.
  queue_.Close();
  return ctx.Err();
}

void Executor::Enqueue(const Context& ctx, RunBatch batch) {
  {
    // Counted before Send can block, so that the destructor also waits for a producer that is
    // about to block.
    std::lock_guard<std::mutex> l(mu_);
    ++enqueuing_;
  }
  // The only failures are the end of the context and the end of the loop; the batch is dropped
  // then.
  (void)queue_.Send(ctx, std::move(batch));
  // The notification is sent with mu_ held: the destructor needs mu_ to leave its wait, so it
  // cannot destroy the condition variable while notify_all still uses it.
  std::lock_guard<std::mutex> l(mu_);
  if (--enqueuing_ == 0) enqueue_done_.notify_all();
}

// The type is written with its namespace because inside the class the plain name means this
// method.
executor::Status Executor::Status() {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

// The callback gets a copy after mu_ is released; with the lock held, a callback that calls
// Status() would deadlock. The copy shows the state at this moment, including changes that other
// threads made since the caller's own.
void Executor::emit() {
  executor::Status copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    copy = status_;
  }
  o_.on_status(copy);
}

// Three cases end early without touching the actuator: a stopped run, a repeated action id and an
// unavailable session. They too send one step per action, one result and one log entry, so the
// server gets an answer for each action.
void Executor::runBatch(const Context& ctx, const RunBatch& batch) {
  const BatchRef ref{batch.run_id, batch.batch_id};
  const auto& actions = batch.actions;
  std::vector<protocol::Result> results(actions.size());
  Time start = now();
  // What happened is reported also when the loop's context ends during the batch, as the last
  // step and the result are: the server must learn how the batch ended.
  const Context report;

  // The lock is held from the stop check until busy_ is set, so no stop or session change can slip
  // in between deciding that the batch may run and marking it as running.
  std::unique_lock<std::mutex> l(mu_);
  if (isStopped(batch.run_id)) {
    l.unlock();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      results[i] = Skipped(actions[i].id, "run stopped");
      Time started = now();
      sendStep(report, batch, actions[i], results[i], started, now(), std::nullopt);
    }
    sendResult(report, batch, results, std::nullopt);
    logBatch(batch, "run_stopped", results, start);
    return;
  }

  if (std::string dup = DuplicateId(actions); !dup.empty()) {
    // Steps are told apart by their action's id (and so is their idempotency key): a batch that
    // uses one twice cannot be reported faithfully, so none of it is carried out.
    l.unlock();
    const std::string error = "invalid_batch: the action id \"" + dup + "\" is used more than once";
    const Time at = now();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      results[i] = Failed(actions[i].id, error);
      sendStep(report, batch, actions[i], results[i], at, at, std::nullopt);
    }
    sendResult(report, batch, results, std::nullopt);
    logBatch(batch, "invalid_batch", results, start);
    return;
  }

  // The control block of the same run is kept, so a pause made between two batches also holds the
  // next one. A different run id replaces the block.
  if (!run_ || run_->id != batch.run_id) run_ = std::make_shared<RunControl>(batch.run_id);
  const std::shared_ptr<RunControl> rc = run_;
  // A session loss noted during an earlier batch would otherwise make the loop below skip every
  // action of this one.
  rc->interrupted.clear();
  touchActive(batch.run_id, batch.title);

  if (!session_.empty()) {
    // Nothing may run while the session is away: pause the run and fail every action.
    const std::string reason = session_;
    // Decides whether the pause is announced: further batches that arrive while the session is
    // away fail as well, but send no second "paused" state.
    const bool was_paused = rc->paused;
    if (!was_paused) pauseLocked(*rc);
    l.unlock();
    if (!was_paused) {
      emit();
      sendState(report, batch.run_id, protocol::kStatePaused, protocol::kByAgent, reason);
    }
    const std::string error = SessionError(reason);
    // One time serves as start and finish, giving steps of zero length because nothing was carried
    // out.
    const Time at = now();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      results[i] = Failed(actions[i].id, error);
      sendStep(report, batch, actions[i], results[i], at, at, std::nullopt);
    }
    sendResult(report, batch, results, std::nullopt);
    logBatch(batch, reason, results, start);
    return;
  }

  // From here until the end of the batch the other methods leave run_ in place, and a stop only
  // marks it.
  busy_ = true;
  status_ = executor::Status{rc->paused ? Phase::kPaused : Phase::kRunning,
                             batch.run_id,
                             batch.title,
                             0,
                             static_cast<int>(actions.size()),
                             {},
                             {}};
  l.unlock();
  emit();

  bool ended = false;
  // The first action that does not succeed ends the batch, but the loop goes on to report the
  // rest: if the second of three fails, the results are ok, failed, skipped.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& action = actions[i];
    std::string interrupted;
    {
      std::lock_guard<std::mutex> g(mu_);
      interrupted = rc->interrupted;
    }
    // A session loss also pauses the run, so `interrupted` is tested before waitIfPaused: once it
    // is seen, the rest is skipped at once and not held until the user resumes. waitIfPaused comes
    // last because it may block.
    if (!interrupted.empty() || ended || !waitIfPaused(ctx, rc)) {
      // The error is the bare session reason after an interruption, and empty after a failed
      // action or a stop.
      results[i] = Skipped(action.id, interrupted);
      Time at = now();
      sendStep(report, batch, action, results[i], at, at, std::nullopt);
      ended = true;
      continue;
    }

    auto [action_ctx, cancel] = WithCancel(ctx);
    bool already_over = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Publishing the function under mu_ lets stop and SessionUnavailable reach the action from
      // their own threads.
      rc->cancel_action = cancel;
      status_.step = static_cast<int>(i) + 1;
      status_.action = action.kind;
      // A stop or a session loss since the checks above found no action to cancel; the actuator
      // must see it from the start.
      already_over = !rc->stop_by.empty() || !rc->interrupted.empty();
    }
    // The actuator is called even so, with a context that is already cancelled, and the step then
    // follows the usual path to its report.
    if (already_over) cancel();
    emit();

    const Time started = now();
    auto [result, info] = o_.actuator->Do(action_ctx, ref, action);
    // Steps and results are matched by id, so the action's own id replaces whatever the actuator
    // filled in.
    result.id = action.id;

    std::string stop_by;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Cleared in the same locked section that reads the flags: a later stop finds no action to
      // cancel, and the loop meets it in waitIfPaused before the next one.
      rc->cancel_action = nullptr;
      interrupted = rc->interrupted;
      stop_by = rc->stop_by;
    }
    cancel();
    // A stop takes precedence over a session loss when both arrived during the action.
    if (!stop_by.empty()) {
      // A stop turns the outcome into "stopped" even when the action completed.
      result = Failed(action.id, "stopped");
    } else if (!interrupted.empty()) {
      result = Failed(action.id, SessionError(interrupted));
    }
    results[i] = std::move(result);
    sendStep(report, batch, action, results[i], started, now(), std::move(info.target));
    if (!results[i].ok) ended = true;
  }

  bool halted;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Reads the session as it is now, not rc->interrupted, so a session that went and came back in
    // the meantime does not count as halted.
    halted = !rc->stop_by.empty() || !session_.empty();
  }

  std::optional<protocol::ImageRef> screenshot;
  // The cast yields null when the actuator offers no screenshots. A failed screenshot costs only a
  // warning; the result is sent without an image.
  if (auto* shooter = dynamic_cast<Screenshotter*>(o_.actuator.get()); shooter && !halted) {
    auto shot = shooter->BatchScreenshot(ctx, ref);
    if (shot) {
      screenshot = std::move(*shot);
    } else {
      o_.log.Warn("executor: batch screenshot", {{"run_id", batch.run_id}, {"err", shot.error()}});
    }
  }
  sendResult(report, batch, results, std::move(screenshot));

  l.lock();
  // The order matters: handOverLocked does nothing while busy_ is set or a paused run is current,
  // so busy_ is cleared and a stopped run dropped before it is called. idleStatus then describes
  // the active run.
  busy_ = false;
  if (!rc->stop_by.empty()) run_.reset();
  handOverLocked();
  status_ = idleStatus();
  // A paused run_ can only be this batch's own, as a block made by handOverLocked starts unpaused.
  // Its status replaces the one from idleStatus, which may name another active run.
  if (run_ && run_->paused) {
    status_ = executor::Status{Phase::kPaused, batch.run_id, batch.title, 0, 0, {}, {}};
  }
  l.unlock();
  emit();
  logBatch(batch, halted ? "stopped" : "done", results, start);
}

// Returns true when the next action may start, false when the run was stopped or the context
// ended. Resume and stop fire the same event, so the flags are read again after each wake-up; a
// new pause made meanwhile leads to another wait.
bool Executor::waitIfPaused(const Context& ctx, const std::shared_ptr<RunControl>& rc) {
  for (;;) {
    std::shared_ptr<Event> resume;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!rc->stop_by.empty() || ctx.Canceled()) return false;
      if (!rc->paused) return true;
      // Copied under the lock: a later pause replaces rc->resume, and this reference keeps the
      // awaited event alive.
      resume = rc->resume;
    }
    if (Wait(ctx, *resume)) return false;
  }
}

void Executor::sendStep(const Context& ctx, const RunBatch& batch, const Action& action,
                        const protocol::Result& result, Time started, Time finished,
                        std::optional<protocol::StepTarget> target) {
  protocol::RunStep step;
  // Run "r1", batch "b2" and action "a3" give "run:r1:b2:a3:step". The key has no time or counter,
  // so the same action always gets the same key.
  step.idempotency_key = "run:" + batch.run_id + ":" + batch.batch_id + ":" + action.id + ":step";
  step.run_id = batch.run_id;
  step.batch_id = batch.batch_id;
  step.action_id = action.id;
  step.kind = action.kind;
  step.started_at = started;
  step.finished_at = finished;
  step.ok = result.ok;
  step.skipped = result.skipped;
  step.error = result.error;
  // Only the length of typed text is ever reported, never the text.
  if (action.kind == protocol::kKindType) step.text_length = CodePoints(action.text);
  step.target = std::move(target);
  // A step that cannot be queued is logged and the batch goes on; its outcome still appears in the
  // results of the batch.
  if (Error err = o_.send(ctx, step.idempotency_key, step)) {
    o_.log.Error("executor: queue run.step",
                 {{"run_id", batch.run_id}, {"action_id", action.id}, {"err", err}});
  }
}

void Executor::sendResult(const Context& ctx, const RunBatch& batch,
                          const std::vector<protocol::Result>& results,
                          std::optional<protocol::ImageRef> screenshot) {
  protocol::RunResult msg;
  msg.idempotency_key = batch.run_id + "/" + batch.batch_id;
  msg.run_id = batch.run_id;
  msg.batch_id = batch.batch_id;
  msg.results = results;
  msg.screenshot = std::move(screenshot);
  if (Error err = o_.send(ctx, msg.idempotency_key, msg)) {
    o_.log.Error("executor: queue run.result",
                 {{"run_id", batch.run_id}, {"batch_id", batch.batch_id}, {"err", err}});
  }
}

void Executor::sendState(const Context& ctx, const std::string& run_id, std::string_view state,
                         std::string_view by, const std::string& reason) {
  const Time at = now();
  protocol::RunState msg;
  // The time is part of the key because a run can be paused and resumed repeatedly, so run and
  // state alone would give the same key again.
  msg.idempotency_key = run_id + "/" + std::string(state) + "/" + FormatRFC3339(at);
  msg.run_id = run_id;
  msg.state = state;
  msg.by = by;
  msg.ts = at;
  msg.reason = reason;
  if (Error err = o_.send(ctx, msg.idempotency_key, msg)) {
    o_.log.Error("executor: queue run.state", {{"run_id", run_id}, {"state", state}, {"err", err}});
  }
  o_.log.Info("run " + std::string(state), {{"run_id", run_id}, {"by", by}, {"reason", reason}});
}

void Executor::logBatch(const RunBatch& batch, const std::string& outcome,
                        const std::vector<protocol::Result>& results, Time start) {
  std::int64_t failed = 0, skipped = 0;
  log::Strings codes;
  for (const auto& r : results) {
    // Tested before ok, so a skipped action is not counted as failed.
    if (r.skipped) {
      ++skipped;
    } else if (!r.ok) {
      ++failed;
      std::string code = ErrorCode(r.error);
      // Keeps at most five different codes in order of first appearance; `failed` still counts
      // every failure.
      if (codes.size() < 5 && std::find(codes.begin(), codes.end(), code) == codes.end()) {
        codes.push_back(std::move(code));
      }
    }
  }
  // Covers the whole of runBatch so far, including time spent paused and taking the screenshot.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  o_.log.Info("run batch", {{"run_id", batch.run_id},
                            {"batch_id", batch.batch_id},
                            {"outcome", outcome},
                            {"actions", static_cast<std::int64_t>(results.size())},
                            {"failed", failed},
                            {"skipped", skipped},
                            {"error_codes", std::move(codes)},
                            {"duration_ms", static_cast<std::int64_t>(ms)}});
}

void Executor::pauseLocked(RunControl& rc) {
  rc.paused = true;
  rc.resume = std::make_shared<Event>();
  // When the status already belongs to this run, title and step position are kept and only the
  // phase changes. Otherwise it shows another run or none, and is built anew with the run's id
  // alone.
  if (busy_ || status_.run_id == rc.id) {
    status_.phase = Phase::kPaused;
    status_.waiting.clear();
  } else {
    status_ = executor::Status{Phase::kPaused, rc.id, {}, 0, 0, {}, {}};
  }
}

void Executor::Pause(const Context& ctx) {
  std::string run_id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_ || run_->paused || !run_->stop_by.empty()) return;
    // run_ can outlast its last batch, so between batches a run can be paused only while the
    // server reports it active.
    if (!busy_ && active_.id != run_->id) return;
    pauseLocked(*run_);
    run_id = run_->id;
  }
  emit();
  sendState(ctx, run_id, protocol::kStatePaused, protocol::kByUser, {});
}

void Executor::Resume(const Context& ctx) {
  std::string run_id;
  std::shared_ptr<Event> resume;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_ || !run_->paused || !run_->stop_by.empty()) return;
    // Cleared before the event fires, so that a batch woken in waitIfPaused finds the run
    // unpaused.
    run_->paused = false;
    resume = run_->resume;
    // expireActive spares a paused run, so `seen` may be old by now. After a ten-minute pause, the
    // five-minute limit would otherwise expire the run at the next tick.
    if (active_.id == run_->id) active_.seen = now();
    status_.phase = Phase::kRunning;
    run_id = run_->id;
    if (!busy_) {
      // Another run that the server reported active while this one was paused takes over now.
      handOverLocked();
      status_ = idleStatus();
    }
  }
  if (resume) resume->Fire();
  emit();
  sendState(ctx, run_id, protocol::kStateResumed, protocol::kByUser, {});
}

void Executor::Stop(const Context& ctx, const std::string& reason) {
  // The empty id means the current run, whichever it is; Cancel names its run, which need not be
  // the current one.
  stop(ctx, {}, protocol::kByUser, reason);
}

void Executor::Cancel(const Context& ctx, const std::string& run_id, const std::string& reason) {
  stop(ctx, run_id, protocol::kByServer, reason);
}

// Only the first stop of a run takes effect: a second one finds stop_by set or the id in stopped_
// and returns, so reason and author stay as they were and one "stopped" state is sent.
void Executor::stop(const Context& ctx, const std::string& run_id, std::string_view by,
                    const std::string& reason) {
  std::string stopped_id;
  std::shared_ptr<Event> resume;
  CancelFunc cancel_action;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (run_ && run_->stop_by.empty() && (run_id.empty() || run_id == run_->id)) {
      run_->stop_by = by;
      run_->stop_reason = reason;
      if (run_->paused) resume = run_->resume;
      cancel_action = run_->cancel_action;
      stopped_id = run_->id;
      // Forgotten in both places, so that neither handOverLocked nor touchActive can bring the run
      // back.
      if (active_.id == stopped_id) active_ = {};
      if (expired_.id == stopped_id) expired_ = {};
      if (!busy_) {
        // A running batch lets go of the run at its end.
        run_.reset();
        handOverLocked();
        status_ = idleStatus();
      }
    } else {
      // Without a current run a user's stop has no target. A cancel for a run that is not current
      // is still recorded, and batches of that run arriving later are skipped.
      if (run_id.empty() || isStopped(run_id)) return;
      stopped_id = run_id;
      if (active_.id == run_id) active_ = {};
    }
    stopped_.insert(stopped_id);
  }
  // Both calls come after stop_by is set: the batch, woken from a pause or returning from its
  // action, must find the stop.
  if (resume) resume->Fire();
  if (cancel_action) cancel_action();
  emit();
  sendState(ctx, stopped_id, protocol::kStateStopped, by, reason);
}

void Executor::SessionUnavailable(const Context& ctx, const std::string& reason) {
  std::string paused_id;
  CancelFunc cancel_action;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Kept even when there is no run to pause, as runBatch checks it when the next batch starts.
    session_ = reason;
    if (!run_ || !run_->stop_by.empty()) return;
    if (busy_) {
      // Set only during a batch, to end it; between batches the pause below is enough. Both happen
      // under one lock.
      run_->interrupted = reason;
      cancel_action = run_->cancel_action;
    }
    if (!run_->paused) {
      pauseLocked(*run_);
      paused_id = run_->id;
    }
  }
  if (cancel_action) cancel_action();
  if (!paused_id.empty()) {
    emit();
    sendState(ctx, paused_id, protocol::kStatePaused, protocol::kByAgent, reason);
  }
}

void Executor::SessionAvailable() {
  // A paused run stays paused until the user resumes it.
  std::lock_guard<std::mutex> l(mu_);
  session_.clear();
}

void Executor::SessionEnded(const Context& ctx, const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before the stop, so a batch of another run that starts in between already fails. The
    // inner scope releases mu_, which stop locks itself.
    session_ = reason;
  }
  stop(ctx, {}, protocol::kByAgent, reason);
}

void Executor::RunActive(const std::string& run_id, bool active, const std::string& title) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (active) {
      // A late report must not revive a stopped run.
      if (isStopped(run_id)) return;
      // A repeated report of the same run renews `seen`, from which expireActive measures.
      active_ = ActiveRun{run_id, title, now()};
      // While a batch runs, its run stays the one that pause, resume and stop act on; otherwise a
      // paused batch could never be resumed or stopped again. The batch hands over at its end. A
      // paused run stays current until it is resumed or stopped, and hands over then.
      if (!busy_) {
        handOverLocked();
        // The status follows the active run, unless it shows a paused run or a wait of this one.
        if (status_.phase == Phase::kIdle ||
            (status_.phase != Phase::kPaused && status_.run_id != run_id)) {
          status_ = idleStatus();
        }
      }
    } else {
      // The run was already taken off the status when it expired, so its end only drops the chance
      // of a return.
      if (expired_.id == run_id) {
        expired_ = {};
        return;
      }
      if (active_.id != run_id) return;
      active_ = {};
      if (!busy_ && status_.run_id == run_id && status_.phase != Phase::kPaused) {
        status_ = executor::Status{};
        if (run_ && run_->id == run_id && !run_->paused) run_.reset();
      }
    }
  }
  emit();
}

void Executor::Waiting(const std::string& run_id, bool waiting, const std::string& reason,
                       const std::string& title) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // While a batch runs the status shows its actions, and a wait message must not replace them.
    if (isStopped(run_id) || busy_) return;
    if (waiting) {
      touchActive(run_id, title);
      // A paused run stays current (see RunActive).
      if (!run_ || (run_->id != run_id && !run_->paused)) {
        run_ = std::make_shared<RunControl>(run_id);
      }
      // The message has renewed `seen` by now, but the status goes on showing the pause.
      if (run_->paused) return;
      // The waiting phase also makes expireActive use its longer limit.
      status_ = executor::Status{Phase::kWaiting, run_id, title, 0, 0, {}, reason};
    } else {
      // Only the wait now shown can end here; a late message about another run, or one after a
      // pause, changes nothing.
      if (status_.phase != Phase::kWaiting || status_.run_id != run_id) return;
      // The empty title keeps the known one. Renewing `seen` matters because the shorter limit
      // applies again: after a wait of 20 minutes the run would expire at the next tick.
      touchActive(run_id, {});
      status_ = idleStatus();
    }
  }
  emit();
}

void Executor::touchActive(const std::string& run_id, const std::string& title) {
  // A message about an expired run makes it active again, unless another run has become active or
  // it was stopped.
  if (active_.id.empty() && expired_.id == run_id && !isStopped(run_id)) {
    active_ = std::move(expired_);
    expired_ = {};
  }
  if (active_.id == run_id) {
    active_.seen = now();
    if (!title.empty()) active_.title = title;
  }
}

void Executor::handOverLocked() {
  if (busy_ || active_.id.empty() || isStopped(active_.id)) return;
  // The run's existing block is kept, with its flags, and a paused run is not displaced.
  if (run_ && (run_->id == active_.id || run_->paused)) return;
  run_ = std::make_shared<RunControl>(active_.id);
}

// The status for times without a batch: running with the active run's title, or idle when there is
// none.
executor::Status Executor::idleStatus() const {
  if (active_.id.empty() || isStopped(active_.id)) return {};
  return executor::Status{Phase::kRunning, active_.id, active_.title, 0, 0, {}, {}};
}

void Executor::expireActive() {
  std::string run_id;
  Duration timeout;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Chosen by the phase: a run silent for six minutes expires while running but not while
    // waiting, where 30 minutes apply. The check comes with each tick, so expiry can be up to 15
    // seconds late.
    timeout = status_.phase == Phase::kWaiting ? kActiveWaitingTimeout : kActiveTimeout;
    if (active_.id.empty() || busy_) return;
    if (run_ && run_->id == active_.id && run_->paused) return;
    if (now() - active_.seen < timeout) return;
    // Kept aside and not discarded, so that touchActive can restore the run with its title.
    expired_ = std::move(active_);
    active_ = {};
    if (status_.run_id == expired_.id && status_.phase != Phase::kPaused) status_ = {};
    run_id = expired_.id;
  }
  o_.log.Warn("run.active: no message for the run; overlay hidden",
              {{"run_id", run_id}, {"after", timeout}});
  emit();
}

}  // namespace tobrinel::executor
