// The control channel against the devserver's real WebSocket and poll endpoints. The channel runs
// on a fake clock of its own (back-off, heartbeats, polling periods); the devserver has another,
// which the tests advance only where a server-side wait matters.
#include "transport/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/transport.h"
#include "base/select.h"
#include "devserver/fixture.h"
#include "testing/counting_client.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::transport {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevserverTest;
using devserver::testing::Json;
using tobrinel::testing::AttrOf;
using tobrinel::testing::CountingClient;
using tobrinel::testing::LogRecorder;
using tobrinel::testing::WaitFor;

class ChannelTest : public DevserverTest {
 protected:
  void SetUp() override {
    DevserverTest::SetUp();
    device_ = Pair();
    http_client_ =
        std::make_shared<CountingClient>(net::NewHttpClient(), chan_clock_, "/v1/device/poll/");
  }

  void TearDown() override {
    Stop();
    // What the channel logged explains most failures.
    if (HasFailure()) {
      for (const auto& r : logs_->All()) {
        std::string line = r.msg;
        for (const auto& a : r.attrs) {
          if (const auto* e = std::get_if<Error>(&a.value)) line += " " + a.key + "=" + e->Text();
          if (const auto* t = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *t;
        }
        std::fprintf(stderr, "log: %s\n", line.c_str());
      }
    }
  }

  ChannelOptions Options() {
    ChannelOptions o;
    o.ServerURL = server_->URL() + "/";
    o.Token = device_.token;
    o.HTTP = http_client_;
    o.Log = log::Logger(logs_);
    o.Hello = [this] {
      protocol::Hello h;
      h.device_id = device_.device_id;
      h.agent_version = "0.2.0-rc.2";
      h.platform = "windows";
      h.capabilities = {"sync", "execute"};
      return h;
    };
    o.Heartbeat = [this] {
      ++heartbeat_calls_;
      protocol::Heartbeat hb;
      hb.ts = chan_clock_.Now();
      std::lock_guard<std::mutex> l(mu_);
      hb.status = status_;
      return hb;
    };
    o.HeartbeatInterval = [] { return Duration(30s); };
    o.OnMode = [this](const Mode& m) {
      std::lock_guard<std::mutex> l(mu_);
      modes_.push_back(m);
    };
    o.Clock = &chan_clock_;
    return o;
  }

  void Start(ChannelOptions o) {
    auto c = NewChannel(std::move(o));
    ASSERT_TRUE(c) << c.error();
    channel_ = std::move(*c);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] {
      Error e = channel_->Run(ctx);
      std::lock_guard<std::mutex> l(mu_);
      result_ = e;
      returned_ = true;
    });
  }
  void Start() { Start(Options()); }

  void Stop() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  bool Returned() {
    std::lock_guard<std::mutex> l(mu_);
    return returned_;
  }
  Error Result() {
    std::lock_guard<std::mutex> l(mu_);
    return result_;
  }
  std::vector<Mode> Modes() {
    std::lock_guard<std::mutex> l(mu_);
    return modes_;
  }
  void SetStatus(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
  }

  std::string DevicePath(const std::string& sub) {
    return "/admin/devices/" + device_.device_id + "/" + sub;
  }
  Json Summary() { return Get("/admin/devices/" + device_.device_id).json(); }
  // Both ends agree that a WebSocket is open (the server has the hello, the channel its mode).
  bool Connected() {
    return channel_->Mode() == kModeWS && Summary().value("hello_received", false);
  }
  // What the device delivered, optionally of one type.
  Json Delivered(const std::string& type = "") {
    return Get(DevicePath("messages") + (type.empty() ? "" : "?type=" + type)).json()["messages"];
  }
  Json Hellos() { return Get(DevicePath("hellos")).json()["hellos"]; }
  std::vector<std::string> HeartbeatStatuses() {
    std::vector<std::string> out;
    Json got = Get(DevicePath("heartbeats")).json();
    for (const auto& h : got["heartbeats"]) {
      out.push_back(h["message"]["status"]);
    }
    return out;
  }
  devserver::testing::HttpResult ServerSends(const std::string& text, bool raw = false) {
    return Must(http_->Do("POST", DevicePath("messages") + (raw ? "?raw=1" : ""), text));
  }
  // The next record on Incoming, waiting at most a while.
  std::optional<protocol::Message> NextIncoming() {
    auto [ctx, cancel] = WithTimeout(Context(), real_clock_, 20s);
    ScopedCancel done(cancel);
    auto m = channel_->Incoming().Receive(ctx);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // Lets failed dials run into back-off until the channel polls (WSFailuresBeforePoll failures).
  void AdvanceIntoPolling() {
    for (int i = 1; i < channel_->tuning().WSFailuresBeforePoll; ++i) {
      ASSERT_TRUE(chan_clock_.WaitForTimers(1));
      chan_clock_.Advance(channel_->tuning().MaxBackoff);
    }
    ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModePoll; }));
  }

  FakeClock chan_clock_;
  RealClock real_clock_;
  devserver::testing::Paired device_;
  std::shared_ptr<CountingClient> http_client_;
  std::shared_ptr<LogRecorder> logs_ = std::make_shared<LogRecorder>();
  std::unique_ptr<Channel> channel_;
  std::atomic<int> heartbeat_calls_{0};
  std::thread run_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::string status_ = "idle";
  std::vector<Mode> modes_;
  Error result_;
  bool returned_ = false;
};

