// The engine against the devserver's real REST API and control channel. The devserver claims
// every pairing at once (auto-claim), so a test sees the whole life of a device in a few hundred
// milliseconds: pair, go online, deliver, be revoked or removed, pair again.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/select.h"
#include "identity/identity.h"
#include "devserver/fixture.h"
#include "testing/counting_client.h"
#include "testing/platform_fakes.h"
#include "testing/testing.h"

namespace tobrinel::engine {
namespace {

using namespace std::chrono_literals;
using devserver::testing::Json;
using tobrinel::testing::CountingClient;
using tobrinel::testing::FakePlatform;
using tobrinel::testing::TempDir;
using tobrinel::testing::WaitFor;

class EngineTest : public devserver::testing::DevserverTest {
 protected:
  void SetUp() override { StartAutoClaimingServer(); }

  void TearDown() override {
    StopRun();
    if (engine_) {
      EXPECT_FALSE(engine_->Close());
    }
  }

  Options Defaults() {
    Options o;
    o.platform = platform_;
    o.http = http_client_;
    o.server_url = server_->URL() + "/";
    o.data_dir = dir_.path();
    o.device = Device{"pc-1", "anna", "linux", "0.2.0-rc.2", {"sync"}};
    return o;
  }

  void Make(Options o) {
    auto e = Engine::New(std::move(o));
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
  }

  void StartRun() {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = engine_->Run(ctx); });
  }

  void StopRun() {
    if (!run_.joinable()) return;
    cancel_();
    run_.join();
  }

  bool WaitOnline() {
    return WaitFor([&] { return engine_->Status().state == kOnline; });
  }

  // For an engine on fake_: moves its time on a second at a time until `cond` holds.
  bool Drive(const std::function<bool()>& cond, Duration step = 1s) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      if (cond()) return true;
      fake_.Advance(step);
      if (WaitFor(cond, 20ms)) return true;
    }
    return cond();
  }

  Options OnFakeClock() {
    Options o = Defaults();
    o.clock = &fake_;
    return o;
  }

  bool Active(const std::string& device) {
    const Json devices = Get("/admin/devices").json()["devices"];
    for (const auto& d : devices) {
      if (d["device_id"] == device) return d["state"] == "active";
    }
    return false;
  }

  std::string DeviceID() { return engine_->Status().device_id; }

  // Queues an upload that stays pending: the server's storage refuses every new upload.
  void QueueStuckUpload(std::int64_t* item) {
    ASSERT_EQ(SetFaults(Json{{"errors",
                              {{{"operation", "CreateUpload"}, {"status", 503}, {"count", 1000}}}}})
                  .status,
              200);
    const std::string file = dir_.Join("a.bin");
    ASSERT_FALSE(WriteFileAtomic(file, "payload"));
    upload::Request req;
    req.path = file;
    req.purpose = "sync";
    req.content_type = "application/octet-stream";
    req.idempotency_key = "u-1";
    auto up = engine_->Upload(Context(), req);
    ASSERT_TRUE(up) << up.error();
    *item = *up;
  }

  Json DeviceMessages(const std::string& dev, const std::string& type) {
    return Get("/admin/devices/" + dev + "/messages?type=" + type).json()["messages"];
  }

  TempDir dir_;
  FakeClock fake_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  RealClock real_clock_;
  std::shared_ptr<CountingClient> http_client_ =
      std::make_shared<CountingClient>(net::NewHttpClient(), real_clock_, "/v1/device/config");
  std::unique_ptr<Engine> engine_;
  std::thread run_;
  std::function<void()> cancel_;
  Error run_result_;
};

TEST_F(EngineTest, PairsGoesOnlineDeliversAndKeepsTheTokenOutOfItsStatus) {
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string dev = DeviceID();
  ASSERT_FALSE(dev.empty());

  // The identity is in the credential store; the status shows who we are but never the token.
  std::string token;
  for (const auto& [k, v] : platform_->keyring->Entries()) token += v;
  ASSERT_FALSE(token.empty());
  const std::string json = ToJSON(engine_->Status());
  EXPECT_NE(json.find("\"state\":\"online\""), std::string::npos) << json;
  EXPECT_EQ(json.find("pairing"), std::string::npos) << json;
  auto hello = Get("/admin/devices/" + dev + "/hellos").json()["hellos"];
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["message"]["platform"], "linux");

  protocol::RunState rs;
  rs.run_id = "r1";
  rs.state = "running";
  auto id = engine_->Send(Context(), "k-1", rs);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(WaitFor([&] { return DeviceMessages(dev, "run.state").size() == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    auto st = engine_->ItemState(Context(), *id);
    return st && *st == outbox::kDone;
  }));
}

