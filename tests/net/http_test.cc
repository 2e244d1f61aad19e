// The HTTP client of this build (libcurl on Linux, WinHTTP on Windows) against a real server on
// loopback. Both targets run this same file.
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/select.h"
#include "net/proxy.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tobrinel::net {
namespace {

using nlohmann::json;
using testing::Exchange;
using testing::HttpServer;
using testing::ServerRequest;
using namespace std::chrono_literals;

// Repeatable lower-case text: seed 0 gives a, h, o, v, c and so on. Because 7 and 26 share no
// factor, the letters repeat only after 26 places, so a lost or shifted piece shows up unless the
// shift is a multiple of 26.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// The value of a query parameter, "" when absent.
std::string QueryText(const ServerRequest& r, std::string_view name) {
  std::string query = r.Query();
  std::size_t pos = 0;
  // Walks the parts between ampersands. For "code=302&to=/echo" and the name "to", the first part
  // does not match, pos moves to 9 and the second part yields "/echo". The last part sets pos to
  // one past the size, which ends the loop. Values are returned as they stand, without
  // percent-decoding, and the first match wins.
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + pos, end - pos);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// An empty value counts as absent and gives the default. Text that does not start with a number
// makes std::stoi throw.
int QueryInt(const ServerRequest& r, std::string_view name, int def) {
  std::string v = QueryText(r, name);
  return v.empty() ? def : std::stoi(v);
}

// One server for a test, with the handful of behaviours the cases need, selected by path.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : server_([this](Exchange& ex) { Handle(ex); }), client_(NewHttpClient()) {}

  void Handle(Exchange& ex) {
    const ServerRequest& r = ex.request;
    auto& res = ex.response;
    {
      // The lock covers just the recording: held any longer, a hanging request would block Seen
      // and other requests. Recording comes before the path is looked at, so requests that never
      // get an answer are listed too.
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(r);
    }
    std::string path = r.Path();
    if (path == "/hang") {
      // Counted before the wait, so a test that sees the count rise knows the request has arrived
      // and can cancel it then. The wait ends when the server stops.
      ++hanging_;
      (void)Wait(Context(), ex.stopping);
    } else if (path == "/partial") {
      // A header that promises 100 bytes, 10 of them, then silence.
      ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      // Raised after the ten bytes are written, so the count tells that the server has now gone
      // silent.
      ++hanging_;
      (void)Wait(Context(), ex.stopping);
    } else if (path == "/status") {
      // With no reason in the query this stays empty, and the status test then expects the
      // standard phrase, such as "204 No Content".
      res.status = QueryInt(r, "code", 200);
      res.reason = QueryText(r, "reason");
      res.body = QueryText(r, "body");
      if (!res.body.empty()) res.headers.emplace_back("Content-Type", "text/plain");
    } else if (path == "/big") {
      res.body = Pattern(static_cast<std::size_t>(QueryInt(r, "n", 0)));
      res.chunked = QueryInt(r, "chunked", 0) == 1;
    } else if (path == "/multi") {
      res.headers = {{"X-Multi", "a"}, {"X-Multi", "b"}, {"ETag", "\"v1\""}};
    } else if (path == "/loop") {
      // Leads back to itself, so only the client's own limit on redirects ends it.
      res.status = 302;
      res.headers.emplace_back("Location", "/loop");
    } else if (path == "/redirect") {
      res.status = QueryInt(r, "code", 302);
      std::string to = QueryText(r, "to");
      res.headers.emplace_back("Location", to.empty() ? "/echo" : to);
    } else {
      // Any other path describes the request as JSON. The headers form an array of name and value
      // pairs instead of an object, so repeated names are kept.
      json headers = json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      res.headers.emplace_back("Content-Type", "application/json");
      res.body = json{{"method", r.method},
                      {"target", r.target},
                      {"body", r.body},
                      {"headers", headers},
                      {"connection", r.connection}}
                     .dump();
    }
  }

  // Without a body argument the request has no body at all, which is not the same as one with an
  // empty body; the wire test tells them apart.
  Request Req(std::string method, std::string path, Body body = {}) {
    Request r;
    r.method = std::move(method);
    r.url = server_.Url() + path;
    r.body = std::move(body);
    return r;
  }

