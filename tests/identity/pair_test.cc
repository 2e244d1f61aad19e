// Pairing: the local expiry rule, every way a pairing ends against the devserver (on the fake
// clock), and the answers only a scripted server gives.
#include "identity/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <future>
#include <mutex>

#include "api/transport.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "devserver/server.h"
#include "platform/system.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tobrinel::identity {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// A UTC date and time as whole days of 86400 s plus the seconds of the day: 08:49:37 adds 8*3600 +
// 49*60 + 37 = 31777 s.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return Time(seconds(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s));
}

// The lifetime is the expiry minus the server's date. From 30 s to 24 h, both ends included, it is
// added to our own clock: 10 minutes after the server's date becomes 10 minutes after now. Outside
// that range, or when the header is missing or not in one of the three HTTP date forms, the expiry
// comes back unchanged, as 29.9 s and 24 h 1 s show.
TEST(LocalExpiryTest, TrustsTheServersDateOnlyForPlausibleLifetimes) {
  // The two clocks are almost a year apart, so a result counted from the wrong one cannot pass for
  // the right one.
  const Time now = At(2026, 1, 1, 0, 0, 0);
  const Time date = At(2026, 12, 16, 5, 30, 0);  // the server's clock, months away from ours
  struct Case {
    const char* name;
    std::string header;
    Time expires;
    Time want;
  } cases[] = {
      {"IMF-fixdate", "Wed, 16 Dec 2026 05:30:00 GMT", date + minutes(10), now + minutes(10)},
      {"RFC 850", "Wednesday, 16-Dec-26 05:30:00 GMT", date + minutes(10), now + minutes(10)},
      {"asctime", "Wed Dec 16 05:30:00 2026", date + minutes(10), now + minutes(10)},
      {"asctime, one-digit day", "Sun Nov  6 08:49:37 1994",
       At(1994, 11, 6, 8, 49, 37) + minutes(10), now + minutes(10)},
      {"server two hours behind", FormatHTTPDate(now - hours(2)), now - hours(2) + minutes(10),
       now + minutes(10)},
      {"fraction of a second kept", "Wed, 16 Dec 2026 05:30:00 GMT",
       date + minutes(10) + std::chrono::milliseconds(250),
       now + minutes(10) + std::chrono::milliseconds(250)},
      {"exactly 30 s", "Wed, 16 Dec 2026 05:30:00 GMT", date + seconds(30), now + seconds(30)},
      {"exactly 24 h", "Wed, 16 Dec 2026 05:30:00 GMT", date + hours(24), now + hours(24)},
      {"10 s", "Wed, 16 Dec 2026 05:30:00 GMT", date + seconds(10), date + seconds(10)},
      {"29.9 s", "Wed, 16 Dec 2026 05:30:00 GMT", date + std::chrono::milliseconds(29900),
       date + std::chrono::milliseconds(29900)},
      {"2 days", "Wed, 16 Dec 2026 05:30:00 GMT", date + hours(48), date + hours(48)},
      {"24 h and 1 s", "Wed, 16 Dec 2026 05:30:00 GMT", date + hours(24) + seconds(1),
       date + hours(24) + seconds(1)},
      {"already expired", "Wed, 16 Dec 2026 05:30:00 GMT", date - minutes(1), date - minutes(1)},
      {"no header", "", date + minutes(10), date + minutes(10)},
      {"not a date", "yesterday", date + minutes(10), date + minutes(10)},
      {"numeric zone", "Wed, 16 Dec 2026 05:30:00 +0000", date + minutes(10), date + minutes(10)},
      {"no expiry sent", "Wed, 16 Dec 2026 05:30:00 GMT", api::kZeroTime, api::kZeroTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalExpiry(c.expires, c.header, now), c.want) << c.name;
  }
}

std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  // Decoded bytes are never more than the characters they come from, so a buffer of the text's
  // size is enough; n receives the real length for the resize below.
  std::size_t n = 0;
  // With no end pointer given, the whole text must be valid base64. Anything else gives an empty
  // string, which the callers' comparisons then have to catch.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "";
  }
  out.resize(n);
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  // The length libsodium reports includes a closing NUL, which pop_back removes below: 32 bytes
  // need 44 characters, so the buffer starts with 45.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The log lines, for the warnings pairing writes.
