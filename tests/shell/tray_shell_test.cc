#include "shell/tray_shell.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "image/decode.h"
#include "shell/icons.h"
#include "shell/run_card.h"
#include "testing/testing.h"

namespace tobrinel::shell {
namespace {

// Records what the shell asks of the window system, in order.
class FakeNative final : public Native {
 public:
  void ShowMain() override { add("show"); }
  void FocusMain() override { add("focus"); }
  Error SetTray(std::string_view light, std::string_view dark, const std::string& tip) override {
    add("tray " + tip);
    // Taken only after add() has returned: add() locks the same mutex, which is not recursive, so
    // holding it across that call would deadlock. The two views are copied into strings so that a
    // test can still compare them after the call.
    std::lock_guard lock(mu);
    last_light = std::string(light);
    last_dark = std::string(dark);
    return Error();
  }
  void SetRecordingMenu(bool visible, const std::string& label) override {
    add(std::string("menu ") + (visible ? "shown " : "hidden ") + label);
  }
  void SetOverlayVisible(bool visible) override { add(visible ? "overlay on" : "overlay off"); }
  void Emit(const std::string& event, const nlohmann::ordered_json&) override {
    add("emit " + event);
  }
  Error OpenPath(const std::string& path) override {
    add("open " + path);
    return Error();
  }
  // Leaves no entry in the call list. The answer is whatever the test last put into pick, a folder
  // or an error.
  Result<std::string> PickFolder(const std::string&) override { return pick; }

