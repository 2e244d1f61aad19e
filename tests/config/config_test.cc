// The configuration manager against a scripted server on loopback: conditional refresh by entity
// tag, the cache file's exact form, and what a failure leaves behind.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/transport.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tobrinel::config {
namespace {

using ::testing::StartsWith;

// The server's answer. Its unknown_key must be ignored and must not reach the cache, as kCacheText
// shows.
const char kConfigBody[] =
    R"({"capabilities":["sync","execute"],"device_id":"dev_1","device_name":"Anna's PC",)"
    R"("execute":{"app_allowlist":["notepad.exe"],"consent":{"granted_at":"2026-03-01T10:15:30Z"}},)"
    R"("heartbeat_interval_seconds":15,"sync":{"scopes":[{"id":"s1","path":"C:\\Docs"}]},)"
    R"("unknown_key":1})";

// The exact bytes expected on disk: the entity tag comes first, the indent is two spaces, and no
// newline ends the file. The tag's own quotes belong to its value, hence the escapes.
const char kCacheText[] = R"({
  "etag": "\"v1\"",
  "capabilities": [
    "sync",
    "execute"
  ],
  "device_id": "dev_1",
  "device_name": "Anna's PC",
  "execute": {
    "app_allowlist": [
      "notepad.exe"
    ],
    "consent": {
      "granted_at": "2026-03-01T10:15:30Z"
    }
  },
  "heartbeat_interval_seconds": 15,
  "sync": {
    "scopes": [
      {
        "id": "s1",
        "path": "C:\\Docs"
      }
    ]
  }
})";

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A missing file
// reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder must already exist, as the stream does not create it. The temporary stream closes at
// the end of the statement, so the next read sees the whole text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Joins a Manager to a local server whose next answer the test sets. The handler and the test
// share answer_ and if_none_match_, and both sides take mu_ before touching them. A test calls
// Answer, then Refresh, and then compares the memory state, the cache file and the recorded
// headers.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest()
      : server_([this](testing::Exchange& ex) {
          std::lock_guard<std::mutex> l(mu_);
          if_none_match_.push_back(ex.request.HeaderCount("If-None-Match") > 0
                                       ? ex.request.Header("If-None-Match")
                                       : "<none>");
          ex.response = answer_;
        }) {}

  // Replaces the whole answer, so no header of an earlier one survives, and it stands for all
  // requests until the next call. An empty body gets no Content-Type, and an empty tag gets no
  // ETag.
  void Answer(int status, std::string body = "", std::string etag = "",
              std::string content_type = "application/json") {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = testing::ServerResponse{};
    answer_.status = status;
    answer_.body = std::move(body);
    if (!content_type.empty() && !answer_.body.empty()) {
      answer_.headers.emplace_back("Content-Type", content_type);
    }
    if (!etag.empty()) answer_.headers.emplace_back("ETag", etag);
  }
  std::vector<std::string> IfNoneMatch() {
    std::lock_guard<std::mutex> l(mu_);
    return if_none_match_;
  }

  // Each call builds a new Manager on the same cache file, which is how a test plays a restart.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  std::unique_ptr<Manager> NewManager() {
    auto api = api::NewAPIClient(server_.Url(), net::NewHttpClient(), "tok");
    EXPECT_TRUE(api) << api.error();
    return std::make_unique<Manager>(*api, cache_, clock_);
  }

  FakeClock clock_;
  testing::TempDir dir_;
  // The directory does not exist yet: the first save makes it.
  std::string cache_ = dir_.Join("data") + "/" + Manager::kCacheFile;
  std::mutex mu_;
  testing::ServerResponse answer_;
  std::vector<std::string> if_none_match_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  testing::HttpServer server_;
};

TEST_F(ConfigTest, RefreshCachesTheAnswerAndThenAsksByEntityTag) {
  auto m = NewManager();
  Answer(200, kConfigBody, "\"v1\"");
  auto changed = m->Refresh(Context());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadFile(cache_), kCacheText);
  // The save goes through a file with this suffix, and nothing of it may remain after success.
  EXPECT_FALSE(std::filesystem::exists(cache_ + ".tmp"));
  Config c = m->Current();
  EXPECT_EQ(c.etag, "\"v1\"");
  EXPECT_EQ(c.device_name, "Anna's PC");
  EXPECT_EQ(c.HeartbeatInterval(), std::chrono::seconds(15));

  // 304: no change, and the cache file is not touched (our marker stays).
  WriteFile(cache_, "marker");
  Answer(304, "", "\"v1\"");
  changed = m->Refresh(Context());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(ReadFile(cache_), "marker");
  EXPECT_EQ(m->Current().device_name, "Anna's PC");

  // Every 200 is a change, also with equal content.
  Answer(200, kConfigBody, "\"v1\"");
  EXPECT_TRUE(*m->Refresh(Context()));
  EXPECT_EQ(ReadFile(cache_), kCacheText);
  // The first request had no tag to send; the two later ones carry the tag of the stored
  // configuration.
  EXPECT_EQ(IfNoneMatch(), (std::vector<std::string>{"<none>", "\"v1\"", "\"v1\""}));

  // The next start of the engine finds the same configuration in the cache.
  auto next = NewManager();
  ASSERT_FALSE(next->LoadCache());
  EXPECT_EQ(ToJSON(next->Current()), kCacheText);
}