TEST(ChannelAddress, WebSocketURLFollowsTheServerURL) {
  struct Case {
    const char* server;
    const char* want;  // empty: refused
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8787/", "ws://127.0.0.1:8787/v1/device/ws/"},
           Case{"https://api.tobrinel.example", "wss://api.tobrinel.example/v1/device/ws/"},
           Case{"https://h.example/api/", "wss://h.example/api/v1/device/ws/"},
           Case{"http://h.example/api//", "ws://h.example/api//v1/device/ws/"},
           Case{"HTTPS://h.example", ""},
           Case{"ftp://h.example", ""},
           Case{"h.example", ""},
       }) {
    auto got = WebSocketURL(c.server);
    if (*c.want == '\0') {
      ASSERT_FALSE(got) << c.server;
      EXPECT_EQ(got.error().Text(),
                std::string("transport: server URL must be http(s): \"") + c.server + "\"");
      ChannelOptions o;
      o.ServerURL = c.server;
      EXPECT_FALSE(NewChannel(o));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ChannelBackoff, DoublesFromHalfToWholeUpToTheMaximum) {
  Tuning t = WithDefaults(Tuning{});
  struct Case {
    int attempt;
    Duration low, high;
  };
  for (const Case& c : {Case{0, 500ms, 1s}, Case{1, 1s, 2s}, Case{2, 2s, 4s}, Case{5, 16s, 32s},
                        Case{6, 30s, 60s}, Case{16, 30s, 60s}, Case{1000, 30s, 60s}}) {
    EXPECT_EQ(Backoff(t, c.attempt, 0), c.low) << c.attempt;
    EXPECT_EQ(Backoff(t, c.attempt, static_cast<std::uint64_t>(c.high.count() / 2)), c.high)
        << c.attempt;
    for (std::uint64_t r : {1ull, 123456789ull, ~0ull}) {
      Duration d = Backoff(t, c.attempt, r);
      EXPECT_TRUE(d >= c.low && d <= c.high) << c.attempt << " " << r;
    }
  }
  // A base so large that doubling overflows still gives the maximum.
  Tuning huge = t;
  huge.MinBackoff = Duration(std::numeric_limits<Duration::rep>::max() / 2);
  huge.MaxBackoff = std::chrono::hours(1);
  EXPECT_GE(Backoff(huge, 3, 0), 30min);
  EXPECT_LE(Backoff(huge, 3, ~0ull), 1h);
}

TEST_F(ChannelTest, HelloFirstThenHeartbeatsOnTheTimerAndOnBeat) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  // OnMode follows the mode change; wait for its report rather than read it at once.
  ASSERT_TRUE(WaitFor([&] { return !Modes().empty(); }));
  EXPECT_EQ(Modes(), std::vector<Mode>{"ws"});
  Json hellos = Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["via"], "ws");
  EXPECT_EQ(hellos[0]["message"]["device_id"], device_.device_id);

  // Beat with an unchanged status sends at most one heartbeat beyond the timer's.
  channel_->Beat();
  ASSERT_TRUE(WaitFor([&] { return HeartbeatStatuses().size() == 1; }));
  channel_->Beat();
  ASSERT_TRUE(WaitFor([&] { return heartbeat_calls_ == 2; }));
  SetStatus("executing");
  channel_->Beat();
  ASSERT_TRUE(WaitFor([&] { return HeartbeatStatuses().size() == 2; }));
  // The timer's heartbeat goes out even when nothing changed.
  ASSERT_TRUE(chan_clock_.WaitForTimers(1));
  chan_clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return HeartbeatStatuses().size() == 3; }));
  EXPECT_EQ(HeartbeatStatuses(), (std::vector<std::string>{"idle", "executing", "executing"}));

  // A message that is not JSON is answered, and the connection stays open.
  ASSERT_EQ(ServerSends("not json", true).status, 202);
  ASSERT_TRUE(WaitFor([&] { return Delivered("error").size() == 1; }));
  Json err = Delivered("error")[0]["message"];
  EXPECT_EQ(err["code"], "invalid_message");
  EXPECT_EQ(err["message"].get<std::string>().rfind("protocol: ", 0), 0u) << err;
  ASSERT_EQ(ServerSends(R"({"type":"run.cancel","run_id":"r1"})").status, 202);
  auto m = NextIncoming();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<protocol::RunCancel>(*m));
  EXPECT_EQ(std::get<protocol::RunCancel>(*m).run_id, "r1");
  EXPECT_EQ(Hellos().size(), 1u);
  EXPECT_EQ(http_client_->dials, 1);
  ASSERT_EQ(logs_->Find("invalid message from server").size(), 1u);

  // Shutting down closes the connection and leaves the channel offline.
  cancel_();
  ASSERT_TRUE(WaitFor([&] { return Returned(); }));
  EXPECT_TRUE(Is(Result(), ErrCanceled())) << Result();
  EXPECT_EQ(channel_->Mode(), kModeOffline);
  EXPECT_EQ(Modes(), (std::vector<Mode>{"ws", "offline"}));
  ASSERT_TRUE(WaitFor([&] { return !Summary().value("connected", true); }));
}

