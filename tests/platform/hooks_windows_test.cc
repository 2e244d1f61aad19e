// The recorder's input hooks for real: X input from xdotool reaches Wine as hardware input and
// passes the system-wide hooks on its way to a window of the test's own.
#include "platform/windows/hooks_windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/testing.h"
#include "wine_input.h"

namespace tobrinel::platform {
namespace {

using testing::TestWindow;
using testing::Xdo;

bool HaveXdotool() {
  return GetFileAttributesW(L"Z:\\usr\\bin\\xdotool") != INVALID_FILE_ATTRIBUTES;
}

// Takes events until one matches `last` (20 s at most) and returns all of them.
std::vector<InputEvent> Until(Queue<InputEvent>& q,
                              const std::function<bool(const InputEvent&)>& last) {
  RealClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(20));
  std::vector<InputEvent> out;
  for (;;) {
    auto e = q.Receive(ctx);
    if (!e) break;
    out.push_back(*e);
    if (last(*e)) break;
  }
  cancel();
  return out;
}

std::function<bool(const InputEvent&)> KeyUp(const std::string& key) {
  return [key](const InputEvent& e) { return e.kind == "key_up" && e.key == key; };
}

struct Press {
  std::string key, text;
  friend bool operator==(const Press&, const Press&) = default;
};
std::ostream& operator<<(std::ostream& os, const Press& p) {
  return os << "{" << p.key << ", \"" << p.text << "\"}";
}

std::vector<Press> Presses(const std::vector<InputEvent>& events) {
  std::vector<Press> out;
  for (const auto& e : events) {
    if (e.kind == "key_down") out.push_back({e.key, e.text});
  }
  return out;
}

class RecorderHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveXdotool()) GTEST_SKIP() << "needs Wine with xdotool on the X display";
  }
  void Start() {
    sink_ = std::make_shared<Queue<InputEvent>>(1024);
    ASSERT_FALSE(hooks_.Start(Context(), sink_));
  }
  // Points at the window so that X gives it the keyboard.
  void PointAt(const TestWindow& w) {
    const POINT p = w.At(50, 50);
    ASSERT_TRUE(Xdo("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y)));
  }

  RecorderHooks hooks_;
  std::shared_ptr<Queue<InputEvent>> sink_;
};

TEST_F(RecorderHooksTest, KeysGetNamesAndTextAndTheForegroundWindow) {
  TestWindow w(L"Hook target", RECT{200, 150, 600, 450}, RGB(200, 30, 30));
  PointAt(w);
  Start();
  ASSERT_TRUE(Xdo("key a shift+a ctrl+c BackSpace KP_Divide Return"));
  auto events = Until(*sink_, KeyUp("enter"));
  const std::vector<Press> want = {{"a", "a"}, {"shift", ""},     {"a", "A"},      {"ctrl", ""},
                                   {"c", ""},  {"backspace", ""}, {"divide", "/"}, {"enter", ""}};
  EXPECT_EQ(Presses(events), want);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_FALSE(e.injected) << e.key;
    EXPECT_EQ(e.window.title, "Hook target") << e.key;
    EXPECT_EQ(e.window.process, "platform_test.exe") << e.key;
    EXPECT_EQ(e.window.pid, GetCurrentProcessId());
    EXPECT_NE(e.vk, 0u);
  }
  EXPECT_TRUE(hooks_.Installed());
  EXPECT_FALSE(hooks_.Stop());
  EXPECT_FALSE(hooks_.Installed());
}

