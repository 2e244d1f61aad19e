/*
 * Drives an Executor through a harness with a fake clock and a gated actuator, then checks the
 * messages it sends, its log records and its published status. A typical test enqueues a batch,
 * waits until an action is held at the gate, makes a control call such as a pause or stop, opens
 * the gate and waits for the batch to finish before reading what was recorded. The batch loop runs
 * on its own thread after Start, so waiting for a started action or a sent step is what fixes the
 * order of events. Tests of control calls alone leave the loop off and read the outcome as soon as
 * the call returns.
 */
#include "executor/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "harness.h"

namespace tobrinel::executor {
namespace {

using namespace std::chrono_literals;
using protocol::RunResult;
using protocol::RunState;
using protocol::RunStep;
using testing::Act;
using testing::AttrOf;
using testing::Batch;
using ::testing::ElementsAre;
using testing::GateActuator;
using testing::Harness;
using testing::Numbered;
using testing::ShootingGate;
using tobrinel::testing::WaitFor;

// The full text that a failed action carries while the session is locked. The part before the
// first colon is the code that shows up in error_codes, and skipped actions carry that code alone,
// so the two forms are not interchangeable in the expectations below.
const std::string kLocked =
    "session_locked: the Windows session was locked; the run is paused until the user resumes it";

Time T(const char* s) { return ParseRFC3339(s).value(); }

// Folds state, origin and reason into one string, so a single ElementsAre checks content, order
// and count together. An empty reason drops the brackets: a user's pause reads "paused by user", a
// lock reads "paused by agent (session_locked)".
std::vector<std::string> States(const std::vector<RunState>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    out.push_back(s.state + " by " + s.by + (s.reason.empty() ? "" : " (" + s.reason + ")"));
  return out;
}

// "id ok|skipped|failed[: error]" for each step or result.
template <class R>
std::vector<std::string> Outcomes(const std::vector<R>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) {
    std::string id;
    // The two record types name their id field differently. The choice has to be made at compile
    // time, because a plain if would compile both branches for both types.
    if constexpr (std::is_same_v<R, RunStep>)
      id = r.action_id;
    else
      id = r.id;
    // Success is tested first, then skipped, and whatever is neither counts as failed. The error
    // follows for a skipped record too, which is how "a2 skipped: session_locked" differs from a
    // bare "a2 skipped".
    std::string s = id + (r.ok ? " ok" : r.skipped ? " skipped" : " failed");
    if (!r.error.empty()) s += ": " + r.error;
    out.push_back(s);
  }
  return out;
}

// With block off, Do returns without a Release, so the batch runs straight through. The scripted
// error for a2 is the only failure, and a3 must then be reported without being carried out.
TEST(Executor, SecondActionFailsThirdIsSkippedAndTheScreenshotIsStillTaken) {
  auto act = std::make_shared<ShootingGate>();
  act->block = false;
  act->fail["a2"] = "helper_error: the helper did not answer";
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1", "click"), Act("a2", "key"), Act("a3")}, "Rechnung"));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));

  // Done lists the actions that got past the gate, whether they succeeded or not, so the failing
  // a2 is in it. The absence of a3 proves that it did not reach the actuator.
  EXPECT_THAT(act->Done(), ElementsAre("a1", "a2"));
  auto steps = h.SentOf<RunStep>("r1");
  EXPECT_THAT(
      Outcomes(steps),
      ElementsAre("a1 ok", "a2 failed: helper_error: the helper did not answer", "a3 skipped"));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].idempotency_key, "run:r1:b1:a1:step");
  EXPECT_EQ(steps[0].kind, "click");
  // A skipped action does not go through Do, so there is no StepInfo from which its step could
  // take a target.
  EXPECT_FALSE(steps[2].target);
  auto results = h.SentOf<RunResult>("r1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].idempotency_key, "r1/b1");
  EXPECT_THAT(
      Outcomes(results[0].results),
      ElementsAre("a1 ok", "a2 failed: helper_error: the helper did not answer", "a3 skipped"));
  ASSERT_TRUE(results[0].screenshot);
  EXPECT_EQ(results[0].screenshot->upload_key, "run:r1:b1:shot");
  EXPECT_EQ(act->shots, 1);

  // The sender gets the same key that the record carries, and the record is the step itself.
  for (const auto& s : h.AllSent()) {
    std::visit(
        [&](const auto& m) {
          // The visitor is compiled for each message type in the variant, so the requires check
          // keeps it valid for a type that has no idempotency_key.
          if constexpr (requires { m.idempotency_key; }) {
            EXPECT_EQ(s.key, m.idempotency_key);
          }
        },
        s.msg);
  }

  auto logged = h.logs->Find("run batch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(logged[0], "outcome")), "done");
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(logged[0], "actions")), 3);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(logged[0], "failed")), 1);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(logged[0], "skipped")), 1);
  // The code is the error text up to its first colon: "helper_error: the helper did not answer"
  // gives "helper_error". The skipped a3 has no error and adds nothing to the list.
  EXPECT_EQ(std::get<log::Strings>(AttrOf(logged[0], "error_codes")), log::Strings{"helper_error"});

  // The run is not reported active, so the batch leaves the executor idle.
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, StatusDuringABatchAndTheStepTarget) {
  auto act = std::make_shared<GateActuator>();
  // The title is built from the action id, so a target attached to the wrong step would show: the
  // step of a2 must read "Editor a2".
  act->info = [](const protocol::Action& a) {
    return StepInfo{protocol::StepTarget{"notepad.exe", "Editor " + a.id, "", std::nullopt}};
  };
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1", "click"), Act("a2", "type")}, "Rechnung"));
  EXPECT_EQ(act->NextStarted(), "a1");
  // The fields are phase, run id, title, step, steps, action and what is waited for. The step
  // number counts from one and is set before the action runs, so "1 of 2" can be read while a1 is
  // held at the gate. NextStarted has to come first, or the status could be read before the batch
  // has begun.
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "Rechnung", 1, 2, "click", ""}));
  act->Release();
  EXPECT_EQ(act->NextStarted(), "a2");
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "Rechnung", 2, 2, "type", ""}));
  act->Release();
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  auto steps = h.SentOf<RunStep>("r1");
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_TRUE(steps[1].target);
  EXPECT_EQ(steps[1].target->title, "Editor a2");
  // Every status change was published, ending idle.
  EXPECT_EQ(h.LastEmitted(), Status{});
}

