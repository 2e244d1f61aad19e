// The recorder's lifecycle on a real task: starts and their checks, pause and resume with the
// hooks, stop and the time limit after the input that came before them, the state messages, and
// the server clock.
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <thread>

#include "recorder/fakes.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::recorder {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapture;
using testing::FakeHooks;
using testing::FakeInspector;
using testing::FakeSink;
using tobrinel::testing::WaitFor;

// A max_seconds of 0 leaves the limit to the recorder; the time limit test expects one hour for
// it.
protocol::RecordingStart StartMsg(std::string id, std::int64_t max_seconds = 0) {
  return protocol::RecordingStart{std::move(id), "Rechnung erfassen", max_seconds};
}

// By position: capability granted, consent logged, the allowlist, an automation running. These
// values pass every check in StartChecksInOrder, and the list admits the process that Input names.
Config Allowed() { return Config{true, true, {"notepad.exe"}, false}; }

// The time stays unset, so the caller must stamp it from the fake clock before sending. All inputs
// share one window, so only the first one after a start or a resume adds a "window" event to the
// expected counts.
platform::InputEvent Input(const char* kind, std::string key = "", std::string text = "") {
  platform::InputEvent e;
  e.kind = kind;
  e.key = std::move(key);
  e.text = std::move(text);
  e.button = "left";
  e.x = e.y = 50;
  e.window.process = "notepad.exe";
  e.window.title = "Editor";
  e.window.class_name = "Notepad";
  return e;
}

// Tests drive the recorder through hooks and commands, then read the results from sink, statuses
// and logs. No server_time is set, so timestamps come straight from the fake clock and can be
// compared exactly.
struct Fixture : ::testing::Test {
  Fixture() {
    Deps d;
    d.hooks = hooks;
    d.inspector = inspector;
    d.capture = capture;
    d.sink = sink.Sink();
    d.log = log::Logger(logs);
    // Statuses can arrive while the test polls LastStatus, as the allowlist test does, so both
    // sides take mu.
    d.on_status = [this](const Status& s) {
      std::lock_guard l(mu);
      statuses.push_back(s);
    };
    // Passed as a plain pointer: the clock has to outlive the recorder.
    d.clock = &clock;
    rec = std::make_unique<Recorder>(std::move(d));
  }
  // The recorder goes first, while the clock, the sink, mu and statuses that its pointers and
  // callbacks reach still exist.
  ~Fixture() override { rec.reset(); }

  // Gives "state/by/reason" for each state message. An empty reason leaves a trailing slash, as in
  // "paused/user/".
  std::vector<std::string> StateWords() {
    std::vector<std::string> out;
    for (const auto& s : sink.States()) out.push_back(s.state + "/" + s.by + "/" + s.reason);
    return out;
  }
  // Sends input through the hooks and waits until the recording has taken it.
  void Feed(platform::InputEvent ev) {
    ev.time = clock.Now();
    // Success means only that the event is in the queue. Its effect shows after a Pause or Stop,
    // or by polling LastStatus. A failed ASSERT here returns from Feed, not from the calling test.
    ASSERT_TRUE(hooks->Send(ev));
  }
  // Gives the default Status before the first report, which equals the one expected after a stop,
  // so the two cannot be told apart here.
  Status LastStatus() {
    std::lock_guard l(mu);
    return statuses.empty() ? Status{} : statuses.back();
  }

  FakeClock clock;
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeInspector> inspector = std::make_shared<FakeInspector>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  FakeSink sink;
  std::shared_ptr<tobrinel::testing::LogRecorder> logs =
      std::make_shared<tobrinel::testing::LogRecorder>();
  std::mutex mu;
  std::vector<Status> statuses;
  std::unique_ptr<Recorder> rec;
};

using RecorderTest = Fixture;