TEST_F(EngineTest, RevokedDeviceForgetsDiscardsPendingAndPairsAgain) {
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string first = DeviceID();

  // An upload stuck behind failing storage stays pending until the device is revoked.
  std::int64_t up = 0;
  ASSERT_NO_FATAL_FAILURE(QueueStuckUpload(&up));

  ASSERT_EQ(Send("POST", "/admin/devices/" + first + "/revoke", nullptr).status, 200);
  ASSERT_TRUE(WaitFor([&] {
    const auto st = engine_->Status();
    return st.state == kOnline && !st.device_id.empty() && st.device_id != first;
  }));
  auto st = engine_->ItemState(Context(), up);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, outbox::kDead);
}

TEST_F(EngineTest, ResetRemovesTheDeviceOnTheServerAndPairsAgain) {
  Make(Defaults());
  // Without a session there is nothing to remove.
  EXPECT_FALSE(engine_->Reset(Context()));
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string first = DeviceID();

  EXPECT_FALSE(engine_->Reset(Context()));
  ASSERT_TRUE(WaitFor([&] {
    const auto st = engine_->Status();
    return st.state == kOnline && !st.device_id.empty() && st.device_id != first;
  }));
  auto devices = Get("/admin/devices").json()["devices"];
  for (const auto& d : devices) {
    if (d["device_id"] == first) {
      EXPECT_NE(d["state"], "active") << d.dump();
    }
  }
}

TEST_F(EngineTest, RunBatchWithoutAnExecutorIsAnsweredCapabilityUnavailable) {
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string dev = DeviceID();
  Json batch = {
      {"type", "run.batch"}, {"run_id", "run-1"}, {"batch_id", "b-7"}, {"actions", Json::array()}};
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev + "/messages", batch).status, 202);
  ASSERT_TRUE(WaitFor([&] { return DeviceMessages(dev, "error").size() == 1; }));
  Json err = DeviceMessages(dev, "error")[0]["message"];
  EXPECT_EQ(err["code"], "capability_unavailable");
  EXPECT_EQ(err["ref"], "b-7");
}

TEST_F(EngineTest, ConfigChangedWithTheCurrentEtagFetchesNothing) {
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string dev = DeviceID();
  ASSERT_TRUE(WaitFor([&] { return engine_->HasConfig(); }));
  const int before = http_client_->Count();

  Json cfg = Get("/admin/devices/" + dev + "/config").json();
  const std::string etag = cfg.value("etag", "");
  ASSERT_FALSE(etag.empty()) << cfg.dump();
  Json same = {{"type", "config.changed"}, {"etag", etag}};
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev + "/messages", same).status, 202);
  // A changed configuration, sent after the same-etag notice, proves the notice was handled.
  Json patch = {{"execute", {{"app_allowlist", {"notepad.exe"}}}}};
  ASSERT_EQ(Send("PATCH", "/admin/devices/" + dev + "/config", patch).status, 200);
  ASSERT_TRUE(WaitFor([&] { return engine_->AppAllowlist().size() == 1; }));
  EXPECT_EQ(http_client_->Count(), before + 1);
}

TEST_F(EngineTest, AResetWhoseCallerGaveUpIsWithdrawn) {
  // The session is busy with a message while the caller gives up on its Reset.
  Event release;
  std::atomic<int> handled{0};
  Options o = Defaults();
  o.handle = [&](const Context&, const protocol::Message&, const Reply&) {
    if (++handled == 1) (void)Wait(Context(), release);
  };
  Make(o);
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string dev = DeviceID();
  Json cancel_run = {{"type", "run.cancel"}, {"run_id", "r1"}};
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev + "/messages", cancel_run).status, 202);
  ASSERT_TRUE(WaitFor([&] { return handled == 1; }));

  auto [gone, give_up] = WithCancel(Context());
  give_up();
  EXPECT_TRUE(Is(engine_->Reset(gone), ErrCanceled()));
  release.Fire();
  // The session goes on with the same device: the next message reaches the same handler.
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev + "/messages", cancel_run).status, 202);
  ASSERT_TRUE(WaitFor([&] { return handled == 2; }));
  EXPECT_EQ(DeviceID(), dev);
  EXPECT_TRUE(Active(dev));
}