TEST(Executor, TypedTextIsReportedOnlyByItsLengthInCodePoints) {
  auto act = std::make_shared<GateActuator>();
  act->block = false;
  // Failing the first action forces the second to be skipped, so one batch covers the length
  // report for an action that ran and for one that did not.
  act->fail["t1"] = "input_not_allowed: no";
  Harness h(act);
  h.Start();
  auto t1 = Act("t1", "type"), t2 = Act("t2", "type");
  // The two texts tell code points from other counts. In UTF-8 "héllo" takes 6 bytes for 5 code
  // points; the second text takes 13 bytes (three times 3, plus 4) and 5 UTF-16 units for 4 code
  // points.
  t1.text = "héllo";
  t2.text = "日本語🙂";
  h.Enqueue(Batch("r1", "b1", {t1, t2, Act("k", "key")}));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  auto steps = h.SentOf<RunStep>("r1");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].text_length, 5);
  EXPECT_EQ(steps[1].text_length, 4);  // skipped, still reported
  EXPECT_TRUE(steps[1].skipped);
  EXPECT_FALSE(steps[2].text_length);
  for (const auto& s : h.AllSent())
    EXPECT_EQ(protocol::Encode(s.msg).find("héllo"), std::string::npos);
}

TEST(Executor, BatchWhileTheSessionIsLockedPausesTheRunAndFailsEveryAction) {
  auto act = std::make_shared<ShootingGate>();
  Harness h(act);
  h.Start();
  // The lock comes before the batch, so the executor must remember it until the batch is taken up.
  // The gate stays shut and nothing is released, which means the batch can finish only if no
  // action reaches Do.
  h.ex->SessionUnavailable(Context(), "session_locked");
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}, "T"));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("paused by agent (session_locked)"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")),
              ElementsAre("a1 failed: " + kLocked, "a2 failed: " + kLocked));
  auto steps = h.SentOf<RunStep>("r1");
  EXPECT_EQ(steps[0].started_at, steps[0].finished_at);
  auto results = h.SentOf<RunResult>("r1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].screenshot);
  EXPECT_EQ(act->shots, 0);
  EXPECT_TRUE(act->Done().empty());
  // The run stays current because it is paused, but with no batch in progress the step, the count
  // and the action are cleared. The title is empty although the batch carried "T".
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "", 0, 0, "", ""}));
  auto logged = h.logs->Find("run batch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(logged[0], "outcome")), "session_locked");
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(logged[0], "failed")), 2);
  // Two actions failed with the same code, and the list holds it once: it names distinct codes,
  // while the "failed" attribute gives the count.
  EXPECT_EQ(std::get<log::Strings>(AttrOf(logged[0], "error_codes")),
            log::Strings{"session_locked"});

  // The run is paused already: a second batch sends no second "paused".
  h.Enqueue(Batch("r1", "b2", {Act("a3")}));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b2"));
  EXPECT_EQ(h.SentOf<RunState>("r1").size(), 1u);
}

TEST(Executor, SessionLockDuringAnActionCancelsItAndSkipsTheRest) {
  auto act = std::make_shared<ShootingGate>();
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2"), Act("a3")}));
  // Waiting for a1 places the lock in the middle of the action. If the lock came before the batch
  // was taken up, every action would fail as in the previous test, instead of one failing and the
  // rest being skipped.
  EXPECT_EQ(act->NextStarted(), "a1");
  h.ex->SessionUnavailable(Context(), "session_locked");
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_TRUE(act->SawCancel("a1"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")),
              ElementsAre("a1 failed: " + kLocked, "a2 skipped: session_locked",
                          "a3 skipped: session_locked"));
  EXPECT_FALSE(h.SentOf<RunResult>("r1")[0].screenshot);
  EXPECT_EQ(act->shots, 0);
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("paused by agent (session_locked)"));
  auto logged = h.logs->Find("run batch");
  // A batch interrupted on the way is logged as "stopped", even though the run itself is only
  // paused. The outcome "session_locked" belongs to a batch that met the lock before its first
  // action.
  EXPECT_EQ(std::get<std::string>(AttrOf(logged[0], "outcome")), "stopped");
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "", 0, 0, "", ""}));

  // Unlocking alone leaves the run paused; only the user resumes it.
  h.ex->SessionAvailable();
  EXPECT_EQ(h.ex->Status().phase, Phase::kPaused);
  h.ex->Resume(Context());
  EXPECT_THAT(States(h.SentOf<RunState>("r1")),
              ElementsAre("paused by agent (session_locked)", "resumed by user"));
  EXPECT_EQ(h.ex->Status(), Status{});  // the run is not reported active
  // The loop's thread reads this plain bool in Do, so it is changed while no batch is running and
  // before Enqueue hands over the next one.
  act->block = false;
  h.Enqueue(Batch("r1", "b2", {Act("a4")}));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b2"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ::testing::Contains("a4 ok"));
}

