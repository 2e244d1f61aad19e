/*
 * Feeds status reports and engine builds into a Controller and checks what comes out: the calls a
 * fake shell records, the snapshot from GetState and the log. Engine, run and recording reports
 * share one state, from which tray, overlay, recording entries and the "state" event are derived,
 * so their order and repetition matter. The heartbeat and start tests run on a hand-moved clock: a
 * background thread must have set its timer before the test advances time. Threads are joined
 * before the test reads results they write.
 */
#include "desktop/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/select.h"
#include "desktop/fakes.h"
#include "executor/simulated.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using tobrinel::testing::LogRecorder;
using tobrinel::testing::RecordingClock;
using tobrinel::testing::WaitFor;
using testing::FakeEngine;
using testing::FakeRecorder;
using testing::FakeShell;

// Fills in the state alone. Pending count, error and pairing data keep their defaults, so a test
// that needs them sets them on the returned value.
engine::Status EngineState(std::string_view state) {
  engine::Status s;
  s.state = std::string(state);
  return s;
}

// The run id is set even for the idle phase, so a projection that judged by the id instead of the
// phase would fail the idle rows.
executor::Status RunIn(executor::Phase phase, std::string waiting = "") {
  executor::Status s;
  s.phase = phase;
  s.run_id = "r1";
  s.waiting = std::move(waiting);
  return s;
}

// An idle recorder has no recording, so the id stays empty there; any other state carries "rec1".
RecorderStatus Rec(std::string state) {
  RecorderStatus s;
  s.state = std::move(state);
  if (s.state != "idle") s.recording_id = "rec1";
  return s;
}

// Holds a controller with a recording shell and log. The member initialisers run before the
// constructor body, so `shell` and `logs` exist when the options are filled. A clock passed in is
// only borrowed and must be declared before the fixture, so that it outlives the controller.
struct Fixture {
  explicit Fixture(Clock* clock = nullptr) {
    Options o;
    o.shell = shell;
    o.version = "0.2.0-rc.2";
    o.log_dir = "/logs";
    o.log = log::Logger(logs);
    o.clock = clock;
    ctl = std::make_unique<Controller>(std::move(o));
  }
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
  std::unique_ptr<Controller> ctl;
};

// ---- projection ----

