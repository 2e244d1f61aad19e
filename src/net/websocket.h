// The WebSocket side of the HTTP seam: a client connection that carries whole text messages, opened
// through the agent's HttpClient (HttpClient::DialWebSocket) so that it takes the same proxy and
// certificate rules as every request. One backend per OS: Boost.Beast over Asio (OpenSSL for
// wss://) on Linux, WinHTTP's own WebSocket on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace tobrinel::net {

struct ClientOptions;

// What to dial.
struct WebSocketRequest {
  std::string url;  // ws:// or wss://
  Headers headers;  // sent with the opening handshake ("Authorization", "User-Agent", ...)
  // From the first byte of the connection until the upgrade is answered; zero: 30 s.
  Duration handshake_timeout{};
  // Largest received message; a larger one ends the connection. Zero: 8 MiB.
  std::size_t read_limit = 0;
  // Zero: none. Otherwise a connection that receives nothing for this long ends with an error,
  // and after half of it without traffic a ping goes out, so that a live peer always has
  // something to answer. Where the backend cannot send pings (WinHTTP sends only its own
  // keep-alive frames, which ask for no answer) the limit is not applied and the connection's
  // Pings() is false; TCP keep-alive, which every connection has, still finds a peer that is
  // gone, but not one that hangs.
  Duration idle_timeout{};
};

inline constexpr std::size_t kDefaultWebSocketReadLimit = 8u << 20;

// The request with its zero fields replaced by their defaults; both dialers start from it.
WebSocketRequest WithWebSocketDefaults(WebSocketRequest req);

// The server answered the opening handshake without switching protocols. The error of such a
// dial carries this detail (As<HandshakeRefused>), with the answer's status and at most 64 KiB of
// its body, so that callers can judge it like any other refused request (a 401 means the
// credentials are gone).
struct HandshakeRefused : ErrorDetail {
  std::string url;  // the dialled address
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Headers headers;
  std::string body;
};

// "websocket: close frame received" when the peer ended the connection properly.
const Error& ErrWebSocketClosed();

// One open connection. Thread-safe: Read runs on one thread at a time, Write from any number of
// threads at once (each message goes out as one whole text frame, never interleaved), and Close
// from any thread. Destroying the connection drops it without a goodbye if Close was not called.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next whole text message. A binary message, a message larger than the read limit, a
  // protocol error or the peer's close end the connection with an error (every later Read gives
  // the same error). When ctx ends first, Read returns ctx's error at once and the connection
  // stays usable: the message being received is kept for the next Read.
  virtual Result<std::string> Read(const Context& ctx) = 0;

  // Sends one text message as one frame. When ctx ends before the frame started to go out, it is
  // not sent; once started it is always completed (frames are never cut).
  virtual Error Write(const Context& ctx, std::string_view text) = 0;

  // Sends a close frame with this code and reason after the frames already queued, waits briefly
  // (at most a second) for the peer's answer and ends the connection. Idempotent.
  virtual void Close(int code, std::string_view reason) = 0;

  // Whether this connection pings on its own and applies the request's idle limit. A backend
  // that cannot (WinHTTP sends no pings) says so, and the caller checks the peer's life its own
  // way.
  virtual bool Pings() const { return true; }
};

// Opens WebSocket connections for one client. Thread-safe.
class WebSocketDialer {
 public:
  virtual ~WebSocketDialer() = default;
  // Opens a connection. Cancelling ctx ends the dial promptly; the error then wraps ctx's error.
  // Failures read: GET "url": cause; a refused upgrade carries HandshakeRefused.
  virtual Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx,
                                                  const WebSocketRequest& req) = 0;
};

// This build's dialer (Beast on Linux, WinHTTP on Windows) with the client's proxy and TLS
// settings. REQUIRES: defaults applied to the options.
std::shared_ptr<WebSocketDialer> NewWebSocketDialer(const ClientOptions& options);

// Wraps a client so that DialWebSocket uses `dialer`; requests go to `next` unchanged.
std::unique_ptr<HttpClient> WithWebSocket(std::shared_ptr<HttpClient> next,
                                          std::shared_ptr<WebSocketDialer> dialer);

// The http(s) form of a ws(s) URL, for proxy decisions and error texts; other URLs unchanged.
std::string HttpFormOfWebSocketURL(std::string_view url);

}  // namespace tobrinel::net