// Each row also breaks the checks that come later, which is what proves the order. The first lacks
// the grant and the consent and has an automation running, yet must report only not_granted. In
// the third, both kinds of "busy" apply and the running recording has to win.
TEST_F(RecorderTest, StartChecksInOrder) {
  const struct {
    Config cfg;
    bool running;
    const char* reason;
    const char* error;
  } cases[] = {
      {{false, false, {}, true},
       false,
       "not_granted",
       "recorder: not_granted: capability record not granted"},
      {{true, false, {}, true}, false, "no_consent", "recorder: no_consent: no logged consent"},
      {{true, true, {}, true}, true, "busy", "recorder: busy: another recording is running"},
      {{true, true, {}, true}, false, "busy", "recorder: busy: an automation is running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeSink s;
    Deps d;
    d.hooks = std::make_shared<FakeHooks>();
    d.sink = s.Sink();
    d.clock = &clock;
    Recorder r(std::move(d));
    // An Error is true when it holds a failure, so ASSERT_FALSE here demands a successful start.
    if (c.running) {
      ASSERT_FALSE(r.Start(Context(), StartMsg("r-0"), Allowed()));
    }
    Error e = r.Start(Context(), StartMsg("r-1"), c.cfg);
    EXPECT_EQ(e.Text(), c.error);
    const auto states = s.States();
    ASSERT_FALSE(states.empty());
    // With r-0 running, the sink already holds its "started" message, so the refusal of r-1 is the
    // last state and not the only one.
    const auto& failed = states.back();
    EXPECT_EQ(failed.recording_id, "r-1");
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.by, "agent");
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_FALSE(failed.last_seq);
    // A refused start leaves the recorder as it was.
    EXPECT_EQ(r.Status().recording_id, c.running ? "r-0" : "");
  }
}

// All checks pass and only the installation fails. The exact list of state words shows that
// "started" is not sent before the hooks are in place, and the recorder ends up idle, not half
// started.
TEST_F(RecorderTest, HooksThatDoNotInstallFailTheStart) {
  hooks->FailWith(Error("recorder hooks: SetWindowsHookEx failed"));
  Error e = rec->Start(Context(), StartMsg("r-1"), Allowed());
  EXPECT_EQ(e.Text(), "recorder: error: recorder hooks: SetWindowsHookEx failed");
  EXPECT_EQ(StateWords(), std::vector<std::string>{"failed/agent/error"});
  EXPECT_EQ(rec->Status().state, "idle");
}

// Four inputs' worth of events are traced through one pause: "h" and "i" give a window and one
// joined type event, and f5 after the resume gives a second window and a combo. The sequence runs
// on across the pause, so last_seq is 4.
TEST_F(RecorderTest, RecordsPausesResumesAndStopsAfterTheQueuedInput) {
  const Time t0 = clock.Now();
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-1"), Allowed()));
  EXPECT_TRUE(hooks->Installed());
  EXPECT_EQ(LastStatus(), (Status{"recording", "r-1", "Rechnung erfassen", t0, 0, false}));
  EXPECT_EQ(logs->Find("recording started").size(), 1u);

  // Typing still open when the pause comes is flushed before it.
  Feed(Input("key_down", "h", "h"));
  Feed(Input("key_down", "i", "i"));
  ASSERT_FALSE(rec->Pause(Context(), "user", ""));
  EXPECT_FALSE(hooks->Installed());
  EXPECT_EQ(sink.Events().size(), 2u);  // window, type
  EXPECT_EQ(LastStatus().state, "paused");
  EXPECT_EQ(LastStatus().events, 2);
  ASSERT_FALSE(rec->Pause(Context(), "agent", "session_locked"));  // already paused: nothing

  ASSERT_FALSE(rec->Resume(Context(), "user"));
  EXPECT_TRUE(hooks->Installed());
  ASSERT_FALSE(rec->Resume(Context(), "user"));  // not paused: nothing
  // Without text the key counts as a combination, not as typing.
  Feed(Input("key_down", "f5"));
  // An empty id stops whatever is being recorded; a given id has to match, as the next test shows.
  ASSERT_FALSE(rec->Stop(Context(), "", "server", ""));
  EXPECT_FALSE(hooks->Installed());

  // After the resume the first input announces its window again.
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, "window");
  EXPECT_EQ(events[3].combo, "f5");
  EXPECT_EQ(StateWords(), (std::vector<std::string>{"started/server/", "paused/user/",
                                                    "resumed/user/", "stopped/server/"}));
  EXPECT_EQ(sink.States().back().last_seq, 4);
  // The stop's batch went out before the "stopped" message.
  EXPECT_TRUE(std::holds_alternative<protocol::RecordingState>(sink.Messages().back().msg));
  EXPECT_EQ(LastStatus(), Status{});
  // One start and one effective resume. The second Resume must not install the hooks again.
  EXPECT_EQ(hooks->Starts(), 2);
  EXPECT_EQ(logs->Find("recording stopped").size(), 1u);
}