  // Performs the request and reads the body whole.
  Result<std::pair<Response, std::string>> Fetch(const Request& req) {
    auto resp = client_->Do(Context(), req);
    if (!resp) return Fail(resp.error());
    // The cap of 64 MiB lies far above the largest body the tests ask for, so it does not
    // interfere with them.
    auto body = resp->ReadAll(64 << 20);
    if (!body) return Fail(body.error());
    return std::make_pair(std::move(*resp), std::move(*body));
  }

  // Returns a copy made under the lock, so a caller can go through it while further requests
  // arrive.
  std::vector<ServerRequest> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<ServerRequest> seen_;
  // Goes up and never down, so a test that hangs several requests in turn has to wait for the
  // running total.
  std::atomic<int> hanging_{0};
  // Declared after the lock, the list and the counter that its handler uses: they exist before the
  // first request and outlive the server. The client comes last and so is destroyed before the
  // server.
  HttpServer server_;
  std::unique_ptr<HttpClient> client_;
};

// ---- what goes on the wire ----

struct RequestCase {
  const char* name;
  const char* method;
  const char* path;
  Headers headers;
  // No value means no body; an empty string means a body of zero length.
  std::optional<std::string> body;
  const char* want_content_length;  // nullptr: the header must be absent
};

TEST_F(HttpTest, RequestsArriveAsGiven) {
  const RequestCase cases[] = {
      {"get with query",
       "GET",
       "/echo/a%2Fb?x=1&y=%20z",
       {{"X-Trace", "t1"}},
       std::nullopt,
       nullptr},
      {"post json", "POST", "/echo", {{"Content-Type", "application/json"}}, R"({"a":1})", "7"},
      {"post empty body", "POST", "/echo", {}, std::string(), "0"},
      {"put without body still says 0", "PUT", "/echo", {}, std::nullopt, "0"},
      {"delete", "DELETE", "/echo/x", {{"Authorization", "Bearer s"}}, std::nullopt, nullptr},
      {"patch", "PATCH", "/echo", {{"Content-Type", "text/plain"}}, "hi", "2"},
      {"header with empty value", "GET", "/echo", {{"If-None-Match", ""}}, std::nullopt, nullptr},
  };
  // The table shows when a length is sent: POST and PUT state 0 for nothing to send, while GET and
  // DELETE without a body leave the header out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Req(c.method, c.path, c.body ? Body::Bytes(*c.body) : Body());
    req.headers = c.headers;
    auto got = Fetch(req);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first.status_code, 200);
    // Requests go out one at a time here, so the last one recorded belongs to this case.
    ServerRequest seen = Seen().back();
    EXPECT_EQ(seen.method, c.method);
    // The target must arrive unchanged: %2F stays escaped and is not turned into a path separator.
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    for (const auto& [k, v] : c.headers.fields()) {
      // The count catches a header that was sent twice, which a look at its value alone would
      // miss.
      EXPECT_EQ(seen.HeaderCount(k), 1) << k;
      EXPECT_EQ(seen.Header(k), v) << k;
    }
    if (c.want_content_length) {
      EXPECT_EQ(seen.Header("Content-Length"), c.want_content_length);
    } else {
      EXPECT_EQ(seen.HeaderCount("Content-Length"), 0);
    }
    // Nothing of the library's own making: no content type, expectation or accept list that
    // the caller did not ask for.
    if (!c.headers.Has("Content-Type")) {
      EXPECT_EQ(seen.HeaderCount("Content-Type"), 0);
    }
    EXPECT_EQ(seen.HeaderCount("Expect"), 0);
    EXPECT_EQ(seen.HeaderCount("Accept"), 0);
    EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  }
}

