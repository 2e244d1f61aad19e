// The WebSocket dial of the HTTP seam against the devserver's real endpoint and a loopback server
// that never answers.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <thread>

#include "base/select.h"
#include "devserver/fixture.h"
#include "net/http.h"
#include "net/proxy.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tobrinel::net {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevserverTest;
using devserver::testing::Json;
using tobrinel::testing::WaitFor;

class WebSocketTest : public DevserverTest {
 protected:
  void SetUp() override {
    DevserverTest::SetUp();
    device_ = Pair();
  }

  WebSocketRequest Req(const std::string& token) {
    WebSocketRequest r;
    r.url = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/v1/device/ws/";
    r.headers.Set("Authorization", "Bearer " + token);
    return r;
  }
  std::unique_ptr<WebSocket> MustDial() {
    auto ws = client_->DialWebSocket(Context(), Req(device_.token));
    EXPECT_TRUE(ws) << ws.error();
    return ws ? std::move(*ws) : nullptr;
  }
  Json Summary() { return Get("/admin/devices/" + device_.device_id).json(); }

  devserver::testing::Paired device_;
  std::unique_ptr<HttpClient> client_ = NewHttpClient();
};

TEST_F(WebSocketTest, CancelledReadKeepsTheConnectionAndItsMessage) {
  auto ws = MustDial();
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->Write(Context(), R"({"type":"hello","device_id":"d"})"));
  ASSERT_TRUE(WaitFor([&] { return Summary().value("hello_received", false); }));

  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> returned{false};
  Result<std::string> got = std::string();
  std::thread reader([&, ctx = ctx] {
    got = ws->Read(ctx);
    returned = true;
  });
  cancel();
  // Far sooner than any time-out of the connection could end it.
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 5s));
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error();

  // The receive that was in flight brings the next message to the next Read.
  ASSERT_EQ(Send("POST", "/admin/devices/" + device_.device_id + "/messages",
                 Json{{"type", "run.cancel"}, {"run_id", "r1"}})
                .status,
            202);
  auto next = ws->Read(Context());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(Json::parse(*next)["run_id"], "r1");

  ws->Close(1000, "agent shutting down");
  ASSERT_TRUE(WaitFor([&] { return !Summary().value("connected", true); }));
  auto after = ws->Read(Context());
  EXPECT_FALSE(after);
  EXPECT_TRUE(ws->Write(Context(), "{}"));
}

TEST_F(WebSocketTest, PeerCloseAndDropEndReads) {
  auto ws = MustDial();
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->Write(Context(), R"({"type":"hello","device_id":"d"})"));
  ASSERT_TRUE(WaitFor([&] { return Summary().value("hello_received", false); }));
  // Revoking closes the channel with 1008 and a reason.
  ASSERT_EQ(Send("POST", "/admin/devices/" + device_.device_id + "/revoke", Json::object()).status,
            200);
  auto r = ws->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWebSocketClosed())) << r.error();
  EXPECT_NE(r.error().Text().find("1008"), std::string::npos) << r.error();
}

