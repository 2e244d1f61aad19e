// The aggregation of raw input into recorded events, driven by scripted input on the fake clock.
// Each case types, clicks and waits like a user and compares the events that were queued.
#include "recorder/aggregate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/fakes.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeInspector;
using testing::FakeSink;

platform::Window Win(std::string process, std::string title = "Dokument - Editor",
                     std::string cls = "Notepad") {
  platform::Window w;
  w.process = std::move(process);
  w.title = std::move(title);
  w.class_name = std::move(cls);
  // Built from w.process because the parameter has been moved from by now. The pid is the same for
  // all windows, so the cases tell programs apart by process name, title and class.
  w.path = "C:\\Programme\\" + w.process;
  w.pid = 42;
  return w;
}

// A user at the keyboard and mouse: every input is stamped with the fake clock's time and goes to
// the window in front.
struct User {
  // The aggregator gets pointers to the clock and the server clock, and the lambdas capture this,
  // so a User has to stay where it was constructed.
  User() {
    Tuning t;
    AggregatorDeps d;
    d.recording_id = "r-1";
    d.tuning = t.WithDefaults();
    d.clock = &clock;
    d.server = &server;
    d.inspector = inspector;
    // Numbers the screenshots in the order they are asked for, so a case can tell from the upload
    // key which event took which one.
    d.shot = [this](Time, const platform::Window&) -> std::optional<protocol::ImageRef> {
      return protocol::ImageRef{"shot-" + std::to_string(++shots), 10, 10, 1};
    };
    // Notes each process the aggregator offers and gives the case's answer. True makes it hold the
    // input and wait for a new allowlist; false turns the input into a gap.
    d.learn = [this](const platform::Window& w) {
      learned.push_back(w.process);
      return learn_answer;
    };
    d.send = sink.Sink().send;
    d.on_outside = [this](bool o) { outside.push_back(o); };
    d.log = log::Logger(logs);
    agg = std::make_unique<Aggregator>(std::move(d));
    // The capital letter and the trailing blank are deliberate test data: windows of notepad.exe
    // must match this entry all the same.
    agg->SetAllowlist({"Notepad.exe ", "excel.exe"});
  }

  void In(platform::Window w) { window = std::move(w); }
  void Send(platform::InputEvent ev) {
    // Overwrites any time the caller set, so the only way to space inputs apart is Wait.
    ev.time = clock.Now();
    // An event that already names a window keeps it; the others get the one in front.
    if (ev.window == platform::Window{}) ev.window = window;
    agg->Handle(ev);
  }
  // key names the key and text is what it types. Keys that produce no characters, such as ctrl or
  // f2, leave text empty.
  void Down(std::string key, std::string text = "") {
    platform::InputEvent e;
    e.kind = "key_down";
    e.key = std::move(key);
    e.text = std::move(text);
    Send(e);
  }
  void Up(std::string key) {
    platform::InputEvent e;
    e.kind = "key_up";
    e.key = std::move(key);
    Send(e);
  }
  void Key(std::string key, std::string text = "") {
    Down(key, std::move(text));
    Up(key);
  }
  void Type(const std::string& s) {
    // 'H' is sent as key h with text H, with no shift press around it. The loop goes byte by byte,
    // so use ASCII only.
    for (char c : s) Key(std::string(1, static_cast<char>(std::tolower(c))), std::string(1, c));
  }
  void Mouse(const char* kind, int x, int y, std::string button = "left") {
    platform::InputEvent e;
    e.kind = kind;
    e.x = x, e.y = y;
    e.button = std::move(button);
    Send(e);
  }
  // Press and release carry the same time, and so do two clicks in a row unless Wait is called
  // between them.
  void Click(int x, int y, std::string button = "left") {
    Mouse("mouse_down", x, y, button);
    Mouse("mouse_up", x, y, button);
  }
  void Wheel(int delta, bool horizontal = false) {
    platform::InputEvent e;
    e.kind = "wheel";
    // The position is fixed, so wheel turns can differ only in amount, direction and axis.
    e.x = 300, e.y = 200;
    e.delta = delta;
    e.horizontal = horizontal;
    Send(e);
  }
  // Time passes; the periodic step runs as it does every 100 ms.
  void Wait(Duration d) {
    // 250 ms runs as 100, 100 and 50, with a tick after each. Moving the clock in one jump would
    // run a single tick and skip the intermediate states that the time limits depend on.
    for (Duration step = 100ms; d > Duration::zero(); d -= step) {
      clock.Advance(std::min(d, step));
      agg->Tick(clock.Now());
    }
  }
  // The end of the recording: whatever is open and pending goes out.
  std::vector<protocol::RecordedEvent> Done() {
    // Has to come before FlushBatch: an open typing run, click or scroll becomes an event only
    // here, and the batch would otherwise leave without it.
    agg->FlushOpen();
    agg->FlushBatch();
    return sink.Events();
  }

