#include "transport/channel.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "api/transport.h"
#include "base/select.h"
#include "protocol/quote.h"

namespace tobrinel::transport {

namespace {

using std::chrono::seconds;

constexpr auto kHandshakeLimit = seconds(30);
constexpr auto kPostLimit = seconds(30);
// A poll may be held open for PollWait seconds; this much more covers the way there and back.
constexpr auto kPollSlack = seconds(15);
constexpr auto kDefaultHeartbeat = seconds(30);
constexpr int kMaxBackoffShift = 16;
// A connection counts as working, and clears the record of failed attempts, only after it has
// stayed open this long: a server that closes every connection right after the upgrade would
// otherwise be dialled again within a second, for ever.
constexpr auto kStableConnection = seconds(30);
// With nothing received for this long (the server's answers to our pings included) the
// connection is taken for dead. Pings go out after half of it.
constexpr auto kIdleLimit = seconds(40);

// A task of Run's that is cancelled and joined when its scope ends.
class Task {
 public:
  Task(const Context& parent, std::function<void(const Context&)> fn) {
    auto scoped = WithCancel(parent);
    cancel_ = std::move(scoped.second);
    thread_ = std::thread([ctx = std::move(scoped.first), fn = std::move(fn)] { fn(ctx); });
  }
  ~Task() {
    cancel_();
    thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

const tobrinel::Error& ErrOffline() {
  static const tobrinel::Error e("transport: offline");
  return e;
}

Tuning WithDefaults(Tuning t) {
  auto def = [](Duration& d, Duration v) {
    if (d <= Duration::zero()) d = v;
  };
  def(t.MinBackoff, seconds(1));
  def(t.MaxBackoff, seconds(60));
  if (t.WSFailuresBeforePoll <= 0) t.WSFailuresBeforePoll = 3;
  def(t.PollWSRetry, std::chrono::minutes(5));
  if (t.PollWait <= 0) t.PollWait = 25;
  def(t.MinPollInterval, seconds(5));
  return t;
}

Result<std::string> WebSocketURL(std::string_view server_url) {
  std::string u(server_url);
  if (!u.empty() && u.back() == '/') u.pop_back();
  if (u.rfind("https://", 0) == 0) {
    u = "wss://" + u.substr(8);
  } else if (u.rfind("http://", 0) == 0) {
    u = "ws://" + u.substr(7);
  } else {
    return Fail(tobrinel::Error("transport: server URL must be http(s): " +
                                protocol::Quote(server_url)));
  }
  return u + "/v1/device/ws/";
}

Duration Backoff(const Tuning& t, int attempt, std::uint64_t random) {
  int shift = std::clamp(attempt, 0, kMaxBackoffShift);
  Duration::rep base = t.MinBackoff.count();
  Duration d = t.MaxBackoff;
  if (base > 0 && base <= (std::numeric_limits<Duration::rep>::max() >> shift)) {
    d = Duration(base << shift);
  }
  if (d <= Duration::zero() || d > t.MaxBackoff) d = t.MaxBackoff;
  Duration::rep half = d.count() / 2;
  auto span = static_cast<std::uint64_t>(half) + 1;  // 0 to half inclusive
  return Duration(half + static_cast<Duration::rep>(random % span));
}

Result<std::unique_ptr<Channel>> NewChannel(ChannelOptions options) {
  auto ws = WebSocketURL(options.ServerURL);
  if (!ws) return Fail(ws.error());
  if (!options.HTTP) return Fail(tobrinel::Error("transport: channel needs an HTTP client"));
  if (!options.Hello || !options.Heartbeat || !options.HeartbeatInterval) {
    return Fail(tobrinel::Error("transport: channel needs Hello, Heartbeat and HeartbeatInterval"));
  }
  auto api = api::NewAPIClient(options.ServerURL, options.HTTP, options.Token);
  if (!api) return Fail(api.error());
  return std::unique_ptr<Channel>(new Channel(std::move(options), std::move(*api), std::move(*ws)));
}

Channel::Channel(ChannelOptions options, api::ClientWithResponses api, std::string ws_url)
    : opts_(std::move(options)),
      own_clock_(opts_.Clock ? nullptr : std::make_unique<RealClock>()),
      clock_(opts_.Clock ? *opts_.Clock : *own_clock_),
      tuning_(WithDefaults(opts_.Tuning)),
      api_(std::move(api)),
      ws_url_(std::move(ws_url)),
      rng_(std::random_device{}()) {}

Channel::~Channel() = default;

transport::Mode Channel::Mode() {
  std::lock_guard<std::mutex> l(mu_);
  return mode_;
}

void Channel::setMode(std::string_view m) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (mode_ == m) return;
    mode_ = std::string(m);
  }
  opts_.Log.Info("control channel", {{"mode", m}});
  if (opts_.OnMode) opts_.OnMode(std::string(m));
}

Duration Channel::backoff(int attempt) {
  std::uint64_t r;
  {
    std::lock_guard<std::mutex> l(rng_mu_);
    r = rng_();
  }
  return Backoff(tuning_, attempt, r);
}

bool Channel::sleep(const Context& ctx, Duration d) { return !Sleep(ctx, clock_, d); }

// ---- the connection loop ----

tobrinel::Error Channel::Run(const Context& ctx) {
  tobrinel::Error err = runLoop(ctx);
  setMode(kModeOffline);
  return err;
}

tobrinel::Error Channel::runLoop(const Context& ctx) {
  int failures = 0;
  for (;;) {
    Attempt a = wsAttempt(ctx);
    if (ctx.Canceled()) return ctx.Err();
    if (As<api::AuthError>(a.err)) return a.err;
    if (a.established && a.lived >= kStableConnection) {
      opts_.Log.Info("websocket closed, reconnecting", {{"err", a.err}});
      failures = 0;
    } else if (a.established) {
      ++failures;
      opts_.Log.Warn("websocket closed soon after opening",
                     {{"attempt", failures}, {"err", a.err}});
    } else {
      ++failures;
      opts_.Log.Warn("websocket connect failed", {{"attempt", failures}, {"err", a.err}});
    }
    if (failures < tuning_.WSFailuresBeforePoll) {
      if (!sleep(ctx, backoff(failures))) return ctx.Err();
      continue;
    }
    tobrinel::Error perr = pollPeriod(ctx);
    if (ctx.Canceled()) return ctx.Err();
    if (As<api::AuthError>(perr)) return perr;
    // One WebSocket attempt follows at once; if it fails, the next period starts at once.
    failures = tuning_.WSFailuresBeforePoll - 1;
  }
}

Channel::Attempt Channel::wsAttempt(const Context& ctx) {
  net::WebSocketRequest req;
  req.url = ws_url_;
  req.headers.Set("Authorization", "Bearer " + opts_.Token);
  req.handshake_timeout = kHandshakeLimit;
  req.read_limit = net::kDefaultWebSocketReadLimit;
  req.idle_timeout = kIdleLimit;
  auto dialed = opts_.HTTP->DialWebSocket(ctx, req);
  if (!dialed) {
    const auto* refused = As<net::HandshakeRefused>(dialed.error());
    if (refused != nullptr && refused->status_code == 401) {
      net::Response answer;
      answer.status_code = refused->status_code;
      answer.status = refused->status;
      answer.method = "GET";
      answer.url = refused->url;
      return {false, api::CheckStatus(answer, refused->body)};
    }
    return {false, dialed.error()};
  }
  std::shared_ptr<net::WebSocket> conn(std::move(*dialed));

  // A connection that cannot take the hello is not one: it is released unused.
  if (tobrinel::Error e = conn->Write(ctx, protocol::Encode(opts_.Hello()))) return {false, e};
  {
    std::lock_guard<std::mutex> l(mu_);
    ws_ = conn;
  }
  const Time opened = clock_.Now();
  setMode(kModeWS);

  tobrinel::Error read_err;
  {
    Task heartbeats(ctx, [this](const Context& c) { heartbeatTask(c); });
    // When the connection itself cannot find out that the server hangs, a task beside the
    // reader asks the server whenever the connection has been quiet for a while.
    std::atomic<Duration::rep> heard{opened.time_since_epoch().count()};
    std::unique_ptr<Task> liveness;
    if (!conn->Pings()) {
      liveness = std::make_unique<Task>(
          ctx, [this, &conn = *conn, &heard](const Context& c) { livenessTask(c, conn, heard); });
    }
    for (;;) {
      auto text = conn->Read(ctx);
      if (!text) {
        read_err = text.error();
        break;
      }
      heard.store(clock_.Now().time_since_epoch().count());
      deliver(ctx, *text);
    }
    liveness.reset();
    if (ctx.Canceled()) conn->Close(1000, "agent shutting down");
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    ws_.reset();
  }
  const Duration lived = clock_.Now() - opened;
  setMode(kModeOffline);
  return {true, read_err, lived};
}

tobrinel::Error Channel::pollPeriod(const Context& ctx) {
  auto [period, cancel] = WithTimeout(ctx, clock_, tuning_.PollWSRetry);
  ScopedCancel end_period(cancel);
  std::string hello = protocol::Encode(opts_.Hello());
  std::unique_ptr<Task> heartbeats;
  int failures = 0;
  while (!period.Canceled()) {
    tobrinel::Error err;
    if (!heartbeats) {
      err = post(period, hello);
      if (!err) {
        setMode(kModePoll);
        heartbeats = std::make_unique<Task>(period, [this](const Context& c) { heartbeatTask(c); });
      }
    }
    if (!err) {
      Time started = clock_.Now();
      auto n = poll(period, ctx);
      if (n) {
        if (*n == 0) {
          Duration wait = std::min<Duration>(seconds(tuning_.PollWait), tuning_.MinPollInterval) -
                          (clock_.Now() - started);
          if (wait > Duration::zero() && !sleep(period, wait)) break;
        }
        setMode(kModePoll);
        failures = 0;
        continue;
      }
      err = n.error();
    }
    if (As<api::AuthError>(err)) return err;
    if (period.Canceled()) break;
    setMode(kModeOffline);
    ++failures;
    opts_.Log.Warn("poll failed", {{"attempt", failures}, {"err", err}});
    if (!sleep(period, backoff(failures))) break;
  }
  return tobrinel::Error();
}

Result<int> Channel::poll(const Context& ctx, const Context& deliver_ctx) {
  auto [c, cancel] = WithTimeout(ctx, clock_, seconds(tuning_.PollWait) + kPollSlack);
  ScopedCancel done(cancel);
  api::PollMessagesParams params;
  params.wait = tuning_.PollWait;
  auto r = api_.PollMessagesWithResponse(c, params);
  if (!r) return Fail(tobrinel::Error::Wrap("transport: poll", r.error()));
  if (tobrinel::Error e = api::CheckStatus(*r, {200})) return Fail(e);
  auto list = api::RequireJSON("PollMessages", r->StatusCode(), r->JSON200);
  if (!list) return Fail(list.error());
  // Messages already taken from the server are handed on under Run's context, not the poll's:
  // the end of a polling period must not drop them.
  for (const auto& text : list->messages) deliver(deliver_ctx, text);
  return static_cast<int>(list->messages.size());
}

tobrinel::Error Channel::post(const Context& ctx, const std::string& text) {
  auto [c, cancel] = WithTimeout(ctx, clock_, kPostLimit);
  ScopedCancel done(cancel);
  api::MessageList list;
  list.messages.push_back(text);
  auto r = api_.PostMessagesWithResponse(c, list);
  if (!r) {
    return tobrinel::Error::WrapText(ErrOffline().Text() + ": " + r.error().Text(), ErrOffline());
  }
  return api::CheckStatus(*r, {202});
}

tobrinel::Error Channel::Send(const Context& ctx, const protocol::Message& message) {
  std::string text = protocol::Encode(message);
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    conn = ws_;
  }
  if (conn && !conn->Write(ctx, text)) return tobrinel::Error();
  return post(ctx, text);
}

Received Interpret(std::string_view text) {
  Received r;
  auto m = protocol::Decode(text);
  if (m) {
    r.record = std::move(*m);
    return r;
  }
  r.err = m.error();
  r.reply.emplace();
  r.reply->code = "invalid_message";
  r.reply->message = m.error().Text();
  return r;
}

void Channel::deliver(const Context& ctx, const std::string& text) {
  Received r = Interpret(text);
  if (r.reply) {
    opts_.Log.Warn("invalid message from server", {{"err", r.err}});
    if (tobrinel::Error e = Send(ctx, *r.reply)) {
      opts_.Log.Debug("error reply failed", {{"err", e}});
    }
    return;
  }
  // Waits while the engine is behind; only the end of Run's context drops the record.
  (void)in_.Send(ctx, std::move(*r.record));
}

// ---- a server that hangs ----

// A server that stopped answering while the connection stays open (its process hangs, its
// machine is frozen behind a live network) shows nothing on a connection without pings: TCP
// still acknowledges, and the heartbeats go out into the socket's buffer. After half the idle
// limit without a message the server is asked for its time over HTTP; any answer, even a
// refusal, shows it alive. No answer within the other half ends the connection, and the channel
// dials again as after any lost connection.
void Channel::livenessTask(const Context& ctx, net::WebSocket& conn,
                           std::atomic<Duration::rep>& heard) {
  const Duration quiet = kIdleLimit / 2;
  for (;;) {
    const Time last{Duration(heard.load())};
    const Duration wait = last + quiet - clock_.Now();
    if (wait > Duration::zero()) {
      if (!sleep(ctx, wait)) return;
      continue;
    }
    auto [probe, cancel] = WithTimeout(ctx, clock_, quiet);
    ScopedCancel end_probe(cancel);
    auto answer = api_.GetServerTimeWithResponse(probe);
    if (ctx.Canceled()) return;
    if (answer) {
      heard.store(clock_.Now().time_since_epoch().count());
      continue;
    }
    opts_.Log.Warn("server does not answer; reconnecting", {{"err", answer.error()}});
    conn.Close(1001, "server does not answer");
    return;
  }
}

// ---- heartbeats ----

void Channel::heartbeatTask(const Context& ctx) {
  std::optional<protocol::Heartbeat> last;
  for (;;) {
    Duration period = opts_.HeartbeatInterval();
    if (period <= Duration::zero()) period = kDefaultHeartbeat;
    auto timer = clock_.NewTimer(period);
    int got = Select(ctx, {On(timer->Done()), On(kick_)});
    if (got < 0) {
      timer->Stop();
      return;
    }
    bool forced = got == 0;
    if (!forced) timer->Stop();
    sendHeartbeat(ctx, forced, last);
  }
}

void Channel::sendHeartbeat(const Context& ctx, bool forced,
                            std::optional<protocol::Heartbeat>& last) {
  protocol::Heartbeat hb = opts_.Heartbeat();
  if (!forced && last && last->status == hb.status && last->run_id == hb.run_id) return;
  if (tobrinel::Error e = Send(ctx, hb)) {
    if (!ctx.Canceled()) opts_.Log.Warn("heartbeat failed", {{"err", e}});
    return;
  }
  last = hb;
}

}  // namespace tobrinel::transport
