// The Linux WebSocket backend: Boost.Beast over Asio, OpenSSL for wss://.
//
// Each connection owns one I/O thread that runs every operation of its stream, so the stream is
// only ever touched from that thread. Callers post work to it and wait on primitives of base/ with
// their Context: a cancelled wait returns at once, and a cancelled dial closes the socket so the
// thread finishes promptly. Reads run one message ahead at most: a Read that was cancelled leaves
// its receive in flight, and the message it brings is kept for the next Read.
//
// The connection goes straight to the server, or through an HTTP proxy's CONNECT tunnel when the
// client's proxy rules name one (for ws:// as for wss://: proxies that would forward an upgrade
// in absolute form are rare, tunnels work everywhere). wss:// verifies the server against the
// system's certificate store, plus an extra CA file when the options name one.
#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/select.h"
#include "base/sync.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/websocket.h"

namespace tobrinel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<ssl::stream<beast::tcp_stream>>;

constexpr std::size_t kMaxRefusalBody = 64 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(1);

Error StepError(const char* step, const beast::error_code& ec) {
  return Error(std::string(step) + ": " + ec.message());
}

// Where the TCP connection goes and what the handshake names.
struct Target {
  std::string host;      // without brackets
  std::string port;      // digits
  std::string hostport;  // for the Host header
  std::string authority;  // host:port, for CONNECT
  std::string path;      // request target
  std::string proxy_host;
  std::string proxy_port;
  bool via_proxy = false;
  std::optional<ProxyCredentials> proxy_credentials;
  Duration tcp_keepalive{};  // idle time before the first probe, and between probes
};

// TCP keep-alive, so that a peer that vanished without a word (a cable, a sleeping router, a
// host that is gone) is noticed even while nothing is being sent: the first probe after `idle`,
// then one every 10 s, and the connection ends after three unanswered ones, about a minute in
// all with the default of 30 s.
void KeepAlive(tcp::socket& s, Duration idle) {
  if (idle <= Duration::zero()) return;
  const int secs = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  beast::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ec);
}

struct WriteOp {
  explicit WriteOp(std::string_view t) : text(t) {}
  std::string text;
  std::atomic<bool> abandoned{false};
  Error err;  // set before done fires
  Event done;
};

template <class Ws>
class BeastSocket final : public WebSocket {
 public:
  static constexpr bool kSecure = std::is_same_v<Ws, TlsWs>;