class Lines final : public log::Writer {
 public:
  // Pair logs on its own thread while the test may read, so both this and Text take the lock.
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += line;
    return Error();
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Pair on a thread of its own, with the agent's fake clock moved on whenever Pair waits.
class PairRun {
 public:
  // The context is made here and not in Start, so that Cancel and the destructor have a valid
  // function to call even if Start never ran.
  PairRun() { std::tie(ctx_, cancel_) = WithCancel(Context()); }
  // A test that leaves early must not leave Pair waiting on a fake clock that nobody moves.
  // Cancelling first lets it return, and the wait keeps it from outliving the clock and server it
  // uses. The future is not valid before Start or after Finish, and waiting on it then would be
  // undefined.
  ~PairRun() {
    cancel_();
    if (result_.valid()) result_.wait();
  }

  void Start(PairOptions opts) {
    // The async policy is needed: a deferred task would never become ready in the loop of Finish.
    // The context and the options are copied into the thread's function.
    result_ = std::async(std::launch::async, [ctx = ctx_, opts] { return Pair(ctx, opts); });
  }
  void Cancel() { cancel_(); }

  // Advances the clock by `step` each time Pair sleeps (its deadline timer and its wait are both
  // pending), until Pair returns.
  Result<Identity> Finish(FakeClock& clock, Duration step) {
    // This limit is real time, since the fake clock moves only when the test moves it and could
    // not notice a Pair that hangs.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "Pair did not return";
        cancel_();
        break;
      }
      // Moving the clock with only one timer pending could let time pass before Pair has begun its
      // wait, and the elapsed times checked by the tests would drift. The short timeout brings the
      // loop back to see whether Pair has returned.
      if (clock.WaitForTimers(2, std::chrono::milliseconds(20))) clock.Advance(step);
    }
    // After a cancel this still waits for Pair to return. It also empties the future, so Finish
    // can be called once for each Start.
    return result_.get();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::future<Result<Identity>> result_;
};

class PairOnDevserverTest : public ::testing::Test {
 protected:
  // By default the server and Pair share one clock, so both see a code run out at the same moment;
  // a test that wants them apart calls StartServer again.
  void SetUp() override { StartServer(&clock_); }

  void StartServer(Clock* server_clock) {
    // The old server goes first, before its replacement is started. Port 0 lets the system choose
    // a free port, so the URL must be read again afterwards.
    server_.reset();
    devserver::ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.clock = server_clock;
    auto s = devserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  // The admin API, as the user's phone and the operator use it.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = server_->URL() + path;
    // A null body, the default, sends a request without any body instead of the text "null".
    if (!body.is_null()) req.body = net::Body::Bytes(body.dump());
    auto resp = http_->Do(Context(), req);
    EXPECT_TRUE(resp) << resp.error();
    if (!resp) return nullptr;
    auto text = resp->ReadAll(1 << 20);
    EXPECT_EQ(resp->status_code / 100, 2) << method << " " << path << ": " << text.value_or("");
    // Exceptions are turned off, so an answer that is not JSON gives a discarded value and does
    // not end the test program.
    return Json::parse(text.value_or(""), nullptr, false);
  }

  PairOptions Options() {
    PairOptions o;
    o.http = http_;
    // This runs on Pair's thread, hence the lock; NextCode and CodeCount read the same list from
    // the test's thread.
    o.on_code = [this](const PairingCode& c) {
      std::lock_guard<std::mutex> l(mu_);
      codes_.push_back(c);
    };
    o.log = log::Logger(log::NewJSONHandler(lines_, log::Level::Debug));
    // The address is read at this call, so a test that replaces the server must do so before it
    // asks for the options.
    o.server_url = server_->URL();
    o.hostname = "pc-1";
    o.os_user = "anna";
    o.platform = std::string(platform::OSName());
    o.agent_version = "0.2.0-rc.2";
    o.capabilities = {"sync", "execute", "record"};
    o.clock = &clock_;
    return o;
  }

  // Waits for the next code callback.
  PairingCode NextCode() {
    // One more than the codes already handed out, so a second call waits for a new code and does
    // not return the first again.
    std::size_t want = seen_codes_ + 1;
    EXPECT_TRUE(testing::WaitFor([&] {
      std::lock_guard<std::mutex> l(mu_);
      return codes_.size() >= want;
    }));
    std::lock_guard<std::mutex> l(mu_);
    seen_codes_ = want;
    // If the wait timed out, the failure is already recorded and an empty code is returned,
    // instead of reading past the end of the list.
    return codes_.size() >= want ? codes_[want - 1] : PairingCode{};
  }
  std::size_t CodeCount() {
    std::lock_guard<std::mutex> l(mu_);
    return codes_.size();
  }

