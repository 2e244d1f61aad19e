// The REST client against a real server on loopback, with the HTTP client of this build.
#include "api/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "api/transport.h"
#include "testing/http_server.h"

namespace tobrinel::api {
namespace {

using testing::Exchange;
using testing::HttpServer;
using testing::ServerRequest;
using testing::ServerResponse;

// Runs a loopback server that gives one canned answer to each request and records what arrived. A
// test calls Answer, makes a call through a client from Api, and then looks at Last and Count for
// what was really sent.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : server_([this](Exchange& ex) {
          // The handler runs on a thread of the server while the test waits for its answer, so the
          // record and the canned answer are shared under the lock.
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(ex.request);
          ex.response = answer_;
        }),
        http_(net::NewHttpClient()) {}

  // What the server answers to every request from now on.
  void Answer(int status, std::string content_type = "", std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard<std::mutex> l(mu_);
    // Starts from a fresh response, so that no header such as an ETag survives from the answer
    // before.
    answer_ = ServerResponse{};
    answer_.status = status;
    answer_.body = std::move(body);
    answer_.headers = std::move(headers);
    // With no content type given the header is left out altogether, rather than sent empty.
    if (!content_type.empty()) answer_.headers.emplace_back("Content-Type", content_type);
  }

  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // arrived, because back() on an empty vector is undefined.
  ServerRequest Last() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.back();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
  }

  // An empty token makes a client that sends no Authorization header. The HTTP client is shared by
  // all clients of a test.
  ClientWithResponses Api(const std::string& base, const std::string& token = "tok") {
    auto c = NewAPIClient(base, http_, token);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  // Guards seen_ and answer_. These three stand before server_ because members are destroyed in
  // reverse order: the server goes first, while the things its handler uses still exist.
  std::mutex mu_;
  std::vector<ServerRequest> seen_;
  ServerResponse answer_;
  HttpServer server_;
  std::shared_ptr<net::HttpClient> http_;
};

// ---- paths, methods, queries and bodies ----

struct OpCase {
  // One operation with the request it must produce. The calls take the client as a parameter, so
  // the same table runs against each base URL.
  const char* name;
  std::function<tobrinel::Error(ClientWithResponses&)> call;
  const char* method;
  // Ids are escaped so that each stays a single path segment: "p/1 x" must arrive as p%2F1%20x and
  // ".." as %2E%2E, or an id could lead to another path.
  const char* target;  // below the base path
  const char* body;    // nullptr: no body
};

// Drops the value and keeps the error, so that calls with different response types fit the one
// function type in OpCase.
template <class R>
tobrinel::Error E(const Result<R>& r) {
  return r ? tobrinel::Error() : r.error();
}

