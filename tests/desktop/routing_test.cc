// Routing, session events, recording control, unpair and quit, against the real executor with
// the simulated actuator and a recorder fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/select.h"
#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "executor/simulated.h"
#include "recorder/fakes.h"
#include "recorder/recorder.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::FakeRecorder;
using testing::FakeShell;
using tobrinel::testing::AttrOf;
using tobrinel::testing::LogRecorder;
using tobrinel::testing::WaitFor;

// Each batch holds a single action, so one simulated step decides how long the whole batch runs.
// The run id and the batch id are separate arguments because refusals quote the batch id while the
// executor's status shows the run id.
protocol::RunBatch Batch(std::string run, std::string batch) {
  protocol::Action a;
  a.id = "a1";
  a.kind = "click";  // takes the simulated step (an hour); a wait would take its own seconds
  a.x = 10;
  a.y = 20;
  return protocol::RunBatch{std::move(run), std::move(batch), "", {a}};
}

// A controller with an engine fake, the real executor running the simulated actuator on a fake
// clock (each action takes an hour, so a batch stays "running" until the test moves the clock),
// and, when asked, a recorder fake.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.shell = shell;
    o.log = log::Logger(logs);
    o.clock = &clock;
    ctl = std::make_unique<Controller>(std::move(o));
    executor::Options xo;
    xo.actuator = std::make_shared<executor::Simulated>(clock, std::chrono::hours(1));
    // The executor's outgoing messages end up in `sent` instead of on a connection. The empty
    // Error tells it that the send succeeded.
    xo.send = [this](const Context&, const std::string&, const protocol::Message& m) {
      std::lock_guard l(sent_mu);
      sent.push_back(m);
      return Error();
    };
    // This is the only way run status gets to the controller, so GetState().run follows the
    // executor with a delay and the tests wait for it.
    xo.on_status = [this](const executor::Status& s) { ctl->OnRunStatus(s); };
    xo.clock = &clock;
    xo.log = log::Logger(logs);
    exec = std::make_shared<executor::Executor>(std::move(xo));
    auto [c, cancel] = WithCancel(Context());
    stop_loop = cancel;
    loop = std::thread([this, c = c] { (void)exec->Run(c); });
  }
  // The loop has to be cancelled and joined before the controller goes, because on_status calls
  // into `ctl` from executor code. Resetting `ctl` first would leave that callback with a null
  // pointer.
  void TearDown() override {
    stop_loop();
    loop.join();
    ctl.reset();
  }

  // Not part of SetUp, so that a test can also look at the controller before it has an engine and
  // an executor.
  void Attach() { ctl->Attach(engine, exec); }
  // Tells the controller that recording "rec1" is in STATE, as the recorder reports it.
  RecorderStatus Recording(const std::string& state) {
    RecorderStatus rs;
    rs.state = state;
    rs.recording_id = "rec1";
    ctl->OnRecordingStatus(rs);
    return rs;
  }
  // The returned function stores what the controller answers to the server. It shares sent_mu with
  // the send callback, so Replied can copy the list whichever thread replied.
  engine::Reply Replies() {
    return [this](const protocol::Message& m) {
      std::lock_guard l(sent_mu);
      replies.push_back(m);
      return Error();
    };
  }
  std::vector<protocol::Message> Replied() {
    std::lock_guard l(sent_mu);
    return replies;
  }
  // Keeps the RunState messages only and flattens each to "state:reason", so a run cancelled by
  // the server shows as "stopped:user_cancelled".
  std::vector<std::string> SentStates() {
    std::lock_guard l(sent_mu);
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<protocol::RunState>(&m)) out.push_back(s->state + ":" + s->reason);
    }
    return out;
  }
  // Waits because the phase changes on the loop thread. Nobody advances the clock here, so the run
  // is still active when the test goes on.
  void StartRunning() {
    ctl->Handle(Context(), Batch("r1", "b1"), Replies());
    ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kRunning; }));
  }

  // Declared first and so destroyed last: the controller and the executor both keep a pointer to
  // it.
  FakeClock clock;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<executor::Executor> exec;
  std::thread loop;
  CancelFunc stop_loop;
  // Guards both `sent` and `replies`.
  std::mutex sent_mu;
  std::vector<protocol::Message> sent;
  std::vector<protocol::Message> replies;
};