  FakeClock clock;
  // Built from clock, so it must stay declared after it; members are initialized in the order of
  // declaration.
  ServerClock server{clock};
  std::shared_ptr<FakeInspector> inspector = std::make_shared<FakeInspector>();
  FakeSink sink;
  std::shared_ptr<tobrinel::testing::LogRecorder> logs =
      std::make_shared<tobrinel::testing::LogRecorder>();
  std::unique_ptr<Aggregator> agg;
  // The starting program is on the allowlist, so a case that never calls In records normally.
  platform::Window window = Win("notepad.exe");
  int shots = 0;
  // By default unknown programs are not held, and their input becomes a gap at once.
  bool learn_answer = false;
  std::vector<std::string> learned;
  std::vector<bool> outside;
};

// The event's JSON without the time; only the keys the case names are compared, plus the kind.
void ExpectEvents(const std::vector<protocol::RecordedEvent>& got, const std::vector<json>& want) {
  std::vector<json> all;
  // Going through text leaves plain json values on both sides of the comparison, as a reader of
  // the message would parse them.
  for (const auto& e : got) all.push_back(json::parse(protocol::ToJson(e).dump()));
  // The sizes must match before the loop, which indexes all by the positions of want. On failure
  // the whole list of events is printed.
  ASSERT_EQ(got.size(), want.size()) << json(all).dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (const auto& [k, v] : want[i].items()) {
      // A null in want says that the key must be missing, not that it holds null.
      if (v.is_null()) {
        EXPECT_FALSE(all[i].contains(k)) << "event " << i << " has " << k << ": " << all[i].dump();
      } else {
        // A missing key yields null here and fails the comparison with a readable message instead
        // of throwing.
        EXPECT_EQ(all[i].value(k, json()), v)
            << "event " << i << " key " << k << ": " << all[i].dump();
      }
    }
  }
}

// One row of the table: the script acts on a fresh User, and want lists the events it must leave,
// in order and without extras.
struct Case {
  const char* name;
  std::function<void(User&)> script;
  std::vector<json> want;
};

// Stands for an input field under the focus or the mouse. is_password decides whether typed text
// may be recorded; the rest comes back in the event's element.
platform::Element Field(bool password, std::string name = "Feld") {
  platform::Element e;
  e.name = std::move(name);
  e.control_type = "Edit";
  e.class_name = "Edit";
  e.rect = {10, 20, 110, 40};
  e.is_password = password;
  return e;
}

