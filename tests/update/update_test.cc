#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "base/files.h"
#include "crypto/sha256.h"
#include "devserver/server.h"
#include "platform/platform.h"
#include "testing/http_server.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::update {
namespace {

using ::testing::HasSubstr;

// Verify and Start as the updater sees them; no OS involved.
class FakeInstaller final : public platform::Installer {
 public:
  Error Verify(const std::string& path, const std::string& signer) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(mu_);
      verified.push_back(path);
      signers.push_back(signer);
      hook = on_verify;
    }
    if (hook) hook(path);
    std::lock_guard l(mu_);
    return verify_err;
  }
  // The version in the file's name, as our setup programs are named, unless the test says
  // otherwise.
  Result<std::string> FileVersion(const std::string& path) override {
    std::lock_guard l(mu_);
    if (!file_version.empty()) return file_version;
    std::string name = FromPath(ToPath(path).filename());
    const std::string prefix = "TobrinelSetup-", suffix = ".exe";
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + suffix.size()) {
      return Fail(Error::Wrap("installer: version", platform::ErrNotFound()));
    }
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  }
  Error Start(const std::string& path, const std::vector<std::string>& args) override {
    std::lock_guard l(mu_);
    started.push_back(path);
    start_args = args;
    return start_err;
  }
  std::mutex mu_;
  std::string file_version;
  std::function<void(const std::string&)> on_verify;  // runs during Verify, outside the lock
  Error verify_err, start_err;
  std::vector<std::string> verified, signers, started;
  std::vector<std::string> start_args;
};

// What the feed server serves as the installer: 100012 bytes.
std::string SetupBytes() {
  std::string s(100000, 'x');
  s.append("MZ-installer");
  return s;
}

// A release feed and its downloads on loopback.
class FeedServer {
 public:
  FeedServer()
      : server_([this](::tobrinel::testing::Exchange& x) {
          std::lock_guard l(mu_);
          paths_.push_back(x.request.Path());
          if (x.request.Path() == "/desktop/stable/latest.json") {
            x.response.status = feed_status;
            x.response.body = feed.dump();
          } else if (x.request.Path() == "/dl/TobrinelSetup.exe") {
            x.response.status = download_status;
            x.response.body = setup + extra;
          } else {
            x.response.status = 404;
          }
        }) {}
  std::string FeedURL() const { return server_.Url() + "/desktop/stable/latest.json"; }
  // A feed for `version` that announces the installer exactly.
  void Release(const std::string& version) {
    std::lock_guard l(mu_);
    feed = {{"version", version},
            {"url", "../../dl/TobrinelSetup.exe"},
            {"sha256", *crypto::Sha256Hex(setup)},
            {"size", setup.size()},
            {"released_at", "2026-01-01T00:00:00Z"}};
  }
  int Downloads() {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), "/dl/TobrinelSetup.exe"));
  }
  int FeedReads() {
    std::lock_guard l(mu_);
    return static_cast<int>(
        std::count(paths_.begin(), paths_.end(), "/desktop/stable/latest.json"));
  }

  std::mutex mu_;
  nlohmann::json feed;
  int feed_status = 200, download_status = 200;
  std::string setup = SetupBytes();
  std::string extra;  // sent after the installer, beyond the announced size

 private:
  std::vector<std::string> paths_;
  ::tobrinel::testing::HttpServer server_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Updater> Make(const std::string& current = "0.2.0-rc.2") {
    Options o;
    o.feed_url = server.FeedURL();
    o.current = current;
    o.dir = dir.Join("updates");
    o.http = net::NewHttpClient();
    o.installer = installer;
    o.log = log::Logger(logs);
    o.clock = &clock;
    o.signer = "Tobrinel Ltd";
    return std::make_unique<Updater>(std::move(o));
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ToPath(dir.Join("updates")), ec)) {
      out.insert(FromPath(e.path().filename()));
    }
    return out;
  }
  std::string Updates(const std::string& name) { return JoinPath(dir.Join("updates"), name); }
  void WritePending(const std::string& body) {
    ASSERT_FALSE(MkdirAll(dir.Join("updates")));
    ASSERT_FALSE(WriteFileAtomic(Updates("pending.json"), body));
  }

  ::tobrinel::testing::TempDir dir;
  FeedServer server;
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<::tobrinel::testing::LogRecorder> logs =
      std::make_shared<::tobrinel::testing::LogRecorder>();
  FakeClock clock;
};