TEST(Executor, StopDuringAnActionThatCompletesTurnsItIntoStopped) {
  auto act = std::make_shared<ShootingGate>();
  // Do now ignores the cancellation at the gate and returns ok after the Release. The executor
  // must therefore turn a successful result into "a1 failed: stopped". The actuator still looks at
  // the real context afterwards, so SawCancel and Done both name a1.
  act->honor_cancel = false;
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}));
  EXPECT_EQ(act->NextStarted(), "a1");
  h.ex->Stop(Context(), "Stopp im Overlay");
  // The run is let go of only at the end of the batch.
  EXPECT_EQ(h.ex->Status().run_id, "r1");
  act->Release();
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_TRUE(act->SawCancel("a1"));
  EXPECT_THAT(act->Done(), ElementsAre("a1"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ElementsAre("a1 failed: stopped", "a2 skipped"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("stopped by user (Stopp im Overlay)"));
  EXPECT_EQ(act->shots, 0);
  EXPECT_EQ(std::get<std::string>(AttrOf(h.logs->Find("run batch")[0], "outcome")), "stopped");
  EXPECT_EQ(h.ex->Status(), Status{});

  // A stopped run stays stopped: no second stop, no pause, no revival by run.active.
  h.ex->Stop(Context(), "again");
  h.ex->Cancel(Context(), "r1", "server too");
  h.ex->RunActive("r1", true, "T");
  h.ex->Pause(Context());
  EXPECT_EQ(h.SentOf<RunState>("r1").size(), 1u);
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, CancelTwiceSendsOneStateAndLaterBatchesAreAnsweredRunStopped) {
  auto act = std::make_shared<ShootingGate>();
  Harness h(act);
  h.Start();
  // The executor has not heard of r9 before, yet it sends the state and remembers the run as
  // stopped. That memory is what answers a batch arriving after its own cancel.
  h.ex->Cancel(Context(), "r9", "cancelled in the app");
  h.ex->Cancel(Context(), "r9", "cancelled in the app");
  EXPECT_THAT(States(h.SentOf<RunState>("r9")),
              ElementsAre("stopped by server (cancelled in the app)"));
  // Counted after the cancels and before the batch, to show that answering a batch of a stopped
  // run publishes no status. The harness's Sync relies on this: it pushes such batches through the
  // loop without disturbing what a test observes.
  std::size_t emitted = h.StatusCount();
  h.Enqueue(Batch("r9", "b1", {Act("a1"), Act("a2")}));
  ASSERT_TRUE(h.WaitBatchDone("r9", "b1"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r9")),
              ElementsAre("a1 skipped: run stopped", "a2 skipped: run stopped"));
  EXPECT_THAT(Outcomes(h.SentOf<RunResult>("r9")[0].results),
              ElementsAre("a1 skipped: run stopped", "a2 skipped: run stopped"));
  EXPECT_FALSE(h.SentOf<RunResult>("r9")[0].screenshot);
  EXPECT_EQ(h.StatusCount(), emitted);
  EXPECT_TRUE(act->Done().empty());
  EXPECT_EQ(std::get<std::string>(AttrOf(h.logs->Find("run batch")[0], "outcome")), "run_stopped");
}

TEST(Executor, CancelOfTheCurrentRunWhileIdleEndsItAtOnce) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.ex->RunActive("r1", true, "T");
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "T", 0, 0, "", ""}));
  h.ex->Cancel(Context(), "other", "");  // not the current run: only remembered as stopped
  EXPECT_EQ(h.ex->Status().run_id, "r1");
  h.ex->Cancel(Context(), "r1", "done");
  EXPECT_EQ(h.ex->Status(), Status{});
  // Without a run id, SentOf returns the states of all runs in sending order. The first entry
  // belongs to "other", whose empty reason leaves no brackets; the second belongs to r1.
  EXPECT_THAT(States(h.SentOf<RunState>()),
              ElementsAre("stopped by server", "stopped by server (done)"));
}