TEST(AggregateTest, TurnsInputIntoEvents) {
  // Stands in the tables for a key that must not appear. In the braces below, a list of pairs that
  // each start with a string becomes a JSON object, and other lists become arrays.
  const json null;
  const std::vector<Case> cases = {
      {"typing run with corrections",
       [](User& u) {
         // Two backspaces cut Hallo to Hal, and the o makes it Halo, so the event has the final
         // text and length 4. The first input in a window also puts a window event in front, which
         // is why typing gets seq 2.
         u.inspector->SetFocused(Field(false));
         u.Type("Hallo");
         u.Key("backspace");
         u.Key("backspace");
         u.Type("o");
       },
       {{{"kind", "window"},
         {"seq", 1},
         {"window",
          {{"process", "notepad.exe"}, {"title", "Dokument - Editor"}, {"class", "Notepad"}}}},
        {{"kind", "type"},
         {"seq", 2},
         {"text", "Halo"},
         {"length", 4},
         {"redacted", null},
         {"element",
          {{"name", "Feld"},
           {"control_type", "Edit"},
           {"class", "Edit"},
           {"rect", {10, 20, 110, 40}}}}}}},
      {"typing deleted again gives nothing",
       [](User& u) {
         // The run is empty when it ends, so no type event is made, but the window event had
         // already been caused by the first key.
         u.Type("ab");
         u.Key("backspace");
         u.Key("backspace");
       },
       {{{"kind", "window"}}}},
      {"password field withholds the text",
       [](User& u) {
         // The length, 8, is still reported; only the text is withheld.
         u.inspector->SetFocused(Field(true));
         u.Type("Geheim42");
       },
       {{{"kind", "window"}},
        {{"kind", "type"}, {"redacted", true}, {"length", 8}, {"text", null}}}},
      {"login title redacts when no element is found",
       [](User& u) {
         // No focused element is set, so the lookup finds nothing and the window title is what
         // makes the text count as secret.
         u.In(Win("notepad.exe", "Anmeldung - Konto"));
         u.Type("pw");
       },
       {{{"kind", "window"}},
        {{"kind", "type"}, {"redacted", true}, {"length", 2}, {"element", null}}}},
      {"a normal element in a login window decides",
       [](User& u) {
         // An element that was found and is no password field outweighs the title, so the text is
         // recorded although the window is called Login.
         u.inspector->SetFocused(Field(false));
         u.In(Win("notepad.exe", "Login"));
         u.Type("max");
       },
       {{{"kind", "window"}}, {{"kind", "type"}, {"text", "max"}}}},
      {"typing ends after the idle time",
       [](User& u) {
         u.Type("a");
         // Two seconds without a key are enough to close the run, so b starts a second event
         // instead of extending a.
         u.Wait(2s);
         u.Type("b");
       },
       {{{"kind", "window"}},
        {{"kind", "type"}, {"text", "a"}},
        {{"kind", "type"}, {"text", "b"}}}},
      {"AltGr types, Ctrl and Alt alone make combinations",
       [](User& u) {
         // AltGr arrives as ctrl and alt together. Because q brings the text @ while both are
         // down, it counts as typing and not as ctrl+alt+q.
         u.Down("ctrl");
         u.Down("alt");
         u.Key("q", "@");
         u.Up("alt");
         // With ctrl alone, text does not make it typing: s gives ctrl+s.
         u.Key("s", "s");  // ctrl still held
         u.Down("shift");
         u.Key("s", "S");
         // Pressed after shift, yet the combination reads ctrl+alt+shift+delete: the modifiers
         // have a fixed order. delete brings no text, so ctrl and alt count as modifiers here and
         // not as AltGr.
         u.Down("alt");
         u.Key("delete");
         u.Up("ctrl");
         u.Up("alt");
         u.Up("shift");
         u.Key("esc");
       },
       {{{"kind", "window"}},
        {{"kind", "type"}, {"text", "@"}},
        {{"kind", "key"}, {"combo", "ctrl+s"}, {"screenshot", null}},
        {{"kind", "key"}, {"combo", "ctrl+shift+s"}},
        {{"kind", "key"}, {"combo", "ctrl+alt+shift+delete"}},
        {{"kind", "key"}, {"combo", "esc"}}}},
      {"Enter ends a typing run and has a screenshot",
       [](User& u) {
         u.Type("ok");
         // Enter closes the run before it is recorded itself, so the typed text takes shot-2 and
         // the key shot-3.
         u.Key("enter");
       },
       {{{"kind", "window"},
         {"screenshot", {{"upload_key", "shot-1"}, {"width", 10}, {"height", 10}, {"scale", 1.0}}}},
        {{"kind", "type"},
         {"text", "ok"},
         {"screenshot", {{"upload_key", "shot-2"}, {"width", 10}, {"height", 10}, {"scale", 1.0}}}},
        {{"kind", "key"},
         {"combo", "enter"},
         {"screenshot",
          {{"upload_key", "shot-3"}, {"width", 10}, {"height", 10}, {"scale", 1.0}}}}}},
      {"click within 8 pixels, drag beyond",
       [](User& u) {
         u.inspector->SetAt(100, 100, Field(false, "OK"));
         u.Mouse("mouse_down", 100, 100);
         // 3 pixels from the press is a click, and the event keeps the position of the press, x
         // 100.
         u.Mouse("mouse_up", 103, 100);
         // Longer than the double-click time, so the next press on the same spot starts a new
         // click with a count of 1.
         u.Wait(600ms);
         u.Mouse("mouse_down", 100, 100);
         // Exactly 8 pixels still counts as a click.
         u.Mouse("mouse_up", 108, 100);
         u.Wait(600ms);
         u.Mouse("mouse_down", 100, 100);
         u.Mouse("mouse_up", 120, 100);
         u.Mouse("mouse_down", 100, 100, "right");
         // 9 pixels is the first distance beyond the limit and gives a drag, for the right button
         // as well.
         u.Mouse("mouse_up", 109, 100, "right");
       },
       {{{"kind", "window"}},
        {{"kind", "click"},
         {"x", 100},
         {"y", 100},
         {"clicks", 1},
         {"button", "left"},
         {"element",
          {{"name", "OK"},
           {"control_type", "Edit"},
           {"class", "Edit"},
           {"rect", {10, 20, 110, 40}}}}},
        {{"kind", "click"}, {"clicks", 1}},
        {{"kind", "drag"}, {"x", 100}, {"to_x", 120}, {"to_y", 100}, {"clicks", null}},
        {{"kind", "drag"}, {"button", "right"}, {"to_x", 109}}}},
      {"double click within 500 ms and 4 pixels",
       [](User& u) {
         u.Click(100, 100);
         u.Wait(300ms);
         // 3 pixels across and 2 down after 300 ms: the two clicks become one event with count 2
         // at the position of the first.
         u.Click(103, 102);
         u.Wait(1s);
         u.Click(200, 200);
         u.Wait(300ms);
         u.Click(205, 200);  // 5 pixels: a click of its own
         // Same place and same time, but another button, so it does not join the click before it.
         u.Click(205, 200, "right");
         u.Down("ctrl");
         // The case expects button x1 to be reported as left. The held ctrl makes no event of its
         // own and shows up only in the modifiers.
         u.Click(50, 50, "x1");
       },
       {{{"kind", "window"}},
        {{"kind", "click"}, {"clicks", 2}, {"x", 100}},
        {{"kind", "click"}, {"clicks", 1}, {"x", 200}},
        {{"kind", "click"}, {"clicks", 1}, {"x", 205}, {"button", "left"}},
        {{"kind", "click"}, {"clicks", 1}, {"button", "right"}},
        {{"kind", "click"}, {"button", "left"}, {"modifiers", {"ctrl"}}}}},
      {"wheel turns merge into one scroll",
       [](User& u) {
         for (int i = 0; i < 4; ++i) {
           // Four turns of -120 at 100 ms intervals stay within one scroll and add up to 4 notches
           // down.
           u.Wheel(-120);
           u.Wait(100ms);
         }
         // A change of direction ends the scroll at once, without any wait; -360 then gives 3
         // notches down.
         u.Wheel(120);
         u.Wheel(-360);
         u.Wait(600ms);
         // Less than a notch, yet reported as amount 1 and not 0. The pause before it is long
         // enough to end the previous scroll.
         u.Wheel(30);
         // The other axis also starts a new scroll; a positive horizontal delta means right.
         u.Wheel(60, true);
       },
       {{{"kind", "window"}},
        {{"kind", "scroll"}, {"direction", "down"}, {"amount", 4}, {"x", 300}},
        {{"kind", "scroll"}, {"direction", "up"}, {"amount", 1}},
        {{"kind", "scroll"}, {"direction", "down"}, {"amount", 3}},
        {{"kind", "scroll"}, {"direction", "up"}, {"amount", 1}},
        {{"kind", "scroll"}, {"direction", "right"}, {"amount", 1}}}},
      {"window switches, menus and gaps",
       [](User& u) {
         u.Click(10, 10);
         // Title and class differ, but the process is the same, and no window event is expected
         // for the menu.
         u.In(Win("notepad.exe", "Menü", "#32768"));
         u.Click(20, 20);  // a context menu of the same program
         u.Down("alt");
         u.Key("tab");
         u.Up("alt");
         u.In(Win("excel.exe", "Mappe1", "XLMAIN"));
         u.Click(30, 30);
         // Not on the allowlist and not accepted for learning, so the click and the typed word
         // together leave a single gap that names no window.
         u.In(Win("chrome.exe", "Bank", "Chrome_WidgetWin_1"));
         u.Click(40, 40);
         u.Type("secret");
         // Excel was the last window recorded, but after a gap it is announced again, so a reader
         // knows where the input continues.
         u.In(Win("excel.exe", "Mappe1", "XLMAIN"));
         u.Key("f2");
       },
       {{{"kind", "window"},
         {"window",
          {{"process", "notepad.exe"}, {"title", "Dokument - Editor"}, {"class", "Notepad"}}}},
        {{"kind", "click"}, {"x", 10}},
        {{"kind", "click"}, {"x", 20}},
        {{"kind", "key"}, {"combo", "alt+tab"}},
        {{"kind", "window"},
         {"window", {{"process", "excel.exe"}, {"title", "Mappe1"}, {"class", "XLMAIN"}}}},
        {{"kind", "click"}, {"x", 30}},
        {{"kind", "gap"}, {"window", null}},
        {{"kind", "window"},
         {"window", {{"process", "excel.exe"}, {"title", "Mappe1"}, {"class", "XLMAIN"}}}},
        {{"kind", "key"}, {"combo", "f2"}}}},
      {"injected input is not the user's",
       [](User& u) {
         platform::InputEvent e;
         e.kind = "mouse_down";
         // Such input causes nothing at all, not even the window event that a first input normally
         // brings.
         e.injected = true;
         u.Send(e);
         e.kind = "mouse_up";
         u.Send(e);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new User for each case starts the sequence and screenshot numbers at 1 again.
    User u;
    c.script(u);
    ExpectEvents(u.Done(), c.want);
  }
}

TEST(AggregateTest, GapsSetAndClearOutside) {
  User u;
  u.Click(1, 1);
  u.In(Win("chrome.exe"));
  u.Click(2, 2);
  // A second input outside must not report again. The callback fires only on a change: true on the
  // first click in chrome.exe and false on the return, with no call for the allowed window at the
  // start.
  u.Click(3, 3);
  u.In(Win("notepad.exe"));
  u.Click(4, 4);
  EXPECT_EQ(u.outside, (std::vector<bool>{true, false}));
}

TEST(AggregateTest, TypedTextOfAPasswordGoesNowhere) {
  User u;
  u.inspector->SetFocused(Field(true));
  u.Type("Geheim42");
  // Ends the typing run while the password field is still focused, so the finished event goes
  // through the normal path.
  u.Key("enter");
  const auto events = u.Done();
  // Window, type and key. Without this check the searches below would also pass if nothing had
  // been sent.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& m : u.sink.Messages()) {
    EXPECT_EQ(std::visit([](const auto& r) { return protocol::Encode(r); }, m.msg).find("Geheim42"),
              std::string::npos);
  }
  for (const auto& r : u.logs->All()) {
    for (const auto& a : r.attrs) {
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        // Leaves out the first letter so that the key names, which are lower case, are found as
        // well as the typed text.
        EXPECT_EQ(s->find("eheim"), std::string::npos);
      }
    }
  }
}