TEST_F(ApiTest, EveryOperationHitsItsPathUnderTheBase) {
  const Context ctx;
  OpCase cases[] = {
      {"UnregisterDevice", [&](auto& c) { return E(c.UnregisterDeviceWithResponse(ctx)); },
       "DELETE", "/v1/device/", nullptr},
      {"GetConfig", [&](auto& c) { return E(c.GetConfigWithResponse(ctx, {})); }, "GET",
       "/v1/device/config/", nullptr},
      {"PostMessages",
       [&](auto& c) {
         // Each message is a finished JSON text and goes into the array as it is, not as a quoted
         // string. The texts {"a":1} and 2 become an object and a number.
         return E(c.PostMessagesWithResponse(ctx, MessageList{{R"({"a":1})", "2"}}));
       },
       "POST", "/v1/device/messages/", R"({"messages":[{"a":1},2]})"},
      {"StartPairing",
       [&](auto& c) {
         // The platform is not set here, yet the wanted body has "windows", so it comes from the
         // client's side. The empty os_user must be missing from the body instead of being sent as
         // "".
         PairingRequest p;
         p.agent_version = "0.2.0-rc.2";
         p.capabilities = {"sync", "execute", "record"};
         p.hostname = "PC1";
         p.os_user = "";
         p.public_key = "AAAA";
         return E(c.StartPairingWithResponse(ctx, p));
       },
       "POST", "/v1/device/pairings/",
       R"({"agent_version":"0.2.0-rc.2","capabilities":["sync","execute","record"],)"
       R"("hostname":"PC1","platform":"windows","public_key":"AAAA"})"},
      {"GetPairing", [&](auto& c) { return E(c.GetPairingWithResponse(ctx, "p/1 x")); }, "GET",
       "/v1/device/pairings/p%2F1%20x/", nullptr},
      {"GetPairing with a climbing id",
       [&](auto& c) { return E(c.GetPairingWithResponse(ctx, "..")); }, "GET",
       "/v1/device/pairings/%2E%2E/", nullptr},
      {"PollMessages", [&](auto& c) { return E(c.PollMessagesWithResponse(ctx, {25})); }, "GET",
       "/v1/device/poll/?wait=25", nullptr},
      {"PollMessages without wait", [&](auto& c) { return E(c.PollMessagesWithResponse(ctx, {})); },
       "GET", "/v1/device/poll/", nullptr},
      {"GetDeviceSetup", [&](auto& c) { return E(c.GetDeviceSetupWithResponse(ctx)); }, "GET",
       "/v1/device/setup/", nullptr},
      {"PutDeviceSetup",
       [&](auto& c) {
         // The empty second list is still sent, as "programs":[], while the empty third member
         // leaves no trace in the body.
         return E(c.PutDeviceSetupWithResponse(ctx, DeviceSetup{{"C:\\a"}, {}, {}}));
       },
       "PUT", "/v1/device/setup/", R"({"folders":["C:\\a"],"programs":[]})"},
      {"GetServerTime", [&](auto& c) { return E(c.GetServerTimeWithResponse(ctx)); }, "GET",
       "/v1/device/time/", nullptr},
      {"CreateUpload",
       [&](auto& c) {
         UploadRequest u;
         u.filename = "a.png";
         u.idempotency_key = "k";
         u.purpose = "run";
         u.sha256 = "00";
         u.size = 5;
         return E(c.CreateUploadWithResponse(ctx, u));
       },
       "POST", "/v1/device/uploads/",
       R"({"filename":"a.png","idempotency_key":"k","purpose":"run","sha256":"00","size":5})"},
      {"PresignParts",
       [&](auto& c) {
         return E(c.PresignPartsWithResponse(ctx, "u1", PresignRequest{{1, 2}}));
       },
       "POST", "/v1/device/uploads/u1/parts/", R"({"part_numbers":[1,2]})"},
      {"CompleteUpload",
       [&](auto& c) {
         // The entity tag keeps its own quotes, which are part of its value, so they appear
         // escaped in the JSON.
         return E(c.CompleteUploadWithResponse(ctx, "u1", CompleteRequest{{{"\"e1\"", 1}}}));
       },
       "POST", "/v1/device/uploads/u1/complete/",
       R"({"parts":[{"etag":"\"e1\"","part_number":1}]})"},
      {"AbortUpload", [&](auto& c) { return E(c.AbortUploadWithResponse(ctx, "u1")); }, "DELETE",
       "/v1/device/uploads/u1/", nullptr},
  };
  // An answer without a body suits all operations here: there is nothing to decode, so a call
  // fails only if the request itself does.
  Answer(204);
  // A base may end with or without a slash and may carry a query. The slash must not be doubled,
  // the path must be kept, and the query must not reach the request.
  struct Base {
    std::string url;
    std::string prefix;
  } bases[] = {{server_.Url(), ""},
               {server_.Url() + "/prefix", "/prefix"},
               {server_.Url() + "/prefix/", "/prefix"},
               {server_.Url() + "/prefix/?ignored=1", "/prefix"}};
  for (const auto& base : bases) {
    auto api = Api(base.url);
    for (const auto& c : cases) {
      SCOPED_TRACE(base.url + " " + c.name);
      tobrinel::Error err = c.call(api);
      ASSERT_FALSE(err) << err;
      ServerRequest r = Last();
      EXPECT_EQ(r.method, c.method);
      // The whole target is compared, so a stray query or a missing final slash fails as well.
      EXPECT_EQ(r.target, base.prefix + c.target);
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
      if (c.body) {
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(r.body, "");
        // Counting the header tells a missing one from one that is sent empty, which comparing its
        // value might not.
        EXPECT_EQ(r.HeaderCount("Content-Type"), 0);
      }
    }
  }
}