TEST_F(UpdaterTest, EnabledOnlyForReleaseBuildsWithInstallerAndFolder) {
  EXPECT_TRUE(Make("0.2.0-rc.2")->Enabled());
  EXPECT_FALSE(Make("0.3.0-dev.1")->Enabled());
  EXPECT_FALSE(Make("0.3.0-rc.1.devbuild")->Enabled());
  EXPECT_FALSE(Make("not a version")->Enabled());
  installer = nullptr;
  EXPECT_FALSE(Make()->Enabled());

  // A development build reads no feed and starts nothing, even with a pending record.
  installer = std::make_shared<FakeInstaller>();
  server.Release("9.0.0");
  auto dev = Make("0.3.0-dev");
  auto v = dev->Check(Context());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "");
  EXPECT_EQ(server.FeedReads(), 0);
  WritePending(R"({"version":"9.0.0","file":"TobrinelSetup-9.0.0.exe","sha256":"00"})");
  EXPECT_FALSE(dev->ApplyPending());
  EXPECT_TRUE(Files().count("pending.json"));
}

TEST(FeedURL, EnvironmentThenBuildSetting) {
  EXPECT_EQ(FeedURL("http://127.0.0.1:1/f.json"), "http://127.0.0.1:1/f.json");
  const std::string def = FeedURL("");
  EXPECT_EQ(def.rfind("https://", 0), 0u) << def;
  EXPECT_THAT(def, ::testing::EndsWith("/desktop/stable/latest.json"));
  EXPECT_EQ(ExpectedSigner().size(), 12u);
}

TEST_F(UpdaterTest, NewerVersionIsDownloadedVerifiedAndRecorded) {
  server.Release("v0.2.0");  // the release of our release candidate
  auto u = Make();
  auto v = u->Check(Context());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "v0.2.0");
  EXPECT_EQ(Files(), (std::set<std::string>{"pending.json", "TobrinelSetup-0.2.0.exe"}));
  auto body = ReadFileCapped(Updates("TobrinelSetup-0.2.0.exe"), 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, server.setup);
  auto pending = nlohmann::json::parse(*ReadFileCapped(Updates("pending.json"), 4096));
  EXPECT_EQ(pending, (nlohmann::json{{"version", "v0.2.0"},
                                     {"file", "TobrinelSetup-0.2.0.exe"},
                                     {"sha256", *crypto::Sha256Hex(server.setup)}}));
  ASSERT_EQ(installer->verified.size(), 1u);
  EXPECT_EQ(installer->verified[0], Updates("TobrinelSetup-0.2.0.exe"));
  EXPECT_EQ(installer->signers[0], "Tobrinel Ltd");

  // The next check finds it pending: checked again, not downloaded again. An upper-case hash in
  // the feed is the same hash.
  {
    std::lock_guard l(server.mu_);
    std::string h = server.feed["sha256"];
    std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    server.feed["sha256"] = h;
  }
  v = u->Check(Context());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "v0.2.0");
  EXPECT_EQ(server.Downloads(), 1);
  EXPECT_EQ(installer->verified.size(), 2u);

  // The next start verifies once more and starts it with the update arguments.
  EXPECT_TRUE(u->ApplyPending());
  ASSERT_EQ(installer->started.size(), 1u);
  EXPECT_EQ(installer->started[0], Updates("TobrinelSetup-0.2.0.exe"));
  EXPECT_EQ(installer->start_args, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                             "/NORESTART", "/TOBRINELUPDATE"}));
  EXPECT_EQ(installer->verified.size(), 3u);
  ASSERT_EQ(logs->Find("update started").size(), 1u);

  // The record went before the installer started; the start after the installation removes
  // what is left.
  EXPECT_EQ(Files(), std::set<std::string>{"TobrinelSetup-0.2.0.exe"});
  auto after = Make("0.2.0");
  EXPECT_FALSE(after->ApplyPending());
  EXPECT_EQ(Files(), std::set<std::string>{});
  EXPECT_EQ(installer->started.size(), 1u);
}