TEST(AggregateTest, AnElementLookupThatHangsCountsAsNotFound) {
  User u;
  // Lookups from here on never answer, so it must be set before the first key is typed.
  u.inspector->Hang();
  u.In(Win("notepad.exe", "Kennwort eingeben"));
  u.Type("x");
  // The typing run is finished by the end; its lookup never answers, so the awaiting gives up
  // after the element timeout and 50 ms, and the title decides.
  std::thread advance([&u] {
    // Done blocks on the fake clock in the main thread, so a second thread has to move it. It
    // waits for the timer first, because time advanced before the timer is set would not count
    // towards it.
    ASSERT_TRUE(u.clock.WaitForTimer(200ms));
    u.clock.Advance(200ms);
  });
  const auto events = u.Done();
  // The thread uses u by reference and must have ended before u goes out of scope.
  advance.join();
  ExpectEvents(
      events, {{{"kind", "window"}}, {{"kind", "type"}, {"redacted", true}, {"element", nullptr}}});
}

TEST(AggregateTest, HoldsANewWindowProcessUntilItIsAllowedOrTimeIsUp) {
  // Admitted within the wait: the held input is processed as normal input.
  {
    User u;
    // Makes the aggregator wait for the program to be admitted instead of recording a gap.
    u.learn_answer = true;
    u.In(Win("helper.exe", "Hilfe", "HelpWnd"));
    u.Click(5, 5);
    u.Type("hi");
    u.Wait(2s);
    // Two seconds would normally close the typing run and send the batch; while input is held,
    // nothing may go out.
    EXPECT_TRUE(u.sink.Events().empty());
    // This is the complete new list, so the programs allowed before are named again.
    u.agg->SetAllowlist({"notepad.exe", "excel.exe", "helper.exe"});
    ExpectEvents(
        u.Done(),
        {{{"kind", "window"},
          {"window", {{"process", "helper.exe"}, {"title", "Hilfe"}, {"class", "HelpWnd"}}}},
         {{"kind", "click"}, {"x", 5}},
         {{"kind", "type"}, {"text", "hi"}}});
    // Six inputs were held, but the process was offered once, and the log below likewise has a
    // single entry.
    EXPECT_EQ(u.learned, std::vector<std::string>{"helper.exe"});
    EXPECT_EQ(u.logs->Find("recorder: holding input until the program's window process is allowed")
                  .size(),
              1u);
  }
  // Not admitted in 5 s: a warning and a gap; the process is not offered again.
  {
    User u;
    u.learn_answer = true;
    u.In(Win("helper.exe"));
    u.Click(5, 5);
    u.Wait(4900ms);
    // At 4.9 s the wait is still on; the next 100 ms complete the 5 s.
    EXPECT_TRUE(u.sink.Events().empty());
    u.Wait(100ms);
    // Comes after the process was given up, so it joins the existing gap and does not start
    // another wait.
    u.Click(6, 6);
    ExpectEvents(u.Done(), {{{"kind", "gap"}}});
    EXPECT_EQ(u.learned.size(), 1u);
    EXPECT_EQ(
        u.logs->Find("recorder: window process not allowed in time; its input is a gap").size(),
        1u);
  }
}