TEST(Executor, PauseTakesEffectBeforeTheNextActionAndResumeContinues) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.Enqueue(Batch("r1", "b1", {Act("a1", "click"), Act("a2")}, "T"));
  EXPECT_EQ(act->NextStarted(), "a1");
  // A pause does not cancel the action in flight. The status changes at once but keeps step 1 of 2
  // and "click", since the batch is still on that action.
  h.ex->Pause(Context());
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "T", 1, 2, "click", ""}));
  act->Release();  // the action in flight completes
  // The step is sent from the loop's thread after the Release, so it has to be awaited. Once it is
  // there, a1 is settled and the calls below act on a batch that is held between two actions.
  ASSERT_TRUE(WaitFor([&] { return h.SentOf<RunStep>("r1").size() == 1; }));
  EXPECT_EQ(h.SentOf<RunStep>("r1")[0].ok, true);
  h.ex->Pause(Context());  // already paused: nothing
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("paused by user"));
  h.ex->Resume(Context());
  EXPECT_EQ(act->NextStarted(), "a2");
  // Each Release lets one action through, so a2 is now held at the gate and its status can be
  // read. "snapshot" is the kind that Act fills in when none is given.
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "T", 2, 2, "snapshot", ""}));
  act->Release();
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("paused by user", "resumed by user"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ElementsAre("a1 ok", "a2 ok"));
  // The run is still active: the status returns to it.
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "T", 0, 0, "", ""}));
}

TEST(Executor, AnotherRunReportedActiveDuringABatchTakesOverOnlyAtItsEnd) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}, "A"));
  EXPECT_EQ(act->NextStarted(), "a1");
  // The report about r2 is kept together with its title "B", but r1 remains the run that the
  // status and the control calls refer to while its batch is in progress.
  h.ex->RunActive("r2", true, "B");
  // Pause and stop still reach the batch that runs, also while it waits paused.
  h.ex->Pause(Context());
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "A", 1, 2, "snapshot", ""}));
  act->Release();
  // The stop must come after a1 has been reported. If it came while a1 was still in flight, a1
  // would end as "failed: stopped" instead of "ok".
  ASSERT_TRUE(WaitFor([&] { return h.SentOf<RunStep>("r1").size() == 1; }));
  h.ex->Stop(Context(), "Stopp im Overlay");
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")),
              ElementsAre("paused by user", "stopped by user (Stopp im Overlay)"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ElementsAre("a1 ok", "a2 skipped"));
  // Now the active run is the current one.
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r2", "B", 0, 0, "", ""}));
  h.ex->Pause(Context());
  EXPECT_THAT(States(h.SentOf<RunState>("r2")), ElementsAre("paused by user"));
}

TEST(Executor, StopWhilePausedBetweenActionsWakesTheBatch) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2"), Act("a3")}));
  EXPECT_EQ(act->NextStarted(), "a1");
  h.ex->Pause(Context());
  act->Release();
  ASSERT_TRUE(WaitFor([&] { return h.SentOf<RunStep>("r1").size() == 1; }));
  // The loop's thread is now waiting for a resume, so the stop itself has to wake it; otherwise
  // the batch would not finish and the wait below would time out. The remaining actions are
  // skipped without a reason text, unlike after a session lock.
  h.ex->Stop(Context(), "Tobrinel wurde beendet");
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ElementsAre("a1 ok", "a2 skipped", "a3 skipped"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")),
              ElementsAre("paused by user", "stopped by user (Tobrinel wurde beendet)"));
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, PauseNeedsABatchOrTheActiveRun) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.ex->Pause(Context());                      // no run at all
  h.ex->Waiting("r1", true, "approval", "T");  // a run control, but not the active run
  h.ex->RunActive("r1", false, "");
  h.ex->Pause(Context());
  EXPECT_TRUE(h.SentOf<RunState>().empty());
  h.ex->RunActive("r1", true, "T");
  h.ex->Pause(Context());
  // Exactly one state is expected, which also shows that the two earlier pauses left nothing
  // behind to be sent once r1 became active.
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("paused by user"));
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "T", 0, 0, "", ""}));
  // run.active false leaves a paused run as it is.
  h.ex->RunActive("r1", false, "");
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "T", 0, 0, "", ""}));
  // Resume without an active run: the current-run status is idle.
  h.ex->Resume(Context());
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, StateKeyCarriesTheMomentInTheWireForm) {
  auto act = std::make_shared<GateActuator>();
  // The fake clock starts at a moment with a fraction and is not advanced, so the key, the ts
  // field and the encoded form must all show the same instant. The fraction is written without
  // padding: "30.25Z", not "30.250Z".
  Harness h(act, T("2025-03-01T10:15:30.25Z"));
  h.ex->RunActive("r1", true, "T");
  h.ex->Pause(Context());
  auto states = h.SentOf<RunState>("r1");
  ASSERT_EQ(states.size(), 1u);
  // The key joins run, state and moment. Pausing the same run again at a later moment therefore
  // gives a different key, while the message itself leaves out the empty reason.
  EXPECT_EQ(states[0].idempotency_key, "r1/paused/2025-03-01T10:15:30.25Z");
  EXPECT_EQ(states[0].ts, T("2025-03-01T10:15:30.25Z"));
  EXPECT_EQ(
      protocol::Encode(states[0]),
      R"({"type":"run.state","idempotency_key":"r1/paused/2025-03-01T10:15:30.25Z","run_id":"r1",)"
      R"("state":"paused","by":"user","ts":"2025-03-01T10:15:30.25Z"})");
  auto info = h.logs->Find("run paused");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(info[0], "by")), "user");
}

