// The helper manager driving real child processes: the test helper program built beside this
// test, in its well-behaved and its misbehaving modes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../outbox/child_process.h"
#include "base/files.h"
#include "helper/helper.h"
#include "mcp/client.h"
#include "testing/testing.h"

namespace tobrinel::helper {
namespace {

// The test helper's error output in text mode has "\r\n" line ends on Windows.
std::string Lf(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The system root the helper's PATH is built from.
std::string SystemRoot() {
  for (const auto& e : CurrentEnvironment()) {
    std::string name = e.substr(0, e.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "SYSTEMROOT") return e.substr(e.find('=') + 1);
  }
  return "C:\\Windows";
}

// A Helper for the test helper program in `mode`, on a fake clock: the waits for an exit (2 s
// after a failed call, 5 s after closing the input) pass only when the test advances it.
struct RealFixture {
  explicit RealFixture(const std::string& mode)
      : sink(std::make_shared<tobrinel::testing::LogSink>()) {
    HelperConfig cfg;
    cfg.exe = JoinPath(tobrinel::testing::ExecutableDir(), TOBRINEL_TEST_HELPER);
    cfg.dir = JoinPath(dir.path(), "helper");
    std::vector<std::string> env = CurrentEnvironment();
    env.push_back("TOBRINEL_TEST_HELPER=" + mode);
    cfg.env = env;
    cfg.clock = &clock;
    cfg.logger = log::Logger(log::NewJSONHandler(sink, log::Level::Debug));
    helper = std::make_unique<Helper>(cfg, nullptr);
  }
  // Moves the fake clock past a wait of `d` once the code under test has begun it.
  std::thread PassWait(Duration d) {
    return std::thread([this, d] {
      if (clock.WaitForTimer(d)) clock.Advance(d);
    });
  }
  std::string HelperLog() {
    auto text = ReadFileCapped(JoinPath(helper->config().dir, "helper.log"), 1 << 20);
    return text ? *text : text.error().Text();
  }

  tobrinel::testing::TempDir dir;
  FakeClock clock;
  std::shared_ptr<tobrinel::testing::LogSink> sink;
  std::unique_ptr<Helper> helper;
};

TEST(HelperProcessTest, StartsCallsAndCloses) {
  RealFixture f("");
  ASSERT_FALSE(f.helper->Start(Context()));
  EXPECT_EQ(f.helper->Version(), "0.0.1+tobrinel.test");
  EXPECT_NE(f.helper->Pid(), 0);
  auto snap = f.helper->Call(Context(), "Snapshot", {{"use_vision", false}});
  ASSERT_TRUE(snap) << snap.error();
  std::string text = snap->Text();
  std::string config = JoinPath(f.helper->config().dir, "config.toml");
  EXPECT_NE(text.find("args=serve --transport stdio --config " + config), std::string::npos)
      << text;
  std::string root = SystemRoot();
  EXPECT_NE(text.find("PATH=" + root + "\\system32;" + root), std::string::npos) << text;
  EXPECT_NE(text.find("WINDOWS_MCP_TOOLS=Snapshot,Screenshot,Click,Type,Scroll,Shortcut,Move"),
            std::string::npos)
      << text;
  auto click = f.helper->Call(Context(), "Click", {{"loc", {3, 4}}});
  ASSERT_TRUE(click) << click.error();
  EXPECT_EQ(click->Text(), "did Click");
  // The well-behaved helper exits when its input ends.
  EXPECT_FALSE(f.helper->Close());
  EXPECT_EQ(f.helper->Pid(), 0);
  EXPECT_EQ(Lf(f.HelperLog()), "test helper ready\n");
}

TEST(HelperProcessTest, RefusesAHelperWithAnExtraTool) {
  RealFixture f("extra-tool");
  Error e = f.helper->Start(Context());
  EXPECT_TRUE(Is(e, ErrToolListMismatch())) << e;
  EXPECT_NE(e.Text().find("got [Click Move Screenshot Scroll Shortcut Snapshot Type Wait]"),
            std::string::npos)
      << e;
  EXPECT_EQ(f.helper->Pid(), 0);
}

TEST(HelperProcessTest, HandshakeFailureCarriesTheErrorOutput) {
  RealFixture f("no-handshake");
  Error e = f.helper->Start(Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("helper: handshake: mcp: connection closed", 0), 0u) << e;
  EXPECT_NE(Lf(e.Text()).find("(stderr: bad config\n)"), std::string::npos) << e;
  EXPECT_TRUE(Is(e, mcp::ErrConnectionClosed()));
}

TEST(HelperProcessTest, MissingProgram) {
  RealFixture f("");
  HelperConfig cfg = f.helper->config();
  cfg.exe = JoinPath(f.dir.path(), "no-such-helper.exe");
  Helper h(cfg, nullptr);
  Error e = h.Start(Context());
  EXPECT_EQ(e.Text().rfind("helper: start " + cfg.exe + ": ", 0), 0u) << e;
}

TEST(HelperProcessTest, DeathDuringACallRestartsTheHelper) {
  RealFixture f("die-on-call");
  ASSERT_FALSE(f.helper->Start(Context()));
  int first = f.helper->Pid();
  auto r = f.helper->Call(Context(), "Click", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProcessExited()));
  EXPECT_EQ(
      r.error().Text().rfind("helper: process exited during Click: mcp: connection closed", 0), 0u)
      << r.error();
  auto logged = f.sink->Records("helper exited during call");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Lf(logged[0]["stderr"].get<std::string>()), "test helper ready\ndying now\n");
  EXPECT_EQ(f.helper->Pid(), 0);
  // The next call starts a new process (which dies again).
  auto again = f.helper->Call(Context(), "Click", {});
  EXPECT_TRUE(Is(again.error(), ErrProcessExited()));
  EXPECT_EQ(f.sink->Records("restarting helper").size(), 1u);
  EXPECT_NE(first, 0);
}

TEST(HelperProcessTest, GarbageOnStdoutEndsTheHelper) {
  RealFixture f("garbage");
  ASSERT_FALSE(f.helper->Start(Context()));
  std::thread pass = f.PassWait(std::chrono::seconds(2));
  auto r = f.helper->Call(Context(), "Click", {});
  pass.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProcessExited())) << r.error();
  EXPECT_NE(r.error().Text().find("mcp: invalid JSON"), std::string::npos) << r.error();
  EXPECT_EQ(f.helper->Pid(), 0);
}

