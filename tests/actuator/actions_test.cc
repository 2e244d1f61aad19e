/*
 * Runs actions against an actuator built by a Rig, whose desktop, helper tool, consent flag and
 * image sink the test scripts, and compares the exact result text, the reported target and the
 * recorded tool calls. Actions give positions in screenshot pixels, while windows and tool
 * arguments use screen pixels; with a 200x100 shot of a 400x200 screen the two differ by a factor
 * of 2, on which the expected numbers rest. A test prepares its rig before the action runs. Drive
 * also steps a clock, so that waiting can be tested with changes at chosen times.
 */
#include <gtest/gtest.h>

#include "actuator/versioned.h"
#include "image/decode.h"
#include "rig.h"

namespace tobrinel::actuator {
namespace {

using namespace std::chrono_literals;
using testing::Act;
using testing::Rig;
using testing::Shot;
using testing::Text;
using testing::Win;

// The rectangle is in screen pixels and covers the whole 400x200 screen; 7 is the window handle.
const platform::Window kNotepad = Win("notepad.exe", "Unbenannt - Editor", {0, 0, 400, 200}, 7);

// Each row fails for a reason of its own and pins the whole message. The default rig allows
// notepad.exe but not calc.exe, and it has no windows until a row sets some.
TEST(ActionsTest, RefusalsAndFailuresNeverReachTheHelperTool) {
  const auto click = [] {
    auto a = Act("click");
    a.x = 10;
    a.y = 10;
    return a;
  };
  const struct {
    const char* name;
    protocol::Action action;
    std::function<void(Rig&)> setup;
    std::string want;
  } cases[] = {
      {"click with modifiers",
       [&] {
         auto a = click();
         // No window lies under the point either, yet the expected text names the modifiers, so
         // this check comes before the window lookup.
         a.modifiers = {"ctrl"};
         return a;
       }(),
       nullptr, "unsupported: click with modifiers [ctrl]"},
      {"unknown kind", Act("fly"), nullptr, "unsupported: action kind \"fly\""},
      {"wait without a helper",
       [] {
         auto a = Act("wait");
         a.seconds = 1;
         // Even a wait needs a started helper: the failed start ends the action, and its cause is
         // kept behind the prefix "helper_error: start helper: ".
         return a;
       }(),
       [](Rig& r) { r.helper->FailStart(Error("helper: start C:\\x.exe: not found")); },
       "helper_error: start helper: helper: start C:\\x.exe: not found"},
      {"no consent for typing", Act("type"),
       [](Rig& r) {
         // notepad.exe is allowed and in front, so consent is the one thing left that can refuse
         // the typing.
         r.consent = false;
         r.desktop->SetForeground(kNotepad);
       },
       "no_execution_consent: the person at this PC has not agreed that the AI may operate it"},
      {"click on a program not allowed", click(),
       [](Rig& r) {
         // The click at (10,10) in the shot is (20,20) on the screen, which lies inside this
         // window.
         r.desktop->SetWindows({Win("calc.exe", "Rechner", {0, 0, 400, 200})});
       },
       "target_not_allowed: calc.exe \"Rechner\" is not on the app allowlist"},
      {"click where no window is", click(), nullptr,
       "target_not_allowed: window unknown: platform: not found"},
      {"typing into the taskbar", Act("type"),
       [](Rig& r) {
         auto bar = Win("explorer.exe", "", {0, 190, 400, 200});
         bar.class_name = "Shell_TrayWnd";
         // With explorer.exe on the allowlist, the refusal can only come from the window class,
         // not from the program name.
         r.SetAllow({"explorer.exe"});
         r.desktop->SetForeground(bar);
       },
       "foreground_not_allowed: system window Shell_TrayWnd (explorer.exe): no typing into the "
       "taskbar or desktop; open programs with activate (launch)"},
      {"no screenshot for the geometry", click(),
       [](Rig& r) {
         // The call itself succeeds and the tool reports the failure through is_error. No window
         // is set here, so the expected text also shows that the screenshot is taken before the
         // window under the point is looked up.
         r.helper->On("Screenshot", [](const platform::ToolArgs&) {
           auto r = Text("Error: capture failed");
           r.is_error = true;
           return tobrinel::Result<platform::ToolResult>(r);
         });
       },
       "helper_error: Screenshot: Error: capture failed"},
      {"a damaged screenshot", click(),
       [](Rig& r) {
         auto shot = Shot(200, 100, "Screenshot Size: (200,100)");
         // A PNG starts with an 8 byte signature and a 25 byte IHDR chunk, so the second chunk has
         // its length at offsets 33 to 36 and its type at 37 to 40. Flipping a bit at 40 leaves
         // the length intact, and the CRC covers the type.
         shot.content.back().data[40] ^= 1;  // inside a chunk: its CRC no longer matches
         r.SetShot(shot);
       },
       "helper_error: decode screenshot: image: decode: png: CRC error in a chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per row keeps consent, allowlist and recorded calls from leaking into the next
    // one.
    Rig rig;
    if (c.setup) c.setup(rig);
    auto [r, info] = rig.Do(c.action);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.id, "a1");
    EXPECT_EQ(r.error, c.want);
    // Only the tools that send input are listed; a Screenshot call is legitimate, because a click
    // needs it for the geometry.
    for (const char* tool : {"Click", "Type", "Shortcut", "Scroll"}) {
      EXPECT_TRUE(rig.helper->Calls(tool).empty()) << tool;
    }
  }
}

TEST(ActionsTest, PassesTheArgumentsEachToolTakes) {
  Rig rig;
  // Click and scroll find their target by the window under the point, typing by the foreground
  // window, so both are set.
  rig.desktop->SetWindows({kNotepad});
  rig.desktop->SetForeground(kNotepad);
  auto scroll = Act("scroll");
  scroll.x = 100;
  scroll.y = 50;
  scroll.direction = "left";
  scroll.amount = 3;
  auto click = Act("click");
  click.x = 1;
  click.y = 2;
  click.button = "right";
  click.clicks = 2;
  auto type = Act("type");
  type.text = "Grüße";
  for (const auto& a : {scroll, click, type}) {
    auto [r, info] = rig.Do(a);
    ASSERT_TRUE(r.ok) << a.kind << ": " << r.error;
    ASSERT_TRUE(info.target);
    EXPECT_EQ(info.target->process, "notepad.exe");
    // The target is reported in shot pixels: the screen rectangle {0, 0, 400, 200} divided by 2.
    EXPECT_EQ(info.target->rect, (std::array<std::int64_t, 4>{0, 0, 200, 100}));
  }
  // The shot position (100,50) becomes the screen position (200,100). The direction "left" also
  // selects the type "horizontal", and the amount becomes wheel_times.
  EXPECT_EQ(
      rig.helper->Calls("Scroll")[0].args,
      (nlohmann::json{
          {"loc", {200, 100}}, {"type", "horizontal"}, {"direction", "left"}, {"wheel_times", 3}}));
  EXPECT_EQ(rig.helper->Calls("Click")[0].args,
            (nlohmann::json{{"loc", {2, 4}}, {"button", "right"}, {"clicks", 2}}));
  EXPECT_EQ(rig.helper->Calls("Type")[0].args, (nlohmann::json{{"text", "Grüße"}}));
  EXPECT_EQ(rig.helper->Starts(), 1) << "started once, not per action";
}

TEST(ActionsTest, KeyRepeatsAndStopsAtTheFirstFailure) {
  Rig rig;
  rig.desktop->SetForeground(kNotepad);
  int n = 0;
  rig.helper->On("Shortcut",
                 [&n](const platform::ToolArgs&) -> tobrinel::Result<platform::ToolResult> {
                   // The second press fails, so of three requested repeats two calls are recorded
                   // and the third is not tried.
                   if (++n == 2) return Fail(Error("pipe closed"));
                   return platform::ToolResult{};
                 });
  auto key = Act("key");
  key.combo = "ctrl+s";
  key.repeat = 3;
  auto [r, info] = rig.Do(key);
  EXPECT_EQ(r.error, "helper_error: Shortcut: pipe closed");
  EXPECT_EQ(rig.helper->Calls("Shortcut").size(), 2u);
  // A failure in the middle still reports the window that had the focus.
  ASSERT_TRUE(info.target);
  EXPECT_EQ(info.target->title, "Unbenannt - Editor");

  // The counter is moved past 2, so the next press makes it 11 and the handler succeeds.
  n = 10;
  key.repeat = 0;
  EXPECT_TRUE(rig.Do(key).first.ok);
  EXPECT_EQ(rig.helper->Calls("Shortcut").size(), 3u) << "repeat 0 presses once";
}

TEST(ActionsTest, SnapshotZoomAndTheBatchScreenshot) {
  Rig rig;
  rig.helper->On("Snapshot", [](const platform::ToolArgs& args) {
    EXPECT_EQ(args, (nlohmann::json{{"use_vision", false}}));
    platform::ToolResult r;
    // The pair inside the quoted name belongs to the text and must stay (1,1), while the position
    // after it is halved from (100, 40) to (50,20). The two content parts are joined by a newline.
    r.content.push_back({"text", "Focused: \"Save (1,1)\" (100, 40)", "", ""});
    r.content.push_back({"text", "Window (0,0,400,200)", "", ""});
    return tobrinel::Result<platform::ToolResult>(r);
  });
  auto [snap, _] = rig.Do(Act("snapshot"));
  ASSERT_TRUE(snap.ok) << snap.error;
  EXPECT_EQ(snap.output->get<std::string>(),
            "Positions in screenshot pixels (the coordinate space of click, scroll and zoom); "
            "window sizes in tables are screen pixels.\nFocused: \"Save (1,1)\" (50,20)\nWindow "
            "(0,0,200,100)");

  // The region in shot pixels becomes screen pixels; the zoomed image's scale is its width over
  // the region's screen width (the size line, when the helper sends one).
  rig.helper->On("Screenshot", [](const platform::ToolArgs& args) {
    if (!args.contains("region")) {
      return tobrinel::Result<platform::ToolResult>(
          Shot(200, 100, "Screenshot Original Size: (400,200)"));
    }
    // The region {10, 20, 60, 45} times 2.
    EXPECT_EQ(args["region"], nlohmann::json({20, 40, 120, 90}));
    // The region is 120 - 20 = 100 screen pixels wide and the image 100 pixels, which gives the
    // scale 1.0 expected below.
    return tobrinel::Result<platform::ToolResult>(Shot(100, 50, ""));
  });
  auto zoom = Act("zoom", "z1");
  zoom.region = std::array<std::int64_t, 4>{10, 20, 60, 45};
  auto [z, zinfo] = rig.Do(zoom);
  ASSERT_TRUE(z.ok) << z.error;
  EXPECT_FALSE(zinfo.target);
  EXPECT_EQ(*z.image, (protocol::ImageRef{"run:r1:b1:z1:image", 100, 50, 1.0}));

  auto shot = rig.A().BatchScreenshot(Context(), rig.batch);
  ASSERT_TRUE(shot) << shot.error();
  // The scale is 200 shot pixels over 400 screen pixels. The key has no action id, unlike the
  // zoom's "z1".
  EXPECT_EQ(**shot, (protocol::ImageRef{"run:r1:b1:screenshot", 200, 100, 0.5}));
  ASSERT_EQ(rig.images.size(), 2u);
  EXPECT_EQ(rig.images[1].first, "run:r1:b1:screenshot");

  rig.image_error = Error("outbox: closed");
  auto failed = rig.A().BatchScreenshot(Context(), rig.batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "queue screenshot: outbox: closed");
  rig.helper->On("Screenshot", [](const platform::ToolArgs&) {
    platform::ToolResult r;
    // image_error is still set, so the decode message also shows that an image is decoded before
    // it is queued.
    r.content.push_back({"image", "", "GIF89a", "image/gif"});
    return tobrinel::Result<platform::ToolResult>(r);
  });
  auto [bad, __] = rig.Do(Act("screenshot"));
  EXPECT_EQ(bad.error, "helper_error: decode screenshot: image: decode: not a PNG or JPEG image");
}

TEST(ActionsTest, WaitsForTheOverlayToGiveUpTheFocus) {
  // kOwnPid marks the window as the agent's own.
  const platform::Window overlay =
      Win("tobrinel-desktop.exe", "Tobrinel Automation", {0, 0, 100, 20}, 9, Rig::kOwnPid);
  {
    Rig rig;  // the overlay steps back after 300 ms
    rig.desktop->SetForeground(overlay);
    auto type = Act("type");
    type.text = "x";
    // The callback gets the time that will have passed after the step; 300 ms is exactly 12 steps
    // of 25 ms, so the logged wait can be compared for equality.
    auto [r, info] = rig.Drive(type, 25ms, [&](Duration at) {
      if (at >= 300ms) rig.desktop->SetForeground(kNotepad);
    });
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(info.target->process, "notepad.exe");
    auto warn = rig.logs->Find("run overlay held the keyboard focus");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(tobrinel::testing::AttrOf(warn[0], "waited_ms")), 300);
  }
  {
    Rig rig;  // it keeps the focus
    rig.desktop->SetForeground(overlay);
    // Without a callback nothing takes the focus from the overlay, and the action has to give up
    // by itself.
    auto [r, info] = rig.Drive(Act("key"), 25ms);
    EXPECT_EQ(r.error,
              "foreground_not_allowed: covered by the Tobrinel run overlay (not visible in "
              "screenshots)");
    EXPECT_TRUE(rig.helper->Calls("Shortcut").empty());
    EXPECT_EQ(rig.logs->Find("run overlay kept the keyboard focus; input refused").size(), 1u);
  }
}

// Knows one program; others get an empty version.
class FixedVersions final : public executor::AppVersions {
 public:
  std::string Version(const std::string& process) override {
    return process == "notepad.exe" ? "10.0.19041.1" : "";
  }
};

TEST(ActionsTest, VersionedTargetsCarryTheProgramVersion) {
  Rig rig;
  rig.desktop->SetForeground(kNotepad);
  // The rig owns the actuator; the wrapper only borrows it here.
  std::shared_ptr<executor::Actuator> inner(&rig.A(), [](executor::Actuator*) {});
  VersionedShots v(inner, std::make_shared<FixedVersions>());
  auto [r, info] = v.Do(Context(), rig.batch, Act("type"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(info.target->app_version, "10.0.19041.1");
  // A wait has no target, so the wrapper must pass the result on without a version to fill in.
  auto [w, winfo] = v.Do(Context(), rig.batch, [] {
    auto a = Act("wait");
    a.seconds = 0;
    return a;
  }());
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_FALSE(winfo.target);
  auto shot = v.BatchScreenshot(Context(), rig.batch);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)->upload_key, "run:r1:b1:screenshot");
}

}  // namespace
}  // namespace tobrinel::actuator