TEST(Projection, TrayRowsFirstMatchWins) {
  struct Case {
    std::string rec;
    executor::Phase phase;
    std::string waiting;
    std::string_view engine;
    std::string want;
  };
  using P = executor::Phase;
  // The rows run from strongest to weakest source: recording, then run phase, then engine state.
  // Row one has a paused recording and a run waiting at a checkpoint, and only the recording
  // shows. Row four is running while the engine is offline, and still shows as executing. Engine
  // states decide only once recording and run are both idle.
  const std::vector<Case> cases = {
      {"paused", P::kWaiting, "checkpoint", engine::kOnline,
       "tray:attention|Tobrinel: Aufzeichnung pausiert"},
      {"recording", P::kRunning, "", engine::kOnline,
       "tray:attention|Tobrinel: Aufzeichnung läuft"},
      {"idle", P::kPaused, "", engine::kOnline, "tray:attention|Tobrinel: Automation pausiert"},
      {"idle", P::kRunning, "", engine::kOffline,
       "tray:executing|Tobrinel führt eine Automation aus"},
      {"idle", P::kWaiting, "checkpoint", engine::kOnline,
       "tray:attention|Tobrinel: Kontrollpunkt: wartet auf dein Ja in der App"},
      {"idle", P::kWaiting, "approval", engine::kOnline,
       "tray:attention|Tobrinel: Wartet auf deine Freigabe in der App"},
      {"idle", P::kIdle, "", engine::kOnline, "tray:online|Tobrinel: Verbunden"},
      {"idle", P::kIdle, "", engine::kPairing,
       "tray:attention|Tobrinel: Gerät noch nicht verbunden"},
      {"idle", P::kIdle, "", engine::kPolling,
       "tray:attention|Tobrinel: Verbunden (eingeschränkt)"},
      {"idle", P::kIdle, "", engine::kConnecting, "tray:offline|Tobrinel: Keine Verbindung"},
      {"idle", P::kIdle, "", engine::kOffline, "tray:offline|Tobrinel: Keine Verbindung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new controller for each row, because the previous row's recording and run states would
    // otherwise carry over into this one.
    Fixture f;
    f.ctl->OnEngineStatus(EngineState(c.engine));
    f.ctl->OnRunStatus(RunIn(c.phase, c.waiting));
    f.ctl->OnRecordingStatus(Rec(c.rec));
    auto trays = f.shell->Calls("tray:");
    ASSERT_FALSE(trays.empty());
    // Each of the three reports may set the tray on its way, for example to "online" before the
    // run is known. Only the last call reflects all three inputs.
    EXPECT_EQ(trays.back(), c.want);
  }
}

TEST(Projection, ShellIsCalledOnlyOnChangesButStateIsAlwaysEmitted) {
  Fixture f;
  f.ctl->OnEngineStatus(EngineState(engine::kOnline));
  auto s = EngineState(engine::kOnline);
  s.pending = 3;  // a change that does not move the tray
  f.ctl->OnEngineStatus(s);
  // The first report produces an event, a tray call and a controls call, in that order;
  // "controls:idle" comes although no recording was reported, since nothing had been shown before.
  // The second report leaves both unchanged and adds only "emit:state".
  EXPECT_THAT(f.shell->Calls(), ElementsAre("emit:state", "tray:online|Tobrinel: Verbunden",
                                            "controls:idle", "emit:state"));
  // Shows that the second event carried the new count and was not a repeat of the first.
  EXPECT_EQ(f.shell->States().back()["engine"]["pending"], 3);

  // The overlay follows the phase: shown once for running and waiting, hidden at idle.
  f.shell->Clear();
  f.ctl->OnRunStatus(RunIn(executor::Phase::kRunning));
  f.ctl->OnRunStatus(RunIn(executor::Phase::kWaiting, "approval"));
  f.ctl->OnRunStatus(RunIn(executor::Phase::kIdle));
  f.ctl->OnRunStatus(RunIn(executor::Phase::kIdle));
  // Four reports make two overlay calls: running turns it on, waiting keeps it on, the first idle
  // turns it off and the second idle changes nothing.
  EXPECT_THAT(f.shell->Calls("overlay:"), ElementsAre("overlay:on", "overlay:off"));
  EXPECT_EQ(f.shell->Calls("emit:").size(), 4u);

  // Recording entries change with the recording state only.
  f.shell->Clear();
  f.ctl->OnRecordingStatus(Rec("recording"));
  f.ctl->OnRecordingStatus(Rec("recording"));
  f.ctl->OnRecordingStatus(Rec("paused"));
  // The second "recording" report is a repeat and gives no call, so three reports leave two
  // entries.
  EXPECT_THAT(f.shell->Calls("controls:"), ElementsAre("controls:recording", "controls:paused"));
}

TEST(Projection, EnteringPairingShowsTheMainWindowEachTime) {
  Fixture f;
  // Only a step into pairing from another state counts. Here that is online to pairing, twice; the
  // repeated pairing in the middle must not raise the window again.
  for (auto s : {engine::kOnline, engine::kPairing, engine::kPairing, engine::kOnline,
                 engine::kPairing}) {
    f.ctl->OnEngineStatus(EngineState(s));
  }
  EXPECT_EQ(f.shell->Calls("show").size(), 2u);
}

// The PNG's size from its IHDR chunk.
std::pair<int, int> PNGSize(const std::string& data_url) {
  const std::string prefix = "data:image/png;base64,";
  // A size of 0 by 0 stands for "not a readable PNG". An empty string ends up here too, so a
  // missing image fails the size comparison instead of reading out of bounds.
  if (data_url.rfind(prefix, 0) != 0) return {0, 0};
  const std::string b64 = data_url.substr(prefix.size());
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough.
  std::string bin(b64.size(), '\0');
  size_t len = 0;
  // Zero means success. With no end pointer given, libsodium also rejects text with unparsed
  // characters left over. The 24 bytes needed are the 8-byte signature, 4 bytes of chunk length, 4
  // of chunk type, then 4 each for width and height.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < 24) {
    return {0, 0};
  }
  // PNG numbers are big-endian. The casts keep bytes of 0x80 and above from being sign-extended
  // into the higher bits. For 512 the bytes are 0, 0, 2, 0, and 2 << 8 gives 512.
  auto be32 = [&bin](size_t at) {
    return (static_cast<unsigned char>(bin[at]) << 24) |
           (static_cast<unsigned char>(bin[at + 1]) << 16) |
           (static_cast<unsigned char>(bin[at + 2]) << 8) | static_cast<unsigned char>(bin[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// A shell whose first "state" event waits until the test lets it go: the task sending it is
// caught after taking its copy of the state and before handing it over.
class HeldShell final : public Shell {
 public:
  void Emit(const std::string& event, const nlohmann::ordered_json& data) override {
    // The exchange returns false to exactly one caller, even with several threads, so one call is
    // held and `entered` is set once; a second set_value would throw. Later calls pass straight
    // through.
    if (!held_.exchange(true)) {
      entered.set_value();
      release_.wait();
    }
    inner.Emit(event, data);
  }
  Error OpenPath(const std::string& path) override { return inner.OpenPath(path); }
  Result<std::string> PickFolder(const std::string& title) override {
    return inner.PickFolder(title);
  }
  void SetOverlayVisible(bool visible) override { inner.SetOverlayVisible(visible); }
  void SetRecordingControls(const std::string& state) override {
    inner.SetRecordingControls(state);
  }
  void SetTray(const TrayIcon& icon, const std::string& tip) override { inner.SetTray(icon, tip); }
  void ShowMain() override { inner.ShowMain(); }

  FakeShell inner;
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::atomic<bool> held_{false};
  // Members are initialised in declaration order, so `release` has to stay above this one. Its
  // future can be taken only once, which is why it is fetched here and kept.
  std::shared_future<void> release_ = release.get_future().share();
};

// Right after pairing the engine reports "online" while another task (the setup load) is still
// handing over an older copy: the views and the tray must end on "online", not on the copy that
// happened to arrive last.
TEST(Projection, TheShellEndsOnTheNewestStateWhenTasksChangeItAtOnce) {
  auto shell = std::make_shared<HeldShell>();
  Options o;
  o.shell = shell;
  o.log_dir = "/logs";
  Controller ctl(std::move(o));
  std::thread older([&] { ctl.OnEngineStatus(EngineState(engine::kConnecting)); });
  // Without this wait the "online" report could run first and become the held one, and the test
  // would check a different order.
  shell->entered.get_future().wait();
  // This call has to return while the other thread is still held in Emit, because the release
  // comes after it. A controller that kept its callers waiting for the shell would hang here.
  ctl.OnEngineStatus(EngineState(engine::kOnline));
  shell->release.set_value();
  older.join();
  auto states = shell->inner.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["engine"]["state"], engine::kOnline);
  EXPECT_EQ(shell->inner.Calls("tray:").back(), "tray:online|Tobrinel: Verbunden");
  EXPECT_EQ(ctl.GetState().engine.state, engine::kOnline);
}

TEST(Projection, PairingQRFollowsTheClaimURL) {
  Fixture f;
  auto s = EngineState(engine::kPairing);
  s.pairing = engine::PairingInfo{"ABC123", "https://app.tobrinel.test/claim/1", Time{}};
  f.ctl->OnEngineStatus(s);
  const std::string first = f.ctl->GetState().qr;
  EXPECT_EQ(PNGSize(first), std::make_pair(512, 512));
  EXPECT_EQ(first, QRDataURL("https://app.tobrinel.test/claim/1"));

  // Only the address changes while the pairing code stays, so an image cached by code or by
  // "pairing is active" would be stale here.
  s.pairing->claim_url = "https://app.tobrinel.test/claim/2";
  f.ctl->OnEngineStatus(s);
  EXPECT_NE(f.ctl->GetState().qr, first);
  EXPECT_EQ(f.ctl->GetState().qr, QRDataURL("https://app.tobrinel.test/claim/2"));

  s.pairing.reset();
  f.ctl->OnEngineStatus(s);
  // Without pairing data the image is dropped from the state, and the JSON leaves the key out
  // instead of sending an empty string.
  EXPECT_EQ(f.ctl->GetState().qr, "");
  EXPECT_FALSE(f.shell->States().back().contains("qr"));
  // A text longer than the largest symbol holds gives no image rather than a failure.
  EXPECT_EQ(QRDataURL(std::string(8000, 'x')), "");
}

TEST(State, JsonFormKeepsKeyOrderAndOmissions) {
  State s;
  s.engine.state = "online";
  s.engine.since = Time(std::chrono::seconds(1767225600));
  s.engine.server_url = "http://127.0.0.1:1/";
  s.version = "0.2.0-rc.2";
  // The comparison is on the text, so key order counts. Empty and unset values such as the
  // recording id, qr, onboarding and setup are left out, while zero counts and false flags are
  // written.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"engine":{"state":"online","since":"2026-01-01T00:00:00Z",)"
            R"("server_url":"http://127.0.0.1:1/","pending":0,"failed":0},"run":{"phase":"idle"},)"
            R"("recording":{"state":"idle","events":0,"outside_allowlist":false,"granted":false,)"
            R"("consent":false},"version":"0.2.0-rc.2"})");
  s.recording = RecordingStatus{"paused", "rec1", "Demo", s.engine.since, 7, true, true, true};
  s.qr = "data:x";
  s.execution_consent = true;
  s.onboarding = OnboardingView{"record", 3, 6, "https://o", ""};
  // The first program has no id and no window processes, so neither key may appear for it; the
  // second has both and must show them.
  s.setup = desktop::Setup{{SetupProgram{"notepad.exe", "Editor", "", {}},
                   SetupProgram{"word.exe", "Word", "0123456789abcdef", {"splash.exe"}}},
                  {"C:\\Daten"},
                  true,
                  "save_failed"};
  const auto j = ToJson(s);
  EXPECT_EQ(j["recording"].dump(),
            R"({"state":"paused","recording_id":"rec1","title":"Demo",)"
            R"("since":"2026-01-01T00:00:00Z","events":7,"outside_allowlist":true,"granted":true,)"
            R"("consent":true})");
  EXPECT_EQ(j["onboarding"].dump(), R"({"step":"record","number":3,"total":6,"url":"https://o"})");
  EXPECT_EQ(j["setup"].dump(),
            R"({"programs":[{"exe":"notepad.exe","name":"Editor"},{"exe":"word.exe","name":"Word",)"
            R"("id":"0123456789abcdef","window_processes":["splash.exe"]}],"folders":["C:\\Daten"],)"
            R"("saving":true,"error":"save_failed"})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The assignments above were made in another order, so this order comes from ToJson. Here "qr"
  // stands before "version", and the optional parts follow it.
  EXPECT_THAT(keys, ElementsAre("engine", "run", "recording", "qr", "version", "execution_consent",
                                "onboarding", "setup"));
}

// ---- heartbeat status ----

TEST(Heartbeat, RecordingWinsThenTheExecutorsOwnPhase) {
  FakeClock clock;
  Fixture f(&clock);
  // Before an executor is attached the heartbeat has no phase to ask for and reports idle.
  EXPECT_EQ(f.ctl->HeartbeatStatus(), "idle");
  auto sim = std::make_shared<executor::Simulated>(clock, std::chrono::hours(1));
  executor::Options xo;
  xo.actuator = sim;
  xo.send = [](const Context&, const std::string&, const protocol::Message&) { return Error(); };
  xo.clock = &clock;
  auto exec = std::make_shared<executor::Executor>(std::move(xo));
  // The engine may be null; this test needs only the executor's phase.
  f.ctl->Attach(nullptr, exec);
  auto [ctx, cancel] = WithCancel(Context());
  // The lambda copies the context under a new name, since capturing a structured binding is not
  // portable before C++20. Run blocks, so it needs a thread of its own.
  std::thread loop([&, c = ctx] { (void)exec->Run(c); });
  // The action waits one second on a clock that this test does not advance, so the run stays in
  // progress long enough for "executing" to be seen.
  protocol::RunBatch b{"r1", "b1", "", {protocol::Action{.id = "a1", .kind = "wait", .seconds = 1}}};
  exec->Enqueue(Context(), b);
  ASSERT_TRUE(WaitFor([&] { return f.ctl->HeartbeatStatus() == "executing"; }));
  exec->Pause(Context());
  ASSERT_TRUE(WaitFor([&] { return f.ctl->HeartbeatStatus() == "paused"; }));
  f.ctl->OnRecordingStatus(Rec("paused"));
  // A paused recording still reports "recording", and it outranks the executor, which is itself
  // paused at this point.
  EXPECT_EQ(f.ctl->HeartbeatStatus(), "recording");
  // Cancelling first lets Run return; joining without it would block, and destroying a joinable
  // thread would end the process.
  cancel();
  loop.join();
}

// ---- engine start ----

TEST(StartEngine, FailingBuildsBackOffAndKeepTheFirstErrorTime) {
  RecordingClock clock;
  Fixture f(&clock);
  std::atomic<int> builds{0};
  auto engine = std::make_shared<FakeEngine>();
  engine->status = EngineState(engine::kOnline);
  const Duration limit = std::chrono::hours(24);  // never reached here; told apart from the waits
  Result<Parts> got;
  std::thread t([&] {
    got = f.ctl->StartEngine(
        Context(),
        [&]() -> Result<Parts> {
          // Builds one to nine fail and the tenth succeeds, which gives nine back-off waits to
          // look at.
          if (++builds <= 9) return Fail(Error("outbox: database is locked"));
          return Parts{nullptr, engine, nullptr};
        },
        limit);
  });
  std::vector<Duration> waits;
  Time first_since{};
  // `n` counts the waits the clock has seen, while `waits` collects only the back-offs. Waits for
  // the build limit are skipped without advancing, so the two numbers can drift apart.
  for (std::size_t n = 1; waits.size() < 9; ++n) {
    const Duration d = clock.NthWait(n);
    ASSERT_GE(d.count(), 0);
    if (d == limit) continue;
    waits.push_back(d);
    // The thread is in its back-off until the clock moves, so the failure must already be visible
    // in the state here.
    auto st = f.ctl->GetState();
    ASSERT_TRUE(st.engine.error);
    EXPECT_EQ(st.engine.error->code, "storage_unavailable");
    EXPECT_EQ(st.engine.error->message, "outbox: database is locked");
    if (waits.size() == 1) first_since = st.engine.error->since;
    // Later failures must keep the time of the first one, although the clock has moved on by the
    // earlier waits, so the state tells how long the trouble has lasted.
    EXPECT_EQ(st.engine.error->since, first_since);
    clock.fake.Advance(d);
  }
  t.join();
  ASSERT_TRUE(got);
  using std::chrono::seconds;
  // The wait doubles from one second to 32; the next doubling would give 64 and is capped at 60,
  // where it stays.
  EXPECT_THAT(waits, ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                 seconds(32), seconds(60), seconds(60), seconds(60)));
  EXPECT_EQ(f.logs->Find("engine start failed; retrying").size(), 9u);
  // The engine's own status replaces the local error.
  EXPECT_FALSE(f.ctl->GetState().engine.error);
  EXPECT_EQ(f.ctl->GetState().engine.state, "online");
}

TEST(StartEngine, SlowBuildShowsStorageUnavailableUntilAttached) {
  FakeClock clock;
  Fixture f(&clock);
  auto engine = std::make_shared<FakeEngine>();
  engine->status = EngineState(engine::kPairing);
  Result<Parts> got;
  std::thread t([&] {
    got = f.ctl->StartEngine(
        Context(),
        [&]() -> Result<Parts> {
          // Twelve seconds on the fake clock.
          (void)Sleep(Context(), clock, 12s);
          return Parts{nullptr, engine, nullptr};
        },
        10s);
  });
  // Advancing before both timers exist would make the late one count from the moved time, and the
  // steps of 9, 1 and 2 seconds would no longer line up.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the build's 12 s and the 10 s limit
  clock.Advance(9s);
  EXPECT_FALSE(f.ctl->GetState().engine.error);
  // Ten seconds in total: the limit fires while the build still has two to go. The error is set on
  // the other thread, so the next line polls for it.
  clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return f.ctl->GetState().engine.error.has_value(); }));
  EXPECT_EQ(f.ctl->GetState().engine.error->message, "opening local storage does not complete");
  // Twelve seconds in total: the slow build completes and is still accepted, even though it passed
  // the limit.
  clock.Advance(2s);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(f.ctl->GetState().engine.error);
  EXPECT_EQ(f.ctl->GetState().engine.state, "pairing");
}