  // Hands out a copy made under the lock, so a test can index or compare it while later calls go
  // on appending to the original.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string last_light, last_dark;
  Result<std::string> pick = std::string("C:\\Users\\a\\Docs");
};

// The member order matters: sink is declared before shell, so it already exists when the
// constructor passes it to the shell's logger. Moving shell above it would hand over a pointer not
// yet constructed.
struct Fixture {
  Fixture() : shell(log::Logger(log::NewJSONHandler(sink, log::Level::Debug))) {}
  std::shared_ptr<testing::LogSink> sink = std::make_shared<testing::LogSink>();
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  TrayShell shell;
};

TEST(TrayShell, CallsBeforeInitWaitAndRunInOrderAfterTheOfflineTray) {
  Fixture f;
  f.shell.SetTray("online", "Tobrinel – verbunden");
  f.shell.ShowMain();
  f.shell.SetOverlayVisible(true);
  f.shell.SetRecordingControls("paused");
  f.shell.Emit("state", nlohmann::ordered_json::object());
  // Nothing may reach the window system yet, and nothing may be lost either: the five calls above
  // turn up below in the order they were made.
  EXPECT_TRUE(f.native->Calls().empty());
  f.shell.Init(f.native);
  // Six entries for five calls. The first "tray Tobrinel" is set by Init itself, before the
  // waiting calls run, so the waiting "online" tray replaces it and not the other way round.
  EXPECT_EQ(
      f.native->Calls(),
      (std::vector<std::string>{"tray Tobrinel", "tray Tobrinel – verbunden", "show", "overlay on",
                                "menu shown Aufzeichnung fortsetzen", "emit state"}));
  EXPECT_EQ(f.native->last_light, std::string(FindTrayImage("icons/tray-light-online.png")));
  EXPECT_EQ(f.native->last_dark, std::string(FindTrayImage("icons/tray-dark-online.png")));
  EXPECT_EQ(f.sink->Records("run overlay").at(0)["visible"], true);
}

TEST(TrayShell, AMissingTrayImageChangesNothingAndIsLogged) {
  Fixture f;
  f.shell.Init(f.native);
  // No image exists for this name, so the whole request is dropped: the tooltip "Neuer Text" must
  // not appear beside the old icon either.
  f.shell.SetTray("sparkly", "Neuer Text");
  EXPECT_EQ(f.native->Calls(), std::vector<std::string>{"tray Tobrinel"});
  auto rec = f.sink->Records("tray icon missing");
  // An ASSERT, because the next two lines index the first record.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "ERROR");
  EXPECT_EQ(rec[0]["icon"], "sparkly");
}

TEST(TrayShell, MainShownBeforeItsPageIsReadyGetsTheFocusWhenReady) {
  Fixture f;
  f.shell.Init(f.native);
  f.shell.ShowMain();
  EXPECT_EQ(f.native->Calls().back(), "show");  // no focus yet
  f.shell.OnMainReady();
  EXPECT_EQ(f.native->Calls().back(), "focus");
  // The count before the second ready signal; a focus given twice would make it one larger.
  const auto n = f.native->Calls().size();
  f.shell.OnMainReady();  // the pending focus is taken once
  EXPECT_EQ(f.native->Calls().size(), n);
  f.shell.ShowMain();  // ready now: focused at once
  auto calls = f.native->Calls();
  // Only the last two entries are compared, since the list still holds the tray, show and focus
  // calls from above.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"show", "focus"}));
}

TEST(TrayShell, RecordingEntriesFollowTheStateAndTheToggleCallsTheRightCommand) {
  struct Case {
    std::string state;
    std::string menu;
    std::string toggle;  // which command a click on the toggle runs
  };
  const Case cases[] = {
      {"idle", "menu hidden Aufzeichnung pausieren", "pause"},
      {"recording", "menu shown Aufzeichnung pausieren", "pause"},
      {"paused", "menu shown Aufzeichnung fortsetzen", "resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Fixture f;
    std::vector<std::string> ran;
    // The order of the three callbacks is pause, resume, stop. Each only notes its name, so the
    // list shows which command a menu click reached.
    f.shell.SetRecordingCommands({[&] { ran.push_back("pause"); }, [&] { ran.push_back("resume"); },
                                  [&] { ran.push_back("stop"); }});
    f.shell.Init(f.native);
    f.shell.SetRecordingControls(c.state);
    EXPECT_EQ(f.native->Calls().back(), c.menu);
    // Returns the handlers the window system calls on user input; calling them directly plays the
    // clicks without a real menu.
    auto ev = f.shell.Events([] {});
    ev.recording_toggle();
    ev.recording_stop();
    // The same toggle handler runs resume when paused and pause otherwise, idle included, although
    // the menu is hidden then. Stop does not depend on the state.
    EXPECT_EQ(ran, (std::vector<std::string>{c.toggle, "stop"}));
  }
}

TEST(TrayShell, FolderDialog) {
  Fixture f;
  // Before the windows exist there is no dialog: no folder, no error.
  auto none = f.shell.PickFolder("Ordner für Tobrinel auswählen");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  f.shell.Init(f.native);
  EXPECT_EQ(f.shell.PickFolder("t").value(), "C:\\Users\\a\\Docs");
  f.native->pick = Fail(Error("folder dialog: cancelled by user"));
  // The window system reports a cancelled dialog as an error, but the caller gets an empty folder,
  // as it does before Init. The access failure below does stay an error, so the two can be told
  // apart.
  EXPECT_EQ(f.shell.PickFolder("t").value(), "");
  f.native->pick = Fail(Error("folder dialog: show: access denied"));
  EXPECT_FALSE(f.shell.PickFolder("t").has_value());
}

TEST(TrayIcons, EightImagesOfTheMarkWithTheStatusDot) {
  struct Want {
    const char* icon;
    std::uint8_t r, g, b;
  };
  const Want dots[] = {{"online", 0x22, 0xc5, 0x5e},
                       {"offline", 0x9c, 0xa3, 0xaf},
                       {"executing", 0xef, 0x44, 0x44},
                       {"attention", 0xf5, 0x9e, 0x0b}};
  // Two sets of four states, 2 x 4 = 8, so the loops below visit each image once.
  EXPECT_EQ(TrayImages().size(), 8u);
  for (const char* set : {"light", "dark"}) {
    for (const auto& d : dots) {
      const std::string name = std::string("icons/tray-") + set + "-" + d.icon + ".png";
      SCOPED_TRACE(name);
      auto px = image::Decode(FindTrayImage(name));
      // ASSERT leaves the whole test at the first image that fails to decode or has the wrong
      // size, because the pixel offsets below hold only for 64 x 64.
      ASSERT_TRUE(px.has_value()) << px.error();
      ASSERT_EQ(px->width, 64);
      ASSERT_EQ(px->height, 64);
      // Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. For
      // (52, 52) the offset is (52 * 64 + 52) * 4 = 13520.
      auto at = [&](int x, int y) { return &px->rgba[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
      const std::uint8_t* dot = at(52, 52);
      EXPECT_EQ(dot[0], d.r);
      EXPECT_EQ(dot[1], d.g);
      EXPECT_EQ(dot[2], d.b);
      EXPECT_EQ(dot[3], 255);
      // The tile: black in the light set, white in the dark set; the corner outside it is clear.
      const std::uint8_t* tile = at(4, 40);
      EXPECT_EQ(tile[0], std::string(set) == "light" ? 0 : 255);
      EXPECT_EQ(tile[3], 255);
      EXPECT_EQ(at(0, 0)[3], 0);
      // The mark's bar across the top of the T, in the other colour.
      const std::uint8_t* mark = at(32, 22);
      // Only the red byte is compared. In the dark set the mark is 0x11, not the full black that
      // the light set's tile has.
      EXPECT_EQ(mark[0], std::string(set) == "light" ? 255 : 0x11);
    }
  }
}

// CardOf has to give a usable card for any of these shapes. A missing or non-text title becomes
// "Automation", and a value that is no object reads as a running one.
TEST(RunCard, TextsOfTheCompactCard) {
  using J = nlohmann::ordered_json;
  struct Case {
    J run;
    std::string line1, line2;
    bool waiting, paused;
  };
  // Step 0 of 5 reads "Schritt 1 von 5" while step 3 stays 3, so the step is raised to at least 1,
  // not shifted by one. Without step numbers the second line is empty, except when waiting: there
  // the first line says what is awaited and the title moves to the second.
  const Case cases[] = {
      {J{{"phase", "running"}, {"title", "Rechnung"}, {"step", 0}, {"steps", 5}},
       "Tobrinel führt aus: Rechnung", "Schritt 1 von 5", false, false},
      {J{{"phase", "running"}, {"step", 3}, {"steps", 5}}, "Tobrinel führt aus: Automation",
       "Schritt 3 von 5", false, false},
      {J{{"phase", "paused"}, {"title", "X"}}, "Pausiert: X", "", false, true},
      {J{{"phase", "waiting"}, {"title", "X"}, {"waiting", "checkpoint"}},
       "Kontrollpunkt: wartet auf dein Ja in der App", "X", true, false},
      {J{{"phase", "waiting"}, {"title", 7}}, "Wartet auf deine Freigabe in der App", "Automation",
       true, false},
      {J("not an object"), "Tobrinel führt aus: Automation", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.dump());
    RunCard card = CardOf(c.run);
    EXPECT_EQ(card.line1, c.line1);
    EXPECT_EQ(card.line2, c.line2);
    EXPECT_EQ(card.waiting, c.waiting);
    EXPECT_EQ(card.paused, c.paused);
  }
}

}  // namespace
}  // namespace tobrinel::shell
