/*
 * Serves the web UI on the loopback address over HTTP and a WebSocket, from one I/O thread plus a
 * pool of workers. An accepted socket becomes an HttpSession, which reads a request, checks it in
 * Route and answers with a file, a queued service call or a handover to a WsSession that pushes
 * state events. Sockets are used on the I/O thread alone; workers and event emitters post back to
 * it. The opening address carries a token that is exchanged for a session cookie, which later
 * requests must show. Stopping ends the workers first, then the I/O thread.
 */
#include "ui/server.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/context.h"
#include "ui/assets.h"

namespace tobrinel::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The views send nothing over the socket; anything bigger than a small text is not ours.
constexpr std::size_t kMaxWsMessage = 4 * 1024;
// Applies to reading one request and to writing one answer separately; a kept-alive connection may
// also wait this long for its next request.
constexpr auto kIdle = std::chrono::seconds(60);

// Gives two lower-case digits per byte, high half first: 0xAF becomes "af", and 32 bytes give 64
// characters. randombytes_buf needs sodium_init to have succeeded, which Start checks before
// calling this.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Compares without an early exit, so the time taken says nothing about how much matched.
bool SameSecret(std::string_view a, std::string_view b) {
  // Two empty strings do not match either, so an empty value cannot pass. Both secrets have a
  // fixed length of 64.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // Without the unsigned cast a negative char would make std::tolower undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of `name` in a query string; nullopt when absent.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
  // Takes the first match and decodes no percent escapes. For "view" in "token=ab&view=overlay",
  // the first pair differs, 9 characters are dropped, and "overlay" is returned. A name without
  // '=' counts as present with an empty value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Every value of the cookie `name` in the request's Cookie headers.
std::vector<std::string> CookieValues(const http::request<http::string_body>& req,
                                      std::string_view name) {
  std::vector<std::string> out;
  // Browsers do not separate cookies by port, so another local server's cookie of the same name
  // can arrive beside ours. Collecting them all lets HasSession succeed when one fits.
  for (const auto& f : req) {
    if (f.name() != http::field::cookie) continue;
    std::string_view v = SV(f.value());
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        out.emplace_back(part.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return out;
}

using Response = http::response<http::string_body>;

// Hands work to the I/O thread from other threads (the event fan-out); refuses once the server
// stopped, so that an event emitted during shutdown never touches a finished I/O context.
struct Poster {
  std::mutex mu;
  bool stopped = false;
  asio::io_context* ioc = nullptr;

  void Post(std::function<void()> fn) {
    // Held across the post, so once StopNow has set the flag under this lock no other thread is
    // still using ioc. asio::post only queues fn, so fn never runs under the lock.
    std::lock_guard l(mu);
    if (!stopped) asio::post(*ioc, std::move(fn));
  }
};

}  // namespace

// One accepted connection. Lives on the I/O thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the socket at once: the server stops.
  virtual void Drop() = 0;
};

// The state behind Server. Sessions keep a plain pointer to it, so it must outlive the I/O thread
// and the workers; StopNow joins both. Port, token and session are fixed before the threads start
// and are therefore read without a lock.
struct Server::Impl {
  ServerOptions opts;
  unsigned short port = 0;
  std::string token;    // in the address; exchanged for the cookie
  std::string session;  // the cookie's value
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread io_thread;
  std::once_flag stop_once;
  std::atomic<bool> stopping{false};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();

  Context root;
  CancelFunc cancel_root;

  // The call workers and their queue.
  std::mutex calls_mu;
  std::condition_variable calls_cv;
  std::deque<std::function<void(const Context&)>> calls;
  bool calls_closed = false;
  std::vector<std::thread> workers;

  // Every connection, to close them at stop. I/O thread only.
  std::vector<std::weak_ptr<Conn>> conns;

  // Holds weak references, so tracking does not prolong a connection's life. Expired entries are
  // dropped on each addition, which keeps the list from growing with every connection ever made.
  void Track(const std::shared_ptr<Conn>& c) {
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
  }

  // The port is part of the comparison: with port 5000, "LOCALHOST:5000" passes but "localhost"
  // alone does not. An absent header reads as empty and is refused.
  bool HostAllowed(std::string_view host) const {
    const std::string h = Lower(host);
    const std::string p = ":" + std::to_string(port);
    return h == "127.0.0.1" + p || h == "localhost" + p;
  }
  bool OriginAllowed(std::string_view origin) const {
    const std::string o = Lower(origin);
    const std::string p = ":" + std::to_string(port);
    return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
  }
  bool HasSession(const http::request<http::string_body>& req) const {
    for (const auto& v : CookieValues(req, Server::kCookie)) {
      if (SameSecret(v, session)) return true;
    }
    return false;
  }
  std::string ConnectSources() const {
    const std::string p = ":" + std::to_string(port);
    return "ws://127.0.0.1" + p + " ws://localhost" + p;
  }

  // Queues a call for the workers; false when too many are waiting or the server stops.
  bool Queue(std::function<void(const Context&)> fn) {
    {
      std::lock_guard l(calls_mu);
      // Counts waiting calls only, not those already running: with a limit of 2 and two waiting, a
      // third is refused.
      if (calls_closed || calls.size() >= opts.max_queued_calls) return false;
      calls.push_back(std::move(fn));
    }
    calls_cv.notify_one();
    return true;
  }

  void Worker() {
    for (;;) {
      std::function<void(const Context&)> fn;
      {
        std::unique_lock l(calls_mu);
        calls_cv.wait(l, [&] { return calls_closed || !calls.empty(); });
        // Reached with an empty queue only after closing, because the wait otherwise continues
        // until there is work.
        if (calls.empty()) return;
        fn = std::move(calls.front());
        calls.pop_front();
      }
      // Runs without calls_mu, so a slow call does not block Queue on the I/O thread. The context
      // is cancelled at stop, which lets a call end early.
      fn(root);
    }
  }

  void Accept();
  void StopNow();
};

namespace {

// The headers every answer carries: nothing is cached, nothing may frame the UI or load it as
// something else, and the address (which may hold the secret) is not passed on.
void Harden(Response& res, const std::string& connect_src) {
  res.set(http::field::server, "tobrinel");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  // The WebSocket sources are named outright because not every browser lets 'self' cover the ws
  // scheme. Inline scripts are refused, which is why the token page moves on by a meta refresh.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
          "connect-src 'self' " + connect_src + "; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'");
}

class WsSession : public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl* server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)) {}

  void Accept(http::request<http::string_body> req) {
    // The stream arrives with the HTTP session's 60-second limit still set; the WebSocket layer
    // brings its own timeouts, and the two must not both run.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxWsMessage);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "tobrinel");
    }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      self->Opened();
    });
  }

  // Runs on the I/O thread.
  void Send(std::string text) {
    if (finished_) return;
    // Each state replaces the whole previous one: a view that reads slowly gets the latest only.
    pending_ = std::move(text);
    if (!writing_) Write();
  }

  void Drop() override { Finish(); }

 private:
  void Opened() {
    // The subscription holds the session weakly, so it cannot keep a closed connection alive. The
    // poster is held by shared pointer and so stays valid for an event arriving after the server
    // is gone.
    std::weak_ptr<WsSession> weak = shared_from_this();
    sub_ = server_->opts.service->events().Subscribe([weak, p = server_->poster](const std::string& t) {
      p->Post([weak, t] {
        if (auto self = weak.lock()) self->Send(t);
      });
    });
    // Subscribing before the current state is fetched means that a change in between is not
    // missed; its event is delivered after this function returns.
    subscribed_ = true;
    // A view that just connected (or connected again) starts from the current state.
    Send(server_->opts.service->StateEvent());
    Read();
  }

  // Content is thrown away, but a read must stay pending: it handles the ping and close frames and
  // notices that the browser has gone.
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Finish();
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  // Keeps a single write in flight, as the stream requires. If "A" is being written while "B" and
  // then "C" arrive, pending_ ends as "C", which goes out next; "B" is skipped.
  void Write() {
    if (finished_) return;
    if (!pending_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer handed to async_write must stay unchanged until completion, so the text moves out
    // of pending_, which Send may overwrite meanwhile.
    out_ = std::move(*pending_);
    pending_.reset();
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec,
                                                                     std::size_t) {
      if (ec) return self->Finish();
      self->Write();
    });
  }

  void Finish() {
    // Closing the socket makes pending operations fail, and their handlers come back here; the
    // flag makes those calls do nothing.
    if (finished_) return;
    finished_ = true;
    // A handshake can fail before Opened has run, when sub_ is not yet a real subscription.
    if (subscribed_) server_->opts.service->events().Unsubscribe(sub_);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Server::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::optional<std::string> pending_;
  std::string out_;
  bool writing_ = false;
  bool finished_ = false;
  bool subscribed_ = false;
  std::uint64_t sub_ = 0;
};

