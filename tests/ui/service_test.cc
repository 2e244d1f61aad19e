#include "ui/service.h"

#include <gtest/gtest.h>

#include "ui/fakes.h"

namespace tobrinel::ui {
namespace {

using testing::FakeBackend;
using Json = nlohmann::ordered_json;

struct Fixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  DesktopService service{backend, events};
};

TEST(DesktopService, EveryMethodReachesTheControllerWithItsArguments) {
  Fixture f;
  struct Case {
    const char* method;
    nlohmann::json args;
    const char* call;
  } cases[] = {
      {"Pause", nullptr, "Pause"},
      {"Resume", nlohmann::json::array(), "Resume"},
      {"Stop", nullptr, "Stop"},
      {"Unpair", nullptr, "Unpair"},
      {"OpenLogs", nullptr, "OpenLogs"},
      {"PauseRecording", nullptr, "PauseRecording"},
      {"ResumeRecording", nullptr, "ResumeRecording"},
      {"StopRecording", nullptr, "StopRecording"},
      {"PickFolder", nullptr, "PickFolder"},
      {"SetProgram", {"0123456789abcdef", true}, "SetProgram:0123456789abcdef:1"},
      {"SetProgram", {"notepad.exe", false}, "SetProgram:notepad.exe:0"},
      {"RemoveFolder", {"C:\\Users\\a\\Dokumente"}, "RemoveFolder:C:\\Users\\a\\Dokumente"},
  };
  for (const auto& c : cases) {
    auto before = f.backend->Calls().size();
    auto r = f.service.Call(Context(), c.method, c.args);
    ASSERT_TRUE(r) << c.method << ": " << r.error();
    EXPECT_TRUE(r->is_null()) << c.method;
    auto calls = f.backend->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.method;
    EXPECT_EQ(calls.back(), c.call);
  }
}

TEST(DesktopService, ResultsAndErrorsComeBackAsTheControllerGaveThem) {
  Fixture f;
  f.backend->state.version = "0.2.0-rc.2";
  f.backend->state.engine.state = "online";
  auto state = f.service.Call(Context(), "GetState", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dump(), desktop::ToJson(f.backend->state).dump());

  f.backend->programs = {{"0123456789abcdef", "Editor", "notepad.exe", "", true}};
  auto list = f.service.Call(Context(), "Programs", nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(),
            R"([{"id":"0123456789abcdef","name":"Editor","exe":"notepad.exe","selected":true}])");

  f.backend->programs_error = Error("platform: unsupported");
  auto failed = f.service.Call(Context(), "Programs", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "platform: unsupported");

  f.backend->unpair_error = Error("engine: not paired");
  auto unpair = f.service.Call(Context(), "Unpair", nullptr);
  ASSERT_FALSE(unpair);
  EXPECT_EQ(unpair.error().Text(), "engine: not paired");
}

TEST(DesktopService, RefusesUnknownMethodsAndWrongArgumentsWithoutCallingAnything) {
  Fixture f;
  struct Case {
    const char* method;
    nlohmann::json args;
    bool unknown;
  } cases[] = {
      {"Shutdown", nullptr, true},
      {"getstate", nullptr, true},
      {"", nullptr, true},
      {"SetProgram", {"id"}, false},
      {"SetProgram", {"id", "true"}, false},
      {"SetProgram", {1, true}, false},
      {"SetProgram", {"id", true, 3}, false},
      {"RemoveFolder", nullptr, false},
      {"RemoveFolder", {{{"path", "x"}}}, false},
      {"RemoveFolder", {"a", "b"}, false},
      {"Pause", {1}, false},
      {"GetState", {{"x", 1}}, false},
      {"Stop", "Stop", false},
  };
  for (const auto& c : cases) {
    auto r = f.service.Call(Context(), c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_TRUE(Is(r.error(), c.unknown ? ErrUnknownMethod() : ErrBadArguments()))
        << r.error();
  }
  EXPECT_TRUE(f.backend->Calls().empty());
}

TEST(Events, ReachEveryOpenViewUntilItGoes) {
  auto events = std::make_shared<Events>();
  std::vector<std::string> a, b;
  auto ida = events->Subscribe([&](const std::string& t) { a.push_back(t); });
  events->Subscribe([&](const std::string& t) { b.push_back(t); });
  events->Emit("state", Json{{"version", "1"}});
  events->Unsubscribe(ida);
  events->Emit("state", Json{{"version", "2"}});
  EXPECT_EQ(a, (std::vector<std::string>{R"({"event":"state","data":{"version":"1"}})"}));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], R"({"event":"state","data":{"version":"2"}})");
  // Broken UTF-8 from the server is replaced, not a reason to lose the event.
  events->Emit("state", Json{{"title", std::string("A\xff")}});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], "{\"event\":\"state\",\"data\":{\"title\":\"A\xEF\xBF\xBD\"}}");
}