// An installation that does not bring the promised version must not be started again at every
// start, and an installer whose own version is not the feed's never becomes pending or starts.
TEST_F(UpdaterTest, AnUpdateStartsOnceAndOnlyWithThePromisedVersion) {
  const std::string setup = "MZ setup";
  const std::string sha = *crypto::Sha256Hex(setup);
  auto stage = [&] {
    ASSERT_FALSE(MkdirAll(dir.Join("updates")));
    ASSERT_FALSE(WriteFileAtomic(Updates("TobrinelSetup-1.0.0.exe"), setup));
    WritePending(nlohmann::json{{"version", "1.0.0"},
                                {"file", "TobrinelSetup-1.0.0.exe"},
                                {"sha256", sha}}
                     .dump());
  };
  stage();
  EXPECT_TRUE(Make("0.9.0")->ApplyPending());
  EXPECT_EQ(installer->started.size(), 1u);
  // The installer ran, yet this is still 0.9.0 (it installed something else, or failed
  // silently): the next starts run this version and start nothing.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Make("0.9.0")->ApplyPending());
  EXPECT_EQ(installer->started.size(), 1u);
  EXPECT_EQ(Files(), std::set<std::string>{});

  // An installer that calls itself another version than its record: refused at the start, also
  // when it would be older than the running version.
  for (const char* own : {"1.0.1", "0.8.0", "1.0.0-rc.1"}) {
    SCOPED_TRACE(own);
    stage();
    installer->file_version = own;
    EXPECT_FALSE(Make("0.9.0")->ApplyPending());
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
  EXPECT_EQ(installer->started.size(), 1u);
  auto refused = logs->Find("pending update refused");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(std::get<Error>(::tobrinel::testing::AttrOf(refused[1], "err")).Text(),
            "installer: version \"0.8.0\", feed says \"1.0.0\"");

  // "v1.0.0" in the feed and "1.0.0" in the installer are one version; "1.0.1" is not, and such
  // a download never becomes pending.
  installer->file_version = "1.0.0";
  server.Release("v1.0.0");
  auto v = Make()->Check(Context());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "v1.0.0");
  std::filesystem::remove_all(ToPath(dir.Join("updates")));
  installer->file_version = "1.0.1";
  v = Make()->Check(Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "installer: version \"1.0.1\", feed says \"v1.0.0\"");
  EXPECT_EQ(Files(), std::set<std::string>{});
}

// The installer is checked and started as one file: while the checks run, nobody can change it.
TEST_F(UpdaterTest, TheCheckedInstallerCannotBeChangedBeforeItStarts) {
  if (platform::OSName() != "windows") {
    GTEST_SKIP() << "only Windows keeps others from writing to a file that is open";
  }
  const std::string setup = "MZ setup";
  ASSERT_FALSE(MkdirAll(dir.Join("updates")));
  ASSERT_FALSE(WriteFileAtomic(Updates("TobrinelSetup-1.0.0.exe"), setup));
  WritePending(nlohmann::json{{"version", "1.0.0"},
                              {"file", "TobrinelSetup-1.0.0.exe"},
                              {"sha256", *crypto::Sha256Hex(setup)}}
                   .dump());
  std::vector<std::string> tampering;
  installer->on_verify = [&](const std::string& path) {
    std::ofstream out(ToPath(path), std::ios::binary | std::ios::trunc);
    tampering.push_back(out.is_open() ? "opened for writing" : "refused");
    std::error_code ec;
    std::filesystem::rename(ToPath(path), ToPath(path + ".moved"), ec);
    tampering.push_back(ec ? "rename refused" : "renamed");
  };
  EXPECT_TRUE(Make()->ApplyPending());
  EXPECT_EQ(tampering, (std::vector<std::string>{"refused", "rename refused"}));
  EXPECT_EQ(*ReadFileCapped(Updates("TobrinelSetup-1.0.0.exe"), 1024), setup);
}

TEST_F(UpdaterTest, TheFeedIsReadOverHttpsOnly) {
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"http://downloads.example/desktop/stable/latest.json", true},
      {"HTTP://downloads.example/latest.json", true},
      {"ftp://downloads.example/latest.json", true},
      {"http://127.0.0.1.example/latest.json", true},
      {"file:///C:/latest.json", true},
      {"http://user:secret@evil.example/latest.json?token=x", true},
      {"https://127.0.0.1:1/latest.json", false},
      {"http://127.0.0.1:1/latest.json", false},
      {"http://[::1]:1/latest.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Options o;
    o.feed_url = c.url;
    o.current = "0.2.0-rc.2";
    o.dir = dir.Join("updates");
    o.http = net::NewHttpClient();
    o.installer = installer;
    o.clock = &clock;
    auto v = Updater(std::move(o)).Check(Context());
    ASSERT_FALSE(v);  // nothing listens on port 1
    EXPECT_EQ(v.error().Text().find("is not https") != std::string::npos, c.refused)
        << v.error();
    EXPECT_EQ(v.error().Text().find("secret"), std::string::npos) << v.error();
  }
  EXPECT_EQ(server.FeedReads(), 0);
}