class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl* server, tcp::socket&& socket)
      : server_(server), stream_(std::move(socket)) {}

  void Start() { ReadHeader(); }

 private:
  // Reads a whole request, header and body. A parser serves one message only, hence a new one each
  // time, while buf_ stays because it may already hold the start of the next request.
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_->opts.max_body);
    stream_.expires_after(kIdle);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The rest of the body is still unread on the socket and would be taken for the next
      // request, so the connection ends after the answer.
      keep_alive_ = false;
      return Plain(http::status::payload_too_large, "request body too large");
    }
    if (ec) return Close();
    req_ = parser_->release();
    version_ = req_.version();
    keep_alive_ = req_.keep_alive();
    Route();
  }

  // The order of checks matters: host first, then the token, which must work before a cookie
  // exists, then the session, then the origin for calls and upgrades. "/" without a token goes on
  // to the ordinary file path.
  void Route() {
    std::string_view target = SV(req_.target());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);

    // A name that is not ours in the Host header: a page of another site whose name was made to
    // resolve to this machine (DNS rebinding).
    if (!server_->HostAllowed(SV(req_[http::field::host]))) {
      keep_alive_ = false;
      return Plain(http::status::misdirected_request, "unknown host");
    }
    const bool get = req_.method() == http::verb::get || req_.method() == http::verb::head;
    if (get && path == "/") {
      if (auto token = QueryValue(query, "token")) {
        // The token is not used up: the same address can be opened again for as long as this
        // server runs, and yields the same session value.
        if (!SameSecret(*token, server_->token)) {
          return Plain(http::status::forbidden,
                       "Diese Adresse ist nicht mehr gültig. Öffne die Adresse, die Tobrinel "
                       "beim Start anzeigt.");
        }
        // A page of our own moves on to the bare address: the secret leaves the address bar, and
        // the next request starts from this origin, so the SameSite=Strict cookie goes with it
        // even when the address was opened from another site or from a local file.
        const bool overlay = QueryValue(query, "view") == std::string_view("overlay");
        Response res{http::status::ok, version_};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set(http::field::set_cookie, std::string(Server::kCookie) + "=" + server_->session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
        res.body() = std::string("<!doctype html><meta charset=\"utf-8\"><title>Tobrinel</title>"
                                 "<meta http-equiv=\"refresh\" content=\"0;url=/") +
                     (overlay ? "#/overlay" : "") + "\">";
        return Write(std::move(res));
      }
    }
    // Covers the static files too, not just calls and events.
    if (!server_->HasSession(req_)) {
      return Plain(http::status::unauthorized,
                   "Öffne die Adresse, die Tobrinel beim Start anzeigt.");
    }
    const bool api = path.rfind("/api/", 0) == 0;
    if (websocket::is_upgrade(req_) || api) {
      // Browsers open WebSockets across origins and attach cookies by their own rules, so the
      // cookie alone does not show who is asking. A request without an Origin header is refused as
      // well.
      if (!server_->OriginAllowed(SV(req_[http::field::origin]))) {
        keep_alive_ = false;
        return Plain(http::status::forbidden, "foreign origin");
      }
    }
    if (websocket::is_upgrade(req_)) {
      if (path != "/events") return Plain(http::status::not_found, "not found");
      auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
      server_->Track(ws);
      // The socket now belongs to the WsSession; from here Close must leave stream_ alone. With no
      // new operation started, this session ends once its handler returns.
      moved_ = true;
      return ws->Accept(std::move(req_));
    }
    if (api) {
      if (req_.method() != http::verb::post) {
        return Plain(http::status::method_not_allowed, "calls are POST requests");
      }
      // Cuts off the five characters of "/api/": "/api/Foo" calls "Foo".
      return CallMethod(std::string(path.substr(5)));
    }
    if (!get) return Plain(http::status::method_not_allowed, "method not allowed");
    const Asset* a = FindAsset(path);
    if (!a) return Plain(http::status::not_found, "not found");
    Response res{http::status::ok, version_};
    res.set(http::field::content_type, std::string(a->type));
    if (req_.method() == http::verb::get) res.body() = std::string(a->body);
    Write(std::move(res), req_.method() == http::verb::head ? a->body.size() : 0);
  }

  // Runs the service call on a worker, so the I/O thread stays free. No read is pending meanwhile,
  // so a connection handles one call at a time, and the queued function alone keeps the session
  // alive. An empty body means an empty argument array.
  void CallMethod(std::string method) {
    nlohmann::json args = nlohmann::json::array();
    if (!req_.body().empty()) {
      args = nlohmann::json::parse(req_.body(), nullptr, /*allow_exceptions=*/false);
      if (args.is_discarded()) return Json(http::status::bad_request, Err("ui: the body is not JSON"));
    }
    auto self = shared_from_this();
    auto service = server_->opts.service;
    asio::io_context* ioc = &server_->ioc;
    bool queued = server_->Queue([self, service, ioc, method, args](const Context& ctx) {
      auto r = service->Call(ctx, method, args);
      http::status status = http::status::ok;
      nlohmann::ordered_json body;
      if (r) {
        body["result"] = std::move(*r);
      } else {
        body = Err(r.error().Text());
        // Other service errors keep status 200, so a client must look for "error" in the body and
        // not rely on the status.
        if (Is(r.error(), ErrUnknownMethod())) status = http::status::not_found;
        if (Is(r.error(), ErrBadArguments())) status = http::status::bad_request;
      }
      // The stream may be used on the I/O thread only. Posting straight to ioc works even during a
      // stop, because StopNow joins the workers before it lets that thread finish.
      asio::post(*ioc, [self, status, body = std::move(body)] { self->Json(status, body); });
    });
    if (!queued) Json(http::status::service_unavailable, Err("ui: too many calls"));
  }

  static nlohmann::ordered_json Err(const std::string& text) {
    nlohmann::ordered_json e;
    e["error"] = text;
    return e;
  }

  void Json(http::status status, const nlohmann::ordered_json& body) {
    Response res{status, version_};
    res.set(http::field::content_type, "application/json");
    // Invalid UTF-8 is replaced; the strict default would throw, and an exception leaving the I/O
    // thread ends the process.
    res.body() = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Write(std::move(res));
  }

  void Plain(http::status status, std::string_view text) {
    Response res{status, version_};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    Write(std::move(res));
  }

  // `head_length`: for HEAD, the length the GET answer would have.
  void Write(Response res, std::size_t head_length = 0) {
    Harden(res, server_->ConnectSources());
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    // Must follow prepare_payload, which sets the length from the empty HEAD body and would
    // overwrite this value.
    if (head_length > 0) res.content_length(head_length);
    // The write refers to the message until it completes, so the handler keeps it alive.
    auto shared = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kIdle);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        // During a stop the current answer is still finished, but no further
                        // request is read.
                        if (ec || !self->keep_alive_ || self->server_->stopping) {
                          return self->Close();
                        }
                        self->ReadHeader();
                      });
  }

  void Drop() override { Close(); }

  // Ends the sending side first, then closes. Errors are ignored, as the peer may already have
  // gone.
  void Close() {
    if (moved_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool moved_ = false;
};

}  // namespace

