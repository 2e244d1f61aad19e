// The console: its page at the root, the events socket, the lock of the admin API against other
// origins, the admin token's cookie, and what the device list tells about each device.
#include <gtest/gtest.h>

#include "devserver/console.h"
#include "devserver/sha256.h"
#include "fixture.h"
#include "testing/testing.h"

namespace tobrinel::devserver::testing {
namespace {

using namespace std::chrono_literals;

class ConsoleTest : public DevserverTest {
 protected:
  std::string Port() const { return std::to_string(server_->Port()); }
  HttpResult Do(const std::string& method, const std::string& target, const Headers& h,
                const std::string& body = "") {
    return Must(http_->Do(method, target, body, h));
  }
  // The revision of the next frame of an events socket, -1 when none came.
  static long long NextRevision(WsClient& ws) {
    auto text = ws.Next();
    if (!text) return -1;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != "changed") return -1;
    return j.value("revision", -1LL);
  }
};

TEST_F(ConsoleTest, TheRootServesThePageToBrowsersAndTheIndexToEveryoneElse) {
  HttpResult page = Do("GET", "/", {{"Accept", "text/html,application/xhtml+xml"}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/console/assets/console.js"), std::string::npos);
  EXPECT_NE(page.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  EXPECT_EQ(Get("/").json()["service"], "tobrinel-devserver");

  HttpResult js = Get("/console/assets/console.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("cache-control"), "no-store");
  EXPECT_EQ(Get("/console/assets/nothing.js").status, 404);
  EXPECT_EQ(Do("POST", "/console/", {}).status, 405);
  // The page itself only under our own name: its policy names the host it was asked under.
  EXPECT_EQ(Do("GET", "/console/", {{"Host", "evil.example:" + Port()}}).status, 403);
  // The claim page stays where it was.
  EXPECT_EQ(Get("/pair?code=ABCD-EFGH").status, 200);
}

// Browsers send Host and Origin; only the console's own page may use the admin API. Clients
// without an Origin (curl, tests, scripts) are untouched.
TEST_F(ConsoleTest, TheAdminApiAnswersOnlyItsOwnOrigin) {
  Paired dev = Pair();
  const std::string p = Port();
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"no origin", {}, 200, ""},
      {"own origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200, ""},
      {"localhost", {{"Host", "LocalHost:" + p}, {"Origin", "http://localhost:" + p}}, 200, ""},
      {"another port", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:1"}}, 403,
       "forbidden_origin"},
      {"another site", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://evil.example"}}, 403,
       "forbidden_origin"},
      {"sandboxed page", {{"Origin", "null"}}, 403, "forbidden_origin"},
      {"rebound name", {{"Host", "evil.example:" + p}, {"Origin", "http://evil.example:" + p}},
       403, "forbidden_origin"},
      {"rebound name without origin", {{"Host", "evil.example:" + p}}, 403, "forbidden_host"},
  };
  for (const auto& c : cases) {
    // A write first: refused ones must leave no trace.
    HttpResult w = Do("POST", "/admin/devices/" + dev.device_id + "/messages", c.headers,
                      R"({"type":"run.cancel","run_id":"r1"})");
    EXPECT_EQ(w.status, c.status == 200 ? 202 : c.status) << c.name << ": " << w.body;
    HttpResult r = Do("GET", "/admin/devices", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (r.status == 200) {
      EXPECT_EQ(r.Header("cross-origin-resource-policy"), "same-origin") << c.name;
    }
    if (*c.code) {
      EXPECT_EQ(r.json()["code"], c.code) << c.name;
    }
  }
  // Three cases were allowed to write.
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id + "/outgoing").json()["messages"].size(), 3u);
}

TEST_F(ConsoleTest, TheAdminTokenTravelsOnceInTheAddressAndThenInACookie) {
  ServerOptions opts;
  opts.admin_token = "s3cret-token";
  StartServer(opts);
  const std::string p = Port();
  EXPECT_EQ(Get("/admin/").status, 401);
  EXPECT_EQ(Get("/admin/", "s3cret-token").status, 200);
  EXPECT_EQ(Get("/admin/", "s3cret-tokeX").status, 401);

  Headers browser = {{"Host", "127.0.0.1:" + p}, {"Accept", "text/html"}};
  EXPECT_EQ(Do("GET", "/?admin_token=wrong", browser).status, 401);
  HttpResult login = Do("GET", "/?admin_token=s3cret-token", browser);
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("location"), "/");
  EXPECT_EQ(login.Header("set-cookie"),
            std::string(kAdminCookie) + "=s3cret-token; Path=/; HttpOnly; SameSite=Strict");

  const std::string cookie = std::string("theme=dark; ") + kAdminCookie + "=s3cret-token";
  EXPECT_EQ(Do("GET", "/admin/", {{"Host", "127.0.0.1:" + p}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(Do("GET", "/admin/", {{"Host", "127.0.0.1:" + p}, {"Cookie", "tobrinel_admin=x"}}).status,
            401);
  // The cookie of a rebound name is not ours to honour.
  EXPECT_EQ(Do("GET", "/admin/", {{"Host", "evil.example:" + p}, {"Cookie", cookie}}).status, 401);
  // Nor does the token in a cookie let another origin write.
  EXPECT_EQ(Do("POST", "/admin/reset",
               {{"Host", "127.0.0.1:" + p}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}})
                .status,
            403);
}

TEST_F(ConsoleTest, TheEventsSocketAnnouncesEveryChange) {
  auto console = WsClient::Dial(server_->URL(), "/admin/events", "", nullptr,
                                {{"Origin", server_->URL()}, {"Host", "127.0.0.1:" + Port()}});
  ASSERT_TRUE(console) << console.error();
  // Frames may merge a burst of changes into one, but they only grow and the latest arrives.
  long long seen = NextRevision(**console);
  ASSERT_GE(seen, 0);
  auto reaches = [&](std::uint64_t target) {
    while (seen < static_cast<long long>(target)) {
      long long r = NextRevision(**console);
      if (r <= seen) return false;
      seen = r;
    }
    return true;
  };

  // A pairing and its claim.
  Paired dev = Pair();
  EXPECT_TRUE(reaches(server_->service().Revision()));
  // The device's channel opening: no saved state changes, but the console shows it.
  const std::uint64_t before_channel = server_->service().Revision();
  auto ws = WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] {
    return Get("/admin/devices/" + dev.device_id).json()["connection"] == "websocket";
  }));
  EXPECT_GT(server_->service().Revision(), before_channel);
  EXPECT_TRUE(reaches(server_->service().Revision()));

  // A page of another origin may not listen.
  HttpResult refusal;
  EXPECT_FALSE(WsClient::Dial(server_->URL(), "/admin/events", "", &refusal,
                              {{"Origin", "http://127.0.0.1:1"}}));
  EXPECT_EQ(refusal.status, 403);
  // A fault that drops the devices' connections leaves the console's socket alone.
  ASSERT_EQ(SetFaults(Json{{"drop_after_seconds", 1}}).status, 200);
  const std::uint64_t before_drop = server_->service().Revision();
  clock_.Advance(2s);
  ASSERT_TRUE((*ws)->WaitClosed());
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] {
    return Get("/admin/devices/" + dev.device_id).json()["connection"] == "offline";
  }));
  EXPECT_GT(server_->service().Revision(), before_drop);
  EXPECT_TRUE(reaches(server_->service().Revision()));
}