TEST(StartEngine, CancelledWhileTheBuildHangsReturnsAtOnce) {
  FakeClock clock;
  Event release;  // outlives the controller, which joins the build when it is destroyed
  Fixture f(&clock);
  auto [ctx, cancel] = WithCancel(Context());
  Result<Parts> got;
  std::thread t([&, c = ctx] {
    got = f.ctl->StartEngine(
        c,
        [&]() -> Result<Parts> {
          (void)Wait(Context(), release);
          return Fail(Error("late"));
        },
        10s);
  });
  // Only the limit sets a timer, as the build waits on an event. Seeing it means StartEngine is
  // already waiting when the cancel comes.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_FALSE(got);
  // Has to come before the end of the test: the controller's destructor joins the build, which is
  // blocked until this event fires.
  release.Fire();
}

// ---- Deferred ----

TEST(Deferred, KeepsOrderAcrossReady) {
  Deferred d;
  std::vector<std::string> ran;
  d.Do([&] { ran.push_back("a"); });
  d.Do([&] {
    ran.push_back("b");
    // Queued while the queue is being run, so it joins the end and comes after "c" rather than
    // directly after "b".
    d.Do([&] { ran.push_back("inner"); });
  });
  d.Do([&] { ran.push_back("c"); });
  EXPECT_TRUE(ran.empty());
  d.Ready();
  EXPECT_THAT(ran, ElementsAre("a", "b", "c", "inner"));
  // Once Ready has run, a task is executed within Do itself, which is why the next line can check
  // it without waiting.
  d.Do([&] { ran.push_back("after"); });
  EXPECT_EQ(ran.back(), "after");
}

}  // namespace
}  // namespace tobrinel::desktop
