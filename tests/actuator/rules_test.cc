/*
 * Checks which windows the actuator refuses to act on, with the exact code and message, and which
 * programs it refuses to start. The window cases run through a Rig whose consent, allowlist and
 * rules change between calls, so the actuator has to read them anew each time. Their order
 * matters: several cases break more than one rule, and the wanted answer shows which one is
 * reported. The pattern cache and the launch check are tested directly, without a rig.
 */
#include "actuator/rules.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "rig.h"

namespace tobrinel::actuator {
namespace {

using testing::Rig;
using testing::Shot;
using testing::Win;

// Replaces the class "Generic" that Win gives each window, for the cases decided by the class
// name.
platform::Window Classed(platform::Window w, std::string cls) {
  w.class_name = std::move(cls);
  return w;
}

TEST(RefuseTest, AppliesTheRulesInOrder) {
  const platform::Window notepad = Win("notepad.exe", "Unbenannt - Editor", {0, 0, 200, 100});
  platform::Window elevated = notepad;
  elevated.elevated = true;
  // The overlay and the own window below share process and pid. They differ in title, handle and
  // frame, and the wanted messages differ too.
  platform::Window overlay =
      Win("tobrinel-desktop.exe", "Tobrinel Automation", {100, 20, 300, 60}, 1, Rig::kOwnPid);
  // An empty frame has no place to report, so the message must leave out the coordinates.
  platform::Window overlay_hidden = overlay;
  overlay_hidden.rect = {};
  const platform::Window own = Win("tobrinel-desktop.exe", "Tobrinel", {}, 2, Rig::kOwnPid);
  const platform::Window taskbar = Classed(Win("explorer.exe", ""), "Shell_TrayWnd");
  const platform::Window core =
      Classed(Win("applicationframehost.exe", "Rechner"), "Windows.UI.Core.CoreWindow");
  const platform::Window calc = Win("calc.exe", "Rechner");
  // The caller passes one of these two codes, for a pointer target or for typing, and most
  // refusals hand it back. Missing consent, an empty allowlist and an elevated window have codes
  // of their own.
  const std::string kPointer = "target_not_allowed", kKeys = "foreground_not_allowed";

  // The first case also has an empty allowlist and a failed lookup, yet consent is reported; the
  // second still has the failed lookup, yet the allowlist is reported. The own window and the core
  // window are refused although their process is on the list. An allowlist with no entries is no
  // obstacle once there is a rule, even a broken one.
  const struct {
    const char* name;
    bool consent;
    std::vector<std::string> allow;
    std::vector<AppRule> rules;
    // The error from finding the window. When it is set, its text ends up in the message and the
    // window itself doesn't matter.
    Error lookup;
    std::string code;
    platform::Window w;
    std::string want_code, want_msg;
  } cases[] = {
      {"no consent comes first",
       false,
       {},
       {},
       Error("gone"),
       kPointer,
       notepad,
       "no_execution_consent",
       "the person at this PC has not agreed that the AI may operate it"},
      {"nothing allowed",
       true,
       {},
       {},
       Error("gone"),
       kPointer,
       notepad,
       "input_not_allowed",
       "no app allowlist configured"},
      {"lookup failed",
       true,
       {"notepad.exe"},
       {},
       Error("desktop: no window at (5,5)"),
       kPointer,
       notepad,
       kPointer,
       "window unknown: desktop: no window at (5,5)"},
      {"the overlay, with its place",
       true,
       {"notepad.exe"},
       {},
       Error(),
       kKeys,
       overlay,
       kKeys,
       "covered by the Tobrinel run overlay (not visible in screenshots) at [50 10 150 30]; act "
       "outside this area or scroll the content"},
      {"the overlay without a frame",
       true,
       {"notepad.exe"},
       {},
       Error(),
       kPointer,
       overlay_hidden,
       kPointer,
       "covered by the Tobrinel run overlay (not visible in screenshots)"},
      {"own window",
       true,
       {"tobrinel-desktop.exe"},
       {},
       Error(),
       kPointer,
       own,
       kPointer,
       "Tobrinel's own window"},
      {"core window",
       true,
       {"applicationframehost.exe"},
       {},
       Error(),
       kPointer,
       core,
       kPointer,
       "system window Windows.UI.Core.CoreWindow (applicationframehost.exe)"},
      {"typing into the taskbar, even when allowed",
       true,
       {"explorer.exe"},
       {},
       Error(),
       kKeys,
       taskbar,
       kKeys,
       "system window Shell_TrayWnd (explorer.exe): no typing into the taskbar or desktop; open "
       "programs with activate (launch)"},
      {"elevated",
       true,
       {"notepad.exe"},
       {},
       Error(),
       kPointer,
       elevated,
       "target_elevated",
       "notepad.exe \"Unbenannt - Editor\" runs elevated; the user must do this step"},
      {"allowed", true, {"NOTEPAD.EXE"}, {}, Error(), kKeys, notepad, "", ""},
      {"clicking the taskbar when explorer is allowed",
       true,
       {"explorer.exe"},
       {},
       Error(),
       kPointer,
       taskbar,
       "",
       ""},
      {"clicking the taskbar otherwise",
       true,
       {"notepad.exe"},
       {},
       Error(),
       kPointer,
       taskbar,
       kPointer,
       "system window Shell_TrayWnd (explorer.exe): taskbar and desktop are not allowed; open "
       "programs with activate (launch)"},
      {"not on the list",
       true,
       {"notepad.exe"},
       {},
       Error(),
       kPointer,
       calc,
       kPointer,
       "calc.exe \"Rechner\" is not on the app allowlist"},
      {"a broken rule is named",
       true,
       {},
       {{"calc.exe", "", "(unclosed"}},
       Error(),
       kPointer,
       calc,
       kPointer,
       "calc.exe \"Rechner\" is not on the app allowlist (app_rules[0] ignored: invalid "
       "title_pattern \"(unclosed\")"},
      {"a later rule still matches",
       true,
       {},
       {{"calc.exe", "", "(unclosed"}, {"CALC.exe", "generic", "^Rech"}},
       Error(),
       kPointer,
       calc,
       "",
       ""},
      {"a rule for another class",
       true,
       {},
       {{"", "Notepad", ""}},
       Error(),
       kPointer,
       calc,
       kPointer,
       "calc.exe \"Rechner\" is not on the app allowlist"},
  };
  // A full screenshot first: 400 x 200 screen at scale 0.5, so the overlay has a place.
  Rig rig;
  // Without this geometry the overlay's frame could not be given in shot pixels: (100,20,300,60)
  // at scale 0.5 is the [50 10 150 30] in the wanted message.
  ASSERT_TRUE(rig.Do(testing::Act("screenshot")).first.ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one rig and one actuator, so each must set all three inputs or it would
    // inherit those of the case before.
    rig.consent = c.consent;
    rig.SetAllow(c.allow);
    rig.SetRules(c.rules);
    auto [code, msg] = rig.A().refuse(c.lookup, c.code, c.w);
    // An empty code together with an empty message means the action may go ahead.
    EXPECT_EQ(code, c.want_code);
    EXPECT_EQ(msg, c.want_msg);
  }
}

// Three rounds with two patterns make six matches but only two compilations. The pattern that
// fails to compile is counted and remembered as well, so it isn't tried again on each check.
TEST(PatternsTest, CompilesEachTextOnce) {
  Patterns p;
  const platform::Window w = Win("calc.exe", "Rechner");
  for (int i = 0; i < 3; ++i) {
    // The rule has no process and no class, so the broken title pattern alone decides, and it must
    // match nothing rather than everything.
    EXPECT_FALSE(p.Match({}, {{"", "", "(bad"}}, w).first);
    EXPECT_TRUE(p.Match({}, {{"", "", "(?i)rechner"}}, w).first);
  }
  EXPECT_EQ(p.Compiled(), 2u);
  // A null pointer is how a caller learns that a text is no valid pattern.
  EXPECT_EQ(p.Get("(bad"), nullptr);
}

// Before a launch there is no window yet, so only a process name can permit it. The rule with just
// the title "Rechner" therefore doesn't let calc.exe start, while "CALC.EXE" does, whatever the
// case of the letters. explorer.exe is refused even when it is listed.
TEST(RefuseLaunchTest, OnlyWhatTheListOrARuleNames) {
  const struct {
    std::string process;
    std::vector<std::string> allow;
    std::vector<AppRule> rules;
    std::string want;
  } cases[] = {
      {"explorer.exe",
       {"explorer.exe"},
       {},
       "explorer.exe hosts other programs and is never "
       "started; open the program itself"},
      {"Notepad.exe", {"notepad.exe"}, {}, ""},
      {"calc.exe", {}, {{"CALC.EXE", "", ""}}, ""},
      {"calc.exe",
       {},
       {{"", "", "Rechner"}},
       "calc.exe is not on the app allowlist and can't be "
       "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    auto [code, msg] = RefuseLaunch(c.process, c.allow, c.rules);
    EXPECT_EQ(msg, c.want);
    // The code is empty exactly when the message is.
    EXPECT_EQ(code, c.want.empty() ? "" : "target_not_allowed");
  }
}

}  // namespace
}  // namespace tobrinel::actuator
