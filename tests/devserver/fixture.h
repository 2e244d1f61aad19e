// A devserver on a fake clock and a client that talks to it, plus shortcuts for the steps most
// tests need (a paired device, admin calls).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "client.h"
#include "devserver/server.h"

namespace tobrinel::devserver::testing {

// A 32-byte key in standard Base64, as the agent sends it.
inline const char kPublicKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

inline Json PairingRequest(const std::string& hostname = "pc-1") {
  return Json{{"agent_version", "0.2.0-rc.2"},
              {"capabilities", {"sync", "execute", "record"}},
              {"hostname", hostname},
              {"os_user", "anna"},
              {"platform", "windows"},
              {"public_key", kPublicKey}};
}

struct Paired {
  std::string device_id;
  std::string token;
};

class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  void StartServer(ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    opts.clock = &clock_;
    auto s = Server::Start(opts);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    http_ = std::make_unique<HttpClient>(server_->URL());
  }

  // A server that claims every pairing itself, as a user scanning the code at once would.
  void StartAutoClaimingServer() {
    ServerOptions so;
    so.settings.auto_claim = true;
    StartServer(so);
  }

  HttpResult Must(Result<HttpResult> r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResult{};
  }
  HttpResult Get(const std::string& target, const std::string& bearer = "") {
    return Must(http_->Get(target, bearer));
  }
  HttpResult Send(const std::string& method, const std::string& target, const Json& body,
                  const std::string& bearer = "") {
    return Must(http_->Send(method, target, body, bearer));
  }

  // Starts a pairing, claims it as the user would and collects the credentials.
  Paired Pair(const std::string& hostname = "pc-1") {
    HttpResult started = Send("POST", "/v1/device/pairings/", PairingRequest(hostname));
    EXPECT_EQ(started.status, 201) << started.body;
    Json s = started.json();
    HttpResult claim = Send("POST", "/admin/pairings/claim", Json{{"code", s["code"]}});
    EXPECT_EQ(claim.status, 200) << claim.body;
    HttpResult status = Get("/v1/device/pairings/" + s["pairing_id"].get<std::string>() + "/",
                            s["poll_secret"].get<std::string>());
    Json st = status.json();
    EXPECT_EQ(st["status"], "claimed") << status.body;
    return Paired{st.value("device_id", ""), st.value("token", "")};
  }

  HttpResult SetFaults(const Json& faults) { return Send("PUT", "/admin/faults", faults); }

  FakeClock clock_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace tobrinel::devserver::testing