TEST(HelperProcessTest, AHangingHelperIsCancelledAndKilledAtClose) {
  RealFixture f("hang");
  ASSERT_FALSE(f.helper->Start(Context()));
  int pid = f.helper->Pid();
  // The call is sent, then given up at once (its context has ended), and the helper is told.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::thread pass = f.PassWait(std::chrono::seconds(2));
  auto r = f.helper->Call(ctx, "Click", {});
  pass.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "helper: Click: context canceled");
  EXPECT_EQ(f.helper->Pid(), pid);  // a live helper is kept

  std::thread pass_close = f.PassWait(std::chrono::seconds(5));
  Error e = f.helper->Close();
  pass_close.join();
  EXPECT_EQ(e.Text(), "helper: did not exit after stdin closed; killed");
  EXPECT_EQ(f.helper->Pid(), 0);
}

// A helper that no longer reads its input: the request cannot be written, since the pipe is full.
// The call still ends with its deadline, the third such call replaces the helper, and Close ends
// a call that waits without any deadline, together with the program.
TEST(HelperProcessTest, AHelperThatStopsReadingHoldsUpNoCallAndNoClose) {
  RealFixture f("deaf");
  ASSERT_FALSE(f.helper->Start(Context()));
  const int deaf = f.helper->Pid();
  // Far more than any pipe holds.
  const platform::ToolArgs big{{"text", std::string(8 << 20, 'x')}};
  for (int i = 1; i <= Helper::kMaxUnanswered; ++i) {
    SCOPED_TRACE(i);
    auto [ctx, cancel] = WithTimeout(Context(), f.clock, std::chrono::seconds(30));
    Result<platform::ToolResult> r = Fail(Error("not yet"));
    std::atomic<bool> done{false};
    std::thread call([&, c = ctx] {
      r = f.helper->Call(c, "Type", big);
      done = true;
    });
    // The deadline passes; then the 2 s in which a failed call waits for the program to exit.
    f.clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(f.clock.WaitForTimer(std::chrono::seconds(2)));
    f.clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return done.load(); }));
    call.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "helper: Type: context deadline exceeded");
  }
  EXPECT_EQ(f.sink->Records("helper stopped answering; killed").size(), 1u);
  EXPECT_EQ(f.helper->Pid(), 0);

  // The next call starts it again (counted); this one has no deadline at all.
  std::atomic<bool> done{false};
  Result<platform::ToolResult> r = Fail(Error("not yet"));
  std::thread call([&] {
    r = f.helper->Call(Context(), "Type", big);
    done = true;
  });
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] {
    return f.sink->Records("helper started").size() == 2;
  }));
  // Close ends the call, which then looks 2 s for an exit; then Close gives the program 5 s.
  std::thread pass_call = f.PassWait(std::chrono::seconds(2));
  std::thread pass_close = f.PassWait(std::chrono::seconds(5));
  Error e = f.helper->Close();
  pass_call.join();
  pass_close.join();
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return done.load(); }));
  call.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().rfind("helper: Type: context canceled", 0) == 0 ||
              Is(r.error(), ErrClosed()))
      << r.error();
  EXPECT_EQ(e.Text(), "helper: did not exit after stdin closed; killed");
  EXPECT_EQ(f.helper->Pid(), 0);
  EXPECT_NE(deaf, 0);
  EXPECT_EQ(f.sink->Records("restarting helper").size(), 1u);
}

}  // namespace
}  // namespace tobrinel::helper