// Keeps one accept pending by starting the next from its handler. A failed accept does not end the
// loop; closing the acceptor does.
void Server::Impl::Accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto s = std::make_shared<HttpSession>(this, std::move(socket));
      Track(s);
      s->Start();
    }
    Accept();
  });
}

// Runs once; a second caller waits until the first has finished. It joins the workers and the I/O
// thread, so it must not be called from any of them.
void Server::Impl::StopNow() {
  std::call_once(stop_once, [this] {
    stopping = true;
    cancel_root();
    {
      std::lock_guard l(calls_mu);
      // Closing and clearing under one lock means that no call can slip in afterwards. Cleared
      // calls get no answer; their connections are simply closed.
      calls_closed = true;
      calls.clear();
    }
    calls_cv.notify_all();
    // Workers go first because their results are posted to ioc, which must still be there.
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
    if (io_thread.joinable()) {
      // Every socket is closed, so each pending operation ends and the I/O thread runs out of
      // work; a browser that keeps its connections open cannot hold the agent's exit.
      asio::post(ioc, [this] {
        beast::error_code ec;
        acceptor.close(ec);
        for (auto& w : conns) {
          if (auto c = w.lock()) c->Drop();
        }
        conns.clear();
      });
      io_thread.join();
    }
    std::lock_guard l(poster->mu);
    poster->stopped = true;
  });
}