TEST_F(ConfigTest, AnswerWithoutEntityTagIsStoredWithAnEmptyOneAndSentWithout) {
  auto m = NewManager();
  Answer(200, R"({"capabilities":[],"device_id":"d","device_name":"n",)"
              R"("heartbeat_interval_seconds":0})");
  ASSERT_TRUE(*m->Refresh(Context()));
  EXPECT_EQ(m->Current().etag, "");
  // The interval is stored as the server sent it, 0, although HeartbeatInterval turns that into 30
  // seconds. An empty list is written as [], while the absent execute and sync are left out.
  EXPECT_EQ(ReadFile(cache_),
            "{\n  \"etag\": \"\",\n  \"capabilities\": [],\n  \"device_id\": "
            "\"d\",\n  \"device_name\": \"n\",\n  "
            "\"heartbeat_interval_seconds\": 0\n}");
  ASSERT_TRUE(*m->Refresh(Context()));
  // An empty tag means that the header is left out, not sent empty.
  EXPECT_EQ(IfNoneMatch(), (std::vector<std::string>{"<none>", "<none>"}));
}

TEST_F(ConfigTest, FailedRefreshLeavesConfigurationAndCacheAsTheyWere) {
  auto m = NewManager();
  Answer(200, kConfigBody, "\"v1\"");
  ASSERT_TRUE(*m->Refresh(Context()));
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    const char* want;
  } cases[] = {
      {"revoked", 401, R"({"code":"device_revoked","message":"gone"})", "application/json",
       "transport: unauthorized (device_revoked)"},
      {"server error", 500, "", "", "transport: GET /v1/device/config/: unexpected status 500"},
      {"not JSON", 200, "<html>", "text/html",
       "transport: GetConfig: status 200 without a JSON body"},
      {"broken JSON", 200, "{\"device_id\":", "application/json", "config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failing answer offers the tag "v2", so the checks below would notice if a failed
    // refresh took over even that part.
    Answer(c.status, c.body, "\"v2\"", c.content_type);
    auto changed = m->Refresh(Context());
    ASSERT_FALSE(changed);
    // Only the start is compared, because for broken JSON the rest of the message is the parser's
    // own wording.
    EXPECT_THAT(changed.error().Text(), StartsWith(c.want));
    if (c.status == 401) {
      EXPECT_NE(As<api::AuthError>(changed.error()), nullptr);
    }
    EXPECT_EQ(m->Current().etag, "\"v1\"");
    EXPECT_EQ(ReadFile(cache_), kCacheText);
  }

  // A cache that cannot be written keeps the old configuration in force.
  std::filesystem::remove(cache_);
  // A folder at the temporary path makes the save fail although the answer itself is good. The old
  // tag must then stay in memory: the file is written first, and the new configuration is adopted
  // only after that.
  std::filesystem::create_directory(cache_ + ".tmp");
  Answer(200, kConfigBody, "\"v3\"");
  auto changed = m->Refresh(Context());
  EXPECT_FALSE(changed);
  EXPECT_EQ(m->Current().etag, "\"v1\"");
}

TEST_F(ConfigTest, LoadCacheAndClear) {
  auto m = NewManager();
  // A false result is an empty Error, so a missing cache counts as success.
  EXPECT_FALSE(m->LoadCache());  // no file yet: nothing changes
  EXPECT_EQ(m->Current().device_id, "");

  std::filesystem::create_directories(dir_.Join("data"));
  WriteFile(cache_, kCacheText);
  ASSERT_FALSE(m->LoadCache());
  EXPECT_EQ(m->Current().etag, "\"v1\"");

  // Cut-off JSON, a top-level list and two fields of the wrong type. Each must be refused with the
  // loaded "v1" configuration left in place.
  for (const char* corrupt : {"{", "[1,2]", R"({"etag":5})", R"({"capabilities":"sync"})"}) {
    WriteFile(cache_, corrupt);
    Error e = m->LoadCache();
    EXPECT_THAT(e.Text(), StartsWith("config: corrupt cache: ")) << corrupt;
    EXPECT_EQ(m->Current().etag, "\"v1\"") << corrupt;
  }

  ASSERT_FALSE(m->Clear());
  EXPECT_FALSE(std::filesystem::exists(cache_));
  EXPECT_EQ(m->Current().etag, "");
  EXPECT_EQ(m->Current().device_id, "");
  // The file is already gone by now, and clearing again is still no error.
  EXPECT_FALSE(m->Clear());
}

TEST(HeartbeatIntervalTest, NonPositiveMeansThirtySecondsAndMoreThanAnHourAnHour) {
  using P = std::pair<std::int64_t, std::int64_t>;
  // 18446744074 seconds in nanoseconds is just above 2^64 and would wrap to about 0.29 seconds, so
  // the limit of an hour must be applied before the conversion.
  for (auto [secs, want] : {P{0, 30}, P{-5, 30}, P{1, 1}, P{15, 15}, P{3600, 3600}, P{3601, 3600},
                            P{18446744074, 3600}, P{INT64_MAX, 3600}}) {
    Config c;
    c.heartbeat_interval_seconds = secs;
    EXPECT_EQ(c.HeartbeatInterval(), std::chrono::seconds(want)) << secs;
  }
}

}  // namespace
}  // namespace tobrinel::config