TEST(Executor, SessionLossPausesAnyCurrentRunAndSessionEndStopsIt) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.ex->SessionUnavailable(Context(), "session_locked");  // no run: nothing to send
  EXPECT_TRUE(h.SentOf<RunState>().empty());
  h.ex->SessionAvailable();
  h.ex->Waiting("r1", true, "checkpoint", "T");  // current but not active
  // Being current is enough for a session loss to pause a run; no run.active message has named r1
  // here. The second loss finds it paused and sends nothing, so the reason of the first one
  // stands. An end still turns the paused run into a stopped one, and repeating that is silent
  // too.
  h.ex->SessionUnavailable(Context(), "session_disconnected");
  h.ex->SessionUnavailable(Context(), "session_locked");  // already paused
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "T", 0, 0, "", ""}));
  h.ex->SessionEnded(Context(), "session_logoff");
  h.ex->SessionEnded(Context(), "session_logoff");
  EXPECT_THAT(
      States(h.SentOf<RunState>("r1")),
      ElementsAre("paused by agent (session_disconnected)", "stopped by agent (session_logoff)"));
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, SessionEndDuringABatch) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}));
  EXPECT_EQ(act->NextStarted(), "a1");
  h.ex->SessionEnded(Context(), "session_ended");
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  // The end of the session cuts the action off with the same "stopped" text as a user's stop; the
  // cause appears in the run's state instead.
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")), ElementsAre("a1 failed: stopped", "a2 skipped"));
  EXPECT_THAT(States(h.SentOf<RunState>("r1")), ElementsAre("stopped by agent (session_ended)"));
  // The session is still gone: a new run's batch fails with the ended text.
  h.Enqueue(Batch("r2", "b1", {Act("x")}));
  ASSERT_TRUE(h.WaitBatchDone("r2", "b1"));
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r2")),
              ElementsAre("x failed: session_ended: the Windows session ended"));
}

TEST(Executor, WaitingIsIgnoredWhileABatchRunsAndShownOtherwise) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.Enqueue(Batch("r1", "b1", {Act("a1")}));
  EXPECT_EQ(act->NextStarted(), "a1");
  std::size_t emitted = h.StatusCount();
  h.ex->Waiting("r1", true, "approval", "T");
  EXPECT_EQ(h.ex->Status().phase, Phase::kRunning);
  EXPECT_EQ(h.StatusCount(), emitted);
  act->Release();
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));

  h.ex->Waiting("r1", true, "approval", "Freigabe");
  // The call replaces the title "T" as well as the phase. The new title outlasts the waiting: the
  // last expectation is back to running but still shows "Freigabe".
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kWaiting, "r1", "Freigabe", 0, 0, "", "approval"}));
  h.ex->Waiting("r2", false, "", "");  // not the run waited for
  EXPECT_EQ(h.ex->Status().phase, Phase::kWaiting);
  h.ex->Waiting("r1", false, "", "");
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "Freigabe", 0, 0, "", ""}));
}

TEST(Executor, ActiveRunExpiresAfterFiveMinutesAtTheNextCheck) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.clock.Advance(4min + 59s);
  // An unchanged status proves something only if the loop has already handled the ticks that are
  // due, so Sync comes before the read. Where a change is expected, as one second later, polling
  // with WaitFor is enough.
  h.Sync();
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "T", 0, 0, "", ""}));
  h.clock.Advance(1s);  // exactly five minutes: the check at 5:00 expires it
  ASSERT_TRUE(WaitFor([&] { return h.ex->Status() == Status{}; }));
  // The record follows the status change on the executor's thread.
  const std::string hidden = "run.active: no message for the run; overlay hidden";
  ASSERT_TRUE(WaitFor([&] { return !h.logs->Find(hidden).empty(); }));
  auto warned = h.logs->Find(hidden);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(warned[0], "run_id")), "r1");
  EXPECT_EQ(std::get<Duration>(AttrOf(warned[0], "after")), Duration(5min));

  // run.active false for the expired run only forgets it, without a status change.
  std::size_t emitted = h.StatusCount();
  h.ex->RunActive("r1", false, "");
  EXPECT_EQ(h.StatusCount(), emitted);
}

TEST(Executor, ABatchRevivesAnExpiredRun) {
  auto act = std::make_shared<GateActuator>();
  act->block = false;
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.clock.Advance(5min);
  ASSERT_TRUE(WaitFor([&] { return h.ex->Status() == Status{}; }));
  // An expired run is hidden but still remembered as active. That is why the status returns to r1
  // after the batch, whereas a run that was not reported active leaves the executor idle. The
  // batch also brings its own title.
  h.Enqueue(Batch("r1", "b1", {Act("a1")}, "Neuer Titel"));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r1", "Neuer Titel", 0, 0, "", ""}));
  // ... and the five minutes count from the batch.
  h.clock.Advance(4min + 45s);
  // This is 4:45 after the batch but 9:45 after the run.active message, so a limit counted from
  // the message would have hidden the run already. The next 15 seconds complete five minutes from
  // the batch.
  h.Sync();
  EXPECT_EQ(h.ex->Status().run_id, "r1");
  h.clock.Advance(15s);
  ASSERT_TRUE(WaitFor([&] { return h.ex->Status() == Status{}; }));
}