// The single expected reply belongs to the RecordingStart and carries its recording id, "rec1".
// The batch gets no answer at all, and the executor, though its loop is running, must stay idle.
TEST_F(Routing, BeforeAttachRunMessagesAreDroppedAndRecordingsRefused) {
  ctl->Handle(Context(), Batch("r1", "b1"), Replies());
  ctl->Handle(Context(), protocol::RecordingStart{"rec1", "", 0}, Replies());
  ctl->Handle(Context(), protocol::RecordingStop{"rec2"}, nullptr);  // no reply function: nothing
  EXPECT_THAT(Replied(),
              ElementsAre(protocol::Message(protocol::Error{
                  "capability_unavailable", "record is not available on this device", "rec1"})));
  EXPECT_EQ(exec->Status().phase, executor::Phase::kIdle);
  // Dropping a known message is not the same as not knowing its type, so the log entry for unknown
  // types must be absent.
  EXPECT_TRUE(logs->Find("unhandled server message").empty());
}

// Follows a batch, a cancel and a waiting notice to the executor, then sends a type that has no
// route.
TEST_F(Routing, RunMessagesReachTheExecutor) {
  Attach();
  StartRunning();
  EXPECT_EQ(exec->Status().run_id, "r1");
  ctl->Handle(Context(), protocol::RunCancel{"r1", "user_cancelled"}, Replies());
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kIdle; }));
  EXPECT_THAT(SentStates(), ::testing::Contains("stopped:user_cancelled"));
  // The notice names run "r2", which was never started here, and still shows in the status. The
  // first wait is for the executor, the second for the copy the controller gets through on_status.
  ctl->Handle(Context(), protocol::RunWaiting{"r2", true, "checkpoint", "Test"}, Replies());
  ASSERT_TRUE(WaitFor([&] { return exec->Status().waiting == "checkpoint"; }));
  ASSERT_TRUE(WaitFor([&] { return ctl->GetState().run.waiting == "checkpoint"; }));
  // A heartbeat from the server has no handler: it is logged once with its type and causes no
  // reply.
  ctl->Handle(Context(), protocol::Heartbeat{}, Replies());
  auto unhandled = logs->Find("unhandled server message");
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(std::get<std::string>(AttrOf(unhandled[0], "type")), "heartbeat");
  EXPECT_TRUE(Replied().empty());
}

// A paused recording still counts as in progress. The refusal is checked without waiting, so it
// must have been given by the time Handle returns, and it quotes the batch id "b7" rather than the
// run id "r1".
TEST_F(Routing, BatchDuringAPausedRecordingIsRefusedBusy) {
  Attach();
  ctl->AttachRecorder(recorder);
  Recording("paused");
  ctl->Handle(Context(), Batch("r1", "b7"), Replies());
  EXPECT_THAT(Replied(), ElementsAre(protocol::Message(protocol::Error{
                             "device_busy", "a recording is in progress on this device", "b7"})));
  EXPECT_EQ(logs->Find("run.batch refused: recording in progress").size(), 1u);
  EXPECT_EQ(exec->Status().phase, executor::Phase::kIdle);
}

TEST_F(Routing, RecordingMessagesGoThroughTheQueueInOrder) {
  // The three values are the recording capability, the user's consent and the allow-list of
  // programs, as the configuration test below shows by withdrawing them one at a time.
  engine->grant = {true, true, {"notepad.exe"}};
  Attach();
  ctl->AttachRecorder(recorder);
  StartRunning();
  // Both recorder calls are made to fail, so the test sees the order of the calls and also what
  // becomes of each error.
  recorder->start_error = Error("recorder: busy: an automation is running");
  recorder->stop_error = ErrNotRecording();
  ctl->Handle(Context(), protocol::RecordingStart{"rec1", "Demo", 0}, Replies());
  ctl->Handle(Context(), protocol::RecordingStop{"old"}, Replies());
  ASSERT_TRUE(recorder->WaitCalls(2));
  EXPECT_THAT(recorder->Calls(), ElementsAre("start:rec1:gcb", "stop:old:server:"));
  // The stop is the second item in the queue. Once its failure is logged, the failed start before
  // it has been logged too, which is why the next check needs no wait.
  ASSERT_TRUE(WaitFor([&] {
    return logs->Find("recording.stop for a recording that is not running").size() == 1;
  }));
  EXPECT_EQ(logs->Find("recording not started").size(), 1u);
  // Failures inside the recorder are only logged here; the server gets no error reply for them.
  EXPECT_TRUE(Replied().empty());
}