  explicit BeastSocket(std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), work_(asio::make_work_guard(ioc_)) {
    if constexpr (kSecure) {
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastSocket() override {
    // The stream's own timers (the idle and ping timer) outlive a closed socket until they next
    // fire; the thread is not kept waiting for them.
    asio::post(ioc_, [this] {
      Teardown(Error("websocket: connection released"));
      ioc_.stop();
    });
    work_.reset();
    thread_.join();
  }

  // Runs the opening handshake; the caller owns the object throughout.
  Error Dial(const Context& ctx, const Target& t, const WebSocketRequest& req) {
    target_ = t;
    asio::post(ioc_, [this, req] { StartDial(req); });
    if (Select(ctx, {On(dial_done_)}) < 0) {
      asio::post(ioc_, [this, err = ctx.Err()] { Abort(err); });
      (void)Wait(Context(), dial_done_);
      return ctx.Err();
    }
    return dial_err_;
  }

  Result<std::string> Read(const Context& ctx) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (inbox_) {
          std::string out = std::move(*inbox_);
          inbox_.reset();
          return out;
        }
        if (read_err_) return Fail(read_err_);
        if (!reading_) {
          reading_ = true;
          asio::post(ioc_, [this] { StartRead(); });
        }
      }
      if (Select(ctx, {On(read_ready_)}) < 0) return Fail(ctx.Err());
    }
  }

  Error Write(const Context& ctx, std::string_view text) override {
    if (ctx.Canceled()) return ctx.Err();
    auto op = std::make_shared<WriteOp>(text);
    asio::post(ioc_, [this, op] {
      queue_.push_back(op);
      if (!writing_) WriteNext();
    });
    if (Select(ctx, {On(op->done)}) < 0) {
      op->abandoned = true;
      return ctx.Err();
    }
    return op->err;
  }

  void Close(int code, std::string_view reason) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (close_called_) return;
      close_called_ = true;
    }
    asio::post(ioc_, [this, code, reason = std::string(reason)] {
      if (broken_) {
        close_done_.Fire();
        return;
      }
      close_code_ = static_cast<std::uint16_t>(code);
      close_reason_ = reason;
      close_pending_ = true;
      if (!writing_) WriteNext();
      // The peer has a moment to answer; after that the connection simply ends.
      close_timer_.expires_after(kCloseWait);
      close_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) Teardown(Error("websocket: close not answered in time"));
      });
    });
    (void)Wait(Context(), close_done_);
  }

 private:
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(*ws_); }

  // ---- the opening handshake, on the I/O thread ----

  void StartDial(const WebSocketRequest& req) {
    req_ = req;
    deadline_.expires_after(req.handshake_timeout);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Abort(Error("websocket: opening handshake timed out"));
    });
    const std::string& host = target_.via_proxy ? target_.proxy_host : target_.host;
    const std::string& port = target_.via_proxy ? target_.proxy_port : target_.port;
    resolver_.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return DialFailed(StepError("resolve", ec));
      Tcp().async_connect(r, [this](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return DialFailed(StepError("connect", ec));
        Tcp().socket().set_option(tcp::no_delay(true), ec);
        KeepAlive(Tcp().socket(), target_.tcp_keepalive);
        if (target_.via_proxy) return Tunnel();
        Secure();
      });
    });
  }

  void Tunnel() {
    connect_req_.emplace(bhttp::verb::connect, target_.authority, 11);
    connect_req_->set(bhttp::field::host, target_.authority);
    // The proxy's credentials go with the CONNECT from the start (Basic), as the HTTP client
    // sends them; the header never reaches the server behind the proxy.
    if (target_.proxy_credentials) {
      connect_req_->set(bhttp::field::proxy_authorization,
                        BasicAuthorization(*target_.proxy_credentials));
    }
    bhttp::async_write(Tcp(), *connect_req_, [this](beast::error_code ec, std::size_t) {
      if (ec) return DialFailed(StepError("proxy CONNECT", ec));
      connect_res_.emplace();
      connect_res_->skip(true);  // a tunnel's answer has no body
      bhttp::async_read(Tcp(), buf_, *connect_res_, [this](beast::error_code ec, std::size_t) {
        if (ec) return DialFailed(StepError("proxy CONNECT", ec));
        unsigned status = connect_res_->get().result_int();
        if (status == 407) {
          return DialFailed(
              Error::Wrap("proxy CONNECT", ProxyAuthError(target_.proxy_credentials.has_value())));
        }
        if (status / 100 != 2) {
          return DialFailed(Error("proxy CONNECT: " + std::to_string(status) + " " +
                                  std::string(connect_res_->get().reason())));
        }
        Secure();
      });
    });
  }

  void Secure() {
    if constexpr (kSecure) {
      auto& tls = ws_->next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str())) {
        return DialFailed(Error("tls: cannot set the server name"));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return DialFailed(StepError("tls handshake", ec));
        Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    auto headers = req_.headers;
    ws_->set_option(bws::stream_base::decorator([headers](bws::request_type& r) {
      for (const auto& [name, value] : headers.fields()) r.set(name, value);
    }));
    ws_->read_message_max(req_.read_limit);
    ws_->auto_fragment(false);  // one message, one frame
    ws_->async_handshake(res_, target_.hostport, target_.path, [this](beast::error_code ec) {
      if (ec == bws::error::upgrade_declined) {
        auto d = std::make_shared<HandshakeRefused>();
        d->url = req_.url;
        d->status_code = static_cast<int>(res_.result_int());
        std::string reason(res_.reason());
        if (reason.empty()) reason = std::string(StatusText(d->status_code));
        d->status = std::to_string(d->status_code) + (reason.empty() ? "" : " " + reason);
        for (const auto& f : res_) {
          d->headers.Add(std::string(f.name_string()), std::string(f.value()));
        }
        d->body = res_.body().substr(0, kMaxRefusalBody);
        std::string text = "websocket: upgrade refused: " + d->status;
        return DialFailed(Error::Typed(std::move(text), std::move(d)));
      }
      if (ec) return DialFailed(StepError("websocket handshake", ec));
      deadline_.cancel();
      if (req_.idle_timeout > Duration::zero()) {
        // Beast pings after half the idle time and ends a read that hears nothing, not even the
        // pong, for the whole of it: a frozen server is noticed however quiet the channel is.
        bws::stream_base::timeout t;
        t.handshake_timeout = bws::stream_base::none();
        t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            req_.idle_timeout);
        t.keep_alive_pings = true;
        ws_->set_option(t);
      }
      dial_done_.Fire();
    });
  }

  void Abort(const Error& why) {
    if (dial_done_.Fired()) return;
    if (!abort_err_) abort_err_ = why;
    resolver_.cancel();
    beast::error_code ec;
    Tcp().socket().close(ec);
  }

  void DialFailed(Error e) {
    deadline_.cancel();
    dial_err_ = abort_err_ ? abort_err_ : std::move(e);
    dial_done_.Fire();
  }

  // ---- an open connection, on the I/O thread ----

  void StartRead() {
    if (broken_) {
      {
        std::lock_guard<std::mutex> l(mu_);
        reading_ = false;
        if (!read_err_) read_err_ = broken_;
      }
      read_ready_.Notify();
      return;
    }
    ws_->async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      Error err;
      std::optional<std::string> msg;
      if (ec == bws::error::closed) {
        const auto& r = ws_->reason();
        err = r.code == bws::close_code::none
                  ? ErrWebSocketClosed()
                  : Error::WrapText(ErrWebSocketClosed().Text() + ": " +
                                        std::to_string(static_cast<int>(r.code)) + " " +
                                        std::string(r.reason.c_str()),
                                    ErrWebSocketClosed());
      } else if (ec) {
        err = StepError("websocket read", ec);
      } else if (!ws_->got_text()) {
        err = Error("websocket read: binary message received");
      } else {
        msg = beast::buffers_to_string(rbuf_.data());
      }
      rbuf_.consume(rbuf_.size());
      {
        std::lock_guard<std::mutex> l(mu_);
        reading_ = false;
        if (msg) inbox_ = std::move(msg);
        if (err) read_err_ = err;
      }
      read_ready_.Notify();
      // A binary message is a protocol breach of this channel: the connection ends.
      if (err) Teardown(err);
    });
  }

  // Starts the next queued frame, or the close once the queue is empty. REQUIRES: !writing_.
  void WriteNext() {
    while (!queue_.empty()) {
      auto op = queue_.front();
      queue_.pop_front();
      if (op->abandoned || broken_) {
        op->err = broken_ ? broken_ : Error("websocket: write abandoned");
        op->done.Fire();
        continue;
      }
      writing_ = true;
      ws_->text(true);
      ws_->async_write(asio::buffer(op->text), [this, op](beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) {
          op->err = StepError("websocket write", ec);
          if (!broken_) broken_ = op->err;
        }
        op->done.Fire();
        WriteNext();
      });
      return;
    }
    if (close_pending_ && !close_sent_ && !broken_) {
      close_sent_ = true;
      writing_ = true;
      ws_->async_close(bws::close_reason(static_cast<bws::close_code>(close_code_), close_reason_), [this](beast::error_code) {
        writing_ = false;
        Teardown(Error("websocket: connection closed"));
      });
    }
  }

  // Ends the connection: the socket closes, pending operations fail, waiters wake.
  void Teardown(const Error& why) {
    if (!broken_) broken_ = why;
    close_timer_.cancel();
    deadline_.cancel();
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().socket().close(ec);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!read_err_ && !reading_ && !inbox_) read_err_ = why;
    }
    read_ready_.Notify();
    if (!writing_) WriteNext();
    close_done_.Fire();
  }

  std::shared_ptr<ssl::context> tls_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer deadline_{ioc_};
  asio::steady_timer close_timer_{ioc_};
  std::optional<Ws> ws_;
  std::thread thread_;

  // I/O thread only.
  Target target_;
  WebSocketRequest req_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request<bhttp::empty_body>> connect_req_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> connect_res_;
  bws::response_type res_;
  Error abort_err_;
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<WriteOp>> queue_;
  bool writing_ = false;
  bool close_pending_ = false;
  bool close_sent_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
  Error broken_;

  // Written on the I/O thread before dial_done_ fires; read after.
  Error dial_err_;
  Event dial_done_;

  std::mutex mu_;
  bool reading_ = false;
  std::optional<std::string> inbox_;
  Error read_err_;
  bool close_called_ = false;
  Signal read_ready_;
  Event close_done_;
};

