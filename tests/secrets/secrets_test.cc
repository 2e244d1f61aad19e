// Secrets never reach a log line or an error text. Each test drives one of the agent's paths with
// secrets that are easy to find (a device token, a poll secret, a presigned URL's signature and
// credential, a proxy password, a text to be typed), reports every error the way the agent does
// (logged with "err" and kept as the last error), and the fixture then searches the log file and
// the kept texts for every secret. A module that handles secrets adds its paths here.
#include <gtest/gtest.h>

#include <mutex>

#include "api/client.h"
#include "api/transport.h"
#include "base/files.h"
#include "base/logfile.h"
#include "net/http.h"
#include "net/proxy.h"
#include "protocol/messages.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tobrinel {
namespace {

constexpr const char* kToken = "tok-GREP1-device-token";
constexpr const char* kPollSecret = "GREP2pollsecret";
constexpr const char* kSignature = "GREP3signature";
constexpr const char* kCredential = "GREP4credential";
constexpr const char* kProxyPassword = "GREP5proxypw";
constexpr const char* kTyped = "GREP6typed-password";

class Secrets : public ::testing::Test {
 protected:
  Secrets() {
    auto [logger, close] = log::New(dir_.path(), "desktop", log::Level::Debug, false);
    log_ = logger;
    close_ = close;
  }

  // What the agent does with an error on any path: it logs it and keeps its text for the status.
  void Report(std::string_view what, const Error& err) {
    ASSERT_TRUE(err) << what << ": the path was meant to fail";
    log_.Error(what, {{"err", err}});
    errors_.push_back(err.Text());
  }
  template <class T>
  void Report(std::string_view what, const Result<T>& r) {
    ASSERT_FALSE(r) << what << ": the path was meant to fail";
    Report(what, r.error());
  }

  void TearDown() override {
    ASSERT_FALSE(close_());
    auto text = ReadFileCapped(dir_.Join("desktop.log"), 1 << 24);
    ASSERT_TRUE(text) << text.error();
    EXPECT_FALSE(errors_.empty());
    for (const char* secret :
         {kToken, kPollSecret, kSignature, kCredential, kProxyPassword, kTyped}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in the log:\n" << *text;
      for (const auto& e : errors_) {
        EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in the error: " << e;
      }
    }
  }

  // A presigned storage URL on `host` with its signature and credential in the query.
  static std::string Presigned(const std::string& host) {
    return host + "/bucket/k?X-Amz-Credential=" + kCredential +
           "%2F20250301&X-Amz-Signature=" + kSignature;
  }

  testing::TempDir dir_;
  log::Logger log_;
  std::function<Error()> close_;
  std::vector<std::string> errors_;
};

// A server that answers every request with what the test sets.
class Server {
 public:
  Server()
      : http_([this](testing::Exchange& ex) {
          std::lock_guard<std::mutex> l(mu_);
          ex.response = answer_;
        }) {}
  void Answer(int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = testing::ServerResponse{};
    answer_.status = status;
    answer_.body = std::move(body);
    answer_.headers = std::move(headers);
    answer_.headers.emplace_back("Content-Type", "application/json");
  }
  std::string Url() const { return http_.Url(); }

 private:
  std::mutex mu_;
  testing::ServerResponse answer_;
  testing::HttpServer http_;
};

// A loopback port that nothing listens on (a server that has stopped).
std::string ClosedUrl() {
  testing::HttpServer gone([](testing::Exchange&) {});
  std::string url = gone.Url();
  gone.Stop();
  return url;
}

TEST_F(Secrets, RestCallsWithTheDeviceToken) {
  Server server;
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient();
  auto api = api::NewAPIClient(server.Url(), http, kToken);
  ASSERT_TRUE(api) << api.error();
  Context ctx;

  // Answers cut short inside a secret: the reader must not quote what it read last.
  server.Answer(200, std::string(R"({"status":"approved","device_id":"d1","token":")") + kToken);
  Report("pairing poll", api->GetPairingWithResponse(ctx, "p1"));
  server.Answer(201, std::string(R"({"pairing_id":"p1","code":"ABC","poll_secret":")") +
                         kPollSecret + "\n\"}");
  api::PairingRequest pairing;
  pairing.hostname = "pc";
  Report("pairing start", api->StartPairingWithResponse(ctx, pairing));

  // Refusals and failures of an authorised call.
  for (int status : {401, 500}) {
    server.Answer(status, R"({"code":"bad","message":"no"})");
    auto cfg = api->GetConfigWithResponse(ctx, {});
    ASSERT_TRUE(cfg) << cfg.error();
    Report("config", api::CheckStatus(*cfg, {200}));
  }
  auto down = api::NewAPIClient(ClosedUrl(), http, kToken);
  ASSERT_TRUE(down);
  Report("config", down->GetConfigWithResponse(ctx, {}));
}

TEST_F(Secrets, PresignedUrls) {
  Server server;
  auto http = net::NewHttpClient();
  Context ctx;
  auto put = [&](const std::string& url) {
    net::Request req;
    req.method = "PUT";
    req.url = url;
    req.body = net::Body::Bytes("part");
    return http->Do(ctx, req);
  };
  Report("upload part", put(Presigned(ClosedUrl())));
  // Malformed URLs are refused before anything is sent, with the URL in the error.
  Report("upload part", put(Presigned("http://127.0.0.1:99999")));
  Report("upload part", put(Presigned("ftp://127.0.0.1")));
  // A redirect to a target that does not parse is quoted in the error.
  server.Answer(307, "", {{"Location", Presigned("http://h:bad")}});
  Report("upload part", put(server.Url() + "/redirect"));
  server.Answer(302, "", {{"Location", Presigned("http://127.0.0.1") + "%zz"}});
  Report("upload part", put(server.Url() + "/redirect"));
}

TEST_F(Secrets, ProxyWithUserAndPassword) {
  Server server;
  Context ctx;
  net::Request req;
  // Not loopback: a loopback target never goes through a proxy.
  req.url = "http://tobrinel.invalid/v1/device/config/";
  std::string user = std::string("agent:") + kProxyPassword;
  for (const std::string& proxy :
       {"http://" + user + "@127.0.0.2:1", "http://" + user + "@127.0.0.2:bad",
        "http://" + user + "/x@127.0.0.2:8080", "http://" + user + "?x@[::1"}) {
    net::ClientOptions o;
    o.proxy = net::FixedProxy(proxy);
    Report("proxy", net::NewHttpClient(o)->Do(ctx, req));
  }
  // The environment's proxy settings, read per request.
  testing::ScopedEnv env("HTTP_PROXY", (user + "@[bad").c_str());
  net::ClientOptions o;
  o.proxy = net::EnvProxy();
  Report("proxy", net::NewHttpClient(o)->Do(ctx, req));
}

TEST_F(Secrets, DecodeOfATypeAction) {
  std::string text = kTyped;
  const std::string batch =
      R"({"type":"run.batch","run_id":"r1","batch_id":"b1","actions":[{"id":"a1","kind":"type","text":")";
  for (const std::string& doc : {
           batch + text + "\n" + R"("}]})",    // a raw line break inside the text
           batch + text + R"(\q"}]})",         // a bad escape
           batch + text,                       // cut short inside the text
           batch + text + "\xff" + R"("}]})",  // not UTF-8
           batch + text + R"("} x]})",         // garbage after the action
       }) {
    Report("invalid message", protocol::Decode(doc));
  }
}

}  // namespace
}  // namespace tobrinel