TEST(Executor, WaitingRunsExpireAfterThirtyMinutesAndPausedRunsNever) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.ex->Waiting("r1", true, "approval", "T");
  // Waiting raises the limit from five to thirty minutes. At 29:59 the run must still be shown,
  // and the added second reaches the limit exactly.
  h.clock.Advance(29min + 59s);
  h.Sync();
  EXPECT_EQ(h.ex->Status().phase, Phase::kWaiting);
  h.clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return h.ex->Status() == Status{}; }));
  // The record follows the status change on the executor's thread.
  const std::string hidden = "run.active: no message for the run; overlay hidden";
  ASSERT_TRUE(WaitFor([&] { return !h.logs->Find(hidden).empty(); }));
  EXPECT_EQ(std::get<Duration>(AttrOf(h.logs->Find(hidden)[0], "after")), Duration(30min));

  h.ex->RunActive("r2", true, "U");
  h.ex->Pause(Context());
  // Three hours exceed both limits, so the run survives because it is paused and not because its
  // time is still running.
  h.clock.Advance(3h);
  h.Sync();
  EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r2", "U", 0, 0, "", ""}));
  // Resumed, the clock starts again from the resume.
  h.ex->Resume(Context());
  h.clock.Advance(4min + 59s);
  h.Sync();
  EXPECT_EQ(h.ex->Status().run_id, "r2");
  h.clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return h.ex->Status() == Status{}; }));
}

TEST(Executor, RunActiveFalseHidesAnIdleUnpausedRun) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.ex->RunActive("r1", true, "T");
  h.ex->RunActive("r2", false, "");  // not the active run
  EXPECT_EQ(h.ex->Status().run_id, "r1");
  h.ex->RunActive("r1", false, "");
  EXPECT_EQ(h.ex->Status(), Status{});
  // The run control went with it: a pause finds nothing.
  h.ex->Pause(Context());
  EXPECT_TRUE(h.SentOf<RunState>().empty());
}

TEST(Executor, SendErrorsAreLoggedAndTheBatchGoesOn) {
  auto act = std::make_shared<GateActuator>();
  act->block = false;
  Harness h(act);
  // The harness records each message before it returns this error, so SentOf and WaitBatchDone
  // work as usual although every send fails. It is set before Start because the loop's thread
  // reads it.
  h.send_error = Error("outbox: database is locked");
  h.Start();
  h.ex->RunActive("r1", true, "T");
  h.ex->Pause(Context());
  h.ex->Resume(Context());
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_THAT(act->Done(), ElementsAre("a1", "a2"));
  EXPECT_EQ(h.logs->Find("executor: queue run.step").size(), 2u);
  EXPECT_EQ(h.logs->Find("executor: queue run.result").size(), 1u);
  auto st = h.logs->Find("executor: queue run.state");
  // Pause and Resume each tried to send a state, so there are two failures in call order and index
  // 1 is the resume.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(std::get<std::string>(AttrOf(st[1], "state")), "resumed");
  EXPECT_EQ(std::get<Error>(AttrOf(st[1], "err")).Text(), "outbox: database is locked");
  EXPECT_EQ(h.logs->Find("run resumed").size(), 1u);  // logged whatever the send did
}

TEST(Executor, ScreenshotErrorIsAWarningAndTheResultGoesWithout) {
  auto act = std::make_shared<ShootingGate>();
  act->block = false;
  act->shot_error = Error("helper_error: capture failed");
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1")}));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  // A failed capture costs the result only its image; the result is still sent, and the batch is
  // not held up.
  EXPECT_FALSE(h.SentOf<RunResult>("r1")[0].screenshot);
  auto warned = h.logs->Find("executor: batch screenshot");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(Executor, EndOfTheLoopContextSkipsTheRestAndRunReturnsItsError) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  h.Start();
  h.Enqueue(Batch("r1", "b1", {Act("a1"), Act("a2")}));
  EXPECT_EQ(act->NextStarted(), "a1");
  h.cancel();
  // The loop's thread writes loop_err as Run returns, so the join must come before the read.
  // Stopping again in the harness's destructor does no harm, because it checks whether the thread
  // can still be joined.
  h.loop.join();
  EXPECT_TRUE(Is(h.loop_err, ErrCanceled()));
  EXPECT_TRUE(act->SawCancel("a1"));
  // Reported although the loop's context has ended: the server learns how the batch ended.
  EXPECT_THAT(Outcomes(h.SentOf<RunStep>("r1")),
              ElementsAre("a1 failed: context canceled", "a2 skipped"));
  EXPECT_EQ(h.SentOf<RunResult>("r1").size(), 1u);
  EXPECT_TRUE(h.logs->Find("executor: queue run.step").empty());
  EXPECT_TRUE(h.logs->Find("executor: queue run.result").empty());
}