TEST_F(WebSocketTest, RefusedUpgradeCarriesStatusAndBody) {
  struct Case {
    const char* name;
    std::string token;
    Json faults;
    int status;
    const char* code;
  };
  for (const Case& c : {
           Case{"unknown token", "nope", Json::object(), 401, "unauthorized"},
           Case{"refused", device_.token, Json{{"refuse_websocket", true}}, 404, "not_found"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetFaults(c.faults).status, 200);
    auto ws = client_->DialWebSocket(Context(), Req(c.token));
    ASSERT_FALSE(ws);
    const auto* refused = As<HandshakeRefused>(ws.error());
    ASSERT_NE(refused, nullptr) << ws.error();
    EXPECT_EQ(refused->status_code, c.status);
    EXPECT_EQ(Json::parse(refused->body, nullptr, false).value("code", ""), c.code)
        << refused->body;
    EXPECT_EQ(refused->headers.Get("Server"), "tobrinel-devserver");
    EXPECT_EQ(ws.error().Text(), "GET \"" + Req(c.token).url +
                                     "\": websocket: upgrade refused: " + refused->status);
  }
}

// A server that takes the upgrade and then freezes, as a stopped process does: the kernel keeps
// the connection, but nothing reads it, so no ping is ever answered.
class FrozenServer {
 public:
  FrozenServer() {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(s));
      ws.accept(ec);
      (void)Wait(Context(), stop_);
    });
  }
  ~FrozenServer() {
    stop_.Fire();
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{
      ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  Event stop_;
  std::thread thread_;
};

TEST_F(WebSocketTest, AQuietLiveServerKeepsTheConnectionAFrozenOneEndsIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "WinHTTP sends no pings; the idle limit is not applied there";
#endif
  // The devserver answers the pings, so its quiet connection outlives the idle limit.
  WebSocketRequest live = Req(device_.token);
  live.idle_timeout = 1s;
  auto ws = client_->DialWebSocket(Context(), live);
  ASSERT_TRUE(ws) << ws.error();
  RealClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Context(), clock, 2500ms);
    auto r = (*ws)->Read(ctx);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error();
  }

  FrozenServer frozen;
  WebSocketRequest req;
  req.url = "ws://127.0.0.1:" + std::to_string(frozen.Port()) + "/v1/device/ws/";
  req.idle_timeout = 1s;
  auto dead = client_->DialWebSocket(Context(), req);
  ASSERT_TRUE(dead) << dead.error();
  // Well before this limit: the idle limit ends the read with an error of the connection.
  auto [ctx, cancel] = WithTimeout(Context(), clock, 20s);
  auto r = (*dead)->Read(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded())) << r.error();
}

// The upgrade through a proxy that asks for credentials: the ones in the proxy address open the
// connection; wrong or missing ones end the dial with an error that says so, without the password.
TEST_F(WebSocketTest, ProxyCredentialsOpenTheUpgradeThroughAProxy) {
  tobrinel::testing::ProxyServer proxy("127.0.0.2");
  proxy.RequireBasicAuth("agent", "s3cr@t");
  std::string at = proxy.Url().substr(7);
  struct Case {
    const char* name;
    std::string userinfo;
    const char* error;  // empty: the connection opens
  };
  const Case cases[] = {
      {"right", "agent:s3cr%40t@", ""},
      {"wrong", "agent:guessed-pw@", "proxy authentication failed"},
      {"missing", "", "proxy authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.proxy = FixedProxy("http://" + c.userinfo + at);
    auto ws = NewHttpClient(o)->DialWebSocket(Context(), Req(device_.token));
    if (*c.error == '\0') {
      ASSERT_TRUE(ws) << ws.error();
      ASSERT_FALSE((*ws)->Write(Context(), R"({"type":"hello","device_id":"d"})"));
      EXPECT_TRUE(WaitFor([&] { return Summary().value("hello_received", false); }));
      (*ws)->Close(1000, "agent shutting down");
      continue;
    }
    ASSERT_FALSE(ws);
    std::string text = ws.error().Text();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("guessed-pw"), std::string::npos) << text;
  }
}

TEST(WebSocketDial, CancellingEndsADialTheServerNeverAnswers) {
  std::atomic<bool> asked{false};
  testing::HttpServer silent([&asked](testing::Exchange& ex) {
    asked = true;
    (void)Wait(Context(), ex.stopping);
    ex.response.close = true;
  });
  auto client = NewHttpClient();
  WebSocketRequest req;
  req.url = "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/v1/device/ws/";
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> returned{false};
  Result<std::unique_ptr<WebSocket>> got = Fail(Error("not yet"));
  std::thread dialer([&, ctx = ctx] {
    got = client->DialWebSocket(ctx, req);
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  cancel();
  // Well before the 30 s handshake limit could have ended it.
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 5s));
  dialer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error();
  silent.Stop();
}

}  // namespace
}  // namespace tobrinel::net