TEST_F(UpdaterTest, RefusedFeedsAndDownloadsLeaveNothingBehind) {
  const std::string good = *crypto::Sha256Hex(SetupBytes());
  struct Case {
    const char* name;
    std::function<void(FeedServer&, FakeInstaller&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"latest", [](FeedServer& s, FakeInstaller&) { s.feed["version"] = "latest"; },
       "feed: version \"latest\" is not semver"},
      {"feed status", [](FeedServer& s, FakeInstaller&) { s.feed_status = 503; }, "feed: HTTP 503"},
      {"not json", [](FeedServer& s, FakeInstaller&) { s.feed = "{"; }, "feed: "},
      {"other host",
       [](FeedServer& s, FakeInstaller&) { s.feed["url"] = "https://evil.example/x.exe"; },
       "feed: setup url \"https://evil.example/x.exe\" is not on 127.0.0.1:"},
      {"other scheme",
       [](FeedServer& s, FakeInstaller&) {
         std::string u = s.FeedURL();
         s.feed["url"] = "https" + u.substr(4);
       },
       "is not on 127.0.0.1:"},
      {"size 0", [](FeedServer& s, FakeInstaller&) { s.feed["size"] = 0; },
       "feed: bad size or hash for 1.0.0"},
      {"size negative", [](FeedServer& s, FakeInstaller&) { s.feed["size"] = -5; },
       "feed: bad size or hash for 1.0.0"},
      {"size over 400 MiB",
       [](FeedServer& s, FakeInstaller&) { s.feed["size"] = (400ull << 20) + 1; },
       "feed: bad size or hash for 1.0.0"},
      {"hash 63", [&](FeedServer& s, FakeInstaller&) { s.feed["sha256"] = good.substr(1); },
       "feed: bad size or hash for 1.0.0"},
      {"download status", [](FeedServer& s, FakeInstaller&) { s.download_status = 404; },
       "download: HTTP 404"},
      {"one byte over", [](FeedServer& s, FakeInstaller&) { s.extra.push_back('!'); },
       "download: 100013 bytes, feed says 100012"},
      {"short", [](FeedServer& s, FakeInstaller&) { s.feed["size"] = 100013; },
       "download: 100012 bytes, feed says 100013"},
      {"bad hash", [&](FeedServer& s, FakeInstaller&) { s.feed["sha256"] = std::string(64, 'A'); },
       "sha256 " + good + ", feed says " + std::string(64, 'a')},
      {"signature",
       [](FeedServer&, FakeInstaller& i) { i.verify_err = Error("signature: signed by \"X\""); },
       "signature: signed by \"X\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Release("1.0.0");
    server.feed_status = server.download_status = 200;
    server.extra.clear();
    installer->verify_err = Error();
    {
      std::lock_guard l(server.mu_);
      c.setup(server, *installer);
    }
    auto v = Make()->Check(Context());
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
  // Refused before any download: everything but the download and file checks.
  EXPECT_EQ(server.Downloads(), 5);
  EXPECT_EQ(logs->Find("downloaded update refused").size(), 2u);
}

TEST_F(UpdaterTest, OlderOrEqualVersionsAreIgnored) {
  for (const char* v : {"0.2.0-rc.1", "v0.1.9", "0.2.0-rc.2"}) {
    server.Release(v);
    auto got = Make()->Check(Context());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "");
  }
  EXPECT_EQ(server.Downloads(), 0);
  auto ignored = logs->Find("feed offers an older version; ignored");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(std::get<std::string>(::tobrinel::testing::AttrOf(ignored[0], "feed")), "0.2.0-rc.1");
}

TEST_F(UpdaterTest, ApplyPendingRefusesBadRecordsAndKeepsOneThatCannotStart) {
  const std::string setup = "MZ setup";
  const std::string sha = *crypto::Sha256Hex(setup);
  auto stage = [&](const std::string& file, const std::string& pending) {
    ASSERT_FALSE(MkdirAll(dir.Join("updates")));
    ASSERT_FALSE(WriteFileAtomic(Updates("TobrinelSetup-1.0.0.exe"), setup));
    ASSERT_FALSE(WriteFileAtomic(Updates("TobrinelSetup-0.9.0.exe.part"), "partial"));
    ASSERT_FALSE(WriteFileAtomic(Updates("keep.txt"), "not ours"));
    WritePending(pending.empty()
                     ? nlohmann::json{{"version", "1.0.0"}, {"file", file}, {"sha256", sha}}.dump()
                     : pending);
  };
  const std::set<std::string> cleared{"keep.txt"};
  for (const std::string bad : {"../TobrinelSetup-1.0.0.exe", "sub\\TobrinelSetup-1.0.0.exe",
                                "C:TobrinelSetup-1.0.0.exe", ""}) {
    SCOPED_TRACE(bad);
    stage(bad, "");
    EXPECT_FALSE(Make()->ApplyPending());
    EXPECT_EQ(Files(), cleared);
  }
  stage("", "not json");
  EXPECT_FALSE(Make()->ApplyPending());
  EXPECT_EQ(Files(), cleared);
  EXPECT_EQ(logs->Find("pending update unreadable; removed").size(), 5u);
  EXPECT_TRUE(installer->started.empty());

  // The installer changed on disk since it was checked: refused and removed.
  stage("TobrinelSetup-1.0.0.exe", "");
  ASSERT_FALSE(WriteFileAtomic(Updates("TobrinelSetup-1.0.0.exe"), "MZ tampered"));
  EXPECT_FALSE(Make()->ApplyPending());
  EXPECT_EQ(Files(), cleared);
  EXPECT_EQ(logs->Find("pending update refused").size(), 1u);

  // A signature that no longer passes: the same.
  stage("TobrinelSetup-1.0.0.exe", "");
  installer->verify_err = Error("signature: revoked");
  EXPECT_FALSE(Make()->ApplyPending());
  EXPECT_EQ(Files(), cleared);
  installer->verify_err = Error();

  // An installer that needs elevation cannot start: this version keeps running, and the record
  // stays for the next start.
  stage("TobrinelSetup-1.0.0.exe", "");
  installer->start_err = Error::Wrap("installer", platform::ErrRequiresElevation());
  EXPECT_FALSE(Make()->ApplyPending());
  EXPECT_EQ(installer->started.size(), 1u);
  EXPECT_TRUE(Files().count("pending.json"));
  EXPECT_TRUE(Files().count("TobrinelSetup-1.0.0.exe"));
  EXPECT_EQ(logs->Find("starting the update failed; keeping this version").size(), 1u);
  installer->start_err = Error();
  EXPECT_TRUE(Make()->ApplyPending());
}

TEST_F(UpdaterTest, RunChecksAtOnceThenDailyUntilCancelled) {
  server.Release("0.1.0");
  auto u = Make();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = ctx] { u->Run(c); });
  ASSERT_TRUE(clock.WaitForTimer(std::chrono::hours(24)));
  EXPECT_EQ(server.FeedReads(), 1);
  server.Release("0.2.0");
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return logs->Find("update ready for the next start").size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimer(std::chrono::hours(24)));
  server.feed_status = 500;
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(
      ::tobrinel::testing::WaitFor([&] { return logs->Find("update check failed").size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimer(std::chrono::hours(24)));
  cancel();
  t.join();
  EXPECT_EQ(server.FeedReads(), 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The whole path against the devserver's release feed: a release is published, found, downloaded,
// checked and recorded; the next start hands it to the installer.
TEST(UpdaterDevserver, PublishedReleaseIsPendingAndStartedAtTheNextStart) {
  devserver::ServerOptions so;
  so.listen = "127.0.0.1:0";
  auto server = devserver::Server::Start(so);
  ASSERT_TRUE(server) << server.error();
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient();
  auto admin = [&](const std::string& path, std::string body) {
    net::Request req;
    req.method = "PUT";
    req.url = (*server)->URL() + path;
    req.body = net::Body::Bytes(std::move(body));
    auto res = http->Do(Context(), req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status_code, 200);
    res->Close();
  };
  ::tobrinel::testing::TempDir dir;
  auto installer = std::make_shared<FakeInstaller>();
  auto make = [&](const std::string& current) {
    Options o;
    o.feed_url = (*server)->URL() + "/desktop/stable/latest.json";
    o.current = current;
    o.dir = dir.Join("updates");
    o.http = http;
    o.installer = installer;
    return std::make_unique<Updater>(std::move(o));
  };

  admin("/admin/feed/stable", R"({"version":"latest","url":"/x","sha256":"","size":1})");
  auto v = make("0.2.0-rc.2")->Check(Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "feed: version \"latest\" is not semver");

  admin("/admin/releases/stable/v0.2.0", "MZ a signed setup program");
  v = make("0.2.0-rc.2")->Check(Context());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "v0.2.0");
  const std::string setup = JoinPath(dir.Join("updates"), "TobrinelSetup-0.2.0.exe");
  EXPECT_EQ(*ReadFileCapped(setup, 1024), "MZ a signed setup program");

  EXPECT_TRUE(make("0.2.0-rc.2")->ApplyPending());
  ASSERT_EQ(installer->started, std::vector<std::string>{setup});
  EXPECT_EQ(installer->start_args, InstallerArgs());
  EXPECT_FALSE(make("0.2.0")->ApplyPending());
  EXPECT_FALSE(std::filesystem::exists(ToPath(setup)));
  EXPECT_EQ(installer->started.size(), 1u);
}

}  // namespace
}  // namespace tobrinel::update