TEST_F(EngineTest, AResetWhileConnectingRemovesTheDevice) {
  // The first configuration fetch hangs until the server's clock moves on.
  ASSERT_EQ(SetFaults(Json{{"delays", {{{"operation", "GetConfig"}, {"seconds", 5}}}}}).status,
            200);
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitFor([&] { return http_client_->Count() == 1; }));
  const std::string first = DeviceID();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(engine_->Status().state, kConnecting);

  Error reset_result(Error("not returned"));
  std::atomic<bool> returned{false};
  std::thread resetter([&] {
    reset_result = engine_->Reset(Context());
    returned = true;
  });
  ASSERT_EQ(Send("DELETE", "/admin/faults", Json::object()).status, 200);
  clock_.Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  resetter.join();
  EXPECT_FALSE(reset_result) << reset_result;
  EXPECT_FALSE(Active(first));
  ASSERT_TRUE(WaitFor([&] {
    const auto st = engine_->Status();
    return st.state == kOnline && !st.device_id.empty() && st.device_id != first;
  }));
}

TEST_F(EngineTest, ForgettingDiscardsTheOldItemsBeforeTheIdentityAndRetriesUntilItCan) {
  auto sink = std::make_shared<tobrinel::testing::LogSink>();
  Options o = OnFakeClock();
  o.log = log::Logger(log::NewJSONHandler(sink, log::Level::Info));
  Make(o);
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string first = DeviceID();
  std::int64_t up = 0;
  ASSERT_NO_FATAL_FAILURE(QueueStuckUpload(&up));

  // The outbox refuses every change, as it does while another program holds it locked.
  ASSERT_FALSE(engine_->outbox().DB().ExecScript(Context(), "PRAGMA query_only = ON"));
  ASSERT_EQ(Send("POST", "/admin/devices/" + first + "/revoke", nullptr).status, 200);
  ASSERT_TRUE(Drive([&] {
    return sink->Records("discarding outbox items failed; retrying").size() >= 2;
  })) << sink->Dump();
  // However long that lasts, the old identity stays and no new device is paired.
  for (int i = 0; i < 5; ++i) fake_.Advance(60s);
  EXPECT_EQ(platform_->keyring->Entries().count("device"), 1u);
  EXPECT_EQ(DeviceID(), first);

  ASSERT_FALSE(engine_->outbox().DB().ExecScript(Context(), "PRAGMA query_only = OFF"));
  ASSERT_EQ(Send("DELETE", "/admin/faults", Json::object()).status, 200);
  ASSERT_TRUE(Drive([&] {
    const auto st = engine_->Status();
    return st.state == kOnline && !st.device_id.empty() && st.device_id != first;
  }));
  auto st = engine_->ItemState(Context(), up);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, outbox::kDead);
}

TEST_F(EngineTest, AMissingConfigurationIsFetchedAgainWithBackoff) {
  ASSERT_EQ(SetFaults(Json{{"errors", {{{"operation", "GetConfig"}, {"status", 500}, {"count", 2}}}}})
                .status,
            200);
  Make(OnFakeClock());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(http_client_->Count(), 1);
  EXPECT_TRUE(engine_->Status().device_name.empty());
  // 1 s after the failed first fetch, then 2 s after the second.
  ASSERT_TRUE(fake_.WaitForTimer(1s));
  fake_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return http_client_->Count() == 2; }));
  ASSERT_TRUE(Drive([&] { return !engine_->Status().device_name.empty(); }));
  EXPECT_EQ(http_client_->Count(), 3);
  // Once there is a configuration, nothing more is fetched.
  for (int i = 0; i < 3; ++i) fake_.Advance(60s);
  EXPECT_EQ(http_client_->Count(), 3);
}