// With nothing recording, Stop and Pause report ErrNotRecording, while an allowlist update
// succeeds without effect.
TEST_F(RecorderTest, StopFindsOnlyTheCurrentRecording) {
  EXPECT_TRUE(Is(rec->Stop(Context(), "", "user", ""), ErrNotRecording()));
  EXPECT_TRUE(Is(rec->Pause(Context(), "user", ""), ErrNotRecording()));
  EXPECT_FALSE(rec->UpdateAllowlist(Context(), {"excel.exe"}));
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-2"), Allowed()));
  // A late stop for an older recording must not end the current one: r-2 is still there for the
  // next Stop.
  EXPECT_EQ(rec->Stop(Context(), "r-1", "server", "").Text(), "recorder: not recording");
  ASSERT_FALSE(rec->Stop(Context(), "", "user", "shutdown"));
  // No input came, so the sequence ends at 0.
  EXPECT_EQ(sink.States().back().last_seq, 0);
  EXPECT_EQ(sink.States().back().reason, "shutdown");
  // A new recording may start once the last one has stopped.
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-3"), Allowed()));
  EXPECT_EQ(rec->Status().recording_id, "r-3");
}

// The second row covers two rules at once: 0 seconds means one hour, and time spent paused counts
// towards the limit.
TEST_F(RecorderTest, TheTimeLimitStopsAfterTheQueuedInputAlsoWhilePaused) {
  const struct {
    std::int64_t seconds;
    Duration limit;
    bool pause;
  } cases[] = {{90, 90s, false}, {0, 1h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    FakeSink s;
    auto h = std::make_shared<FakeHooks>();
    Deps d;
    d.hooks = h;
    d.sink = s.Sink();
    d.clock = &clock;
    Recorder r(std::move(d));
    ASSERT_FALSE(r.Start(Context(), StartMsg("r-1", c.seconds), Allowed()));
    // The timer must exist before the clock moves, or the advance could happen before the
    // recording has begun to wait for it.
    ASSERT_TRUE(clock.WaitForTimer(c.limit));
    platform::InputEvent ev = Input("key_down", "f1");
    ev.time = clock.Now();
    ASSERT_TRUE(h->Send(ev));
    if (c.pause) {
      ASSERT_FALSE(r.Pause(Context(), "user", ""));
    }
    // Stops one millisecond short, at 89,999 ms for the 90 s case, to show that the limit does not
    // strike early.
    clock.Advance(c.limit - 1ms);
    ASSERT_TRUE(clock.WaitForTimer(1ms));
    EXPECT_EQ(r.Status().state, c.pause ? "paused" : "recording");
    clock.Advance(1ms);
    // The limit takes effect without a command to wait on, hence the polling. The states are read
    // straight afterwards, so "stopped" has to be queued before the status turns idle.
    ASSERT_TRUE(WaitFor([&] { return r.Status().state == "idle"; }));
    const auto states = s.States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state, "stopped");
    EXPECT_EQ(states.back().by, "agent");
    EXPECT_EQ(states.back().reason, "max_duration");
    EXPECT_EQ(states.back().last_seq, 2);  // the window and the key before the limit
    EXPECT_EQ(s.Events().size(), 2u);
    EXPECT_TRUE(Is(r.Stop(Context(), "", "user", ""), ErrNotRecording()));
  }
}

