/*
 * Checks the helper manager from its pure functions up to whole process lifetimes, with no real
 * process and no real waiting for its time limits. The later tests build a Fixture, whose launcher
 * runs each helper as a server on a thread and whose log sink shows what the manager reported.
 * Start must succeed before calls go through; after that, a call may replace a dead helper by
 * itself. Where the manager waits on the fake clock, a second thread has to advance it, or the
 * call would never return. An Error tests true when it holds a failure, so ASSERT_FALSE around
 * Start means that it worked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "fake_launcher.h"
#include "helper/helper.h"
#include "testing/testing.h"

namespace tobrinel::helper {
namespace {

using platform::Content;
using platform::ToolResult;

// Names are matched whatever their case, so "Path" and "python_path" go too. Entries that survive
// keep their order, and the helper's own settings follow them. ANONYMIZED_TELEMETRY is matched as
// a whole name: the variant with an X at the end stays. Entries with no name before the first "=",
// or with no "=" at all, pass through unchanged.
TEST(HelperEnvTest, DropsAndAppends) {
  std::vector<std::string> base{"=C:=C:\\work",
                                "Path=C:\\Python;C:\\Windows",
                                "SystemRoot=D:\\Win",
                                "PYTHONHOME=C:\\py",
                                "python_path=x",
                                "VIRTUAL_ENV=C:\\venv",
                                "CONDA_PREFIX=x",
                                "UV_CACHE=x",
                                "windows_mcp_debug=1",
                                "POSTHOG_KEY=x",
                                "ANONYMIZED_TELEMETRY=true",
                                "ANONYMIZED_TELEMETRYX=kept",
                                "USERPROFILE=C:\\Users\\a",
                                "NOEQUALS"};
  // PATH is rebuilt from the SystemRoot in the list, here D:\Win, so the Python folder of the
  // inherited Path does not reach the helper. A delay of 0 adds no variable.
  EXPECT_EQ(helperEnv(base, 0),
            (std::vector<std::string>{
                "=C:=C:\\work", "SystemRoot=D:\\Win", "ANONYMIZED_TELEMETRYX=kept",
                "USERPROFILE=C:\\Users\\a", "NOEQUALS", "PATH=D:\\Win\\system32;D:\\Win",
                "WINDOWS_MCP_TOOLS=Snapshot,Screenshot,Click,Type,Scroll,Shortcut,Move",
                "WINDOWS_MCP_DISABLE_FLASH=1", "WINDOWS_MCP_SCREENSHOT_BACKEND=auto",
                "PYTHONIOENCODING=utf-8", "ANONYMIZED_TELEMETRY=false"}));
  // Without SystemRoot the usual folder; a typing delay only when set.
  auto env = helperEnv({"PATH=/usr/bin"}, 25);
  // The only inherited entry was dropped, which puts the new PATH first.
  EXPECT_EQ(env.front(), "PATH=C:\\Windows\\system32;C:\\Windows");
  EXPECT_EQ(env.back(), "WINDOWS_MCP_TYPE_INTERVAL_MS=25");
}

TEST(ResultTest, DecodeTextList) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only a complete JSON array made up of strings is decoded, with white space around it allowed.
  // Anything else comes back byte for byte: one number in the array is enough to keep the raw
  // text, and " plain " keeps its spaces.
  const Case cases[] = {
      {R"(["a","b"])", "a\nb"},
      {" \n[\"only\"]\t", "only"},
      {"[]", ""},
      {"[not json]", "[not json]"},
      {R"(["a",1])", R"(["a",1])"},
      {R"({"a":1})", R"({"a":1})"},
      {" plain ", " plain "},
      {"[", "["},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextList(c.in), c.want) << c.in;
}

TEST(ResultTest, LooksLikeErrorAndConversion) {
  auto text = [](std::string t) { return Content{"text", std::move(t), "", ""}; };
  Content image{"image", "", "\x89PNG", "image/png"};
  struct Case {
    std::vector<Content> content;
    bool want;
  };
  // The first text that is not blank decides, after its leading white space is skipped. "Error"
  // has to be a whole word in this case, so "Errors: none" passes, and an error text after
  // "Clicked" does not count. An image beside the text means the call produced something, so the
  // text is not taken for a failure.
  const Case cases[] = {
      {{text("Error: no window")}, true},
      {{text("Error no window")}, true},
      {{text("  \n"), text("  Failed to click")}, true},
      {{text("Unknown tool: X")}, true},
      {{text("error: lower case")}, false},
      {{text("Errors: none")}, false},
      {{text("Clicked"), text("Error: later")}, false},
      {{text("Error: with image"), image}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeError(ToolResult{c.content, false}), c.want) << c.content.size();
  }

  // Three items go in and two come out: the audio item is dropped, and the JSON list inside the
  // text item becomes two lines.
  mcp::CallToolResult r;
  r.content = {mcp::ContentItem::Text(R"(["line 1","line 2"])"),
               mcp::ContentItem::Image("bytes", "image/jpeg"),
               mcp::ContentItem{"audio", "", "x", ""}};
  ToolResult out = convertResult(r);
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0].type, "text");
  EXPECT_EQ(out.content[0].text, "line 1\nline 2");
  EXPECT_EQ(out.content[1].type, "image");
  EXPECT_EQ(out.content[1].data, "bytes");
  EXPECT_EQ(out.content[1].mime_type, "image/jpeg");
  EXPECT_FALSE(out.is_error);

  // Two things can set is_error: the text check, which an image switches off, and the server's own
  // flag, which holds even when the text reads "fine".
  EXPECT_TRUE(convertResult({{mcp::ContentItem::Text("Error: gone")}, false}).is_error);
  EXPECT_FALSE(convertResult({{mcp::ContentItem::Text("Error: gone"),
                               mcp::ContentItem::Image("b", "image/png")},
                              false})
                   .is_error);
  EXPECT_TRUE(convertResult({{mcp::ContentItem::Text("fine")}, true}).is_error);
}

TEST(ToolCheckTest, ExactListWhateverTheOrder) {
  std::vector<std::string> reversed(ToolList().rbegin(), ToolList().rend());
  EXPECT_FALSE(checkToolNames(reversed));
  auto extra = ToolList();
  extra.push_back("Wait");
  // The message sorts both lists, so its text does not depend on the order in which a helper names
  // its tools.
  Error e = checkToolNames(extra);
  EXPECT_TRUE(Is(e, ErrToolListMismatch()));
  EXPECT_EQ(e.Text(),
            "helper: tool list does not match the allowlist: got [Click Move Screenshot Scroll "
            "Shortcut Snapshot Type Wait], want [Click Move Screenshot Scroll Shortcut Snapshot "
            "Type]");
  auto missing = ToolList();
  missing.pop_back();
  EXPECT_TRUE(Is(checkToolNames(missing), ErrToolListMismatch()));
  // The number of names still fits here; a difference in case alone is a mismatch.
  auto wrong_case = ToolList();
  wrong_case[0] = "snapshot";
  EXPECT_TRUE(Is(checkToolNames(wrong_case), ErrToolListMismatch()));
}

TEST(TailWriterTest, KeepsTheLastBytes) {
  TailWriter t(8);
  EXPECT_EQ(t.Write("abc"), 3u);
  EXPECT_EQ(t.String(), "abc");
  // "abc" and "defghij" make 10 bytes; with a limit of 8 the oldest two, "ab", are dropped. Write
  // returns the 7 bytes it was given, not the number kept.
  EXPECT_EQ(t.Write("defghij"), 7u);
  EXPECT_EQ(t.String(), "cdefghij");
  std::string long_text(100, 'z');
  long_text.append("12345678");
  // A single write above the limit keeps only its own last 8 bytes, yet still reports all 108 as
  // written.
  EXPECT_EQ(t.Write(long_text), 108u);
  EXPECT_EQ(t.String(), "12345678");
}

TEST(HelperExeTest, NextToTheAgent) {
  std::string agent = JoinPath(JoinPath("base", "bin"), "tobrinel-desktop.exe");
  EXPECT_EQ(HelperExeNextTo(agent),
            JoinPath(JoinPath(JoinPath("base", "bin"), "windows-mcp"), "windows-mcp.exe"));
}

// A Helper over the in-memory launcher, on a fake clock, logging into a sink.
struct Fixture {
  explicit Fixture(testing::FakeBehaviour b = {})
      : launcher(std::make_shared<testing::FakeLauncher>(std::move(b))),
        sink(std::make_shared<tobrinel::testing::LogSink>()) {
    HelperConfig cfg;
    cfg.exe = "windows-mcp.exe";
    // The fixture only names this folder and does not create it; the files that the first Start
    // test reads from it are there once Start has returned.
    cfg.dir = JoinPath(dir.path(), "state");
    // A fixed environment in place of the test process's own, so that the tests can name the
    // entries the helper receives.
    cfg.env = std::vector<std::string>{"Path=C:\\x", "SystemRoot=C:\\Windows", "HOME=C:\\h"};
    cfg.clock = &clock;
    cfg.logger = log::Logger(log::NewJSONHandler(sink, log::Level::Debug));
    helper = std::make_unique<Helper>(cfg, launcher);
  }
  Result<ToolResult> Click() {
    return helper->Call(Context(), "Click", platform::ToolArgs{{"loc", {1, 2}}});
  }

  // Members are destroyed in reverse order, so the helper goes first, while the clock its
  // configuration points to and the folder it writes in still exist. Keep helper last.
  tobrinel::testing::TempDir dir;
  FakeClock clock;
  std::shared_ptr<testing::FakeLauncher> launcher;
  std::shared_ptr<tobrinel::testing::LogSink> sink;
  std::unique_ptr<Helper> helper;
};

TEST(HelperTest, StartsChecksAndCalls) {
  Fixture f;
  // The fixture leaves these three unset, so the values are the defaults that the restart and
  // timeout tests below build on.
  EXPECT_EQ(f.helper->config().start_timeout, std::chrono::seconds(60));
  EXPECT_EQ(f.helper->config().max_restarts, 3);
  EXPECT_EQ(f.helper->config().restart_window, std::chrono::minutes(5));
  ASSERT_FALSE(f.helper->Start(Context()));
  EXPECT_EQ(f.helper->Version(), "0.4.0+tobrinel.7");
  auto started = f.sink->Records("helper started");
  ASSERT_EQ(started.size(), 1u) << f.sink->Dump();
  EXPECT_EQ(started[0]["component"], "helper");
  EXPECT_EQ(started[0]["version"], "0.4.0+tobrinel.7");
  EXPECT_TRUE(f.sink->Records("helper is not a Tobrinel build").empty());

  auto cmds = f.launcher->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  std::string config = JoinPath(f.helper->config().dir, "config.toml");
  EXPECT_EQ(cmds[0].args,
            (std::vector<std::string>{"serve", "--transport", "stdio", "--config", config}));
  EXPECT_EQ(cmds[0].dir, f.helper->config().dir);
  // Path came first in the fixture's environment but is dropped, so SystemRoot moves to the front.
  EXPECT_EQ(cmds[0].env[0], "SystemRoot=C:\\Windows");
  auto cfg_file = ReadFileCapped(config, 100);
  ASSERT_TRUE(cfg_file) << cfg_file.error();
  EXPECT_EQ(*cfg_file, "");
  auto log_file = ReadFileCapped(JoinPath(f.helper->config().dir, "helper.log"), 1000);
  ASSERT_TRUE(log_file) << log_file.error();
  // What the helper writes to stderr ends up in this file.
  EXPECT_EQ(*log_file, "fake helper starting\n");

  auto r = f.Click();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Text(), "did Click");
  // Start on a running helper keeps it.
  ASSERT_FALSE(f.helper->Start(Context()));
  EXPECT_EQ(f.launcher->Commands().size(), 1u);
  EXPECT_FALSE(f.helper->Close());
  auto closed = f.Click();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "helper: closed");
}

TEST(HelperTest, RefusalsBeforeAnyProcess) {
  Fixture f;
  // The name is checked before the state: "Wait" gets the allowlist error although nothing is
  // running, while the permitted "Move" gets as far as "not started". Neither launches a process,
  // because a call does not make the first start.
  auto wait = f.helper->Call(Context(), "Wait", platform::ToolArgs::object());
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().Text(), "helper: tool not in allowlist: Wait");
  EXPECT_TRUE(Is(wait.error(), ErrNotInAllowlist()));
  auto early = f.helper->Call(Context(), "Move", platform::ToolArgs::object());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "helper: not started");
  EXPECT_TRUE(f.launcher->Commands().empty());
  // Also on a running helper, the name check touches nothing.
  ASSERT_FALSE(f.helper->Start(Context()));
  EXPECT_TRUE(Is(f.helper->Call(Context(), "click", {}).error(), ErrNotInAllowlist()));
}

TEST(HelperTest, ExtraToolIsRefusedAndKilled) {
  testing::FakeBehaviour b;
  b.tools = ToolList();
  b.tools.push_back("Wait");
  Fixture f(b);
  Error e = f.helper->Start(Context());
  EXPECT_EQ(e.Text(),
            "helper: tool list does not match the allowlist: got [Click Move Screenshot Scroll "
            "Shortcut Snapshot Type Wait], want [Click Move Screenshot Scroll Shortcut Snapshot "
            "Type]");
  // Pid is 0 when there is no process. The refused helper is not started again by the next call
  // either.
  EXPECT_EQ(f.helper->Pid(), 0);
  EXPECT_EQ(f.helper->Call(Context(), "Click", {}).error().Text(), "helper: not started");
}

TEST(HelperTest, ForeignVersionIsUsedWithAWarning) {
  testing::FakeBehaviour b;
  b.version = "1.2.3";
  Fixture f(b);
  ASSERT_FALSE(f.helper->Start(Context()));
  // An unexpected version only causes a warning, whereas a wrong tool list makes Start fail.
  auto warn = f.sink->Records("helper is not a Tobrinel build");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["version"], "1.2.3");
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_TRUE(f.Click());
}

TEST(HelperTest, StartFailureLeavesNothing) {
  Fixture f;
  f.launcher->FailStarts(true);
  EXPECT_EQ(f.helper->Start(Context()).Text(), "helper: start windows-mcp.exe: no such file");
  // A failed first start is not made up for by a call; Start has to be called again.
  EXPECT_EQ(f.Click().error().Text(), "helper: not started");
}

TEST(HelperTest, RestartsWithinTheWindowThenGivesUp) {
  testing::FakeBehaviour dying;
  dying.die_on_call = true;
  Fixture f(dying);
  ASSERT_FALSE(f.helper->Start(Context()));
  // The first start does not count; three restarts do.
  for (int death = 1; death <= 4; ++death) {
    auto r = f.Click();
    ASSERT_FALSE(r) << death;
    EXPECT_TRUE(Is(r.error(), ErrProcessExited())) << r.error();
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(r.error().Text().rfind("helper: process exited during Click: ", 0), 0u) << r.error();
    f.clock.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(f.launcher->Commands().size(), 4u);
  EXPECT_EQ(f.sink->Records("helper exited during call").size(), 4u);
  EXPECT_EQ(f.sink->Records("restarting helper").back()["restart"], 3);
  EXPECT_EQ(f.Click().error().Text(), "helper: too many restarts (3 within 5m0s)");
  // Having given up is a lasting state with a shorter text: later calls fail without launching
  // anything.
  EXPECT_EQ(f.Click().error().Text(), "helper: too many restarts");
  EXPECT_EQ(f.launcher->Commands().size(), 4u);

  // Start clears it all.
  f.launcher->Set({});
  ASSERT_FALSE(f.helper->Start(Context()));
  EXPECT_TRUE(f.Click());
}

TEST(HelperTest, RestartsOutsideTheWindowDoNotCount) {
  testing::FakeBehaviour dying;
  dying.die_on_call = true;
  Fixture f(dying);
  ASSERT_FALSE(f.helper->Start(Context()));
  // Eight deaths need seven restarts, well above the limit of three, but they come at 3, 6, 9
  // minutes and so on. At 9 minutes the window reaches back to minute 4 and holds just the restart
  // at 6.
  for (int death = 1; death <= 8; ++death) {
    auto r = f.Click();
    ASSERT_TRUE(Is(r.error(), ErrProcessExited())) << death << ": " << r.error();
    // Two restarts per window at most: never three within five minutes.
    f.clock.Advance(std::chrono::minutes(3));
  }
}

TEST(HelperTest, AFailedCallOfALiveHelperKeepsIt) {
  testing::FakeBehaviour b;
  Fixture f(b);
  ASSERT_FALSE(f.helper->Start(Context()));
  int pid = f.helper->Pid();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A call that ends with its context waits (on the clock) to see whether the helper died.
  std::thread advance([&] {
    // Waiting for the 2 s timer first matters: an advance made before the call sets it would be
    // lost, and the call would block for good.
    if (f.clock.WaitForTimer(std::chrono::seconds(2))) f.clock.Advance(std::chrono::seconds(2));
  });
  auto r = f.helper->Call(ctx, "Click", {});
  advance.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "helper: Click: context canceled");
  // The same pid shows that a cancelled call alone neither kills nor restarts the helper.
  EXPECT_EQ(f.helper->Pid(), pid);
  EXPECT_TRUE(f.Click());
}

// A helper that lives but never answers: each call ends with its deadline, and after the third in a
// row it is replaced (the next call starts a new one, counted as a restart).
TEST(HelperTest, AHelperThatStopsAnsweringIsReplaced) {
  testing::FakeBehaviour hung;
  hung.hang_on_call = true;
  Fixture f(hung);
  ASSERT_FALSE(f.helper->Start(Context()));
  const int first = f.helper->Pid();
  for (int i = 1; i <= Helper::kMaxUnanswered; ++i) {
    SCOPED_TRACE(i);
    // The deadline runs on the fixture's clock, so the thread below can make it pass at once.
    // Whether those 10 s pass before or during the call, it ends with the same error.
    auto [ctx, cancel] = WithTimeout(Context(), f.clock, std::chrono::seconds(10));
    std::thread advance([&] {
      f.clock.Advance(std::chrono::seconds(10));
      if (f.clock.WaitForTimer(std::chrono::seconds(2))) f.clock.Advance(std::chrono::seconds(2));
    });
    auto r = f.helper->Call(ctx, "Click", {});
    advance.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "helper: Click: context deadline exceeded");
    // The first two unanswered calls leave the process alone; the third kills it, and Pid drops to
    // 0.
    EXPECT_EQ(f.helper->Pid(), i < Helper::kMaxUnanswered ? first : 0);
  }
  auto killed = f.sink->Records("helper stopped answering; killed");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["unanswered"], 3);
  f.launcher->Set({});
  auto r = f.Click();
  ASSERT_TRUE(r) << r.error();
  // The first helper and its replacement: the kill launched nothing, the next click did.
  EXPECT_EQ(f.launcher->Commands().size(), 2u);
  EXPECT_EQ(f.sink->Records("restarting helper").size(), 1u);
}

// Close does not wait behind a call that waits for ever: it ends the call and the helper.
TEST(HelperTest, CloseEndsACallInProgress) {
  testing::FakeBehaviour hung;
  hung.hang_on_call = true;
  Fixture f(hung);
  ASSERT_FALSE(f.helper->Start(Context()));
  std::atomic<bool> done{false};
  // Written by the call thread without a lock, so it is read only after the join; done is the part
  // that may be polled before.
  Result<ToolResult> r = Fail(Error("not yet"));
  std::thread call([&] {
    r = f.Click();
    done = true;
  });
  // Close must meet a call that is already inside the helper. If it came first, the click would
  // report "helper: closed" instead.
  ASSERT_TRUE(f.launcher->WaitCalled());
  // The 2 s in which the ended call looks for an exit, then the 5 s Close gives the helper.
  std::thread advance([&] {
    if (f.clock.WaitForTimer(std::chrono::seconds(2))) f.clock.Advance(std::chrono::seconds(2));
    if (f.clock.WaitForTimer(std::chrono::seconds(5))) f.clock.Advance(std::chrono::seconds(5));
  });
  // The fake's tool call waits for the kill alone, so closing its input does not end it and Close
  // has to report that it used force.
  EXPECT_EQ(f.helper->Close().Text(), "helper: did not exit after stdin closed; killed");
  advance.join();
  ASSERT_TRUE(::tobrinel::testing::WaitFor([&] { return done.load(); }));
  call.join();
  ASSERT_FALSE(r);
  // The click's own context is never cancelled; the cancellation comes from Close.
  EXPECT_EQ(r.error().Text(), "helper: Click: context canceled");
  EXPECT_EQ(f.helper->Pid(), 0);
  EXPECT_EQ(f.Click().error().Text(), "helper: closed");
}

TEST(HelperTest, ErrorTextsOfTheToolAreResults) {
  testing::FakeBehaviour b;
  b.answer = [](const std::string&, const mcp::Json&) {
    // The raw text begins with a bracket, so the error is recognised only because the list is
    // decoded before the check. The call itself succeeds, and the tool's failure travels in
    // is_error, apart from failures of the helper process.
    return mcp::CallToolResult{{mcp::ContentItem::Text(R"(["Error: no such window","x"])")}, false};
  };
  Fixture f(b);
  ASSERT_FALSE(f.helper->Start(Context()));
  auto r = f.Click();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->Text(), "Error: no such window\nx");
}

}  // namespace
}  // namespace tobrinel::helper
