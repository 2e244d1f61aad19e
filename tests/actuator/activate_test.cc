/*
 * Tests the "activate" action: finding a window of an allowed program, starting the program when
 * asked to, and bringing the window to the front. Rig.Drive runs the action while a clock advances
 * in 50 ms steps, and a callback changes the fake desktop or the allowlist at chosen times, so
 * waits of several seconds can be played through. The results are checked together with what the
 * desktop recorded as activated and launched, because a refused action must leave no trace there.
 */
#include <gtest/gtest.h>

#include "rig.h"

namespace tobrinel::actuator {
namespace {

using namespace std::chrono_literals;
using testing::Act;
using testing::Rig;
using testing::Win;

// The defaults ask for an existing window of the process with no condition on its title.
protocol::Action Activate(std::string process, bool launch = false, std::string pattern = "") {
  auto a = Act("activate");
  a.process = std::move(process);
  a.launch = launch;
  a.title_pattern = std::move(pattern);
  return a;
}

// Takes a copy, so the shared window constants stay unelevated.
platform::Window Elevated(platform::Window w) {
  w.elevated = true;
  return w;
}

// The last number is the handle, by which the table below names the windows it expects to be
// activated.
const platform::Window kCalc = Win("calc.exe", "Rechner", {0, 0, 50, 50}, 3);
const platform::Window kNotepadWindow = Win("notepad.exe", "Unbenannt - Editor", {10, 10, 300, 150}, 5);

// The rows follow the action from the early refusals through the window search and the launch to
// the final foreground check. Several refused rows set launch to true and expect 0 launches, which
// shows that the refusal comes before the program is started.
TEST(ActivateTest, FindsLaunchesAndActivatesOnlyAllowedPrograms) {
  const struct {
    const char* name;
    protocol::Action action;
    std::function<void(Rig&)> setup;
    // Called before each clock step with the time that will have passed.
    std::function<void(Rig&, Duration)> each;
    // Empty means the action must succeed.
    std::string want_error;
    // Empty means the output is not checked.
    std::string want_output;
    std::vector<std::uintptr_t> activated;  // handles
    int launches;
  } cases[] = {
      {"no consent",
       Activate("notepad.exe", true),
       [](Rig& r) { r.consent = false; },
       nullptr,
       "no_execution_consent: the person at this PC has not agreed that the AI may operate it",
       "",
       {},
       0},
      {"nothing allowed",
       Activate("notepad.exe", true),
       [](Rig& r) { r.SetAllow({}); },
       nullptr,
       "input_not_allowed: no app allowlist configured",
       "",
       {},
       0},
      {"a pattern that does not compile",
       Activate("notepad.exe", false, "(x"),
       nullptr,
       nullptr,
       "unsupported: invalid title_pattern \"(x\"",
       "",
       {},
       0},
      {"the first allowed window of two",
       Activate("notepad.exe"),
       [](Rig& r) {
         auto second = kNotepadWindow;
         // Another handle is what tells this window from the elevated one of the same process.
         second.handle = 6;
         // The search passes over handle 3 (another process) and handle 5 (elevated) and takes 6.
         // An elevated window leads to a refusal only when no usable one is left, as in the next
         // row.
         r.desktop->SetWindows({kCalc, Elevated(kNotepadWindow), second});
       },
       nullptr,
       "",
       "activated: Unbenannt - Editor",
       {6},
       0},
      {"only an elevated window",
       Activate("notepad.exe", true),
       [](Rig& r) { r.desktop->SetWindows({Elevated(kNotepadWindow)}); },
       nullptr,
       "target_elevated: notepad.exe \"Unbenannt - Editor\" runs elevated; the user must do this "
       "step",
       "",
       {},
       0},
      {"no window and no launch",
       Activate("notepad.exe", false, "Editor$"),
       [](Rig& r) { r.desktop->SetWindows({kCalc}); },
       nullptr,
       "target_not_found: no window of notepad.exe with a title matching \"Editor$\"",
       "",
       {},
       0},
      {"a host process is never started",
       Activate("explorer.exe", true),
       [](Rig& r) { r.SetAllow({"explorer.exe"}); },
       nullptr,
       "target_not_allowed: explorer.exe hosts other programs and is never started; open the "
       "program itself",
       "",
       {},
       0},
      {"a program off the list is not started",
       Activate("calc.exe", true),
       nullptr,
       nullptr,
       "target_not_allowed: calc.exe is not on the app allowlist and can't be started",
       "",
       {},
       0},
      {"a program that needs elevation",
       Activate("notepad.exe", true),
       [](Rig& r) {
         // The failure wraps ErrRequiresElevation, and the answer is a message for the user
         // instead of the wrapped text. The expected launch count is 0 because the fake desktop
         // does not record a failed Launch.
         r.desktop->FailWith("Launch", Error::WrapText("launch notepad.exe: platform: program "
                                                       "requires elevation",
                                                       platform::ErrRequiresElevation()));
       },
       nullptr,
       "launch_failed: notepad.exe only starts elevated; the user must start it",
       "",
       {},
       0},
      {"launched, its window shows after 1.2 s",
       Activate("notepad.exe", true, "Editor"),
       nullptr,
       [](Rig& r, Duration at) {
         // The callback keeps running after 1.2 s and sets the same list again, which changes
         // nothing. calc.exe is present as well and must not be taken for the launched program's
         // window.
         if (at >= 1200ms) r.desktop->SetWindows({kCalc, kNotepadWindow});
       },
       "",
       "launched and activated: Unbenannt - Editor",
       {5},
       1},
      {"launched, no window within 10 s",
       Activate("notepad.exe", true),
       nullptr,
       [](Rig& r, Duration at) {
         // The window comes 2 s after the 10 s limit; an actuator that waited longer would find it
         // and fail this row.
         if (at >= 12s) r.desktop->SetWindows({kNotepadWindow});
       },
       "launch_failed: notepad.exe started, but no window appeared within 10s",
       "",
       {},
       1},
      {"launched, no window with the title",
       Activate("notepad.exe", true, "Dokument"),
       nullptr,
       [](Rig& r, Duration) { r.desktop->SetWindows({kNotepadWindow}); },
       "launch_failed: notepad.exe started, but no window with a title matching \"Dokument\" "
       "appeared within 10s",
       "",
       {},
       1},
      {"activated but not in front",
       Activate("notepad.exe"),
       [](Rig& r) {
         r.desktop->SetWindows({kNotepadWindow});
         // The activation itself goes through, so handle 5 is recorded, but the check of the
         // foreground window afterwards fails and turns the result into activation_failed.
         r.desktop->FailWith("Foreground", Error("desktop: no window: no foreground window"));
       },
       nullptr,
       "activation_failed: notepad.exe \"Unbenannt - Editor\" is not in the foreground",
       "",
       {5},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    auto [r, info] = rig.Drive(c.action, 50ms, [&](Duration at) {
      // Rows without a callback leave it null, and calling an empty std::function would throw.
      if (c.each) c.each(rig, at);
    });
    EXPECT_EQ(r.error, c.want_error);
    EXPECT_EQ(r.ok, c.want_error.empty());
    if (!c.want_output.empty()) {
      // Stops here when there is no output, since the next line dereferences it.
      ASSERT_TRUE(r.output);
      EXPECT_EQ(r.output->get<std::string>(), c.want_output);
    }
    std::vector<std::uintptr_t> activated;
    for (const auto& w : rig.desktop->Activated()) activated.push_back(w.handle);
    EXPECT_EQ(activated, c.activated);
    EXPECT_EQ(static_cast<int>(rig.desktop->Launched().size()), c.launches);
    // Every failure before a window was found carries no target.
    if (c.activated.empty() && r.error.rfind("target_elevated", 0) != 0) {
      EXPECT_FALSE(info.target);
    } else {
      // Besides the activated windows this covers the elevated one: it was found but not
      // activated, and the target tells the user which program is meant.
      ASSERT_TRUE(info.target);
      EXPECT_EQ(info.target->process, "notepad.exe");
    }
  }
}

TEST(ActivateTest, LaunchesAPickAndFindsItsOtherWindowProcesses) {
  Rig rig;
  // A pick carries its id, program, title, full path, arguments, working directory and the other
  // processes that may own its windows. Here the window will belong to wwahost.exe, not to
  // winword.exe.
  rig.picks = {{"0123456789abcdef",
                "winword.exe",
                "Word",
                "C:\\Office\\WINWORD.EXE",
                "/q",
                "C:\\Docs",
                {"wwahost.exe"}}};
  rig.SetAllow({"winword.exe", "wwahost.exe"});
  auto a = Activate("winword.exe", true);
  // Selects the pick by its id; the launch then uses the pick's path, arguments and directory, as
  // checked at the end.
  a.program = "0123456789abcdef";
  auto [r, info] = rig.Drive(a, 50ms, [&](Duration at) {
    // No window of winword.exe ever appears, so success depends on the pick's list of other
    // processes.
    if (at >= 400ms) rig.desktop->SetWindows({Win("wwahost.exe", "Dokument1 - Word", {}, 11)});
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.output->get<std::string>(), "launched and activated: Dokument1 - Word");
  ASSERT_EQ(rig.desktop->Launched().size(), 1u);
  const auto spec = rig.desktop->Launched()[0];
  EXPECT_EQ(spec.exe, "winword.exe");
  EXPECT_EQ(spec.path, "C:\\Office\\WINWORD.EXE");
  EXPECT_EQ(spec.arguments, "/q");
  EXPECT_EQ(spec.work_dir, "C:\\Docs");
}

// The launched program shows its window under a process name that is not on the allowlist. Such a
// window is offered to the learn callback, and the action goes on only once the allowlist contains
// its process.
TEST(ActivateTest, LearnsAWindowOfAnotherProcessOnceItIsAllowed) {
  for (bool allowed_in_time : {true, false}) {
    SCOPED_TRACE(allowed_in_time ? "allowed after 1 s" : "never allowed");
    Rig rig;
    // app-ui.exe is left out on purpose; both runs start from this list and differ only in whether
    // it is extended later.
    rig.SetAllow({"launcher.exe"});
    const platform::Window ui = Win("app-ui.exe", "Meine App", {0, 0, 10, 10}, 21);
    const platform::Window own = Win("tobrinel-desktop.exe", "Tobrinel", {}, 22, Rig::kOwnPid);
    const platform::Window other = Win("other.exe", "Fremd", {}, 23);
    std::vector<std::string> asked;
    rig.learn = [&](const platform::Window& w) {
      asked.push_back(w.process);
      // Returning true accepts the window as the program's own; other.exe is turned down and must
      // not end the search.
      return w.process == "app-ui.exe";
    };
    auto [r, info] = rig.Drive(Activate("launcher.exe", true), 50ms, [&](Duration at) {
      // The agent's own window comes first in the list, so skipping it is tested before a match
      // could end the search.
      if (at >= 200ms) rig.desktop->SetWindows({own, other, ui});
      // The list grows 1 s after the windows appeared, so the action has to keep looking at the
      // allowlist while it waits.
      if (allowed_in_time && at >= 1200ms) rig.SetAllow({"launcher.exe", "app-ui.exe"});
    });
    // Each window is offered once; the agent's own never.
    EXPECT_EQ(asked, (std::vector<std::string>{"other.exe", "app-ui.exe"}));
    if (allowed_in_time) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.output->get<std::string>(), "launched and activated: Meine App");
      EXPECT_EQ(rig.logs->Find("learned window process allowed").size(), 1u);
    } else {
      // The window was recognized, so the answer asks for another try instead of claiming that no
      // window appeared.
      EXPECT_EQ(r.error,
                "target_not_allowed: app-ui.exe is not allowed yet; the program selection was "
                "updated, try again in a moment");
      // The learned window is reported as the target although it was not activated.
      ASSERT_TRUE(info.target);
      EXPECT_EQ(info.target->process, "app-ui.exe");
    }
  }
}

}  // namespace
}  // namespace tobrinel::actuator
