// The device API, the control channel, the admin API and the faults, driven over real sockets.
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "fixture.h"
#include "testing/testing.h"

namespace tobrinel::devserver::testing {
namespace {

using namespace std::chrono_literals;

// Follows one pairing through its states: start, poll, claim, the poll that hands over the token,
// and the poll after it. The path and poll secret stay the same throughout, so each new status
// comes from the step just before it.
TEST_F(DevserverTest, PairingGoesFromPendingToClaimedToCompleted) {
  HttpResult started = Send("POST", "/v1/device/pairings/", PairingRequest());
  ASSERT_EQ(started.status, 201) << started.body;
  // An exact comparison works because the server takes its time from clock_, which this test never
  // advances.
  EXPECT_EQ(started.Header("date"), FormatHTTPDate(clock_.Now()));
  Json s = started.json();
  // Json is an ordered_json and keeps the keys as they stood in the body, so this pins their order
  // as well as the exact set: an added key fails the test too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claim_url", "code", "expires_at", "pairing_id",
                                            "poll_interval_seconds", "poll_secret"}));
  EXPECT_EQ(s["claim_url"], server_->URL() + "/pair?code=" + s["code"].get<std::string>());
  EXPECT_EQ(s["expires_at"], FormatRFC3339(clock_.Now() + 600s));
  EXPECT_EQ(s["poll_interval_seconds"], 2);
  std::string path = "/v1/device/pairings/" + s["pairing_id"].get<std::string>() + "/";
  std::string secret = s["poll_secret"];

  EXPECT_EQ(Get(path, secret).json(), Json({{"status", "pending"}}));
  // A wrong secret and a missing one both give 401, while an unknown pairing id gives 404 even
  // when a real secret comes with it.
  EXPECT_EQ(Get(path, "wrong").status, 401);
  EXPECT_EQ(Get(path).status, 401);
  EXPECT_EQ(Get("/v1/device/pairings/pair_unknown/", secret).status, 404);

  // People type codes in any case and without the dash.
  std::string code = s["code"];
  // The dash is at index 4, so "ABCD-EFGH" becomes "ABCD" + "EFGH", and the next line makes it
  // "abcdefgh".
  std::string typed = code.substr(0, 4) + code.substr(5);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HttpResult claim = Send("POST", "/admin/pairings/claim", Json{{"code", typed}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  // The code as it was issued now meets a conflict, which shows that the typed form above claimed
  // this same pairing.
  EXPECT_EQ(Send("POST", "/admin/pairings/claim", Json{{"code", code}}).status, 409);

  // This poll is the one that carries the token. Its answer has to be kept, because the next poll
  // no longer contains it.
  Json claimed = Get(path, secret).json();
  EXPECT_EQ(claimed["status"], "claimed");
  EXPECT_EQ(claimed["device_id"], claim.json()["device_id"]);
  ASSERT_TRUE(claimed["token"].is_string());
  // The token is handed out once.
  Json again = Get(path, secret).json();
  EXPECT_EQ(again["status"], "completed");
  EXPECT_FALSE(again.contains("token"));
  EXPECT_EQ(Get("/v1/device/config/", claimed["token"]).status, 200);
}

// Tests the boundary of the 600 second lifetime: 599 s after the start the pairing is pending, and
// at exactly 600 s it has expired.
TEST_F(DevserverTest, PairingExpiresOnTheClock) {
  Json s = Send("POST", "/v1/device/pairings/", PairingRequest()).json();
  std::string path = "/v1/device/pairings/" + s["pairing_id"].get<std::string>() + "/";
  clock_.Advance(599s);
  EXPECT_EQ(Get(path, s["poll_secret"]).json()["status"], "pending");
  clock_.Advance(1s);
  EXPECT_EQ(Get(path, s["poll_secret"]).json()["status"], "expired");
  // An expired code gives 410 and an unknown one 404, so the person claiming can tell a late code
  // from a mistyped one.
  EXPECT_EQ(Send("POST", "/admin/pairings/claim", Json{{"code", s["code"]}}).status, 410);
  EXPECT_EQ(Send("POST", "/admin/pairings/claim", Json{{"code", "ZZZZ-ZZZZ"}}).status, 404);
}

// Each case alters a single field of an otherwise valid request, so a 400 can be put down to that
// field.
TEST_F(DevserverTest, PairingRequestsAreChecked) {
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"no hostname", "hostname", nullptr},
      {"empty agent version", "agent_version", ""},
      {"other platform", "platform", "freebsd"},
      {"unknown capability", "capabilities", Json{"sync", "fly"}},
      {"short key", "public_key", "AAECAwQ="},
      {"key not base64", "public_key", "not base64 at all!!"},
  };
  for (const auto& c : cases) {
    Json req = PairingRequest();
    if (c.value.is_null()) {
      req.erase(c.key);
    } else {
      req[c.key] = c.value;
    }
    HttpResult r = Send("POST", "/v1/device/pairings/", req);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.json()["code"], "invalid_request") << c.name;
  }
  // Send takes a Json value and so cannot produce a broken body; the truncated text has to go
  // through Do.
  EXPECT_EQ(Must(http_->Do("POST", "/v1/device/pairings/", "{")).status, 400);
}