// Failures return before any thread exists, so dropping impl is enough to clean up.
Result<std::unique_ptr<Server>> Server::Start(ServerOptions o) {
  if (!o.service) return Fail(Error("ui: the server needs a service"));
  if (sodium_init() < 0) return Fail(Error("ui: no random source"));
  auto impl = std::make_unique<Impl>();
  // With no worker, queued calls would never be answered.
  if (o.workers == 0) o.workers = 1;
  impl->opts = std::move(o);
  impl->token = RandomHex(32);
  impl->session = RandomHex(32);
  std::tie(impl->root, impl->cancel_root) = WithCancel(Context());
  impl->poster->ioc = &impl->ioc;

  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error("ui: listen on 127.0.0.1: " + ec.message()));
  // With port 0 the system picks one, so the real number is read back here. HostAllowed and
  // OriginAllowed need it before the first request.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Fail(Error("ui: listen on 127.0.0.1: " + ec.message()));

  Impl* raw = impl.get();
  // Must precede run(), which returns at once when no operation is pending.
  impl->Accept();
  impl->io_thread = std::thread([raw] { raw->ioc.run(); });
  for (std::size_t i = 0; i < raw->opts.workers; ++i) {
    raw->workers.emplace_back([raw] { raw->Worker(); });
  }
  raw->opts.log.Info("ui server listening", {{"port", static_cast<std::int64_t>(raw->port)}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Works after an explicit Stop too, since StopNow acts only once.
Server::~Server() { Stop(); }

void Server::Stop() { impl_->StopNow(); }

unsigned short Server::Port() const { return impl_->port; }

std::string Server::Origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// A browser does not send the part after '#', so the overlay page travels as "view=overlay" and
// Route turns it back into "#/overlay". Other page values are ignored and lead to the start page.
std::string Server::URL(std::string_view page) const {
  return Origin() + "/?token=" + impl_->token + (page == "#/overlay" ? "&view=overlay" : "");
}

}  // namespace tobrinel::ui
