// The portable parts of the WebSocket seam: the client wrapper that adds a dialer and the helpers
// both backends share.
#include "net/websocket.h"

namespace tobrinel::net {

const Error& ErrWebSocketClosed() {
  static const Error e("websocket: close frame received");
  return e;
}

Result<std::unique_ptr<WebSocket>> HttpClient::DialWebSocket(const Context&,
                                                             const WebSocketRequest& req) {
  return Fail(RequestError("GET", HttpFormOfWebSocketURL(req.url),
                           Error("websocket: not supported by this client")));
}

WebSocketRequest WithWebSocketDefaults(WebSocketRequest req) {
  if (req.handshake_timeout <= Duration::zero()) req.handshake_timeout = std::chrono::seconds(30);
  if (req.read_limit == 0) req.read_limit = kDefaultWebSocketReadLimit;
  return req;
}

std::string HttpFormOfWebSocketURL(std::string_view url) {
  if (url.substr(0, 6) == "wss://") return "https://" + std::string(url.substr(6));
  if (url.substr(0, 5) == "ws://") return "http://" + std::string(url.substr(5));
  return std::string(url);
}

namespace {

class WebSocketClient final : public HttpClient {
 public:
  WebSocketClient(std::shared_ptr<HttpClient> next, std::shared_ptr<WebSocketDialer> dialer)
      : next_(std::move(next)), dialer_(std::move(dialer)) {}

  Result<Response> Do(const Context& ctx, const Request& req) override {
    return next_->Do(ctx, req);
  }

  Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx,
                                                   const WebSocketRequest& req) override {
    return dialer_->Dial(ctx, req);
  }

 private:
  std::shared_ptr<HttpClient> next_;
  std::shared_ptr<WebSocketDialer> dialer_;
};

}  // namespace

std::unique_ptr<HttpClient> WithWebSocket(std::shared_ptr<HttpClient> next,
                                          std::shared_ptr<WebSocketDialer> dialer) {
  return std::make_unique<WebSocketClient>(std::move(next), std::move(dialer));
}

}  // namespace tobrinel::net