// With a limit of 2 per minute, starts at 0 s and 20 s use it up. The third, also at 20 s, must
// wait until the first is a minute old: 60 - 20 = 40 s.
TEST_F(DevserverTest, PairingStartsAreRateLimited) {
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"pairing_starts_per_minute", 2}}).status, 200);
  EXPECT_EQ(Send("POST", "/v1/device/pairings/", PairingRequest()).status, 201);
  clock_.Advance(20s);
  EXPECT_EQ(Send("POST", "/v1/device/pairings/", PairingRequest()).status, 201);
  HttpResult limited = Send("POST", "/v1/device/pairings/", PairingRequest());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["code"], "rate_limited");
  EXPECT_EQ(limited.Header("retry-after"), "40");
  clock_.Advance(40s);
  // Only the start at 20 s still counts now. Had the refused attempt been counted as well, this
  // one would be over the limit.
  EXPECT_EQ(Send("POST", "/v1/device/pairings/", PairingRequest()).status, 201);
}

// No claim is posted here: the first poll already finds the pairing claimed and takes the token
// from it.
TEST_F(DevserverTest, AutoClaimClaimsAtOnce) {
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"auto_claim", true}}).status, 200);
  Json s = Send("POST", "/v1/device/pairings/", PairingRequest("demo")).json();
  Json st = Get("/v1/device/pairings/" + s["pairing_id"].get<std::string>() + "/",
                s["poll_secret"])
                .json();
  EXPECT_EQ(st["status"], "claimed");
  Json config = Get("/v1/device/config/", st["token"]).json();
  // The name given to PairingRequest comes back as the device's name.
  EXPECT_EQ(config["device_name"], "demo");
  EXPECT_EQ(config["capabilities"], Json({"sync", "execute", "record"}));
}

// Every device endpoint with the token of a device in the given state.
struct Endpoint {
  const char* method;
  const char* path;
};
// The upload id "x" belongs to no upload, and the test sends an empty object as the body. That
// these still give 401 shows that credentials are checked before ids and bodies.
const Endpoint kDeviceEndpoints[] = {
    {"GET", "/v1/device/config/"},       {"POST", "/v1/device/messages/"},
    {"GET", "/v1/device/poll/"},         {"GET", "/v1/device/setup/"},
    {"PUT", "/v1/device/setup/"},        {"GET", "/v1/device/time/"},
    {"POST", "/v1/device/uploads/"},     {"POST", "/v1/device/uploads/x/parts/"},
    {"POST", "/v1/device/uploads/x/complete/"}, {"DELETE", "/v1/device/uploads/x/"},
    {"DELETE", "/v1/device/"},
};

// Takes one device through revoked, restored and unregistered. Unregistering comes last because
// the token is expected to be refused from then on.
TEST_F(DevserverTest, CredentialsAreCheckedEverywhere) {
  Paired dev = Pair();
  // Checks that a token is refused with the given code on all of kDeviceEndpoints and on the
  // WebSocket upgrade.
  auto expect_all = [&](const std::string& token, const std::string& code) {
    for (const auto& e : kDeviceEndpoints) {
      HttpResult r = Send(e.method, e.path, Json::object(), token);
      EXPECT_EQ(r.status, 401) << e.method << " " << e.path;
      EXPECT_EQ(r.json()["code"], code) << e.method << " " << e.path;
    }
    // The upgrade is not in the table because it needs a WebSocket handshake. When it is declined,
    // Dial puts the HTTP answer into refusal, which must carry the same code.
    HttpResult refusal;
    auto ws = WsClient::Dial(server_->URL(), "/v1/device/ws/", token, &refusal);
    EXPECT_FALSE(ws);
    EXPECT_EQ(refusal.status, 401);
    EXPECT_EQ(refusal.json()["code"], code);
  };
  expect_all("", "unauthorized");
  expect_all("not-a-token", "unauthorized");

  ASSERT_EQ(Send("POST", "/admin/devices/" + dev.device_id + "/revoke", nullptr).status, 200);
  expect_all(dev.token, "device_revoked");
  ASSERT_EQ(Send("POST", "/admin/devices/" + dev.device_id + "/restore", nullptr).status, 200);
  // Restoring brings the old token back to life; the device does not have to pair again.
  EXPECT_EQ(Get("/v1/device/config/", dev.token).status, 200);

  EXPECT_EQ(Send("DELETE", "/v1/device/", nullptr, dev.token).status, 204);
  expect_all(dev.token, "device_unregistered");
}