TEST_F(ChannelTest, FallsBackToPollingAfterTheThirdFailedDialAndReturns) {
  ASSERT_EQ(Send("PUT", "/admin/faults", Json{{"refuse_websocket", true}}).status, 200);
  Start();
  AdvanceIntoPolling();
  EXPECT_EQ(http_client_->dials, 3);
  auto failed = logs_->Find("websocket connect failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(failed[2], "attempt")), 3);
  // The period began with a post of the hello.
  ASSERT_TRUE(WaitFor([&] { return Hellos().size() == 1; }));
  EXPECT_EQ(Hellos()[0]["via"], "rest");
  ASSERT_TRUE(WaitFor([&] { return !Modes().empty(); }));
  EXPECT_EQ(Modes(), std::vector<Mode>{"poll"});

  // Server messages arrive through the polls; heartbeats are posted.
  ASSERT_EQ(ServerSends(R"({"type":"config.changed","etag":"\"e1\""})").status, 202);
  auto m = NextIncoming();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<protocol::ConfigChanged>(*m));
  channel_->Beat();
  ASSERT_TRUE(WaitFor([&] { return HeartbeatStatuses().size() == 1; }));
  EXPECT_EQ(Delivered("heartbeat").size(), 0u);  // kept apart from the other messages

  // After the period one WebSocket attempt follows, and it now succeeds.
  ASSERT_EQ(Send("DELETE", "/admin/faults", Json::object()).status, 200);
  chan_clock_.Advance(channel_->tuning().PollWSRetry);
  ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeWS; }));
  EXPECT_EQ(http_client_->dials, 4);
  ASSERT_TRUE(WaitFor([&] { return Hellos().size() == 2; }));
  EXPECT_EQ(Hellos()[1]["via"], "ws");
}