  // The server holds a pointer to this clock, so the clock is declared first and destroyed after
  // it.
  FakeClock clock_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<net::HttpClient> http_ = net::NewHttpClient();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::mutex mu_;
  std::vector<PairingCode> codes_;
  std::size_t seen_codes_ = 0;
};

TEST_F(PairOnDevserverTest, ClaimedPairingGivesAnIdentityThatIsKeptAndWorks) {
  PairRun run;
  run.Start(Options());
  PairingCode code = NextCode();
  // Exact equality holds because nothing moves the clock before Finish.
  EXPECT_EQ(code.expires_at, clock_.Now() + seconds(600));
  EXPECT_THAT(code.claim_url, HasSubstr("/pair?code=" + code.code));

  // Claimed while the clock still stands, so the code cannot run out first. If Pair has already
  // polled and been told "pending", the steps in Finish bring it to the next poll.
  Json claim = Admin("POST", "/admin/pairings/claim", Json{{"code", code.code}});
  auto id = run.Finish(clock_, seconds(2));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->server_url, server_->URL());
  EXPECT_EQ(id->device_id, claim["device_id"]);
  EXPECT_FALSE(id->token.empty());

  // The server got the public half of the key the identity keeps, and an honest platform.
  Json request = Admin("GET", "/admin/pairings")["pairings"][0]["request"];
  EXPECT_EQ(request["platform"], platform::OSName());
  EXPECT_EQ(request["os_user"], "anna");
  std::string priv = Base64Decode(id->private_key);
  // The private key holds the public key in its last 32 bytes, which is why substr(32) is compared
  // below. The size is asserted first, since substr throws when the string is shorter than its
  // start.
  ASSERT_EQ(priv.size(), 64u);
  EXPECT_EQ(request["public_key"], Base64Encode(priv.substr(32)));

  // The identity survives in this build's own keyring.
  testing::TempDir data;
  Store store(platform::New({platform::WithDataDir(data.Join("data"))})->Keyring());
  Error saved = store.Save(*id);
  ASSERT_FALSE(saved) << saved;
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *id);
  // Removes the entry from the real keyring, so that the test leaves no identity behind.
  EXPECT_FALSE(store.Clear());

  // And its token fetches the configuration; the second fetch is answered "not modified".
  auto api = api::NewAPIClient(id->server_url, http_, id->token);
  ASSERT_TRUE(api) << api.error();
  config::Manager cfg(*api, data.Join(config::Manager::kCacheFile), clock_);
  auto changed = cfg.Refresh(Context());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(cfg.Current().device_name, "pc-1");
  EXPECT_FALSE(cfg.Current().etag.empty());
  changed = cfg.Refresh(Context());
  ASSERT_TRUE(changed) << changed.error();
  // False without an error means that the fetch worked and brought nothing new, unlike the first
  // one.
  EXPECT_FALSE(*changed);
}

TEST_F(PairOnDevserverTest, CodeThatRunsOutEndsWithTheExpiredError) {
  // Set before Pair starts, so that the new code gets the lifetime of 60 s.
  Admin("PUT", "/admin/settings", Json{{"pairing_ttl_seconds", 60}});
  Time start = clock_.Now();
  PairRun run;
  run.Start(Options());
  EXPECT_EQ(NextCode().expires_at, start + seconds(60));
  auto id = run.Finish(clock_, seconds(2));
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), ErrPairingExpired())) << id.error();
  EXPECT_EQ(id.error().Text(), "identity: pairing code expired");
  // From the 600 s of the default this tells the short lifetime only together with the expiry
  // checked above; here it shows that pairing did not end early, so at least 30 steps of 2 s were
  // made.
  EXPECT_GE(clock_.Now() - start, seconds(60));
}

TEST_F(PairOnDevserverTest, ServerClockTwoHoursBehindStillGivesTheFullLifetime) {
  // Finish advances only clock_, so this one stays where it is for the whole test.
  FakeClock server_clock(clock_.Now() - hours(2));
  StartServer(&server_clock);
  Time start = clock_.Now();
  PairRun run;
  run.Start(Options());
  // Taken literally, "expires_at" would have passed on this PC an hour and fifty minutes ago.
  EXPECT_EQ(NextCode().expires_at, start + minutes(10));
  // The server's clock stands still, so it keeps answering "pending": the local expiry (plus one
  // poll interval) ends pairing.
  auto id = run.Finish(clock_, seconds(2));
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), ErrPairingExpired())) << id.error();
  // The 10 minutes and one poll interval of 2 s make 602 s, the lower bound. The upper bound of
  // 604 s leaves room for one more step of the clock.
  EXPECT_GE(clock_.Now() - start, minutes(10) + seconds(2));
  EXPECT_LE(clock_.Now() - start, minutes(10) + seconds(4));
}

