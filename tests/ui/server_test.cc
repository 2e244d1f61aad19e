#include "ui/server.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "ui/assets.h"
#include "ui/client.h"
#include "ui/fakes.h"

namespace tobrinel::ui {
namespace {

using testing::FakeBackend;
using testing::Reply;
using testing::Send;
using testing::Socket;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->state.version = "0.2.0-rc.2";
    service = std::make_shared<DesktopService>(backend, events);
    ServerOptions o;
    o.service = service;
    o.max_body = 1024;
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    port = server->Port();
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    // What a browser does with the printed address.
    std::string url = server->URL();
    std::string target = url.substr(url.find('/', 7));
    auto r = Send(port, "GET", target, {{"Host", host}});
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("content=\"0;url=/\""), std::string::npos) << r.body;
    std::string set = r.Header("set-cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
    cookie = set.substr(0, set.find(';'));
    ASSERT_EQ(cookie.rfind(std::string(Server::kCookie) + "=", 0), 0u) << set;
  }

  Reply Call(const std::string& method, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty()) {
      headers = {{"Host", host}, {"Cookie", cookie}, {"Origin", origin},
                 {"Content-Type", "application/json"}};
    }
    return Send(port, "POST", "/api/" + method, headers, body);
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<DesktopService> service;
  std::unique_ptr<Server> server;
  unsigned short port = 0;
  std::string host, origin, cookie;
};

TEST_F(ServerTest, ServesTheEmbeddedFilesOnlyToTheSessionOnItsOwnHost) {
  auto index = Send(port, "GET", "/", {{"Host", host}, {"Cookie", cookie}});
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("/assets/app.js"), std::string::npos);
  EXPECT_NE(index.body.find("/assets/app.css"), std::string::npos);
  EXPECT_EQ(index.Header("x-frame-options"), "DENY");
  EXPECT_NE(index.Header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(index.Header("cache-control"), "no-store");
  for (const auto& a : Assets()) {
    auto r = Send(port, "GET", std::string(a.path), {{"Host", host}, {"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body) << a.path;
    EXPECT_EQ(r.Header("content-type"), a.type) << a.path;
  }
  EXPECT_NE(FindAsset("/logo.svg"), nullptr);
  EXPECT_EQ(Send(port, "GET", "/nothing", {{"Host", host}, {"Cookie", cookie}}).status,
            404);

  const std::string other_cookie = std::string(Server::kCookie) + "=" + std::string(64, '0');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
  } refused[] = {
      {"no cookie", {{"Host", host}}, "/", 401},
      {"a guessed cookie", {{"Host", host}, {"Cookie", other_cookie}}, "/", 401},
      {"no host", {{"Cookie", cookie}}, "/", 421},
      {"a rebound name", {{"Host", "evil.example:" + std::to_string(port)}, {"Cookie", cookie}},
       "/", 421},
      {"another port", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, "/", 421},
      {"a wrong secret", {{"Host", host}}, "/?token=" + std::string(64, 'a'), 403},
      {"an empty secret", {{"Host", host}}, "/?token=", 403},
  };
  for (const auto& c : refused) {
    auto r = Send(port, "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.Header("set-cookie"), "") << c.what;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << c.what;
  }
  // "localhost" with our port is ours too, with the same cookie.
  EXPECT_EQ(Send(port, "GET", "/",
                 {{"Host", "LOCALHOST:" + std::to_string(port)}, {"Cookie", cookie}})
                .status,
            200);
  // The overlay's address leads on to the overlay page.
  const std::string overlay = server->URL("#/overlay");
  ASSERT_EQ(overlay.rfind(server->URL(), 0), 0u);
  auto r = Send(port, "GET", overlay.substr(overlay.find('/', 7)), {{"Host", host}});
  EXPECT_NE(r.body.find("content=\"0;url=/#/overlay\""), std::string::npos) << r.body;
}

TEST_F(ServerTest, CallsAnswerWithTheResultOrTheError) {
  auto ok = Call("SetProgram", R"(["0123456789abcdef", true])");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"result":null})");
  auto state = Call("GetState", "");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body)["result"]["version"], "0.2.0-rc.2");
  backend->unpair_error = Error("engine: not paired");
  auto failed = Call("Unpair", "[]");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":"engine: not paired"})");
  EXPECT_EQ(Call("Shutdown", "[]").status, 404);
  EXPECT_EQ(Call("SetProgram", R"(["x"])").status, 400);
  EXPECT_EQ(Call("SetProgram", "[\"x\", tru").status, 400);
  EXPECT_EQ(backend->Calls(),
            (std::vector<std::string>{"SetProgram:0123456789abcdef:1", "GetState", "Unpair"}));
}

TEST_F(ServerTest, CallsFromAnotherOriginOrWithoutTheLockAreRefusedUnheard) {
  const std::string json = "application/json";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      // Another local page shares the cookie's site; only its origin tells it apart.
      {"another loopback port",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}, {"Content-Type", json}},
       "[]", 403},
      {"a web site",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", "https://evil.example"}, {"Content-Type", json}},
       "[]", 403},
      {"an opaque origin",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", "null"}, {"Content-Type", json}}, "[]", 403},
      {"no origin", {{"Host", host}, {"Cookie", cookie}, {"Content-Type", json}}, "[]", 403},
      {"no cookie", {{"Host", host}, {"Origin", origin}, {"Content-Type", json}}, "[]", 401},
      {"a foreign host",
       {{"Host", "evil.example"}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", json}},
       "[]", 421},
      {"a body over the cap",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", json}},
       "[\"" + std::string(2000, 'x') + "\"]", 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("RemoveFolder", c.body, c.headers).status, c.status) << c.what;
  }
  EXPECT_EQ(Send(port, "GET", "/api/GetState",
                 {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}})
                .status,
            405);
  EXPECT_TRUE(backend->Calls().empty());
}

TEST_F(ServerTest, EventsReachAViewOfThisOriginOnly) {
  Socket foreign;
  EXPECT_FALSE(foreign.Open(port, host, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}));
  Socket anonymous;
  EXPECT_FALSE(anonymous.Open(port, host, {{"Origin", origin}}));

  Socket view;
  ASSERT_TRUE(view.Open(port, host, {{"Cookie", cookie}, {"Origin", origin}}));
  // The current state first, then every event.
  auto first = nlohmann::json::parse(view.Read());
  EXPECT_EQ(first["event"], "state");
  EXPECT_EQ(first["data"]["version"], "0.2.0-rc.2");
  events->Emit("state", nlohmann::ordered_json{{"version", "next"}});
  EXPECT_EQ(view.Read(), R"({"event":"state","data":{"version":"next"}})");
}

TEST_F(ServerTest, StopEndsHangingCallsAndOpenViews) {
  backend->hang_programs = true;
  Socket view;
  ASSERT_TRUE(view.Open(port, host, {{"Cookie", cookie}, {"Origin", origin}}));
  (void)view.Read();
  std::thread caller([&] { (void)Call("Programs", "[]"); });
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return !backend->Calls().empty() &&
                                                      backend->Calls().back() == "Programs"; }));
  server->Stop();
  caller.join();
  EXPECT_EQ(view.Read(), "");
  // An event after the stop goes nowhere, and nothing breaks.
  events->Emit("state", nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace tobrinel::ui