// Uses the real Recorder behind LinkRecorder, with only its hooks and sink faked.
TEST_F(Routing, TheRecorderThroughItsLinkShowsInTheState) {
  engine->grant = {true, true, {"notepad.exe"}};
  Attach();
  recorder::testing::FakeSink sink;
  recorder::Deps d;
  d.hooks = std::make_shared<recorder::testing::FakeHooks>();
  d.sink = sink.Sink();
  d.clock = &clock;
  // Closes the circle: commands go from the controller through the link to the recorder, and its
  // status comes back here into GetState and HeartbeatStatus.
  d.on_status = [this](const recorder::Status& s) { ctl->OnRecordingStatus(RecorderStatusOf(s)); };
  ctl->AttachRecorder(LinkRecorder(std::make_shared<recorder::Recorder>(std::move(d))));
  ctl->Handle(Context(), protocol::RecordingStart{"rec1", "Demo", 0}, Replies());
  ASSERT_TRUE(WaitFor([&] { return ctl->GetState().recording.state == "recording"; }));
  EXPECT_EQ(ctl->GetState().recording.recording_id, "rec1");
  EXPECT_EQ(ctl->HeartbeatStatus(), "recording");
  // A stop for another id must leave "rec1" running. It shows up in the log only, and the sink
  // sees exactly one start and one stop.
  ctl->Handle(Context(), protocol::RecordingStop{"other"}, Replies());
  ctl->Handle(Context(), protocol::RecordingStop{"rec1"}, Replies());
  ASSERT_TRUE(WaitFor([&] { return ctl->GetState().recording.state == "idle"; }));
  ASSERT_TRUE(WaitFor([&] {
    return logs->Find("recording.stop for a recording that is not running").size() == 1;
  }));
  std::vector<std::string> states;
  for (const auto& st : sink.States()) states.push_back(st.state + "/" + st.by);
  EXPECT_THAT(states, ElementsAre("started/server", "stopped/server"));
}

TEST_F(Routing, ConfigurationChangesReachTheRecorder) {
  engine->grant = {true, true, {"a.exe"}};
  Attach();
  ctl->AttachRecorder(recorder);
  // Takes in the first grant while nothing is recorded. It makes no recorder call, since the first
  // call seen below is the one for the changed allow-list.
  ctl->OnConfig();
  RecorderStatus rs = Recording("recording");

  // Only the allow-list changed: the recorder is told, the state is not emitted again.
  shell->Clear();
  engine->grant = {true, true, {"a.exe", "b.exe"}};
  ctl->OnConfig();
  ASSERT_TRUE(recorder->WaitCalls(1));
  EXPECT_EQ(recorder->Calls()[0], "allowlist:a.exe,b.exe,");
  EXPECT_TRUE(shell->Calls("emit:").empty());

  // Consent withdrawn while paused: stopped by the server with "no_consent", and projected.
  rs.state = "paused";
  ctl->OnRecordingStatus(rs);
  engine->grant = {true, false, {"a.exe"}};
  ctl->OnConfig();
  ASSERT_TRUE(recorder->WaitCalls(2));
  // The fake writes a stop as id, who asked, and reason. The empty id means that the controller
  // named no particular recording.
  EXPECT_EQ(recorder->Calls()[1], "stop::server:no_consent");
  EXPECT_FALSE(ctl->GetState().recording.consent);

  // The capability withdrawn: "not_granted" wins.
  engine->grant = {false, false, {}};
  ctl->OnConfig();
  ASSERT_TRUE(recorder->WaitCalls(3));
  EXPECT_EQ(recorder->Calls()[2], "stop::server:not_granted");
}

TEST_F(Routing, OnboardingAndExecutionConsentAreProjected) {
  Attach();
  engine->exec_consent = true;
  engine->onboarding = api::Onboarding{2, "consent", 6, "https://app.tobrinel.test/onboarding"};
  // Forgets what attaching emitted, so the counts below belong to the OnConfig calls alone.
  shell->Clear();
  ctl->OnConfig();
  auto st = ctl->GetState();
  EXPECT_TRUE(st.execution_consent);
  ASSERT_TRUE(st.onboarding);
  EXPECT_EQ(st.onboarding->qr, QRDataURL("https://app.tobrinel.test/onboarding"));
  // Consent and onboarding changed together but give one emit, not two.
  EXPECT_EQ(shell->Calls("emit:").size(), 1u);
  ctl->OnConfig();  // nothing changed
  EXPECT_EQ(shell->Calls("emit:").size(), 1u);
  engine->has_config = false;  // no configuration yet: nothing is read
  engine->exec_consent = false;
  ctl->OnConfig();
  // The engine now says false, yet the state keeps true: without a configuration the old values
  // stand.
  EXPECT_TRUE(ctl->GetState().execution_consent);
}

TEST_F(Routing, SessionLockPausesAndUnlockLeavesTheRecordingPaused) {
  Attach();
  ctl->AttachRecorder(recorder);
  StartRunning();
  ctl->OnSession(Context(), platform::SessionEvent{"locked", clock.Now(), nullptr});
  ASSERT_TRUE(recorder->WaitCalls(1));
  EXPECT_EQ(recorder->Calls()[0], "pause:agent:session_locked");
  EXPECT_EQ(logs->Find("session unavailable: input stopped").size(), 1u);
  ctl->OnSession(Context(), platform::SessionEvent{"unlocked", clock.Now(), nullptr});
  EXPECT_EQ(logs->Find("session available again").size(), 1u);
  // This call also proves that the unlock queued nothing: a resume would stand between the two
  // pauses in the exact list below.
  ctl->PauseRecording();  // a later command still comes after the lock's pause
  ASSERT_TRUE(recorder->WaitCalls(2));
  EXPECT_THAT(recorder->Calls(), ElementsAre("pause:agent:session_locked", "pause:user:"));
}