TEST_F(HttpTest, HeadHasNoBody) {
  auto got = Fetch(Req("HEAD", "/big?n=5000"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first.status_code, 200);
  // HEAD reports the length a GET would have, yet no bytes follow. Reading must end at once and
  // not wait for 5000 bytes.
  EXPECT_EQ(got->first.headers.Get("Content-Length"), "5000");
  EXPECT_EQ(got->second, "");
}

TEST_F(HttpTest, RefusesHeaderInjection) {
  Request req = Req("GET", "/echo");
  // Sent as it stands, the line break would end this header and start a second one named
  // X-Injected.
  req.headers.Set("X-Evil", "a\r\nX-Injected: 1");
  auto resp = client_->Do(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("invalid header field value"), std::string::npos);
  req.headers = Headers{{"Bad Name", "v"}};
  EXPECT_FALSE(client_->Do(Context(), req));
  // Both refusals must come before anything goes out, so the server has no request on record.
  EXPECT_TRUE(Seen().empty());
}

// ---- what comes back ----

TEST_F(HttpTest, StatusLinesAndHeaders) {
  struct Case {
    const char* path;
    int code;
    const char* status;
    const char* body;
  } cases[] = {
      {"/status?code=200", 200, "200 OK", ""},
      {"/status?code=201&reason=Made", 201, "201 Made", ""},
      {"/status?code=204", 204, "204 No Content", ""},
      {"/status?code=401&body=nope", 401, "401 Unauthorized", "nope"},
      {"/status?code=500&body=boom", 500, "500 Internal Server Error", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Fetch(Req("GET", c.path));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first.status_code, c.code);
    // The status joins code and reason, so 201 with the reason "Made" reads "201 Made".
    EXPECT_EQ(got->first.status, c.status);
    EXPECT_EQ(got->second, c.body);
    EXPECT_EQ(got->first.method, "GET");
    EXPECT_EQ(got->first.url, server_.Url() + c.path);
  }
  auto got = Fetch(Req("GET", "/multi"));
  ASSERT_TRUE(got) << got.error();
  // Names are looked up without regard to case, and repeated fields keep the order in which they
  // were sent.
  EXPECT_EQ(got->first.headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->first.headers.Get("etag"), "\"v1\"");
  EXPECT_EQ(got->first.proto, "HTTP/1.1");
}

TEST_F(HttpTest, LargeAndChunkedBodiesStreamWhole) {
  for (const char* path : {"/big?n=9000000", "/big?n=3000000&chunked=1"}) {
    SCOPED_TRACE(path);
    auto resp = client_->Do(Context(), Req("GET", path));
    ASSERT_TRUE(resp) << resp.error();
    // Read slowly in small pieces: the transfer must wait for the reader, not drop data.
    std::string all;
    // At 3000 bytes a read, the larger body takes at least 3000 reads.
    char buf[3000];
    for (;;) {
      auto n = resp->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error();
      // Zero bytes without an error marks the end of the body.
      if (*n == 0) break;
      all.append(buf, *n);
    }
    std::size_t want = std::string(path).find("9000000") != std::string::npos ? 9000000 : 3000000;
    ASSERT_EQ(all.size(), want);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(all == Pattern(want));
  }
}

TEST_F(HttpTest, ReadAllHonoursItsCap) {
  auto resp = client_->Do(Context(), Req("GET", "/big?n=1000"));
  ASSERT_TRUE(resp);
  // The cap is inclusive: exactly 1000 bytes pass, while 1001 fail with an error instead of being
  // cut short.
  auto body = resp->ReadAll(1000);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 1000u);

  resp = client_->Do(Context(), Req("GET", "/big?n=1001"));
  ASSERT_TRUE(resp);
  auto over = resp->ReadAll(1000);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrBodyTooLarge()));
}

// ---- request bodies from files ----

TEST_F(HttpTest, FileRangeIsStreamed) {
  testing::TempDir dir;
  std::string path = dir.Join("data.bin");
  std::string content = Pattern(3 << 20, 5);
  {
    // The inner block closes the stream, so the content is written out before the client opens the
    // file.
    std::ofstream f(ToPath(path), std::ios::binary);
    f << content;
  }
  struct Case {
    std::uint64_t offset, length;
  } cases[] = {{0, 3 << 20}, {12345, (2 << 20) + 7}, {100, 0}};
  // The ranges are the whole file, a piece from the middle and an empty one. The middle piece ends
  // at 2109504 of 3145728 bytes. Its offset 12345 is 21 past a multiple of 26, so sending from the
  // start of the file instead would not match the pattern. The empty range still states a length
  // of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Request req = Req("PUT", "/echo", Body::File({path, c.offset, c.length}));
    auto got = Fetch(req);
    ASSERT_TRUE(got) << got.error();
    ServerRequest seen = Seen().back();
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(seen.body == content.substr(c.offset, c.length));
  }

  // A range beyond the end of the file fails rather than sending a short body.
  auto beyond = client_->Do(Context(), Req("PUT", "/echo", Body::File({path, 3 << 20, 10})));
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().Text().find("file ended"), std::string::npos) << beyond.error();

  auto missing = client_->Do(Context(), Req("PUT", "/echo", Body::File({dir.Join("no"), 0, 1})));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("open"), std::string::npos) << missing.error();
}