TEST(AggregateTest, BatchesAtFiftyEventsOrAfterTwoSeconds) {
  User u;
  for (int i = 0; i < 49; ++i) u.Key("f5");  // with the window event: 50
  auto sent = u.sink.Messages();
  // The fiftieth event sends the batch at once; no time has passed and no tick has run.
  ASSERT_EQ(sent.size(), 1u);
  // The key ends in the sequence number of the batch's first event, which is why the next batch,
  // after fifty events, ends in 51.
  EXPECT_EQ(sent[0].key, "rec:r-1:events:1");
  EXPECT_EQ(std::get<protocol::RecordingEvents>(sent[0].msg).events.size(), 50u);

  for (int i = 0; i < 10; ++i) u.Key("f6");
  // At 1.9 s the ten events are still waiting; the tick at 2 s sends them.
  u.Wait(1900ms);
  EXPECT_EQ(u.sink.Messages().size(), 1u);
  u.Wait(100ms);
  sent = u.sink.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].key, "rec:r-1:events:51");
  EXPECT_EQ(std::get<protocol::RecordingEvents>(sent[1].msg).events.size(), 10u);
}

TEST(AggregateTest, AFailedBatchKeepsItsKeyAndGrows) {
  User u;
  // Makes the sink refuse one send; the next one succeeds.
  u.sink.FailSends(1);
  u.Key("f1");
  u.Wait(2s);  // the first attempt fails
  EXPECT_TRUE(u.sink.Messages().empty());
  // The window event and f1 are still pending, so f2 makes three events. The first one is still
  // number 1, which leaves the key unchanged.
  u.Key("f2");
  u.Wait(2s);
  const auto sent = u.sink.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "rec:r-1:events:1");
  EXPECT_EQ(std::get<protocol::RecordingEvents>(sent[0].msg).events.size(), 3u);
  EXPECT_EQ(u.logs->Find("recorder: queue recording.events (retrying)").size(), 1u);
}

TEST(AggregateTest, EventTimesAreServerTime) {
  User u;
  // Sync returns something that tests true on an error, hence the ASSERT_FALSE. The server's
  // answer is 90 s ahead of the local clock.
  ASSERT_FALSE(u.server.Sync(
      Context(), [&](const Context&) -> Result<Time> { return u.clock.Now() + 90s; }, 1));
  const Time t = u.clock.Now();
  u.Key("f1");
  const auto events = u.Done();
  ASSERT_EQ(events.size(), 2u);
  // Inputs are stamped with the local clock, so the 90 s must have been added by the aggregator.
  // Event 0 is the window event; event 1 is the key.
  EXPECT_EQ(events[1].ts.time, t + 90s);
}

}  // namespace
}  // namespace tobrinel::recorder