TEST_F(ChannelTest, PollsAnsweredAtOnceAreSpacedByTheMinimumInterval) {
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"max_poll_wait_seconds", 0}}).status, 200);
  ASSERT_EQ(Send("PUT", "/admin/faults", Json{{"refuse_websocket", true}}).status, 200);
  ChannelOptions o = Options();
  o.Tuning.WSFailuresBeforePoll = 1;
  // A period shorter than a poll's own limit: the poll then needs no timer of its own, so three
  // pending timers (period, heartbeat, pause) mean the channel is pausing between polls.
  o.Tuning.PollWSRetry = 30s;
  o.HeartbeatInterval = [] { return Duration(1h); };
  Start(o);
  ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModePoll; }));
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(chan_clock_.WaitForTimers(3)) << i;
    chan_clock_.Advance(1s);
  }
  ASSERT_TRUE(WaitFor([&] { return http_client_->Times().size() >= 6; }));
  auto polls = http_client_->Times();
  ASSERT_GE(polls.size(), 6u);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - 1], 5s) << "poll " << i;
  }
}

TEST_F(ChannelTest, UnauthorizedEndsRunWithTheServersCode) {
  struct Case {
    const char* name;
    Json faults;  // besides the refused WebSocket, for the polling cases
    bool revoke;
  };
  for (const Case& c : {
           Case{"dial", Json::object(), true},
           Case{"poll",
                Json{{"refuse_websocket", true},
                     {"errors",
                      {{{"operation", "PollMessages"},
                        {"status", 401},
                        {"code", "device_revoked"}}}}},
                false},
           Case{"hello post",
                Json{{"refuse_websocket", true},
                     {"errors",
                      {{{"operation", "PostMessages"},
                        {"status", 401},
                        {"code", "device_revoked"}}}}},
                false},
       }) {
    SCOPED_TRACE(c.name);
    if (c.revoke) {
      ASSERT_EQ(Send("POST", DevicePath("revoke"), Json::object()).status, 200);
    } else {
      ASSERT_EQ(Send("PUT", "/admin/faults", c.faults).status, 200);
    }
    ChannelOptions o = Options();
    o.Tuning.WSFailuresBeforePoll = 1;
    Start(o);
    ASSERT_TRUE(WaitFor([&] { return Returned(); }));
    run_.join();
    Error e = Result();
    const auto* auth = As<api::AuthError>(e);
    ASSERT_NE(auth, nullptr) << e;
    EXPECT_EQ(auth->Code, "device_revoked");
    EXPECT_EQ(e.Text(), "transport: unauthorized (device_revoked)");
    EXPECT_EQ(channel_->Mode(), kModeOffline);
    // Clean up for the next case.
    ASSERT_EQ(Send("POST", DevicePath("restore"), Json::object()).status, 200);
    ASSERT_EQ(Send("DELETE", "/admin/faults", Json::object()).status, 200);
    std::lock_guard<std::mutex> l(mu_);
    returned_ = false;
    modes_.clear();
  }
}

TEST_F(ChannelTest, ConcurrentSendsGoOutAsWholeFrames) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        protocol::Error e;
        e.code = "test";
        // Long enough that a frame cut in two would be noticed by the server's parser.
        e.message = std::string(3000, static_cast<char>('a' + t)) + std::to_string(i);
        if (channel_->Send(Context(), e)) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(WaitFor([&] { return Delivered("error").size() == std::size_t{kThreads * kEach}; }));
  for (const auto& m : Delivered("error")) EXPECT_EQ(m["via"], "ws");
  EXPECT_EQ(Hellos().size(), 1u);
}