TEST_F(ApiTest, RawBodyFormsSendTheGivenBytesAndType) {
  Answer(202);
  // NewClient gives the plain client, whose calls return the HTTP response itself instead of a
  // parsed record.
  auto c = NewClient(server_.Url(), {WithHTTPClient(http_)});
  ASSERT_TRUE(c);
  auto rsp = (*c)->PostMessagesWithBody(Context(), "application/x-test", net::Body::Bytes("raw!"));
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ(rsp->status_code, 202);
  EXPECT_EQ(Last().body, "raw!");
  EXPECT_EQ(Last().Header("Content-Type"), "application/x-test");
  // A message that is not JSON cannot go into a typed body.
  auto bad = (*c)->PostMessages(Context(), MessageList{{"{oops"}});
  ASSERT_FALSE(bad);
  // Still one request, the raw one above: the bad message was caught while the body was being
  // built, before anything went out.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ApiTest, HeadersAndEditors) {
  // A 304 has no body, so the answers in this test never need decoding and only the requests
  // matter.
  Answer(304);
  auto api = Api(server_.Url());
  ASSERT_TRUE(api.GetConfigWithResponse(Context(), {"\"etag-1\""}));
  EXPECT_EQ(Last().Header("If-None-Match"), "\"etag-1\"");
  ASSERT_TRUE(api.GetConfigWithResponse(Context(), {}));
  // A missing entity tag must leave the header out, since an empty If-None-Match would be a
  // different request.
  EXPECT_EQ(Last().HeaderCount("If-None-Match"), 0);

  // Without a token there is no Authorization at all; a per-call editor comes after the
  // client's and wins.
  auto anon = Api(server_.Url(), "");
  ASSERT_TRUE(anon.GetServerTimeWithResponse(Context()));
  EXPECT_EQ(Last().HeaderCount("Authorization"), 0);
  ASSERT_TRUE(api.GetPairingWithResponse(Context(), "p1", {Bearer("poll-secret")}));
  // Exactly one header shows that the later editor replaced the client's value and did not add a
  // second one beside it.
  EXPECT_EQ(Last().HeaderCount("Authorization"), 1);
  EXPECT_EQ(Last().Header("Authorization"), "Bearer poll-secret");

  // An editor's error ends the call before anything is sent.
  std::size_t before = Count();
  auto refused = api.GetServerTimeWithResponse(
      Context(), {[](const Context&, net::Request&) { return tobrinel::Error("no"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no");
  EXPECT_EQ(Count(), before);

  // The first failing option ends NewClient.
  auto opt = NewClient(server_.Url(), {[](Client&) { return tobrinel::Error("bad option"); }});
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().Text(), "bad option");
  // Nothing is sent to this address. The test only looks at what NewClient fills in: a slash at
  // the end of the base, which the operation paths are joined to, and an HTTP client when no
  // option gives one.
  auto plain = NewClient("http://h/api");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Server, "http://h/api/");
  EXPECT_TRUE((*plain)->HTTPClient);
}

// ---- responses ----

TEST_F(ApiTest, ParsedRecordsFollowStatusAndContentType) {
  // The handler copies the canned answer for each request, so this one client sees every change
  // made by Answer below.
  auto api = Api(server_.Url());
  // The zero interval and the unknown key are deliberate: neither may fail the decoding.
  const char* config = R"({"capabilities":["sync"],"device_id":"d1","device_name":"PC",)"
                       R"("heartbeat_interval_seconds":0,"future_key":{"x":1}})";

  Answer(200, "application/json; charset=utf-8", config, {{"ETag", "\"v7\""}});
  auto r = api.GetConfigWithResponse(Context(), {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->JSON200);
  EXPECT_EQ(r->JSON200->device_id, "d1");
  // The 0 in the body is replaced by 30 seconds when read through HeartbeatInterval, so a caller
  // doesn't get an interval of nothing.
  EXPECT_EQ(r->JSON200->HeartbeatInterval(), std::chrono::seconds(30));
  ASSERT_TRUE(r->Headers200);
  EXPECT_EQ(r->Headers200->ETag, "\"v7\"");
  EXPECT_EQ(r->Status(), "200 OK");
  EXPECT_EQ(r->StatusCode(), 200);
  // The raw bytes stay available beside the decoded record, unknown key included.
  EXPECT_EQ(r->Body, config);
  // CheckStatus returns an error, so false here means that the status was accepted.
  EXPECT_FALSE(CheckStatus(*r, {200, 304}));

  // Not modified: no body, no entity tag.
  Answer(304);
  r = api.GetConfigWithResponse(Context(), {"\"v7\""});
  ASSERT_TRUE(r) << r.error();
  // The new result replaces the old record entirely; the device and the tag of the first answer
  // must not shine through.
  EXPECT_FALSE(r->JSON200);
  EXPECT_FALSE(r->Headers200);
  EXPECT_EQ(r->StatusCode(), 304);

  // A 200 in text/plain decodes nothing; the success path must not act on it.
  Answer(200, "text/plain", config);
  r = api.GetConfigWithResponse(Context(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->JSON200);
  // The status alone passes although nothing was decoded. That is why callers that need the record
  // also go through RequireJSON, which turns the empty JSON200 into an error naming the operation.
  EXPECT_FALSE(CheckStatus(*r, {200}));
  auto need = RequireJSON("GetConfig", r->StatusCode(), r->JSON200);
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().Text(), "transport: GetConfig: status 200 without a JSON body");

  // The status decides which field is filled.
  Answer(401, "application/json", R"({"code":"device_removed","message":"gone"})");
  r = api.GetConfigWithResponse(Context(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->JSON200);
  // The call itself succeeded, so an error status arrives as a filled record and not as an error
  // of the Result.
  ASSERT_TRUE(r->JSON401);
  EXPECT_EQ(r->JSON401->code, "device_removed");

  // A JSON body that does not decode fails the whole call.
  Answer(200, "application/json", R"({"device_id":17})");
  r = api.GetConfigWithResponse(Context(), {});
  ASSERT_FALSE(r);
  // The error names type and field, here a number where device_id needs a string. Only that part
  // is compared, so the rest of the wording may change.
  EXPECT_NE(r.error().Text().find("DeviceConfig.device_id"), std::string::npos) << r.error();
  // Cut-off JSON fails the call just as a wrong type does.
  Answer(200, "application/json", "{");
  EXPECT_FALSE(api.GetConfigWithResponse(Context(), {}));

  // Both success statuses of CreateUpload are understood.
  Answer(201, "application/json",
         R"({"key":"k","part_count":2,"part_size":5242880,"upload_id":"u"})");
  auto up = api.CreateUploadWithResponse(Context(), UploadRequest{});
  ASSERT_TRUE(up) << up.error();
  // The 201 fills only its own field, so a caller has to look at both JSON200 and JSON201.
  EXPECT_FALSE(up->JSON200);
  ASSERT_TRUE(up->JSON201);
  EXPECT_EQ(up->JSON201->part_size, 5242880);
}

TEST_F(ApiTest, PolledMessagesKeepTheirExactText) {
  auto api = Api(server_.Url());
  // The "messages" inside "other" is a decoy: only the key of the outermost object counts, even
  // though the nested one comes first.
  Answer(200, "application/json",
         "{\"other\":[1,{\"messages\":3}], \"messages\" : [ {\"type\":\"a\", \"x\":1.0} ,"
         "\"\\u00e9\",[1, 2]] }");
  auto r = api.PollMessagesWithResponse(Context(), {25});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->JSON200);
  EXPECT_EQ(r->JSON200->messages,
            (std::vector<std::string>{"{\"type\":\"a\", \"x\":1.0}", "\"\\u00e9\"", "[1, 2]"}));

  Answer(200, "application/json", R"({"messages":null})");
  r = api.PollMessagesWithResponse(Context(), {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->JSON200);
  // null counts as an empty list, not as a failure and not as a missing record.
  EXPECT_TRUE(r->JSON200->messages.empty());

  // A byte-order mark in front of the answer is skipped, as the JSON reader skips it.
  struct Bom {
    // The mark is the three bytes EF BB BF. The second text also has a space after it, so the
    // positions used to cut out the message must take both into account.
    const char* text;
    std::vector<std::string> want;
  } boms[] = {
      {"\xEF\xBB\xBF{\"messages\":[]}", {}},
      {"\xEF\xBB\xBF {\"messages\":[{\"a\":1}]}", {"{\"a\":1}"}},
  };
  for (const auto& b : boms) {
    Answer(200, "application/json", b.text);
    r = api.PollMessagesWithResponse(Context(), {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->JSON200);
    EXPECT_EQ(r->JSON200->messages, b.want);
  }

  // A string in place of the array is an error, unlike null, so a malformed poll can't pass for
  // one without messages.
  Answer(200, "application/json", R"({"messages":"nope"})");
  EXPECT_FALSE(api.PollMessagesWithResponse(Context(), {}));
}

TEST_F(ApiTest, TransportErrorsComeBackUnchanged) {
  std::string gone_url;
  {
    // The server is destroyed at the end of this block. What remains is a well-formed URL on which
    // nothing listens any more, so the request must fail.
    HttpServer gone([](Exchange&) {});
    gone_url = gone.Url();
  }
  auto api = Api(gone_url);
  auto r = api.GetServerTimeWithResponse(Context());
  ASSERT_FALSE(r);
  // rfind with position 0 tests only the start of the text: method, quoted URL and colon. What
  // follows depends on the system's own error and is left open.
  EXPECT_EQ(r.error().Text().rfind("GET \"" + gone_url + "/v1/device/time/\": ", 0), 0u)
      << r.error();
}

// ---- CheckStatus and AuthError ----

TEST_F(ApiTest, CheckStatusRules) {
  auto api = Api(server_.Url());
  struct Case {
    int status;
    const char* body;
    // An empty list accepts nothing, so even a 200 is an unexpected status.
    std::initializer_list<int> accepted;
    const char* want;  // "" for no error
    // nullptr means that the error must not be an AuthError. For a 401 without a readable code the
    // fallback is "unauthorized".
    const char* auth_code;
  } cases[] = {
      {202, "", {202}, "", nullptr},
      {500,
       R"({"code":"x","message":"y"})",
       {202},
       "transport: POST /v1/device/messages/: 500 x: y",
       nullptr},
      {500, "", {202}, "transport: POST /v1/device/messages/: unexpected status 500", nullptr},
      {502,
       "<html>bad gateway</html>",
       {202},
       "transport: POST /v1/device/messages/: unexpected status 502",
       nullptr},
      {401, "", {202}, "transport: unauthorized (unauthorized)", "unauthorized"},
      {401,
       R"({"code":"device_removed","message":"m"})",
       {202},
       "transport: unauthorized (device_removed)",
       "device_removed"},
      // A 401 stays an AuthError whatever its body.
      {401, "{not json", {202}, "transport: unauthorized (unauthorized)", "unauthorized"},
      {401, R"({"code":17})", {202}, "transport: unauthorized (unauthorized)", "unauthorized"},
      {401,
       R"({"code":"token_expired"})",
       {},
       "transport: unauthorized (token_expired)",
       "token_expired"},
      {200, "", {}, "transport: POST /v1/device/messages/: unexpected status 200", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Answer(c.status, "application/json", c.body);
    auto r = api.PostMessagesWithResponse(Context(), MessageList{});
    // The call succeeds even for the 401 whose body is broken JSON, so that CheckStatus still gets
    // to see the status.
    ASSERT_TRUE(r) << r.error();
    tobrinel::Error err = CheckStatus(*r->HTTPResponse, r->Body, c.accepted);
    EXPECT_EQ(err.Text(), c.want);
    // The extra layer stands for a caller that adds its own prefix: the AuthError has to be found
    // through it, as callers recognise a lost authorization by type and not by text.
    const AuthError* auth = As<AuthError>(Wrap("engine", err));
    if (c.auth_code) {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(auth->Code, c.auth_code);
    } else {
      EXPECT_EQ(auth, nullptr);
    }
  }
}

}  // namespace
}  // namespace tobrinel::api
