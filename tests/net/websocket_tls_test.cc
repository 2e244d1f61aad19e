// wss:// on Linux: the server is checked against the trusted CAs (here one made for the test and
// given as the extra CA file), and a proxy is passed through with a CONNECT tunnel.
#include <gtest/gtest.h>

#include <fstream>

#include "devserver/fixture.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/websocket.h"
#include "testing/http_server.h"
#include "testing/testing.h"
#include "testing/tls_tunnel.h"

namespace tobrinel::net {
namespace {

using devserver::testing::DevserverTest;
using tobrinel::testing::WaitFor;

class SecureWebSocketTest : public DevserverTest {
 protected:
  // The base fixture comes first, since the tunnel needs the port of its server. The CA is on disk
  // before a test can name it in extra_ca_file.
  void SetUp() override {
    DevserverTest::SetUp();
    device_ = Pair();
    certs_ = tobrinel::testing::MakeTestCertificates();
    ca_file_ = dir_.Join("ca.pem");
    std::ofstream(ca_file_) << certs_.ca_pem;
    tunnel_ = std::make_unique<tobrinel::testing::TlsTunnel>(certs_, server_->Port());
  }

  // The options are taken by value and moved into a client made for this one dial, so no trust or
  // proxy setting carries over to the next.
  Result<std::unique_ptr<WebSocket>> Dial(ClientOptions o, const std::string& host = "127.0.0.1") {
    WebSocketRequest r;
    r.url = "wss://" + host + ":" + std::to_string(tunnel_->Port()) + "/v1/device/ws/";
    r.headers.Set("Authorization", "Bearer " + device_.token);
    return NewHttpClient(std::move(o))->DialWebSocket(Context(), r);
  }
  // Asks the server instead of relying on Write, which can succeed before the frame has arrived. A
  // missing field counts as not yet received.
  bool HelloArrives(WebSocket& ws) {
    if (ws.Write(Context(), R"({"type":"hello","device_id":"d"})")) return false;
    return WaitFor([&] {
      return Get("/admin/devices/" + device_.device_id).json().value("hello_received", false);
    });
  }

  devserver::testing::Paired device_;
  tobrinel::testing::TestCertificates certs_;
  tobrinel::testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<tobrinel::testing::TlsTunnel> tunnel_;
};

TEST_F(SecureWebSocketTest, TrustsTheExtraCAAndRefusesWithoutIt) {
  ClientOptions trusted;
  trusted.extra_ca_file = ca_file_;
  // A certificate is matched differently against an address and a name, so both forms are dialled.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto ws = Dial(trusted, host);
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_TRUE(HelloArrives(**ws));
    (*ws)->Close(1000, "agent shutting down");
  }

  auto untrusted = Dial(ClientOptions{});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("tls handshake"), std::string::npos)
      << untrusted.error();

  // A CA file that cannot be read fails the dial, and the error names the file.
  ClientOptions missing;
  missing.extra_ca_file = dir_.Join("missing.pem");
  auto no_file = Dial(missing);
  ASSERT_FALSE(no_file);
  EXPECT_NE(no_file.error().Text().find("missing.pem"), std::string::npos) << no_file.error();
}

TEST_F(SecureWebSocketTest, GoesThroughAProxyTunnel) {
  // A loopback address of its own keeps the proxy apart from the tunnel on 127.0.0.1.
  tobrinel::testing::ProxyServer proxy("127.0.0.2");
  ClientOptions o;
  o.extra_ca_file = ca_file_;
  o.proxy = FixedProxy(proxy.Url());
  auto ws = Dial(o);
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_TRUE(HelloArrives(**ws));
  // The single entry shows that the dial used the proxy and gave it host and port, not the path.
  EXPECT_EQ(proxy.Seen(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tunnel_->Port())});
  (*ws)->Close(1000, "agent shutting down");
}

}  // namespace
}  // namespace tobrinel::net