TEST_F(ChannelTest, BadFramesEndTheConnectionWithoutLosingDecodedMessages) {
  const std::string big_ok = [] {
    std::string head = R"({"type":"run.cancel","run_id":"big","reason":")";
    return head + std::string(net::kDefaultWebSocketReadLimit - head.size() - 2, 'x') + "\"}";
  }();
  struct Case {
    const char* name;
    std::string kind;  // how the frame is sent: "text" (queued message), "binary", "half"
    std::string body;
  };
  // The clock is moved on so that each connection counts as working; no heartbeat is due then.
  ChannelOptions o = Options();
  o.HeartbeatInterval = [] { return Duration(1h); };
  Start(o);
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  int connections = 1;
  for (const Case& c : {
           Case{"binary frame", "binary", R"({"type":"run.cancel","run_id":"b"})"},
           Case{"half frame", "half", R"({"type":"run.cancel","run_id":"h"})"},
           Case{"over the limit", "text", big_ok + " "},
       }) {
    SCOPED_TRACE(c.name);
    // A connection that has lived a while: its end starts the back-off afresh.
    chan_clock_.Advance(30s);
    ASSERT_EQ(ServerSends(R"({"type":"run.cancel","run_id":"before"})").status, 202);
    auto sent = Must(http_->Do("POST", DevicePath("frames?kind=" + c.kind), c.body));
    ASSERT_EQ(sent.status, 202) << sent.body;
    auto m = NextIncoming();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<protocol::RunCancel>(*m).run_id, "before");
    // The channel reconnects after its back-off, starting again with a hello.
    ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeOffline; }));
    ASSERT_TRUE(chan_clock_.WaitForTimers(1));
    chan_clock_.Advance(1s);
    ++connections;
    ASSERT_TRUE(WaitFor([&] { return Hellos().size() == static_cast<std::size_t>(connections); }));
    ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeWS; }));
  }
  EXPECT_EQ(logs_->Find("websocket closed, reconnecting").size(), 3u);
  // A message of exactly the limit is taken.
  ASSERT_EQ(Must(http_->Do("POST", DevicePath("frames?kind=text"), big_ok)).status, 202);
  auto m = NextIncoming();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<protocol::RunCancel>(*m).run_id, "big");
  EXPECT_EQ(channel_->Mode(), kModeWS);
}

TEST_F(ChannelTest, ReconnectsAfterADroppedConnectionAndSendFallsBackToPosting) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  chan_clock_.Advance(30s);  // a connection that has worked for a while
  ASSERT_EQ(Send("POST", DevicePath("drop"), Json::object()).status, 204);
  ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeOffline; }));
  // No connection: Send posts the message alone.
  protocol::Error e;
  e.code = "while_offline";
  EXPECT_FALSE(channel_->Send(Context(), e));
  Json delivered = Delivered("error");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["via"], "rest");
  ASSERT_TRUE(chan_clock_.WaitForTimers(1));
  chan_clock_.Advance(1s);
  // The mode is reported to OnMode just after it changes; a loaded machine may even see the new
  // connection fail again, so only the first three reports are the subject here.
  ASSERT_TRUE(WaitFor([&] { return Modes().size() >= 3; }));
  auto modes = Modes();
  modes.resize(3);
  EXPECT_EQ(modes, (std::vector<Mode>{"ws", "offline", "ws"}));
  EXPECT_GE(Hellos().size(), 2u);
}

TEST_F(ChannelTest, AServerThatClosesEveryConnectionAtOnceIsNotDialledInAStorm) {
  Start();
  // Connections that end right after the upgrade count as failed attempts: the back-off grows,
  // and after the third the channel polls instead of dialling again within a second.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFor([&] {
      return channel_->Mode() == kModeWS && Hellos().size() == static_cast<std::size_t>(i);
    }));
    ASSERT_EQ(Send("POST", DevicePath("drop"), Json::object()).status, 204);
    if (i < 3) {
      // Offline comes after the connection's heartbeat timer is gone: what is left is the
      // back-off.
      ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeOffline; }));
      ASSERT_TRUE(chan_clock_.WaitForTimers(1));
      // Just the longest wait of this attempt (1-2 s, then 2-4 s): the next connection must not
      // seem old because the clock was moved far past its opening.
      chan_clock_.Advance(Duration(1s) * (1 << i));
    }
  }
  ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModePoll; }));
  auto quick = logs_->Find("websocket closed soon after opening");
  ASSERT_EQ(quick.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(AttrOf(quick[2], "attempt")), 3);
  EXPECT_EQ(http_client_->dials, 3);
}