// ---- connections ----

TEST_F(HttpTest, KeptAliveConnectionIsReused) {
  for (int i = 0; i < 5; ++i) {
    auto got = Fetch(Req("GET", "/echo"));
    ASSERT_TRUE(got) << got.error();
  }
  // Fetch reads each body to its end, which leaves the connection free for the next request.
  EXPECT_EQ(server_.Connections(), 1);
  for (const auto& r : Seen()) EXPECT_EQ(r.connection, 1);
}

TEST_F(HttpTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Lengths run from 0 to 14 for the first thread, 100 to 114 for the second and so on. No
        // two bodies are alike, so an answer that reached the wrong thread would not compare
        // equal.
        std::string body = Pattern(static_cast<std::size_t>(100 * t + i));
        auto got = Fetch(Req("POST", "/echo", Body::Bytes(body)));
        if (got && json::parse(got->second)["body"] == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads with 15 requests each. The threads only count their successes; the check is made
  // here once they have been joined.
  EXPECT_EQ(ok.load(), 90);
}

TEST_F(HttpTest, ConnectionFailureNamesTheRequestButNotItsQuery) {
  std::string url;
  {
    // The server lives just long enough to give a port. After the block nothing listens there, so
    // connecting fails.
    HttpServer gone([](Exchange&) {});
    url = gone.Url();
  }
  Request req;
  req.url = url + "/x?X-Amz-Signature=secret";
  auto resp = client_->Do(Context(), req);
  ASSERT_FALSE(resp);
  std::string text = resp.error().Text();
  // The request set no method, and the error names GET. The address ends before the question mark,
  // which keeps the signature in the query out of the text.
  EXPECT_EQ(text.rfind("GET \"" + url + "/x\": ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// ---- cancellation and time limits ----

// Runs Do on another thread so that the test can cancel it and time how long it takes to end.
TEST_F(HttpTest, CancelAbortsWithin100msBeforeTheHeader) {
  auto [ctx, cancel] = WithCancel(Context());
  // The async policy matters: a deferred call would not start before get, and the server would
  // never see the request. Structured bindings cannot be captured by name in C++17, hence the init
  // capture of ctx.
  auto done = std::async(std::launch::async,
                         [&, ctx = ctx] { return client_->Do(ctx, Req("GET", "/hang")); });
  // Without this wait the cancel could come before the request was sent and would test a different
  // case.
  ASSERT_TRUE(testing::WaitFor([&] { return hanging_.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  auto resp = done.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error();
  EXPECT_LT(took, 100ms);
}

TEST_F(HttpTest, CancelAbortsWithin100msWhileReadingTheBody) {
  auto [ctx, cancel] = WithCancel(Context());
  auto resp = client_->Do(ctx, Req("GET", "/partial"));
  ASSERT_TRUE(resp) << resp.error();
  char buf[100];
  std::size_t got = 0;
  // Takes the ten bytes that were sent, in however many pieces they arrive, so that the next read
  // finds nothing and has to wait.
  while (got < 10) {
    auto n = resp->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  auto done = std::async(std::launch::async, [&] { return resp->Read(buf, sizeof buf); });
  ASSERT_TRUE(testing::WaitFor([&] { return hanging_.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  auto n = done.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled())) << n.error();
  EXPECT_LT(took, 100ms);
}

TEST_F(HttpTest, DeadlineOfTheContextEndsTheRequest) {
  RealClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 50ms);
  ScopedCancel guard(cancel);
  auto resp = client_->Do(ctx, Req("GET", "/hang"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded())) << resp.error();
}

TEST_F(HttpTest, ADeadlineIsTheDeadlineErrorWhicheverThreadNoticesItFirst) {
  // The end of a deadline reaches a request twice: the waiting thread wakes from the Context,
  // and the Context's cancel hook ends the transfer from the thread that cancelled. Which one the
  // request sees first is up to the scheduler; the error must be the deadline's either way.
  for (int round = 1; round <= 20; ++round) {
    // The deadline passes when the clock is advanced, after the request has reached the server,
    // and not at some moment set by the machine's speed.
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context(), clock, 1s);
    ScopedCancel guard(cancel);
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return client_->Do(ctx, Req("GET", "/hang")); });
    // The handlers of earlier rounds are still counted, so round 3 waits for a total of 3.
    ASSERT_TRUE(testing::WaitFor([&] { return hanging_.load() == round; }));
    clock.Advance(1s);
    auto resp = done.get();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded()))
        << "round " << round << ": " << resp.error();
  }
}

TEST_F(HttpTest, AlreadyCancelledContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto resp = client_->Do(ctx, Req("GET", "/echo"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));
  // The context is checked before anything is sent, so the server counts no request at all.
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(HttpTest, ClosingTheClientEndsRequestsInFlight) {
  auto done =
      std::async(std::launch::async, [&] { return client_->Do(Context(), Req("GET", "/hang")); });
  // The other thread reads client_ to start its call. Once the request is at the server it is past
  // that point, and the pointer can be reset.
  ASSERT_TRUE(testing::WaitFor([&] { return hanging_.load() == 1; }));
  client_.reset();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto resp = done.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrClientClosed())) << resp.error();
}

class HeaderTimeoutTest : public HttpTest {
 protected:
  HeaderTimeoutTest() {
    ClientOptions o;
    o.response_header_timeout = 300ms;
    // Replaces the client the base class has already made, which has the default limits.
    client_ = NewHttpClient(o);
  }
};

TEST_F(HeaderTimeoutTest, SilentServerRunsIntoTheHeaderTimeout) {
  // This context has no deadline, so the 300 ms limit is what ends the wait.
  auto resp = client_->Do(Context(), Req("GET", "/hang"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrResponseHeaderTimeout())) << resp.error();
  // A body that stalls after its header is not bound by that limit; only the context ends it.
  // The context runs out well past the header limit, and the read must last until it does.
  RealClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 1s);
  auto partial = client_->Do(ctx, Req("GET", "/partial"));
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(partial->status_code, 200);
  std::string got;
  char buf[100];
  for (;;) {
    auto n = partial->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded())) << n.error();
      break;
    }
    // Zero would mean a regular end, but just 10 of the promised 100 bytes were sent. The loop is
    // meant to end through the error above.
    ASSERT_GT(*n, 0u) << "the body ended early";
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  // Confirms that the full second passed and the read did not give up earlier on its own.
  EXPECT_TRUE(ctx.Canceled());
  cancel();
}