TEST_F(ConsoleTest, TheDeviceListTellsPlatformVersionAndConnection) {
  Paired dev = Pair();
  auto summary = [&] { return Get("/admin/devices").json()["devices"][0]; };
  Json s = summary();
  EXPECT_EQ(s["platform"], "windows");
  EXPECT_EQ(s["agent_version"], "0.2.0-rc.2");
  EXPECT_EQ(s["connection"], "offline");

  // A hello tells the running version; one with a value of the wrong type changes nothing.
  ASSERT_EQ(Send("POST", "/v1/device/messages/",
                 Json{{"messages", {{{"type", "hello"}, {"agent_version", "0.3.0"}, {"platform", 7}}}}},
                 dev.token)
                .status,
            202);
  s = summary();
  EXPECT_EQ(s["agent_version"], "0.3.0");
  EXPECT_EQ(s["platform"], "windows");

  // Polling: while a poll is held and for the longest wait and a margin after the last one.
  EXPECT_EQ(Get("/v1/device/poll/", dev.token).status, 200);
  EXPECT_EQ(summary()["connection"], "polling");
  clock_.Advance(90s);
  EXPECT_EQ(summary()["connection"], "polling");
  clock_.Advance(1s);
  EXPECT_EQ(summary()["connection"], "offline");

  auto ws = WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return summary()["connection"] == "websocket"; }));
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev.device_id + "/revoke", Json::object()).status, 200);
  EXPECT_EQ(summary()["connection"], "offline");
}