TEST_F(PairOnDevserverTest, RateLimitedStartIsAnErrorWithoutACode) {
  Admin("PUT", "/admin/settings", Json{{"pairing_starts_per_minute", 1}});
  {
    PairRun first;
    first.Start(Options());
    // Waiting for the code makes sure that the server has counted this start before it is
    // cancelled; otherwise the second start might be the one allowed.
    NextCode();
    first.Cancel();
    auto id = first.Finish(clock_, seconds(2));
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.error(), ErrCanceled())) << id.error();
  }
  // Called on the test's own thread: a refused start must return at once, since nobody moves the
  // clock here.
  auto id = Pair(Context(), Options());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(),
            "transport: POST /v1/device/pairings/: 429 rate_limited: too many pairing requests; "
            "try again later");
  // The one code belongs to the first run; the refused start never reached the callback.
  EXPECT_EQ(CodeCount(), 1u);
}

TEST_F(PairOnDevserverTest, PairingThatDisappearsWhilePollingEndsWithTheNotFoundAnswer) {
  PairRun run;
  run.Start(Options());
  NextCode();
  // The reset comes after the code has arrived, so the pairing exists at the start and is unknown
  // to a later poll. Unlike a broken connection, this answer is final.
  Admin("POST", "/admin/reset");
  auto id = run.Finish(clock_, seconds(2));
  ASSERT_FALSE(id);
  // The pairing's id differs from run to run, so the text is checked before and after it.
  EXPECT_THAT(id.error().Text(), StartsWith("transport: GET /v1/device/pairings/pair_"));
  EXPECT_THAT(id.error().Text(), HasSubstr("/: 404 not_found: no such pairing"));
}

TEST_F(PairOnDevserverTest, UnreachableServerFailsTheStart) {
  // The options are taken while the server still runs, because they read its address.
  auto o = Options();
  server_->Stop();
  auto id = Pair(Context(), o);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(), StartsWith("identity: start pairing: POST "));
  // Without an answer to the start there is no code to show, so the callback must not have run.
  EXPECT_EQ(CodeCount(), 0u);
}

// ---- answers only a scripted server gives ----

class PairScriptedTest : public ::testing::Test {
 protected:
  PairScriptedTest() : server_([this](testing::Exchange& ex) { Serve(ex); }) {}

  void Serve(testing::Exchange& ex) {
    // A unique_lock, since the scripted answers below give it up before they are written.
    std::unique_lock<std::mutex> l(mu_);
    // A POST is taken as the start of a pairing and any other request as a poll. The expiry and
    // the Date header both come from clock_, so the lifetime is 10 minutes by either clock.
    if (ex.request.method == "POST") {
      start_body_ = ex.request.body;
      Json started{{"claim_url", "https://app.example/pair?code=ABCD-EFGH"},
                   {"code", "ABCD-EFGH"},
                   {"expires_at", FormatRFC3339(clock_.Now() + minutes(10))},
                   {"pairing_id", "p1"},
                   {"poll_interval_seconds", 0},
                   {"poll_secret", "sec"}};
      ex.response.status = 201;
      ex.response.headers = {{"Content-Type", "application/json"},
                             {"Date", FormatHTTPDate(clock_.Now())}};
      ex.response.body = started.dump();
      return;
    }
    poll_auth_.push_back(ex.request.Header("Authorization"));
    // With the script used up, the server answers "pending", which keeps Pair polling. The poll's
    // Authorization header has been recorded by then in any case.
    if (polls_.empty()) {
      ex.response.headers = {{"Content-Type", "application/json"}};
      ex.response.body = R"({"status":"pending"})";
      return;
    }
    auto next = polls_.front();
    polls_.pop_front();
    l.unlock();
    // Status 0 is the mark left by ScriptBrokenConnection, not an HTTP status. The raw answer
    // promises 100 bytes and delivers 4, so the client cannot take it for a complete one.
    if (next.status == 0) {
      // The connection breaks in the middle of the answer.
      ex.WriteRaw(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"st");
      return;
    }
    ex.response = next;
  }