// A connection without pings of its own (WinHTTP's) to a server whose time endpoint can be made to
// hang, as the whole server does when its process stops.
class NoPingsClient final : public net::HttpClient {
 public:
  explicit NoPingsClient(std::shared_ptr<net::HttpClient> next) : next_(std::move(next)) {}

  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    if (req.url.find("/v1/device/time/") != std::string::npos) {
      ++probes;
      if (hang) {
        (void)Select(ctx, {});
        return Fail(ctx.Err());
      }
    }
    auto r = next_->Do(ctx, req);
    if (r && req.url.find("/v1/device/time/") != std::string::npos) ++answered;
    return r;
  }
  Result<std::unique_ptr<net::WebSocket>> DialWebSocket(const Context& ctx,
                                                        const net::WebSocketRequest& req) override {
    auto conn = next_->DialWebSocket(ctx, req);
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<net::WebSocket>(std::make_unique<NoPings>(std::move(*conn)));
  }

  std::atomic<int> probes{0};
  std::atomic<int> answered{0};
  std::atomic<bool> hang{false};

 private:
  class NoPings final : public net::WebSocket {
   public:
    explicit NoPings(std::unique_ptr<net::WebSocket> c) : c_(std::move(c)) {}
    Result<std::string> Read(const Context& ctx) override { return c_->Read(ctx); }
    Error Write(const Context& ctx, std::string_view text) override { return c_->Write(ctx, text); }
    void Close(int code, std::string_view reason) override { c_->Close(code, reason); }
    bool Pings() const override { return false; }

   private:
    std::unique_ptr<net::WebSocket> c_;
  };
  std::shared_ptr<net::HttpClient> next_;
};

TEST_F(ChannelTest, AQuietConnectionWithoutPingsAsksTheServerAndRedialsWhenItHangs) {
  auto client = std::make_shared<NoPingsClient>(http_client_);
  ChannelOptions o = Options();
  o.HTTP = client;
  Start(o);
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));

  // The server hangs: after 20 s of quiet it is asked, and 20 s without an answer end the
  // connection; the channel dials again.
  client->hang = true;
  ASSERT_TRUE(chan_clock_.WaitForTimer(20s));
  chan_clock_.Advance(20s);
  ASSERT_TRUE(WaitFor([&] { return client->probes == 1; }));
  ASSERT_TRUE(chan_clock_.WaitForTimer(20s));
  chan_clock_.Advance(20s);
  ASSERT_TRUE(WaitFor([&] { return channel_->Mode() == kModeOffline; }));
  EXPECT_EQ(logs_->Find("server does not answer; reconnecting").size(), 1u);
  client->hang = false;
  ASSERT_TRUE(chan_clock_.WaitForTimers(1));
  chan_clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return http_client_->dials == 2 && Connected(); }));
  EXPECT_EQ(Hellos().size(), 2u);

  // A quiet server that answers keeps its connection.
  ASSERT_TRUE(chan_clock_.WaitForTimer(20s));
  chan_clock_.Advance(20s);
  ASSERT_TRUE(WaitFor([&] { return client->answered == 1; }));
  EXPECT_EQ(channel_->Mode(), kModeWS);
  EXPECT_EQ(logs_->Find("server does not answer; reconnecting").size(), 1u);
  EXPECT_EQ(http_client_->dials, 2);
}

TEST_F(ChannelTest, SendWithoutAServerReportsOffline) {
  ChannelOptions o = Options();
  o.ServerURL = "http://127.0.0.1:1/";
  auto c = NewChannel(o);
  ASSERT_TRUE(c);
  protocol::Error e;
  e.code = "x";
  Error err = (*c)->Send(Context(), e);
  ASSERT_TRUE(Is(err, ErrOffline())) << err;
  EXPECT_EQ(err.Text().rfind("transport: offline: ", 0), 0u) << err;
}

}  // namespace
}  // namespace tobrinel::transport