// A server that takes the TCP connection but never answers the TLS handshake: the set-up limits
// end the request, not the caller's Context.
TEST_F(HttpTest, AHandshakeThatNeverCompletesRunsIntoTheSetupLimit) {
  ClientOptions o;
  o.connect_timeout = 200ms;
  o.tls_handshake_timeout = 200ms;
  auto client = NewHttpClient(o);
  testing::SilentServer silent;
  RealClock clock;
  // Far longer than the two limits of 200 ms, so an error from the context would show that neither
  // of them worked.
  auto [ctx, cancel] = WithTimeout(Context(), clock, 20s);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/v1/device/time/";
  auto resp = client->Do(ctx, req);
  ASSERT_FALSE(resp);
  // A stalled handshake is reported with the same error as a stalled connect.
  EXPECT_TRUE(Is(resp.error(), ErrConnectTimeout())) << resp.error();
  EXPECT_FALSE(ctx.Canceled());
  // The TCP connection was made and the handshake begun.
  EXPECT_EQ(silent.Connections(), 1);
  // The bytes are taken in on the server's side and may be counted a little later, so this waits
  // instead of checking once.
  EXPECT_TRUE(testing::WaitFor([&] { return silent.Received() > 0; }));
  cancel();
}

// ---- redirects ----

TEST_F(HttpTest, RedirectsFollowTheUsualRules) {
  HttpServer other([](Exchange& ex) {
    ex.response.body =
        ex.request.method + " " + ex.request.Header("Authorization") + " " + ex.request.body;
  });
  struct Case {
    const char* name;
    const char* method;
    int code;
    std::string to;
    const char* want_method;
    bool want_body;
  } cases[] = {
      {"302 turns POST into GET", "POST", 302, "/echo", "GET", false},
      {"303 turns PUT into GET", "PUT", 303, "/echo", "GET", false},
      {"307 repeats POST with body", "POST", 307, "/echo", "POST", true},
      {"308 repeats PUT with body", "PUT", 308, "/echo", "PUT", true},
      {"301 keeps GET", "GET", 301, "/echo", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Req(c.method, "/redirect?code=" + std::to_string(c.code) + "&to=" + c.to,
                      Body::Bytes("payload"));
    // The other cases start with a body, which the expected results then show as dropped (302,
    // 303) or repeated (307, 308).
    if (std::string(c.method) == "GET") req.body = Body();
    req.headers.Set("Authorization", "Bearer tok");
    auto got = Fetch(req);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first.status_code, 200);
    json echo = json::parse(got->second);
    EXPECT_EQ(echo["method"], c.want_method);
    EXPECT_EQ(echo["body"], c.want_body ? "payload" : "");
    // The response names the address it finally came from, not the one first asked for.
    EXPECT_EQ(got->first.url, server_.Url() + "/echo");
    // Same host and port: the credential goes along.
    bool has_auth = false;
    for (const auto& h : echo["headers"]) has_auth |= h[0] == "Authorization";
    EXPECT_TRUE(has_auth);
  }

  // Another port is another host: the credential stays behind.
  Request req = Req("GET", "/redirect?code=302&to=" + other.Url() + "/x");
  req.headers.Set("Authorization", "Bearer tok");
  auto got = Fetch(req);
  ASSERT_TRUE(got) << got.error();
  // The other server joins method, Authorization and body with single spaces; with the last two
  // empty, two spaces remain after GET.
  EXPECT_EQ(got->second, "GET  ");

  auto loop = client_->Do(Context(), Req("GET", "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(Is(loop.error(), ErrTooManyRedirects())) << loop.error();
  // Five cases of two requests, one hop to the other server, the loop's first request and its
  // ten redirects.
  EXPECT_EQ(Seen().size(), 10u + 1u + 11u);
}

// ---- proxy and user agent ----

TEST_F(HttpTest, RequestGoesThroughTheProxy) {
  testing::ProxyServer proxy("127.0.0.2");
  ClientOptions o;
  o.proxy = FixedProxy(proxy.Url());
  auto client = NewHttpClient(o);
  for (int i = 0; i < 2; ++i) {
    Request req = Req(i == 0 ? "GET" : "POST", "/echo?via=proxy", Body());
    if (i == 1) req.body = Body::Bytes("through");
    auto resp = client->Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error();
    auto body = resp->ReadAll(1 << 20);
    ASSERT_TRUE(body) << body.error();
    json echo = json::parse(*body);
    // The server gets the plain path, while the proxy, as checked below, is given the full
    // address.
    EXPECT_EQ(echo["target"], "/echo?via=proxy");
    EXPECT_EQ(echo["body"], i == 0 ? "" : "through");
  }
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET " + server_.Url() + "/echo?via=proxy");
  EXPECT_EQ(seen[1], "POST " + server_.Url() + "/echo?via=proxy");

  // https goes through a CONNECT tunnel. The test server speaks no TLS, so the handshake inside
  // the tunnel fails, but the tunnel itself is what this checks.
  Request secure;
  secure.url = "https://127.0.0.1:" + std::to_string(server_.Port()) + "/echo";
  EXPECT_FALSE(client->Do(Context(), secure));
  seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "CONNECT 127.0.0.1:" + std::to_string(server_.Port()));
}

TEST_F(HttpTest, ProxyFailureIsTheRequestsFailure) {
  // A proxy lookup that fails must end the request with its error; going on without a proxy would
  // go against the settings unnoticed.
  struct Broken : Proxy {
    Result<std::optional<std::string>> ForRequest(const Context&, const Request&) override {
      return Fail(Error("no settings"));
    }
  };
  ClientOptions o;
  o.proxy = std::make_shared<Broken>();
  // The client is a temporary that is gone after this statement. That works here because the
  // outcome is an error and no body is read later.
  auto resp = NewHttpClient(o)->Do(Context(), Req("GET", "/echo"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("proxy: no settings"), std::string::npos) << resp.error();
}

// A proxy that asks for credentials gets the ones in the proxy address; wrong or missing ones
// end the request with an error that says so and never shows the password.
TEST_F(HttpTest, ProxyCredentialsAnswerTheProxysChallenge) {
  testing::ProxyServer proxy("127.0.0.2");
  proxy.RequireBasicAuth("agent", "s3cr@t:pw");
  std::string at = proxy.Url().substr(7);  // "127.0.0.2:port"
  struct Case {
    const char* name;
    std::string userinfo;  // as it stands in the proxy address
    const char* error;     // empty: the request passes
  };
  // Inside an address %40 stands for @ and %3A for a colon. The client has to decode them before
  // answering the proxy; a bare @ would be taken for the end of the user info.
  const Case cases[] = {
      {"right", "agent:s3cr%40t%3Apw@", ""},
      {"wrong", "agent:guessed-pw@", "proxy authentication failed"},
      {"missing", "", "proxy authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.proxy = FixedProxy("http://" + c.userinfo + at);
    auto client = NewHttpClient(o);
    Request get = Req("GET", "/echo?via=proxy");
    Request post = Req("POST", "/echo?via=proxy", Body::Bytes("through"));
    // Going through pointers lets the check below tell which request it has. The POST shows that a
    // body still arrives whole when the proxy asks for credentials.
    for (Request* req : {&get, &post}) {
      auto resp = client->Do(Context(), *req);
      if (*c.error == '\0') {
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status_code, 200);
        auto body = resp->ReadAll(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(json::parse(*body)["body"], req == &get ? "" : "through");
        continue;
      }
      ASSERT_FALSE(resp);
      std::string text = resp.error().Text();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // The first fragment stops before the escaped character, so it would be found in the encoded
      // and the decoded form of the password alike.
      for (const char* secret : {"s3cr", "guessed-pw"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
    // The tunnel for https is refused the same way. Wine's WinHTTP reports a refused tunnel as a
    // failed TLS handshake rather than as the proxy's answer, so only curl is held to it here.
    if (*c.error == '\0' || std::string_view(TOBRINEL_TEST_OS) == "windows") continue;
    Request secure;
    secure.url = "https://127.0.0.1:" + std::to_string(server_.Port()) + "/echo";
    auto resp = client->Do(Context(), secure);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Text().find(c.error), std::string::npos) << resp.error();
  }
  // Nothing with credentials reached the server behind the proxy.
  for (const auto& r : Seen()) EXPECT_EQ(r.HeaderCount("Proxy-Authorization"), 0);
  // Credentials did reach the proxy, so their absence at the server is not just because none were
  // sent.
  EXPECT_FALSE(proxy.Authorizations().empty());
}

TEST_F(HttpTest, UserAgentReplacesTheCallersOnEveryRequest) {
  std::string ua = UserAgent("0.2.0-rc.2");
  // The system name is a macro that expands to a string literal and is joined with its neighbours
  // when compiled.
  EXPECT_EQ(ua, "TobrinelDesktop/0.2.0-rc.2 (" TOBRINEL_TEST_OS "; amd64)");
  ClientOptions o;
  o.user_agent = ua;
  auto client = NewHttpClient(o);
  Request req = Req("GET", "/redirect?code=302&to=/echo");
  req.headers.Set("User-Agent", "curl/8");
  auto resp = client->Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_TRUE(resp->ReadAll(1 << 20));
  EXPECT_EQ(req.headers.Get("User-Agent"), "curl/8");  // the caller's request is untouched
  auto seen = Seen();
  // The redirect and its target are two requests, and the agent has to be right on both.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    // Exactly one header: the client's value takes the place of the caller's and is not added
    // beside it.
    EXPECT_EQ(r.HeaderCount("User-Agent"), 1);
    EXPECT_EQ(r.Header("User-Agent"), ua);
  }
}

}  // namespace
}  // namespace tobrinel::net