// Two refusals let the third attempt deliver the batch. Six use up every attempt, so the batch is
// dropped, but the fake then accepts again and "stopped" still arrives. Stop returns success in
// both cases.
TEST_F(RecorderTest, StopRetriesTheLastBatchAndGivesUpAfterSixAttempts) {
  const struct {
    int failures;
    std::size_t batches;
  } cases[] = {{2, 1}, {6, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    FakeSink s;
    auto h = std::make_shared<FakeHooks>();
    Deps d;
    d.hooks = h;
    d.sink = s.Sink();
    d.clock = &clock;
    Recorder r(std::move(d));
    ASSERT_FALSE(r.Start(Context(), StartMsg("r-1"), Allowed()));
    platform::InputEvent ev = Input("key_down", "f1");
    ev.time = clock.Now();
    ASSERT_TRUE(h->Send(ev));
    // Set after Start so that the "started" message does not use up one of the refusals.
    s.FailSends(c.failures);
    // Starts out as an error, so the later check passes only if Stop really returned success.
    Error stopped = Error("not yet");
    std::atomic<bool> done{false};
    // Stop blocks on retries timed by the fake clock, so it needs its own thread while this one
    // moves the time.
    std::thread stopper([&] {
      stopped = r.Stop(Context(), "", "user", "");
      done = true;
    });
    // The retries wait 100, 200, ... ms on the clock; time moves on, once the stop's first attempt
    // has failed, until the stop is through.
    ASSERT_TRUE(WaitFor([&] { return s.Refused() > 0; }));
    // Small repeated steps, because a retry may set its timer just after an advance and would then
    // wait for the next one.
    while (!done) {
      clock.Advance(10ms);
      std::this_thread::yield();
    }
    stopper.join();
    EXPECT_FALSE(stopped);
    std::size_t batches = 0;
    for (const auto& m : s.Messages())
      batches += std::holds_alternative<protocol::RecordingEvents>(m.msg);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(s.States().back().state, "stopped");
  }
}

// Under the empty list f1 leaves only a "gap". The update, with a leading space and in capitals,
// still matches notepad.exe, so f2 is recorded after its window.
TEST_F(RecorderTest, AllowlistUpdatesReachTheRecording) {
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-1"), Config{true, true, {}, false}));
  Feed(Input("key_down", "f1"));
  // Waits until f1 has been judged by the old list; otherwise the update might come into play
  // first.
  ASSERT_TRUE(WaitFor([&] { return LastStatus().outside; }));
  ASSERT_FALSE(rec->UpdateAllowlist(Context(), {" NOTEPAD.EXE"}));
  Feed(Input("key_down", "f2"));
  ASSERT_TRUE(WaitFor([&] { return !LastStatus().outside; }));
  ASSERT_FALSE(rec->Stop(Context(), "", "user", ""));
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "gap");
  EXPECT_EQ(events[1].kind, "window");
  EXPECT_EQ(events[2].combo, "f2");
}

// The failure is set after Start, so only the second installation fails. Resume passes on the
// hooks' own text without the prefix Start adds, and sends no new state.
TEST_F(RecorderTest, ResumeReportsHooksThatFailAndStaysPaused) {
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-1"), Allowed()));
  ASSERT_FALSE(rec->Pause(Context(), "user", ""));
  hooks->FailWith(Error("recorder hooks: already installed"));
  EXPECT_EQ(rec->Resume(Context(), "user").Text(), "recorder hooks: already installed");
  EXPECT_EQ(rec->Status().state, "paused");
  EXPECT_EQ(StateWords().back(), "paused/user/");
}