// An uploaded file is shown in the console only when it is an image; anything else is a
// download that can never run as a page of the console's origin.
TEST_F(ConsoleTest, UploadedContentIsAnImageOrADownload) {
  Paired dev = Pair();
  auto upload = [&](const std::string& type, const std::string& key, const std::string& content) {
    HttpResult c = Send("POST", "/v1/device/uploads/",
                        Json{{"content_type", type}, {"filename", "f"}, {"idempotency_key", key},
                             {"purpose", "run"}, {"sha256", Sha256Hex(content)},
                             {"size", content.size()}},
                        dev.token);
    EXPECT_EQ(c.status, 201) << c.body;
    std::string id = c.json()["upload_id"];
    Json parts = Send("POST", "/v1/device/uploads/" + id + "/parts/",
                      Json{{"part_numbers", {1}}}, dev.token)
                     .json()["parts"];
    std::string url = parts[0]["url"];
    HttpResult put = Must(http_->Do("PUT", url.substr(server_->URL().size()), content));
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(Send("POST", "/v1/device/uploads/" + id + "/complete/",
                   Json{{"parts", {{{"etag", put.Header("etag")}, {"part_number", 1}}}}}, dev.token)
                  .status,
              200);
    return Get("/admin/uploads/" + id + "/content");
  };
  HttpResult png = upload("image/png", "k1", "\x89PNG....");
  EXPECT_EQ(png.Header("content-type"), "image/png");
  EXPECT_EQ(png.Header("content-disposition"), "");
  HttpResult html = upload("text/html", "k2", "<script>alert(1)</script>");
  EXPECT_EQ(html.body, "<script>alert(1)</script>");
  EXPECT_EQ(html.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(html.Header("content-disposition"), "attachment");
  EXPECT_EQ(html.Header("content-security-policy"), "sandbox");
  EXPECT_EQ(html.Header("x-content-type-options"), "nosniff");
}

TEST(ConsoleHeaders, HostNamesOriginsAndCookies) {
  struct HostCase {
    const char* header;
    const char* name;
  };
  const HostCase hosts[] = {
      {"127.0.0.1:8787", "127.0.0.1"}, {"LOCALHOST", "localhost"}, {"[::1]:80", "[::1]"},
      {" example.org:1 ", "example.org"}, {"", ""}, {"a:", ""}, {"a:b", ""}, {"a:123456", ""},
      {"[::1", ""}, {"[zz]:1", ""}, {"[::1]x", ""}, {"a b", ""}, {"a/b:1", ""}, {"user@a", ""},
  };
  for (const auto& h : hosts) EXPECT_EQ(HostName(h.header), h.name) << h.header;

  auto allowed = ConsoleHosts("http://Demo.Example:9000/base");
  EXPECT_EQ(allowed, (std::vector<std::string>{"127.0.0.1", "localhost", "[::1]", "demo.example"}));
  EXPECT_EQ(ConsoleHosts("http://user@evil.example"), ConsoleHosts(""));
  EXPECT_TRUE(HostAllowed("demo.example:9000", allowed));
  EXPECT_FALSE(HostAllowed("demo.example.evil:9000", allowed));

  EXPECT_TRUE(SameOrigin("http://127.0.0.1:8787", "127.0.0.1:8787"));
  EXPECT_TRUE(SameOrigin("HTTP://LocalHost:1", "localhost:1"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:8787", "127.0.0.1"));
  EXPECT_FALSE(SameOrigin("https://127.0.0.1:8787", "127.0.0.1:8787"));
  EXPECT_FALSE(SameOrigin("http://", ""));

  EXPECT_EQ(CookieValues("a=1; tobrinel_admin=x; b; tobrinel_admin=\"y\"", "tobrinel_admin"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(CookieValues("xtobrinel_admin=1", "tobrinel_admin").empty());
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
}

}  // namespace
}  // namespace tobrinel::devserver::testing