class BeastDialer final : public WebSocketDialer {
 public:
  explicit BeastDialer(const ClientOptions& o) : opts_(o) {
    try {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) tls_err_ = StepError("tls: system certificate store", ec);
      if (!opts_.extra_ca_file.empty() && !tls_err_) {
        ctx->load_verify_file(opts_.extra_ca_file, ec);
        if (ec) tls_err_ = StepError(("tls: CA file " + opts_.extra_ca_file).c_str(), ec);
      }
      tls_ = std::move(ctx);
    } catch (const std::exception& e) {
      tls_err_ = Error(std::string("tls: ") + e.what());
    }
  }

  Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx,
                                          const WebSocketRequest& in) override {
    WebSocketRequest req = WithWebSocketDefaults(in);
    auto fail = [&](const Error& e) { return Fail(RequestError("GET", req.url, e)); };
    if (ctx.Canceled()) return fail(ctx.Err());
    auto u = ParseUrl(req.url);
    if (!u) return fail(u.error());
    bool secure = u->scheme == "wss";
    if (!secure && u->scheme != "ws") return fail(Error("websocket: URL must be ws or wss"));
    if (u->host.empty()) return fail(Error("websocket: URL has no host"));
    for (const auto& [name, value] : req.headers.fields()) {
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return fail(Error("websocket: invalid header field"));
      }
    }
    Target t;
    t.host = u->Hostname();
    t.port = u->port.empty() ? (secure ? "443" : "80") : u->port;
    t.hostport = u->host + (u->port.empty() ? "" : ":" + u->port);
    t.authority = u->host + ":" + t.port;
    t.path = u->RequestURI();
    t.tcp_keepalive = opts_.tcp_keepalive;
    if (opts_.proxy) {
      Request probe;
      probe.url = HttpFormOfWebSocketURL(req.url);
      auto p = opts_.proxy->ForRequest(ctx, probe);
      if (!p) return fail(Error::Wrap("proxy", p.error()));
      if (*p) {
        // The error names the address without its credentials.
        auto pu = ParseProxy(**p);
        if (!pu) return fail(pu.error());
        t.via_proxy = true;
        t.proxy_host = pu->Hostname();
        t.proxy_port = pu->PortOrDefault();
        t.proxy_credentials = ProxyCredentialsOf(*pu);
      }
    }
    try {
      if (secure) {
        if (tls_err_) return fail(tls_err_);
        return Open<TlsWs>(ctx, t, req);
      }
      return Open<PlainWs>(ctx, t, req);
    } catch (const std::exception& e) {
      return fail(Error(std::string("websocket: ") + e.what()));
    }
  }

 private:
  template <class Ws>
  Result<std::unique_ptr<WebSocket>> Open(const Context& ctx, const Target& t,
                                          const WebSocketRequest& req) {
    auto s = std::make_unique<BeastSocket<Ws>>(tls_);
    if (Error e = s->Dial(ctx, t, req)) return Fail(RequestError("GET", req.url, e));
    return std::unique_ptr<WebSocket>(std::move(s));
  }

  const ClientOptions opts_;
  std::shared_ptr<ssl::context> tls_;
  Error tls_err_;
};

}  // namespace

std::shared_ptr<WebSocketDialer> NewWebSocketDialer(const ClientOptions& options) {
  return std::make_shared<BeastDialer>(options);
}

}  // namespace tobrinel::net