// The fake clock stands still, so all four messages fall on the same nanosecond. Each key takes
// one more than the last, which keeps the two "paused" keys apart.
TEST_F(RecorderTest, StateKeysNameTheRecordingTheStateAndTheTime) {
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-9"), Allowed()));
  ASSERT_FALSE(rec->Pause(Context(), "user", ""));
  ASSERT_FALSE(rec->Resume(Context(), "user"));
  ASSERT_FALSE(rec->Pause(Context(), "user", ""));  // the same state within the same nanosecond
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  std::vector<std::string> keys;
  for (const auto& s : sink.States()) keys.push_back(s.idempotency_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rec:r-9:state:started:" + std::to_string(ns),
                                            "rec:r-9:state:paused:" + std::to_string(ns + 1),
                                            "rec:r-9:state:resumed:" + std::to_string(ns + 2),
                                            "rec:r-9:state:paused:" + std::to_string(ns + 3)}));
}

// The cancelled context gives ErrCanceled, and the recorder still accepts a Stop afterwards.
TEST_F(RecorderTest, ACallerThatGivesUpDoesNotWaitForTheCommand) {
  ASSERT_FALSE(rec->Start(Context(), StartMsg("r-1"), Allowed()));
  auto [c, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(rec->Pause(c, "user", ""), ErrCanceled()));
  ASSERT_FALSE(rec->Stop(Context(), "", "user", ""));
}

// In the first row 40 ms beats 120 ms, the equal 40 ms sample with 30 s does not replace the
// earlier one, and the failed call is skipped, leaving 20 s. When every call fails, the offset
// stays 0.
TEST(ServerClockTest, TheShortestRoundTripWins) {
  FakeClock clock;
  // Each sample: the round trip the fake server takes and the offset it reports at its middle.
  struct Sample {
    Duration rtt;
    Duration offset;
    bool fail;
  };
  const struct {
    std::vector<Sample> samples;
    Duration offset;
    Duration rtt;
    bool synced;
  } cases[] = {
      {{{120ms, 10s, false}, {40ms, 20s, false}, {40ms, 30s, false}, {200ms, 40s, true}},
       20s,
       40ms,
       true},
      {{{10ms, 0s, true}, {10ms, 0s, true}}, 0s, 0s, false},
  };
  for (const auto& c : cases) {
    ServerClock sc(clock);
    std::size_t i = 0;
    auto server = [&](const Context&) -> Result<Time> {
      // Sync may call this at most samples.size() times; one more call would read past the end.
      const Sample& s = c.samples[i++];
      // The server reads its time halfway through the trip. For 40 ms that is 20 ms after the
      // request, so an estimate from the midpoint gives exactly the 20 s offset.
      clock.Advance(s.rtt / 2);
      const Time at = clock.Now() + s.offset;
      clock.Advance(s.rtt / 2);
      if (s.fail) return Fail(Error("engine: not connected"));
      return at;
    };
    Error e = sc.Sync(Context(), server, static_cast<int>(c.samples.size()));
    EXPECT_EQ(!e, c.synced) << e;
    const auto r = sc.Offset();
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.rtt, c.rtt);
    EXPECT_EQ(r.synced, c.synced);
    EXPECT_EQ(sc.At(clock.Now()), clock.Now() + c.offset);
  }
}

// A missing server time must not refuse the recording: the start succeeds, logs the fallback once
// and stamps the message with the local clock.
TEST_F(RecorderTest, AServerClockThatFailsLeavesTheLocalTime) {
  Deps d;
  d.hooks = hooks;
  d.sink = sink.Sink();
  d.log = log::Logger(logs);
  d.clock = &clock;
  d.server_time = [](const Context&) -> Result<Time> {
    return Fail(Error("engine: not connected"));
  };
  Recorder r(std::move(d));
  ASSERT_FALSE(r.Start(Context(), StartMsg("r-1"), Allowed()));
  EXPECT_EQ(logs->Find("recorder: server time unavailable, using the local clock").size(), 1u);
  EXPECT_EQ(sink.States().back().ts, clock.Now());
  ASSERT_FALSE(r.Stop(Context(), "", "user", ""));
}

}  // namespace
}  // namespace tobrinel::recorder