TEST_F(EngineTest, APairingCodeThatArrivesExpiredIsAskedAgainOnlyAfterBackoff) {
  ASSERT_EQ(
      Send("PUT", "/admin/settings", Json{{"auto_claim", false}, {"pairing_ttl_seconds", 1}})
          .status,
      200);
  // The agent's clock is a day ahead of the server's, too far for the clock correction: every
  // code it gets is already over.
  fake_.Advance(24h);
  std::atomic<int> codes{0};
  Options o = OnFakeClock();
  o.on_pairing_code = [&](const identity::PairingCode&) { ++codes; };
  Make(o);
  StartRun();
  ASSERT_TRUE(WaitFor([&] { return codes == 1; }));
  ASSERT_TRUE(fake_.WaitForTimer(1s));
  EXPECT_EQ(codes, 1);
  auto st = engine_->Status();
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->code, "pairing_failed");
  fake_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return codes == 2; }));
  ASSERT_TRUE(fake_.WaitForTimer(2s));
  EXPECT_EQ(codes, 2);
}

TEST(EngineStatusTest, AnErrorKeepsItsSinceWhileItsCodeStays) {
  TempDir dir;
  FakeClock clock;
  Options o;
  o.platform = std::make_shared<FakePlatform>();
  o.http = net::NewHttpClient();
  o.data_dir = dir.path();
  o.clock = &clock;
  auto e = Engine::New(o);
  ASSERT_TRUE(e) << e.error();
  Engine& en = **e;

  en.SetError("upload_failed", "first");
  const Time first = en.Status().error->since;
  clock.Advance(5s);
  en.SetError("upload_failed", "second");
  EXPECT_EQ(en.Status().error->since, first);
  EXPECT_EQ(en.Status().error->message, "second");
  en.ClearError("other_code");
  EXPECT_TRUE(en.Status().error);
  en.SetError("keyring_unavailable", "third");
  EXPECT_EQ(en.Status().error->since, first + 5s);
  en.ClearError("keyring_unavailable");
  EXPECT_FALSE(en.Status().error);

  // The same image key twice is one file and one queued upload.
  ASSERT_FALSE(en.UploadImage(Context(), "run-1/step-1", "png-bytes"));
  ASSERT_FALSE(en.UploadImage(Context(), "run-1/step-1", "png-bytes"));
  auto counts = en.outbox().Counts(Context());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ((*counts)[std::string(outbox::kPending)], 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("images")),
                          std::filesystem::directory_iterator{}),
            1);
  EXPECT_FALSE(en.Close());
}

TEST(EngineGuardTest, AHangingCredentialStoreIsReportedAndTheEngineCarriesOnWhenItAnswers) {
  TempDir dir;
  tobrinel::testing::RecordingClock clock;
  auto plat = std::make_shared<FakePlatform>();
  plat->keyring->Hang();
  Options o;
  o.platform = plat;
  o.http = net::NewHttpClient();
  o.server_url = "http://127.0.0.1:1/";  // pairing fails; the test ends before it matters
  o.data_dir = dir.path();
  o.clock = &clock;
  o.stall_timeout = 10s;
  auto made = Engine::New(o);
  ASSERT_TRUE(made) << made.error();
  auto en = std::move(*made);

  auto [ctx, cancel] = WithCancel(Context());
  Error result;
  std::thread run([&, c = ctx] { result = en->Run(c); });
  ASSERT_TRUE(WaitFor([&] { return plat->keyring->Blocked() == 1; }));
  ASSERT_TRUE(clock.fake.WaitForTimer(10s));
  clock.fake.Advance(10s);
  ASSERT_TRUE(WaitFor([&] {
    auto st = en->Status();
    return st.error && st.error->code == "keyring_unavailable";
  }));
  // The engine itself stays responsive while the store hangs.
  EXPECT_EQ(en->Status().state, kConnecting);

  plat->keyring->Release();
  ASSERT_TRUE(WaitFor([&] { return en->Status().state == kPairing; }));
  // Pairing may already report its own trouble (there is no server); the store's is gone.
  const auto err = en->Status().error;
  EXPECT_TRUE(!err || err->code != "keyring_unavailable") << err->code;

  // A store that hangs again at cancellation does not hold up the end of Run.
  plat->keyring->Hang();
  cancel();
  run.join();
  EXPECT_TRUE(Is(result, ErrCanceled())) << result;
  plat->keyring->Release();
  en.reset();  // joins any call still inside the store
}