TEST_F(DevserverTest, ConfigurationHasAnEntityTag) {
  Paired dev = Pair();
  HttpResult first = Get("/v1/device/config/", dev.token);
  ASSERT_EQ(first.status, 200);
  std::string etag = first.Header("etag");
  ASSERT_FALSE(etag.empty());
  // A leading quote means a strong tag, since a weak one would begin with W/.
  EXPECT_EQ(etag.front(), '"');
  Json c = first.json();
  EXPECT_EQ(c["device_id"], dev.device_id);
  EXPECT_EQ(c["heartbeat_interval_seconds"], 30);

  // Four ways to match: the tag itself, its weak form, a list that contains it, and the wildcard.
  // The last is spelled as std::string because the elements of a braced list in a range-for must
  // share one type.
  for (const std::string& inm : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
    HttpResult r = Must(http_->Do("GET", "/v1/device/config/", "",
                                  {{"Authorization", "Bearer " + dev.token},
                                   {"If-None-Match", inm}}));
    EXPECT_EQ(r.status, 304) << inm;
    EXPECT_TRUE(r.body.empty());
    // A 304 has no body but still repeats the tag.
    EXPECT_EQ(r.Header("etag"), etag);
  }
  HttpResult stale = Must(http_->Do("GET", "/v1/device/config/", "",
                                    {{"Authorization", "Bearer " + dev.token},
                                     {"If-None-Match", "\"old\""}}));
  EXPECT_EQ(stale.status, 200);

  // In these braces a list made up solely of pairs that start with a string becomes an object, and
  // other lists become arrays. The extra pair of braces around a rule or scope therefore makes an
  // array with one object in it.
  Json config = {
      {"capabilities", {"sync", "execute"}},
      {"execute",
       {{"app_allowlist", {"notepad.exe"}},
        {"app_rules", {{{"process", "notepad.exe"}, {"title_pattern", ".*Editor"}}}},
        {"consent", {{"granted_at", "2026-01-01T00:00:00Z"}, {"granted_by", "anna"}}}}},
      {"sync", {{"scopes", {{{"id", "docs"}, {"path", "C:\\Docs"}, {"include", {"**/*.pdf"}}}}}}},
      {"heartbeat_interval_seconds", 10},
      {"onboarding", {{"number", 2}, {"step", "test"}, {"total", 5}, {"url", "https://x/2"}}}};
  HttpResult put = Send("PUT", "/admin/devices/" + dev.device_id + "/config", config);
  ASSERT_EQ(put.status, 200) << put.body;
  HttpResult now = Get("/v1/device/config/", dev.token);
  EXPECT_NE(now.Header("etag"), etag);
  // The admin's answer already names the tag that the device will see, so a test can wait for that
  // configuration.
  EXPECT_EQ(now.Header("etag"), put.json()["etag"]);
  // Keys in the agent's order, whatever order the admin wrote them in.
  EXPECT_EQ(now.body,
            R"({"capabilities":["sync","execute"],"device_id":")" + dev.device_id +
                R"(","device_name":"pc-1","execute":{"app_allowlist":["notepad.exe"],)"
                R"("app_rules":[{"process":"notepad.exe","title_pattern":".*Editor"}],)"
                R"("consent":{"granted_at":"2026-01-01T00:00:00Z","granted_by":"anna"}},)"
                R"("heartbeat_interval_seconds":10,"onboarding":{"number":2,"step":"test",)"
                R"("total":5,"url":"https://x/2"},"sync":{"scopes":[{"id":"docs",)"
                R"("include":["**/*.pdf"],"path":"C:\\Docs"}]}})");

  // PATCH merges: a null removes its key, at the top level as well as inside execute, and keys
  // that are not mentioned stay as they were.
  HttpResult patch = Send("PATCH", "/admin/devices/" + dev.device_id + "/config",
                          Json{{"execute", {{"consent", nullptr}}}, {"onboarding", nullptr}});
  ASSERT_EQ(patch.status, 200) << patch.body;
  Json patched = Get("/v1/device/config/", dev.token).json();
  EXPECT_FALSE(patched["execute"].contains("consent"));
  EXPECT_FALSE(patched.contains("onboarding"));
  // Still the value from the PUT, which shows that PATCH did not replace the whole configuration.
  EXPECT_EQ(patched["heartbeat_interval_seconds"], 10);

  // These include an unknown capability, an unknown key and a scope without a path. An unknown key
  // is refused rather than ignored, so a misspelt setting cannot pass unnoticed.
  const Json bad[] = {
      Json{{"capabilities", {"teleport"}}},
      Json{{"heartbeat", 5}},
      Json{{"execute", {{"consent", {{"granted_at", "yesterday"}}}}}},
      Json{{"sync", {{"scopes", {{{"id", "a"}}}}}}},
      Json{{"onboarding", {{"number", 1}, {"step", "dance"}, {"total", 2}, {"url", "u"}}}},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(Send("PUT", "/admin/devices/" + dev.device_id + "/config", b).status, 400)
        << b.dump();
  }
}

// Messages with an idempotency key are stored once and their repeats counted. Heartbeats and
// hellos go to lists of their own and do not appear among the messages.
TEST_F(DevserverTest, MessagesAreKeptOncePerKeyInArrivalOrder) {
  Paired dev = Pair();
  Json step = {{"type", "run.step"}, {"idempotency_key", "step-1"}, {"run_id", "r"}, {"ok", true}};
  Json state = {{"type", "run.state"}, {"idempotency_key", "state-1"}, {"run_id", "r"}};
  Json error = {{"type", "error"}, {"code", "invalid_message"}, {"message", "m"}};
  Json heartbeat = {{"type", "heartbeat"}, {"ts", "2026-01-01T00:00:00Z"}, {"status", "idle"}};
  Json hello = {{"type", "hello"}, {"device_id", dev.device_id}};
  auto post = [&](const Json& list) {
    return Send("POST", "/v1/device/messages/", Json{{"messages", list}}, dev.token);
  };
  HttpResult r = post(Json{step, state});
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(post(Json{step}).status, 202);
  EXPECT_EQ(post(Json{step, error, error, heartbeat, hello}).status, 202);
  // An empty list is valid, unlike the null further down.
  EXPECT_EQ(post(Json::array()).status, 202);

  Json got = Get("/admin/devices/" + dev.device_id + "/messages").json()["messages"];
  // Nine messages were posted. Step came three times and is stored once with 2 duplicates; state
  // and the two errors make the other three entries.
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_EQ(got[0]["message"], step);
  EXPECT_EQ(got[0]["duplicates"], 2);
  EXPECT_EQ(got[1]["idempotency_key"], "state-1");
  EXPECT_EQ(got[1]["duplicates"], 0);
  // Without a key nothing can be recognised as a repeat.
  EXPECT_EQ(got[2]["type"], "error");
  EXPECT_EQ(got[3]["type"], "error");
  // The summary adds the repeats up.
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id).json()["duplicates"], 2);
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id + "/messages?type=run.state")
                .json()["messages"]
                .size(),
            1u);
  Json beats = Get("/admin/devices/" + dev.device_id + "/heartbeats").json();
  EXPECT_EQ(beats["count"], 1);
  EXPECT_EQ(beats["heartbeats"][0]["message"], heartbeat);
  // A hello posted to the messages endpoint is marked "rest"; messages from the control channel
  // are marked "ws".
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id + "/hellos").json()["hellos"][0]["via"], "rest");

  // A list with one bad message is refused whole.
  Json bad_lists[] = {Json{state, Json{{"type", "run.batch"}}}, Json{state, "text"},
                      Json{state, Json{{"kind", "x"}}},
                      Json{state, Json{{"type", "run.step"}, {"idempotency_key", 5}}}};
  // Each list begins with the valid, already stored state message, so taking even the first
  // element would raise its count. One of the bad ones is a run.batch, a type that goes to devices
  // and is not accepted from them.
  for (const auto& list : bad_lists) {
    HttpResult bad = post(list);
    EXPECT_EQ(bad.status, 400) << list.dump();
    EXPECT_EQ(bad.json()["code"], "invalid_message");
  }
  EXPECT_EQ(Send("POST", "/v1/device/messages/", Json{{"messages", nullptr}}, dev.token).status,
            400);
  // The count for state is still 0, so nothing was taken from the refused lists.
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id + "/messages").json()["messages"][1]["duplicates"],
            0);
}

// The polls that have to wait run through DoAsync, since this thread must advance the clock
// meanwhile.
TEST_F(DevserverTest, LongPollWaitsOnTheClock) {
  Paired dev = Pair();
  Headers auth = {{"Authorization", "Bearer " + dev.token}};
  std::string admin = "/admin/devices/" + dev.device_id + "/messages";
  Json cancel = {{"type", "run.cancel"}, {"run_id", "r1"}};

  // Waiting messages come back at once.
  EXPECT_EQ(Send("POST", admin, cancel).json()["delivered"], false);
  // This poll runs on the test's own thread and nobody advances the clock, so it can return only
  // because a message was already waiting.
  HttpResult now = Get("/v1/device/poll/?wait=25", dev.token);
  EXPECT_EQ(now.json(), Json({{"messages", {cancel}}}));

  // Nothing waiting: the answer comes when the wait is over on the service's clock.
  std::size_t timers = clock_.PendingTimers();
  auto empty = DoAsync(server_->URL(), "GET", "/v1/device/poll/?wait=25", "", auth);
  // The poll's timer must exist before the clock moves. Advancing earlier would let the 25 seconds
  // start from the later time, and the checks at 24 s and 25 s would no longer hold.
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  clock_.Advance(24s);
  // A zero wait just looks at the future and spends no real time.
  EXPECT_EQ(empty.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_EQ(Must(empty.get()).json(), Json({{"messages", Json::array()}}));

  // A message for a waiting poll ends the wait.
  auto woken = DoAsync(server_->URL(), "GET", "/v1/device/poll/?wait=25", "", auth);
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  Json active = {{"type", "run.active"}, {"run_id", "r1"}, {"active", true}};
  // The clock stands still here, so it is the message that ends the wait and not the timer.
  EXPECT_EQ(Send("POST", admin, active).status, 202);
  EXPECT_EQ(Must(woken.get()).json(), Json({{"messages", {active}}}));
  Json out = Get("/admin/devices/" + dev.device_id + "/outgoing").json()["messages"];
  // Delivered messages stay in the outgoing list: cancel from the first poll, then active, each
  // with the way it went out.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["via"], "poll");

  // The wait is capped, and without one the poll answers at once.
  auto capped = DoAsync(server_->URL(), "GET", "/v1/device/poll/?wait=3600", "", auth);
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  // Sixty seconds are enough to end a poll that asked for 3600.
  clock_.Advance(60s);
  EXPECT_EQ(Must(capped.get()).status, 200);
  EXPECT_EQ(Get("/v1/device/poll/", dev.token).json(), Json({{"messages", Json::array()}}));
  // A negative, non-numeric or empty wait is an error and is not read as zero.
  for (const char* bad : {"?wait=-1", "?wait=soon", "?wait="}) {
    EXPECT_EQ(Get(std::string("/v1/device/poll/") + bad, dev.token).status, 400) << bad;
  }
}

TEST_F(DevserverTest, SetupAndServerTime) {
  Paired dev = Pair();
  // Before the first PUT both lists are present but empty, and there is no updated_at.
  EXPECT_EQ(Get("/v1/device/setup/", dev.token).json(),
            Json({{"folders", Json::array()}, {"programs", Json::array()}}));
  Json setup = {{"folders", {"C:\\Users\\anna\\Docs"}},
                {"programs",
                 {{{"exe", "C:\\Windows\\notepad.exe"},
                   {"id", "0123456789abcdef"},
                   {"name", "Editor"},
                   {"window_processes", {"notepad.exe"}}}}},
                {"updated_at", "1999-01-01T00:00:00Z"}};
  HttpResult put = Send("PUT", "/v1/device/setup/", setup, dev.token);
  ASSERT_EQ(put.status, 200) << put.body;
  // The server replaces the sent updated_at with its own time, so the expected value is changed to
  // match. Assigning to an existing key keeps its position, which matters because ordered_json
  // also compares the order of keys.
  setup["updated_at"] = FormatRFC3339(clock_.Now());
  EXPECT_EQ(put.json(), setup);
  EXPECT_EQ(Get("/v1/device/setup/", dev.token).json(), setup);
  // Refused because the program has only an exe; the next request sends a string where a list of
  // folders belongs.
  EXPECT_EQ(Send("PUT", "/v1/device/setup/", Json{{"programs", {{{"exe", "x"}}}}}, dev.token).status,
            400);
  EXPECT_EQ(Send("PUT", "/v1/device/setup/", Json{{"folders", "C:\\"}}, dev.token).status, 400);

  clock_.Advance(1500ms);
  EXPECT_EQ(Get("/v1/device/time/", dev.token).json(),
            Json({{"server_time", FormatRFC3339(clock_.Now())}}));
}

// Follows the channel from a message queued before any connection, through traffic in both
// directions, to replacement by a newer connection and closing on revocation. The frames are read
// in order, so an unexpected one would turn up in a later comparison.
TEST_F(DevserverTest, ControlChannelCarriesMessagesBothWays) {
  Paired dev = Pair();
  std::string admin = "/admin/devices/" + dev.device_id;
  Json batch = {{"type", "run.batch"}, {"run_id", "r1"}, {"batch_id", "b1"}, {"actions", Json::array()}};
  ASSERT_EQ(Send("POST", admin + "/messages", batch).status, 202);

  auto ws = WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token);
  ASSERT_TRUE(ws) << ws.error();
  auto& c = **ws;
  // Queued messages wait for the agent to introduce itself.
  EXPECT_EQ(c.Next(100ms), std::nullopt);
  Json hello = {{"type", "hello"}, {"device_id", dev.device_id}, {"agent_version", "0.2.0-rc.2"}};
  c.Send(hello.dump());
  // Comparing with dump() checks the exact text: the frame carries the message with its keys in
  // the order the admin sent them.
  EXPECT_EQ(c.Next(), batch.dump());

  // The server handles frames on its own time, so the test waits until the admin view shows the
  // hello.
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return Get(admin).json()["hello_received"] == true; }));
  Json recording = {{"type", "recording.start"}, {"recording_id", "rec1"}};
  // True because the channel is open and introduced; without one the same call answers false.
  EXPECT_EQ(Send("POST", admin + "/messages", recording).json()["delivered"], true);
  EXPECT_EQ(c.Next(), recording.dump());
  HttpResult put = Send("PATCH", admin + "/config", Json{{"heartbeat_interval_seconds", 5}});
  // If no frame came, "null" still parses, so the comparison fails instead of the parser throwing.
  Json changed = Json::parse(c.Next().value_or("null"));
  EXPECT_EQ(changed, Json({{"type", "config.changed"}, {"etag", put.json()["etag"]}}));
  EXPECT_EQ(Get("/v1/device/config/", dev.token).Header("etag"), changed["etag"]);
  // Setting the same configuration again changes nothing and sends nothing.
  Send("PATCH", admin + "/config", Json{{"heartbeat_interval_seconds", 5}});

  Json beat = {{"type", "heartbeat"}, {"ts", "2026-01-01T00:00:00Z"}, {"status", "executing"}};
  c.Send(beat.dump());
  c.Send("not json");
  // The next frame must be the answer to "not json". A notice for the unchanged configuration or a
  // reply to the heartbeat would arrive first and fail the test here.
  Json reply = Json::parse(c.Next().value_or("null"));
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["code"], "invalid_message");
  // The channel is still usable after the bad text, and a type meant for devices gets the same
  // error.
  c.Send(Json{{"type", "run.batch"}}.dump());
  EXPECT_EQ(Json::parse(c.Next().value_or("null"))["code"], "invalid_message");
  Json agent_error = {{"type", "error"}, {"code", "device_busy"}, {"message", "busy"}, {"ref", "b1"}};
  c.Send(agent_error.dump());
  // One stored message is expected: the heartbeat has its own list and the two invalid frames were
  // not kept.
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return Get(admin + "/messages").json()["messages"].size() == 1; }));
  Json got = Get(admin + "/messages").json()["messages"][0];
  EXPECT_EQ(got["message"], agent_error);
  EXPECT_EQ(got["via"], "ws");
  Json beats = Get(admin + "/heartbeats").json()["heartbeats"];
  // No further wait is needed, because the heartbeat was sent before the error on the same
  // connection.
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["message"], beat);

  // Sent as it stands, for tests of what the agent does with texts it cannot use.
  ASSERT_EQ(Must(http_->Do("POST", admin + "/messages?raw=1", "not json")).status, 202);
  // With raw=1 the body is passed on untouched, even though it is not JSON.
  EXPECT_EQ(c.Next(), "not json");

  // A newer connection replaces the older one.
  auto second = WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token);
  ASSERT_TRUE(second);
  EXPECT_TRUE(c.WaitClosed());
  // 1000 is the normal closure code, in contrast to the 1008 for a revoked device below.
  EXPECT_EQ(c.CloseCode(), 1000);
  (*second)->Send(hello.dump());
  Json cancel = {{"type", "run.cancel"}, {"run_id", "r1"}};
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return Get(admin).json()["hello_received"] == true; }));
  Send("POST", admin + "/messages", cancel);
  EXPECT_EQ((*second)->Next(), cancel.dump());

  // Revoking closes the channel with a policy close.
  Send("POST", admin + "/revoke", nullptr);
  EXPECT_TRUE((*second)->WaitClosed());
  EXPECT_EQ((*second)->CloseCode(), 1008);
}

TEST_F(DevserverTest, WebSocketEndpointSpeaksOnlyWebSocket) {
  Paired dev = Pair();
  // A plain GET is told to upgrade (426), while an upgrade on another path gets 404 although the
  // token is valid.
  EXPECT_EQ(Get("/v1/device/ws/", dev.token).status, 426);
  HttpResult refusal;
  EXPECT_FALSE(WsClient::Dial(server_->URL(), "/v1/device/elsewhere/", dev.token, &refusal));
  EXPECT_EQ(refusal.status, 404);
}

TEST_F(DevserverTest, RefusedUpgradesAndInjectedErrors) {
  Paired dev = Pair();
  // The GetConfig fault ends after two answers; the GetServerTime fault has no count and goes on
  // until it is removed.
  ASSERT_EQ(SetFaults(Json{{"refuse_websocket", true},
                           {"errors",
                            {{{"operation", "GetConfig"}, {"status", 503}, {"count", 2}},
                             {{"operation", "GetServerTime"}, {"status", 500}}}}})
                .status,
            200);
  HttpResult refusal;
  EXPECT_FALSE(WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token, &refusal));
  EXPECT_EQ(refusal.status, 404);
  for (int i = 0; i < 2; ++i) {
    HttpResult r = Get("/v1/device/config/", dev.token);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["code"], "injected_fault");
  }
  EXPECT_EQ(Get("/v1/device/config/", dev.token).status, 200);
  EXPECT_EQ(Get("/v1/device/time/", dev.token).status, 500);
  EXPECT_EQ(Get("/v1/device/time/", dev.token).status, 500);
  Json faults = Get("/admin/faults").json();
  // The used-up GetConfig fault has left the list, and the one without a count remains.
  ASSERT_EQ(faults["errors"].size(), 1u);
  EXPECT_EQ(faults["errors"][0]["operation"], "GetServerTime");

  // An error fault on the channel answers the upgrade with that status.
  SetFaults(Json{{"errors", {{{"operation", "WebSocket"}, {"status", 502}, {"count", 1}}}}});
  EXPECT_FALSE(WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token, &refusal));
  EXPECT_EQ(refusal.status, 502);
  // The upgrade succeeds now: the single 502 is used up, and setting new faults also replaced the
  // earlier refuse_websocket.
  EXPECT_TRUE(WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token));

  ASSERT_EQ(Must(http_->Do("DELETE", "/admin/faults")).status, 200);
  EXPECT_EQ(Get("/v1/device/time/", dev.token).status, 200);

  // A fault must carry an error status, so 200 is refused, and so is the unknown key drop_after on
  // the next line.
  EXPECT_EQ(SetFaults(Json{{"errors", {{{"operation", "X"}, {"status", 200}}}}}).status, 400);
  EXPECT_EQ(SetFaults(Json{{"drop_after", 3}}).status, 400);
}

TEST_F(DevserverTest, AnErrorAfterTheWorkMakesTheRetryARepeat) {
  Paired dev = Pair();
  // The fault matches any operation, fires once, and with "after" lets the work finish before the
  // 500 replaces its answer.
  SetFaults(Json{{"errors", {{{"operation", "*"}, {"status", 500}, {"count", 1}, {"after", true}}}}});
  Json list = {{"messages", {{{"type", "sync.deleted"}, {"idempotency_key", "d1"}}}}};
  EXPECT_EQ(Send("POST", "/v1/device/messages/", list, dev.token).status, 500);
  EXPECT_EQ(Send("POST", "/v1/device/messages/", list, dev.token).status, 202);
  Json got = Get("/admin/devices/" + dev.device_id + "/messages").json()["messages"];
  ASSERT_EQ(got.size(), 1u);
  // The first post was stored despite its 500, so the retry counts as 1 duplicate. Had the fault
  // struck before the work, this would be 0.
  EXPECT_EQ(got[0]["duplicates"], 1);
}

TEST_F(DevserverTest, DelayedAnswersWaitOnTheClock) {
  Paired dev = Pair();
  SetFaults(Json{{"delays", {{{"operation", "GetServerTime"}, {"seconds", 5}}}}});
  std::size_t timers = clock_.PendingTimers();
  Time asked = clock_.Now();
  auto r = DoAsync(server_->URL(), "GET", "/v1/device/time/", "",
                   {{"Authorization", "Bearer " + dev.token}});
  // Once the delay has its timer the request has arrived, and the clock can move without shifting
  // the time it was asked.
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
  clock_.Advance(5s);
  HttpResult got = Must(r.get());
  EXPECT_EQ(got.status, 200);
  // The answer was made when asked and sent later, as from a slow network.
  EXPECT_EQ(got.json()["server_time"], FormatRFC3339(asked));
  // The delay belongs to one operation; others answer without the clock moving.
  EXPECT_EQ(Get("/v1/device/config/", dev.token).status, 200);
}

TEST_F(DevserverTest, ConnectionsAreDroppedAfterTheirLifetime) {
  Paired dev = Pair();
  ASSERT_EQ(SetFaults(Json{{"drop_after_seconds", 10}}).status, 200);
  auto ws = WsClient::Dial(server_->URL(), "/v1/device/ws/", dev.token);
  ASSERT_TRUE(ws);
  // A second client, so that its idle connection can be watched apart from the one http_ uses for
  // admin calls.
  HttpClient kept(server_->URL());
  ASSERT_EQ(Must(kept.Get("/v1/device/time/", dev.token)).status, 200);
  ASSERT_TRUE(kept.Connected());
  // The admin connection, the WebSocket and the kept one each have a timer.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(9s);
  // At 9 of 10 seconds the channel must still be open; the 50 ms of real time give an early drop a
  // chance to show.
  EXPECT_FALSE((*ws)->WaitClosed(50ms));
  clock_.Advance(1s);
  EXPECT_TRUE((*ws)->WaitClosed());
  EXPECT_EQ((*ws)->CloseCode(), 0);  // dropped, not closed
  EXPECT_TRUE(kept.WaitClosedByServer());
  // The connection of http_ was dropped as well, and the client opens a new one for this request.
  // The wait is for the server to notice that the device's channel is gone.
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return Get("/admin/devices/" + dev.device_id).json()["connected"] == false; }));

  // A message for a poll whose connection was dropped waits for the next poll.
  auto poll = DoAsync(server_->URL(), "GET", "/v1/device/poll/?wait=30", "",
                      {{"Authorization", "Bearer " + dev.token}});
  // Once last_poll is set, the poll has reached the service, so the next advance hits a connection
  // that is already open.
  ASSERT_TRUE(::tobrinel::testing::WaitFor(
      [&] { return !Get("/admin/devices/" + dev.device_id).json()["last_poll"].is_null(); }));
  // The 10 second lifetime ends before the 30 second wait, so the poll ends in an error and not in
  // an empty list.
  clock_.Advance(10s);
  EXPECT_FALSE(poll.get());
  Json cancel = {{"type", "run.cancel"}, {"run_id", "r"}};
  Send("POST", "/admin/devices/" + dev.device_id + "/messages", cancel);
  // Removes the drop fault first, so the poll that collects the message runs without it.
  ASSERT_EQ(Must(http_->Do("DELETE", "/admin/faults")).status, 200);
  EXPECT_EQ(Get("/v1/device/poll/", dev.token).json()["messages"], Json({cancel}));
}

TEST_F(DevserverTest, UnknownPathsAndMethods) {
  EXPECT_EQ(Get("/v1/device/nothing/").status, 404);
  EXPECT_EQ(Get("/elsewhere").status, 404);
  // No token is sent, yet the answer is 405 and not 401: the method is checked before the
  // credentials.
  HttpResult r = Must(http_->Do("PATCH", "/v1/device/config/"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.json()["code"], "method_not_allowed");
  EXPECT_EQ(Get("/admin/devices/dev_unknown").status, 404);
  EXPECT_EQ(Get("/").json()["service"], "tobrinel-devserver");
}

TEST_F(DevserverTest, ClaimPageClaims) {
  Json s = Send("POST", "/v1/device/pairings/", PairingRequest()).json();
  HttpResult page = Get("/pair?code=" + s["code"].get<std::string>());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Gerät koppeln"), std::string::npos);
  // Posts the code as an HTML form would. Its dash needs no escaping in this encoding.
  HttpResult claimed =
      Must(http_->Do("POST", "/pair", "code=" + s["code"].get<std::string>(),
                     {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ(Get("/v1/device/pairings/" + s["pairing_id"].get<std::string>() + "/",
                s["poll_secret"])
                .json()["status"],
            "claimed");
  // The query decodes to <script>, which must not come back in the page as a tag.
  HttpResult xss = Get("/pair?code=%3Cscript%3E");
  EXPECT_EQ(xss.body.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace tobrinel::devserver::testing