  // Queues one answer for one poll; answers are given in the order they were queued.
  void Script(int status, std::string content_type, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    testing::ServerResponse r;
    r.status = status;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
    r.body = std::move(body);
    polls_.push_back(r);
  }
  void ScriptBrokenConnection() {
    std::lock_guard<std::mutex> l(mu_);
    polls_.push_back(testing::ServerResponse{0});
  }

  // There is no on_code and no os_user here, so these tests also cover Pair without a callback,
  // and the key check below relies on the missing user.
  PairOptions Options() {
    PairOptions o;
    o.http = net::NewHttpClient();
    o.log = log::Logger(log::NewJSONHandler(lines_, log::Level::Debug));
    o.server_url = server_.Url();
    o.hostname = "pc-1";
    o.platform = "windows";
    o.agent_version = "0.2.0-rc.2";
    o.capabilities = {"sync"};
    o.clock = &clock_;
    return o;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::string start_body_;
  std::vector<std::string> poll_auth_;
  std::deque<testing::ServerResponse> polls_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  // Declared last: the handler uses the members above, so they must exist before the server starts
  // and stay until it has been destroyed.
  testing::HttpServer server_;
};

TEST_F(PairScriptedTest, PollsEverySecondWithThePollSecretAndRidesOutABrokenConnection) {
  ScriptBrokenConnection();
  Script(200, "application/json", R"({"device_id":"d1","status":"claimed","token":"t1"})");
  Time start = clock_.Now();
  PairRun run;
  run.Start(Options());
  // Steps of half a second are finer than the poll interval, so two of them make the exact second
  // checked below; a step of 2 s would overshoot it.
  auto id = run.Finish(clock_, std::chrono::milliseconds(500));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->device_id, "d1");
  EXPECT_EQ(id->token, "t1");
  EXPECT_EQ(id->server_url, server_.Url());
  // "poll_interval_seconds" 0 means one poll a second: the broken poll, then one second later
  // the claimed answer.
  EXPECT_EQ(clock_.Now() - start, seconds(1));
  EXPECT_THAT(lines_->Text(), HasSubstr("\"msg\":\"pairing poll failed\""));

  std::lock_guard<std::mutex> l(mu_);
  // Two entries show that the broken poll was sent once and followed by just one more, both
  // carrying the "poll_secret" from the start answer.
  EXPECT_EQ(poll_auth_, (std::vector<std::string>{"Bearer sec", "Bearer sec"}));
  // No OS user: the key is left out; the rest in the schema's order.
  Json body = Json::parse(start_body_);
  std::vector<std::string> keys;
  // The plain Json type sorts its keys, which would hide the order they were sent in; ordered_json
  // keeps it.
  auto ordered = nlohmann::ordered_json::parse(start_body_);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "capabilities", "hostname", "platform",
                                            "public_key"}));
  EXPECT_EQ(Base64Decode(body["public_key"]), Base64Decode(id->private_key).substr(32));
}

TEST_F(PairScriptedTest, EveryOtherAnswerEndsPairing) {
  struct Case {
    int status;
    const char* content_type;
    const char* body;
    const char* want;
  } cases[] = {
      {200, "application/json", R"({"device_id":"d1","status":"completed"})",
       "identity: pairing completed without delivering a token; retry"},
      {200, "application/json", R"({"device_id":"d1","status":"claimed"})",
       "identity: claimed pairing without credentials"},
      {200, "application/json", R"({"status":"claimed","token":"t"})",
       "identity: claimed pairing without credentials"},
      {200, "application/json", R"({"status":"expired"})", "identity: pairing code expired"},
      {200, "text/plain", "ok", "transport: GetPairing: status 200 without a JSON body"},
      {401, "application/json", R"({"code":"unauthorized","message":"wrong poll secret"})",
       "transport: unauthorized (unauthorized)"},
      {500, "application/json", R"({"code":"boom","message":"down"})",
       "transport: GET /v1/device/pairings/p1/: 500 boom: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Script(c.status, c.content_type, c.body);
    // Each case scripts a single answer and moves no clock, so Pair has to end at its first poll;
    // one that treated the answer as temporary would go on to wait.
    auto id = Pair(Context(), Options());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.want);
    // Only the "expired" status may count as an expired code; the other errors must not be
    // mistaken for it.
    EXPECT_EQ(Is(id.error(), ErrPairingExpired()),
              std::string(c.want) == "identity: pairing code expired");
    // The 401 text leaves out the server's message, so the typed error is what lets a caller
    // recognise this case.
    if (c.status == 401) {
      EXPECT_NE(As<api::AuthError>(id.error()), nullptr);
    }
  }
}

}  // namespace
}  // namespace tobrinel::identity