TEST(Executor, NoProducerIsLeftBlockedByAnEndedLoopOrADestroyedExecutor) {
  auto act = std::make_shared<GateActuator>();
  // A producer blocked on a full queue (`fill` batches queued before it) returns once `end` ran.
  auto blocked_producer_returns = [&](Harness& h, std::size_t fill,
                                      const std::function<void()>& end) {
    for (std::size_t i = 0; i < fill; ++i) h.Enqueue(Batch("r1", Numbered("b", i), {Act("a")}));
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> returned{false};
    std::thread producer([&, ctx = ctx] {
      h.ex->Enqueue(ctx, Batch("r1", "late", {}));
      returned = true;
    });
    // Blocked: its wait listens to its context.
    EXPECT_TRUE(WaitFor([&] { return ctx.Done().Subscribers() == 1; }));
    // The producer's own context is still live here, so only the ended loop or the destroyed
    // executor can free it. The result is taken before cancel is called, which keeps that fallback
    // from hiding a producer that stayed blocked.
    end();
    bool ok = WaitFor([&] { return returned.load(); }, std::chrono::seconds(5));
    cancel();  // frees it when it did not return by itself
    producer.join();
    return ok;
  };
  {
    // The loop ends while it carries out one batch and 32 more wait.
    Harness h(act);
    h.Start();
    // One batch is taken by the loop and held at the gate, and 32 fill the queue: 33 in all, so
    // the late one finds no room. NextStarted confirms that the first has been taken before the
    // loop is stopped.
    EXPECT_TRUE(blocked_producer_returns(h, 33, [&] {
      EXPECT_EQ(act->NextStarted(), "a");
      h.StopLoop();
    }));
  }
  {
    Harness h(act);
    // With no loop to take a batch out, 32 are enough to fill the queue.
    EXPECT_TRUE(blocked_producer_returns(h, 32, [&] { h.ex.reset(); }));
  }
}

TEST(Executor, APausedRunHandsOverToTheActiveRunOnceResumedOrStopped) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "stopped");
    auto act = std::make_shared<GateActuator>();
    Harness h(act);
    h.Start();
    h.Enqueue(Batch("r1", "b1", {Act("a1")}, "A"));
    EXPECT_EQ(act->NextStarted(), "a1");
    // r2 is reported active while the batch of r1 is in progress, so both endings start from the
    // same position: r1 is paused and current, and r2 is waiting to take over.
    h.ex->RunActive("r2", true, "B");
    h.ex->Pause(Context());
    act->Release();
    ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
    // The batch ended paused: its run stays current.
    EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r1", "A", 0, 0, "", ""}));
    if (resume) {
      h.ex->Resume(Context());
    } else {
      h.ex->Stop(Context(), "Stopp im Overlay");
    }
    EXPECT_EQ(h.ex->Status(), (Status{Phase::kRunning, "r2", "B", 0, 0, "", ""}));
    // The handover must also reach the status listener, not just a caller who asks for the status.
    EXPECT_EQ(h.LastEmitted(), h.ex->Status());
    // Pause and stop now act on the run that is shown.
    h.ex->Pause(Context());
    EXPECT_EQ(h.ex->Status(), (Status{Phase::kPaused, "r2", "B", 0, 0, "", ""}));
    h.ex->Stop(Context(), "Stopp im Overlay");
    EXPECT_THAT(States(h.SentOf<RunState>("r2")),
                ElementsAre("paused by user", "stopped by user (Stopp im Overlay)"));
    EXPECT_EQ(h.ex->Status(), Status{});
  }
}

TEST(Executor, TheStatusFollowsTheActiveRunWhenTheServerSwitchesRuns) {
  auto act = std::make_shared<GateActuator>();
  Harness h(act);
  struct Step {
    std::function<void()> event;
    Status want;
  };
  // Each event builds on the state left by those before it, so the order is part of the test.
  // Naming rB active again does not end its waiting, while naming rC does. The pause then shields
  // rC from everything said about rD, and the waiting reported for rD in that time is gone when
  // the resume shows rD as running.
  const std::vector<Step> steps = {
      {[&] { h.ex->RunActive("rA", true, "A"); }, {Phase::kRunning, "rA", "A", 0, 0, "", ""}},
      // The server moves on to B without saying that A is over.
      {[&] { h.ex->RunActive("rB", true, "B"); }, {Phase::kRunning, "rB", "B", 0, 0, "", ""}},
      {[&] { h.ex->RunActive("rA", false, ""); }, {Phase::kRunning, "rB", "B", 0, 0, "", ""}},
      {[&] { h.ex->Waiting("rB", true, "approval", "B"); },
       {Phase::kWaiting, "rB", "B", 0, 0, "", "approval"}},
      {[&] { h.ex->RunActive("rB", true, "B"); },
       {Phase::kWaiting, "rB", "B", 0, 0, "", "approval"}},
      {[&] { h.ex->RunActive("rC", true, "C"); }, {Phase::kRunning, "rC", "C", 0, 0, "", ""}},
      // A paused run keeps the status until the user resumes it.
      {[&] { h.ex->Pause(Context()); }, {Phase::kPaused, "rC", "C", 0, 0, "", ""}},
      {[&] { h.ex->RunActive("rD", true, "D"); }, {Phase::kPaused, "rC", "C", 0, 0, "", ""}},
      {[&] { h.ex->Waiting("rD", true, "approval", "D"); },
       {Phase::kPaused, "rC", "C", 0, 0, "", ""}},
      {[&] { h.ex->Resume(Context()); }, {Phase::kRunning, "rD", "D", 0, 0, "", ""}},
      {[&] { h.ex->RunActive("rD", false, ""); }, Status{}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].event();
    EXPECT_EQ(h.ex->Status(), steps[i].want) << "step " << i;
  }
  // Eleven events send just two states: the server's switches between runs send nothing. Both
  // belong to rC, although rD was the active run when the user resumed.
  EXPECT_THAT(States(h.SentOf<RunState>()), ElementsAre("paused by user", "resumed by user"));
  EXPECT_EQ(h.SentOf<RunState>("rC").size(), 2u);
}

