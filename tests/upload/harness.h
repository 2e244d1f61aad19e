// The uploader's test bench: an outbox in a temporary folder, the uploader on a fake clock, and a
// devserver (on the same clock) with a paired device whose API client the handler uses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/transport.h"
#include "base/files.h"
#include "base/log.h"
#include "devserver/server.h"
#include "net/http.h"
#include "outbox/outbox.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"
#include "upload/upload.h"

namespace tobrinel::upload::testing {

using Json = nlohmann::json;

using ::tobrinel::testing::AttrOf;
using ::tobrinel::testing::LogRecorder;

// Bytes that differ from part to part, so that a part sent at the wrong offset shows.
inline std::string Content(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = outbox::Outbox::Open(dir_.Join("outbox.db"), log::Logger(), clock_);
    ASSERT_TRUE(box) << box.error();
    box_ = std::move(*box);
    http_ = std::shared_ptr<net::HttpClient>(net::NewHttpClient());
    NewUploader();
  }

  // A fresh uploader on the same database, as after a restart of the agent.
  void NewUploader(Tuning tuning = {}) {
    auto up = Uploader::New(*box_, http_, log::Logger(logs_, &clock_), tuning, clock_);
    ASSERT_TRUE(up) << up.error();
    up_ = std::move(*up);
  }

  std::string WriteFile(const std::string& name, std::string_view data) {
    std::string path = dir_.Join(name);
    EXPECT_FALSE(WriteFileAtomic(path, data));
    return path;
  }

  Payload PayloadOf(std::int64_t id) {
    auto got = box_->Get(Context(), id);
    EXPECT_TRUE(got) << got.error();
    if (!got) return {};
    auto p = DecodePayload(got->first.payload);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : Payload{};
  }

  ::tobrinel::testing::TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<LogRecorder> logs_ = std::make_shared<LogRecorder>();
  std::unique_ptr<outbox::Outbox> box_;
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<Uploader> up_;
};

// The uploader against the devserver's presigned storage.
class DevserverUploadTest : public UploadTest {
 protected:
  static constexpr std::int64_t kPartSize = 1000;

  void SetUp() override {
    UploadTest::SetUp();
    if (HasFatalFailure()) return;
    devserver::Settings settings;
    settings.part_size = kPartSize;
    StartServer(settings, &clock_);
  }

  // A devserver on `clock` (null: its own real clock) with a paired device.
  void StartServer(devserver::Settings settings, Clock* clock) {
    devserver::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.clock = clock;
    opts.settings = settings;
    auto s = devserver::Server::Start(opts);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    Pair();
  }

  // Pairs a device the way the agent does, with the admin API playing the user's phone.
  void Pair() {
    auto anon = api::NewAPIClient(server_->URL(), http_, "");
    ASSERT_TRUE(anon) << anon.error();
    api::PairingRequest req;
    req.agent_version = "0.2.0";
    req.capabilities = {"sync"};
    req.hostname = "pc-1";
    req.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto started = anon->StartPairingWithResponse(Context(), req);
    ASSERT_TRUE(started && started->JSON201) << (started ? started->Body : started.error().Text());
    Admin("POST", "/admin/pairings/claim", Json{{"code", started->JSON201->code}});
    auto status = anon->GetPairingWithResponse(Context(), started->JSON201->pairing_id,
                                               {api::Bearer(started->JSON201->poll_secret)});
    ASSERT_TRUE(status && status->JSON200 && status->JSON200->token);
    device_ = status->JSON200->device_id.value_or("");
    token_ = *status->JSON200->token;
    auto client = api::NewAPIClient(server_->URL(), http_, token_);
    ASSERT_TRUE(client) << client.error();
    api_ = std::make_shared<api::ClientWithResponses>(std::move(*client));
  }

  // An admin call; the answer's body.
  std::string AdminRaw(const std::string& method, const std::string& path,
                       const Json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = server_->URL() + path;
    if (!body.is_null()) req.body = net::Body::Bytes(body.dump());
    auto rsp = http_->Do(Context(), req);
    EXPECT_TRUE(rsp) << rsp.error();
    if (!rsp) return "";
    auto text = rsp->ReadAll(std::uint64_t{2} << 30);
    EXPECT_TRUE(text) << text.error();
    last_admin_status_ = rsp->status_code;
    return text.value_or("");
  }
  // An admin call whose answer is JSON.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Json::parse(AdminRaw(method, path, body), nullptr, false);
  }

  Json SetFaults(const Json& faults) { return Admin("PUT", "/admin/faults", faults); }

  // The devserver's uploads of the device, in no particular order.
  Json Uploads() { return Admin("GET", "/admin/devices/" + device_ + "/uploads")["uploads"]; }
  // The devserver's upload of an outbox item (a completed one when there are several).
  Json UploadOf(std::int64_t item_id) {
    auto got = box_->Get(Context(), item_id);
    EXPECT_TRUE(got) << got.error();
    Json found;
    for (const auto& u : Uploads()) {
      if (got && u["idempotency_key"] == got->first.idempotency_key &&
          (found.is_null() || u["status"] == "completed")) {
        found = u;
      }
    }
    EXPECT_FALSE(found.is_null()) << "no upload for item " << item_id;
    return found;
  }
  std::string StoredContent(const std::string& upload_id) {
    return AdminRaw("GET", "/admin/uploads/" + upload_id + "/content");
  }

  std::int64_t Enqueue(const std::string& path, const std::string& purpose = "run") {
    Request r;
    r.path = path;
    r.purpose = purpose;
    auto id = up_->Enqueue(Context(), r);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }

  // One delivery of the item, as the "upload" loop makes it.
  Error Deliver(std::int64_t id, const Context& ctx = Context()) {
    auto got = box_->Get(Context(), id);
    if (!got) return got.error();
    return up_->Handler(api_)(ctx, got->first);
  }

  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<api::ClientWithResponses> api_;
  std::string device_;
  std::string token_;
  int last_admin_status_ = 0;
};

}  // namespace tobrinel::upload::testing