TEST_F(RecorderHooksTest, MousePressesAndWheelTurnsWithPositions) {
  TestWindow w(L"Mouse target", RECT{100, 100, 500, 400}, RGB(30, 200, 30));
  Start();
  // X buttons 4 and 7 are a notch up and to the right, 9 the second side button.
  ASSERT_TRUE(Xdo("mousemove 250 200 click 1 click 3 click 4 click 7 click 9"));
  auto events =
      Until(*sink_, [](const InputEvent& e) { return e.kind == "mouse_up" && e.button == "x2"; });
  std::vector<std::string> seen;
  for (const auto& e : events) {
    seen.push_back(e.kind + " " + e.button + " " + std::to_string(e.delta) +
                   (e.horizontal ? " h" : ""));
    EXPECT_EQ(e.x, 250);
    EXPECT_EQ(e.y, 200);
    EXPECT_EQ(e.window.title, "Mouse target");
    EXPECT_EQ(e.window.class_name, "TobrinelInputTestWindow");
    EXPECT_EQ(e.window.process, "platform_test.exe");
    EXPECT_FALSE(e.injected);
  }
  const std::vector<std::string> want = {
      "mouse_down left 0", "mouse_up left 0", "mouse_down right 0", "mouse_up right 0",
      "wheel  120",        "wheel  120 h",    "mouse_down x2 0",    "mouse_up x2 0",
  };
  EXPECT_EQ(seen, want);
}

// Wine turns X keys into Windows keys through its own guess of the X layout, and does not report
// dead keys or AltGr as Windows does; the composition of dead keys is covered by the KeyState
// table test with the answers Windows gives. What Wine does give for real: the umlaut keys of a
// German layout type their letters, and the key is named by them.
TEST_F(RecorderHooksTest, GermanLayoutGivesUmlauts) {
  ASSERT_TRUE(testing::RunUnix("setxkbmap de"));
  struct Restore {
    ~Restore() { testing::RunUnix("setxkbmap us"); }
  } restore;
  TestWindow w(L"Deutsch", RECT{200, 150, 600, 450}, RGB(30, 30, 200));
  PointAt(w);
  Start();
  ASSERT_TRUE(Xdo("key adiaeresis odiaeresis shift+udiaeresis Return"));
  auto events = Until(*sink_, KeyUp("enter"));
  const std::vector<Press> want = {
      {"ä", "ä"}, {"ö", "ö"}, {"shift", ""}, {"ü", "Ü"}, {"enter", ""}};
  EXPECT_EQ(Presses(events), want);
}

TEST_F(RecorderHooksTest, StopRemovesTheHooksAndAllowsANewStart) {
  TestWindow w(L"Stop target", RECT{200, 150, 600, 450}, RGB(90, 90, 90));
  PointAt(w);
  Start();
  EXPECT_TRUE(Is(hooks_.Start(Context(), sink_), ErrHooksInstalled()));
  RecorderHooks other;
  EXPECT_TRUE(Is(other.Start(Context(), sink_), ErrHooksInstalled())) << "one run per process";

  // Software input is marked as injected.
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = 'K';
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
  auto events = Until(*sink_, KeyUp("k"));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().injected);

  ASSERT_FALSE(hooks_.Stop());
  EXPECT_FALSE(hooks_.Installed());
  EXPECT_FALSE(hooks_.Stop()) << "stopping again is no error";
  const int before = w.keys();
  ASSERT_TRUE(Xdo("key x"));
  ASSERT_TRUE(testing::WaitFor([&] { return w.keys() > before; }));
  EXPECT_EQ(sink_->Len(), 0u) << "input after Stop reached the sink";

  // A new run delivers again, into its own sink only.
  auto old_sink = sink_;
  Start();
  ASSERT_TRUE(Xdo("key y"));
  EXPECT_FALSE(Until(*sink_, KeyUp("y")).empty());
  EXPECT_EQ(old_sink->Len(), 0u);
}

TEST_F(RecorderHooksTest, TheEndOfTheContextRemovesTheHooks) {
  auto [ctx, cancel] = WithCancel(Context());
  auto sink = std::make_shared<Queue<InputEvent>>(16);
  ASSERT_FALSE(hooks_.Start(ctx, sink));
  cancel();
  EXPECT_TRUE(testing::WaitFor([&] { return !hooks_.Installed(); }));
  EXPECT_FALSE(hooks_.Start(Context(), sink)) << "the ended run is cleaned up by the next Start";
  EXPECT_FALSE(hooks_.Stop());
}

}  // namespace
}  // namespace tobrinel::platform