TEST(EngineGuardTest, AStoreThatNeverAnswersNeitherHoldsUpTheEndNorWritesIntoIt) {
  TempDir dir;
  FakeClock clock;
  auto plat = std::make_shared<FakePlatform>();
  // A stored identity: the late answer has something to hand back.
  plat->keyring->Put("device", identity::ToJSON({"http://127.0.0.1:1/", "dev-1", "tok", "key"}));
  plat->keyring->Hang();
  Options o;
  o.platform = plat;
  o.http = net::NewHttpClient();
  o.data_dir = dir.path();
  o.clock = &clock;
  auto made = Engine::New(o);
  ASSERT_TRUE(made) << made.error();
  auto en = std::move(*made);

  auto [ctx, cancel] = WithCancel(Context());
  Error result;
  std::atomic<bool> returned{false};
  std::thread run([&, c = ctx] {
    result = en->Run(c);
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return plat->keyring->Blocked() == 1; }));
  ASSERT_TRUE(clock.WaitForTimer(10s));
  clock.Advance(10s);
  ASSERT_TRUE(WaitFor([&] {
    auto st = en->Status();
    return st.error && st.error->code == "keyring_unavailable";
  }));
  // After the warning only the answer or the end of the context ends the wait.
  cancel();
  const bool ended = WaitFor([&] { return returned.load(); }, 10s);
  if (!ended) plat->keyring->Release();
  run.join();
  ASSERT_TRUE(ended) << "Run did not end while the store hung";
  EXPECT_TRUE(Is(result, ErrCanceled())) << result;

  // Quitting does not wait for the store.
  std::atomic<bool> destroyed{false};
  std::thread destroy([&] {
    en.reset();
    destroyed = true;
  });
  const bool gone = WaitFor([&] { return destroyed.load(); }, 10s);
  plat->keyring->Release();
  destroy.join();
  EXPECT_TRUE(gone) << "destroying the engine waited for the hanging store";
  // The late answer goes into the abandoned call's own record; its task then lets go of the store.
  EXPECT_TRUE(WaitFor([&] { return plat->keyring.use_count() == 1; }));
}

TEST_F(EngineTest, SyncsOnlyChosenFoldersAndNeverItsOwnData) {
  ASSERT_FALSE(WriteFileAtomic(dir_.Join("keyring.json"), "{\"token\":\"secret\"}"));
  TempDir docs;
  ASSERT_FALSE(WriteFileAtomic(docs.Join("a.txt"), "a"));
  Make(Defaults());
  StartRun();
  ASSERT_TRUE(WaitOnline());
  const std::string dev = DeviceID();

  // The service asks for the agent's data directory and for a folder nobody chose here.
  Json scopes = Json::array(
      {Json{{"id", "own"}, {"path", dir_.path()}}, Json{{"id", "docs"}, {"path", docs.path()}}});
  ASSERT_EQ(Send("PATCH", "/admin/devices/" + dev + "/config",
                 Json{{"capabilities", {"sync"}}, {"sync", {{"scopes", scopes}}}})
                .status,
            200);
  const std::vector<sync::RefusedScope> both{{"own", dir_.path(), "data_dir"},
                                             {"docs", docs.path(), "not_chosen"}};
  ASSERT_TRUE(WaitFor([&] {
    auto st = engine_->Status();
    return st.sync && st.sync->refused == both;
  }));
  const std::string json = ToJSON(engine_->Status());
  EXPECT_NE(json.find(R"("refused":[{"id":"own","path":)"), std::string::npos) << json;

  // The user chooses the folder on this PC: it goes up; the data directory still does not.
  ASSERT_FALSE(engine_->chosen_folders().Add(docs.path()));
  ASSERT_TRUE(WaitFor([&] {
    auto ups = Get("/admin/devices/" + dev + "/uploads").json()["uploads"];
    return ups.size() == 1 && !ups[0]["completed_at"].is_null();
  }));
  auto ups = Get("/admin/devices/" + dev + "/uploads").json()["uploads"];
  EXPECT_EQ(ups[0]["request"]["filename"], "a.txt");
  auto st = engine_->Status();
  ASSERT_TRUE(st.sync);
  EXPECT_EQ(st.sync->refused, (std::vector<sync::RefusedScope>{{"own", dir_.path(), "data_dir"}}));
}

}  // namespace
}  // namespace tobrinel::engine