TEST_F(Routing, SessionEndAcknowledgesWithinTwoSecondsEvenWhenTheRecorderHangs) {
  Attach();
  ctl->AttachRecorder(recorder);
  Recording("recording");
  recorder->hang = true;
  auto ack = std::make_shared<Event>();
  // OnSession blocks until the recording has stopped or the limit is reached, so it needs its own
  // thread while the test moves the clock.
  std::thread t([&] { ctl->OnSession(Context(), platform::SessionEvent{"ended", clock.Now(), ack}); });
  ASSERT_TRUE(recorder->WaitCalls(1));
  EXPECT_EQ(recorder->Calls()[0], "stop::agent:session_ended");
  // The stop call has begun but not returned, so an acknowledgement now would come too early.
  EXPECT_FALSE(ack->Fired());
  // The wait is the 2 s limit on the fake clock, beside the queue's own 30 s limit.
  ASSERT_TRUE(clock.WaitForTimer(2s));
  clock.Advance(2s);
  t.join();
  EXPECT_TRUE(ack->Fired());
  // Lets the hung stop call return before TearDown destroys the controller.
  recorder->release.Fire();
}

// The recorder's stop and the engine's reset are checked right after Unpair returns, so both must
// be done by then. The end of the run is waited for, because the executor finishes it on its own
// thread.
TEST_F(Routing, UnpairStopsRunAndRecordingBeforeTheReset) {
  Attach();
  ctl->AttachRecorder(recorder);
  StartRunning();
  Recording("recording");
  EXPECT_FALSE(ctl->Unpair(Context()));
  EXPECT_THAT(recorder->Calls(), ElementsAre("stop::user:unpaired"));
  EXPECT_EQ(engine->resets.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kIdle; }));
  EXPECT_THAT(SentStates(), ::testing::Contains("stopped:Tobrinel wurde beendet"));
}

TEST_F(Routing, ShutdownIsBoundedWithAHungRecorderAndStillSaysStopped) {
  Attach();
  ctl->AttachRecorder(recorder);
  StartRunning();
  Recording("recording");
  recorder->hang = true;
  // The 5 s run on the fake clock, so they pass only when the test advances it.
  auto [ctx, cancel] = WithTimeout(Context(), clock, 5s);
  std::thread t([&, c = ctx] { ctl->Shutdown(c); });
  ASSERT_TRUE(recorder->WaitCalls(1));
  // The recording gets 2 s of the 5, so the heartbeat still has time while the recorder hangs.
  ASSERT_TRUE(clock.WaitForTimer(2s));
  // While the recorder still hangs, the engine must not have been stopped yet.
  EXPECT_EQ(engine->stopped.load(), 0);
  clock.Advance(2s);
  t.join();
  // Only 2 of the 5 s have passed, so 3 s are left and the caller's deadline has not been used up.
  EXPECT_FALSE(ctx.Canceled());
  cancel();
  EXPECT_EQ(recorder->Calls()[0], "stop::user:shutdown");
  EXPECT_EQ(engine->stopped.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kIdle; }));
  EXPECT_THAT(SentStates(), ::testing::Contains("stopped:Tobrinel wurde beendet"));
  recorder->release.Fire();
}

// Each run command is followed by a wait for its phase, since the executor carries it out on the
// loop thread. The next command would otherwise meet the old phase.
TEST_F(Routing, UserControls) {
  Attach();
  ctl->Pause(Context());  // nothing runs: nothing happens
  StartRunning();
  ctl->Pause(Context());
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kPaused; }));
  ctl->Resume(Context());
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kRunning; }));
  ctl->Stop(Context());
  ASSERT_TRUE(WaitFor([&] { return exec->Status().phase == executor::Phase::kIdle; }));
  EXPECT_THAT(SentStates(), ::testing::Contains("stopped:Stopp im Overlay"));

  ctl->PauseRecording();  // no recorder yet: nothing queued
  ctl->AttachRecorder(recorder);
  ctl->ResumeRecording();
  ctl->StopRecording();
  ASSERT_TRUE(recorder->WaitCalls(2));
  // The list starts with the resume, which shows that the earlier pause without a recorder was not
  // kept for later.
  EXPECT_THAT(recorder->Calls(), ElementsAre("resume:user", "stop::user:"));
  EXPECT_FALSE(ctl->OpenLogs());
  EXPECT_EQ(shell->Calls("open:").size(), 1u);
}

}  // namespace
}  // namespace tobrinel::desktop