TEST(Executor, ABatchThatUsesAnActionIdTwiceIsRefused) {
  auto act = std::make_shared<ShootingGate>();
  act->block = false;
  Harness h(act);
  h.Start();
  // The two uses of "a1" are not adjacent and differ in kind, so the id alone decides. The whole
  // batch is refused: a2 fails with the same text although its own id is unique.
  h.Enqueue(Batch("r1", "b1", {Act("a1", "click"), Act("a2"), Act("a1", "key")}, "T"));
  ASSERT_TRUE(h.WaitBatchDone("r1", "b1"));
  EXPECT_TRUE(act->Done().empty());
  EXPECT_EQ(act->shots, 0);
  const std::string error = "invalid_batch: the action id \"a1\" is used more than once";
  auto results = h.SentOf<RunResult>("r1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(Outcomes(results[0].results),
              ElementsAre("a1 failed: " + error, "a2 failed: " + error, "a1 failed: " + error));
  // Each entry of the batch gets its step, the repeated id included, so the count matches the
  // batch and not the number of distinct ids.
  EXPECT_EQ(h.SentOf<RunStep>("r1").size(), 3u);
  auto logged = h.logs->Find("run batch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(logged[0], "outcome")), "invalid_batch");
  EXPECT_EQ(std::get<log::Strings>(AttrOf(logged[0], "error_codes")),
            log::Strings{"invalid_batch"});
  EXPECT_EQ(h.ex->Status(), Status{});
}

TEST(Executor, EnqueueHoldsThirtyTwoAndThenBlocks) {
  auto act = std::make_shared<GateActuator>();
  act->block = false;
  Harness h(act);
  // The loop is not running yet, so nothing leaves the queue and these 32 fill it exactly. The
  // batches have no actions, but each still produces a result that can be counted later.
  for (int i = 0; i < 32; ++i) h.Enqueue(Batch("r1", Numbered("b", i), {}));
  // Full: a context that ends drops the batch.
  auto [short_ctx, cancel_short] = WithCancel(Context());
  std::thread blocked([&, c = short_ctx] { h.ex->Enqueue(c, Batch("r1", "dropped", {})); });
  EXPECT_TRUE(WaitFor([&] { return short_ctx.Done().Subscribers() > 0; }));
  auto [long_ctx, cancel_long] = WithCancel(Context());
  ScopedCancel end_long(cancel_long);
  std::atomic<bool> last_in{false};
  std::thread waits([&, c = long_ctx] {
    h.ex->Enqueue(c, Batch("r1", "b32", {}));
    last_in = true;
  });
  cancel_short();
  blocked.join();
  // Still blocked once it is seen waiting: the queue is full.
  EXPECT_TRUE(WaitFor([&] { return long_ctx.Done().Subscribers() > 0; }));
  // The subscription seen above shows that the second producer is inside its wait, so this is more
  // than a lucky early read. Cancelling the first producer did not make room, because its batch
  // was not in the queue.
  EXPECT_FALSE(last_in);
  h.Start();
  waits.join();
  ASSERT_TRUE(h.WaitBatchDone("r1", "b32"));
  auto results = h.SentOf<RunResult>("r1");
  // 32 queued batches and b32 make 33. The dropped batch is missing, and the loop below checks
  // that results come in queue order, with b32 last.
  ASSERT_EQ(results.size(), 33u);
  for (int i = 0; i <= 32; ++i) EXPECT_EQ(results[i].batch_id, Numbered("b", i));
}

// Zero numbers and empty strings are left out, while the phase is written even when idle. A paused
// run between batches therefore has no step or steps at all, instead of reporting step 0 of 0.
TEST(Status, JsonLeavesOutEmptyFields) {
  EXPECT_EQ(ToJson(Status{}).dump(), R"({"phase":"idle"})");
  EXPECT_EQ(ToJson(Status{Phase::kRunning, "r1", "T", 2, 5, "click", ""}).dump(),
            R"({"phase":"running","run_id":"r1","title":"T","step":2,"steps":5,"action":"click"})");
  EXPECT_EQ(ToJson(Status{Phase::kWaiting, "r1", "", 0, 0, "", "approval"}).dump(),
            R"({"phase":"waiting","run_id":"r1","waiting":"approval"})");
  EXPECT_EQ(ToJson(Status{Phase::kPaused, "r1", "", 0, 0, "", ""}).dump(),
            R"({"phase":"paused","run_id":"r1"})");
}

}  // namespace
}  // namespace tobrinel::executor