class RecordingShell final : public desktop::Shell {
 public:
  void Emit(const std::string& e, const Json&) override { calls.push_back("emit:" + e); }
  Error OpenPath(const std::string& p) override {
    calls.push_back("open:" + p);
    return Error();
  }
  Result<std::string> PickFolder(const std::string&) override { return std::string("/picked"); }
  void SetOverlayVisible(bool v) override { calls.push_back(v ? "overlay:on" : "overlay:off"); }
  void SetRecordingControls(const std::string& s) override { calls.push_back("controls:" + s); }
  void SetTray(const desktop::TrayIcon& i, const std::string&) override {
    calls.push_back("tray:" + i);
  }
  void ShowMain() override { calls.push_back("show"); }
  std::vector<std::string> calls;
};

TEST(ViewShell, DrivesTheShellAndSendsEventsToTheViews) {
  auto inner = std::make_shared<RecordingShell>();
  auto events = std::make_shared<Events>();
  std::vector<std::string> seen;
  events->Subscribe([&](const std::string& t) { seen.push_back(t); });
  ViewShell shell(inner, events);
  shell.Emit("state", Json{{"version", "1"}});
  shell.SetTray("online", "Tobrinel: Verbunden");
  shell.SetOverlayVisible(true);
  shell.ShowMain();
  EXPECT_EQ(*shell.PickFolder("Ordner"), "/picked");
  EXPECT_EQ(inner->calls,
            (std::vector<std::string>{"emit:state", "tray:online", "overlay:on", "show"}));
  EXPECT_EQ(seen.size(), 1u);

  ViewShell bare(nullptr, events);
  bare.Emit("state", Json::object());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(*bare.PickFolder("Ordner"), "");
}

TEST(BridgeMessage, TakesCallsAndTheCloseRequestAndIgnoresEverythingElse) {
  using Kind = BridgeMessage::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* method = "";
    const char* args = "[]";
  };
  const Case cases[] = {
      {R"({"id":7,"method":"GetState"})", Kind::kCall, "GetState", "[]"},
      {R"({"id":-1,"method":"SetProgram","args":["x",true]})", Kind::kCall, "SetProgram",
       R"(["x",true])"},
      // Wrong arguments still make a call: the service answers it with its own error.
      {R"({"id":1,"method":"RemoveFolder","args":{"a":1}})", Kind::kCall, "RemoveFolder",
       R"({"a":1})"},
      {R"({"window":"close"})", Kind::kClose},
      // A "window" that is not text once threw out of the message handler.
      {R"({"window":5,"id":1,"method":"GetState"})", Kind::kCall, "GetState"},
      {R"({"window":["close"]})", Kind::kIgnored},
      {R"({"id":1.5,"method":"GetState"})", Kind::kIgnored},
      {R"({"id":"1","method":"GetState"})", Kind::kIgnored},
      {R"({"id":1,"method":3})", Kind::kIgnored},
      {R"({"method":"GetState"})", Kind::kIgnored},
      {R"("GetState")", Kind::kIgnored},
      {R"({"id":1,"method":"GetSt)", Kind::kIgnored},
      {"", Kind::kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BridgeMessage m = ParseBridgeMessage(c.text);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind != Kind::kCall) continue;
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.args.dump(), c.args);
  }
}

TEST(BridgeMessage, AnswersCarryTheIdAndSurviveTextThatIsNotUTF8) {
  EXPECT_EQ(BridgeAnswer(7, Json("ok")), R"({"id":7,"result":"ok"})");
  EXPECT_EQ(BridgeAnswer(8, Fail(Error("ui: bad arguments"))),
            R"({"id":8,"error":"ui: bad arguments"})");
  // A folder name from the file system need not be UTF-8; the page gets a replacement character.
  EXPECT_EQ(BridgeAnswer(9, Json("C:\\Fotos \xff")), "{\"id\":9,\"result\":\"C:\\\\Fotos \xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tobrinel::ui
