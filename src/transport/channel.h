// The control channel: keeps the agent reachable by the server and carries the messages that must
// not wait for the outbox (hello, heartbeats, error replies).
//
// It prefers a WebSocket to "/v1/device/ws/"; after WSFailuresBeforePoll failed dials in a row it
// long-polls the REST API for PollWSRetry and then tries the WebSocket again. Every connection and
// every polling period begins with the agent's "hello". Heartbeats go out on a timer (the period
// asked anew each time) and on Beat(). Received texts are decoded and checked; valid records are
// queued on Incoming() (capacity 64, the reader waits when it is full, nothing is dropped while
// Run's context lives), invalid ones are answered with an "error" of code "invalid_message".
//
// Contract for the owner (the engine, one Channel per session):
// - Run executes on one task of its own, at most one Run at a time. It returns when its context
//   ends (with the context's error) or when the server rejects the credentials (an
//   api::AuthError, also for a 401 on the WebSocket handshake, a poll or the hello post); every
//   other failure is retried forever with back-off and only logged. The mode is "offline" when
//   Run returns, and every task Run started has been joined.
// - Send, Beat, Mode and Incoming are safe from any task at any time, also while Run is not
//   running. Send never queues: it writes one WebSocket frame when a connection is open, else it
//   posts the message alone; when both fail the error goes back to the caller.
// - OnMode is called on Run's task, without the channel's lock held, once per change of mode.
// - The Channel must outlive Run's return; destroy it only after Run has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/sync.h"
#include "net/http.h"
#include "net/websocket.h"
#include "protocol/messages.h"

namespace tobrinel::transport {

// "ws" (a WebSocket is open), "poll" (long polling works) or "offline" (neither).
using Mode = std::string;
inline constexpr std::string_view kModeWS = "ws";
inline constexpr std::string_view kModePoll = "poll";
inline constexpr std::string_view kModeOffline = "offline";

// Zero fields take the defaults shown.
struct Tuning {
  Duration MinBackoff{};          // 1 s: base delay of the reconnect back-off
  Duration MaxBackoff{};          // 60 s: upper bound of the back-off delay
  int WSFailuresBeforePoll = 0;   // 3: failed dials in a row before polling starts
  Duration PollWSRetry{};         // 5 min: length of one polling period
  int PollWait = 0;               // 25: the "wait" (seconds) of each poll request
  Duration MinPollInterval{};     // 5 s: spacing of poll requests that return nothing
};
Tuning WithDefaults(Tuning t);

struct ChannelOptions {
  std::string ServerURL;
  std::string Token;                     // the device token
  std::shared_ptr<net::HttpClient> HTTP;  // REQUIRED: the agent's shared client
  log::Logger Log;                       // default: discards everything
  std::function<protocol::Hello()> Hello;          // REQUIRED
  std::function<protocol::Heartbeat()> Heartbeat;  // REQUIRED
  std::function<Duration()> HeartbeatInterval;     // REQUIRED; a period <= 0 counts as 30 s
  std::function<void(const Mode&)> OnMode;         // may be empty
  transport::Tuning Tuning;
  // Every wait, timer and time limit of the channel. Default: a real clock owned by the channel.
  tobrinel::Clock* Clock = nullptr;
};

// The error of a post that got no HTTP answer: "transport: offline", wrapped as
// "transport: offline: <cause>".
const tobrinel::Error& ErrOffline();

// The WebSocket address for a server URL: "https://h/p/" gives "wss://h/p/v1/device/ws/". Fails
// with "transport: server URL must be http(s): %q" for any other scheme (compared exactly).
Result<std::string> WebSocketURL(std::string_view server_url);

// The reconnect delay for attempt n (from 0): d = min_backoff * 2^min(n, 16), at most
// max_backoff (also on overflow); the delay lies in [d/2, d], `random` picking the point.
Duration Backoff(const Tuning& t, int attempt, std::uint64_t random);

// What the channel makes of one received text (a WebSocket frame or one element of a poll
// answer): the checked record for the engine, or else the "error" reply with code
// "invalid_message" and the decoding error's text. Exactly one of the two is set.
struct Received {
  std::optional<protocol::Message> record;
  std::optional<protocol::Error> reply;
  tobrinel::Error err;  // why the text was refused
};
Received Interpret(std::string_view text);

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Error Run(const Context& ctx);
  // Decoded server messages, in order of arrival.
  Queue<protocol::Message>& Incoming() { return in_; }
  Error Send(const Context& ctx, const protocol::Message& message);
  // Asks for a heartbeat now, without blocking; a request already pending absorbs this one.
  void Beat() { kick_.Notify(); }
  transport::Mode Mode();

  const std::string& wsURL() const { return ws_url_; }
  const Tuning& tuning() const { return tuning_; }

 private:
  friend Result<std::unique_ptr<Channel>> NewChannel(ChannelOptions options);
  Channel(ChannelOptions options, api::ClientWithResponses api, std::string ws_url);

  struct Attempt {
    bool established = false;
    Error err;
    Duration lived{};  // how long an established connection stayed open
  };
  Error runLoop(const Context& ctx);
  Attempt wsAttempt(const Context& ctx);
  Error pollPeriod(const Context& ctx);
  Result<int> poll(const Context& ctx, const Context& deliver_ctx);
  Error post(const Context& ctx, const std::string& text);
  void deliver(const Context& ctx, const std::string& text);
  void heartbeatTask(const Context& ctx);
  void livenessTask(const Context& ctx, net::WebSocket& conn, std::atomic<Duration::rep>& heard);
  void sendHeartbeat(const Context& ctx, bool forced, std::optional<protocol::Heartbeat>& last);
  void setMode(std::string_view m);
  Duration backoff(int attempt);
  // Sleeps on the channel's clock; false when ctx ended first.
  bool sleep(const Context& ctx, Duration d);

  ChannelOptions opts_;
  std::unique_ptr<tobrinel::Clock> own_clock_;
  tobrinel::Clock& clock_;
  Tuning tuning_;
  api::ClientWithResponses api_;
  std::string ws_url_;
  Queue<protocol::Message> in_{64};
  Signal kick_;

  std::mutex mu_;  // guards mode_ and ws_ only; never held during input or output
  transport::Mode mode_{kModeOffline};
  std::shared_ptr<net::WebSocket> ws_;

  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

// Builds the REST client and the WebSocket address, applies the tuning defaults; the mode starts
// "offline".
Result<std::unique_ptr<Channel>> NewChannel(ChannelOptions options);

}  // namespace tobrinel::transport
