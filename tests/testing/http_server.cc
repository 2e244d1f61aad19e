/*
 * Runs small TCP servers inside the test process: an HTTP server that calls a handler, a forward
 * proxy, and a sink that only counts bytes. Each accepted connection gets a thread that runs the
 * derived class's Serve, and that thread reaches its socket by posting work to the single I/O
 * thread and blocking on a promise. Returning from Serve closes the connection. Start may run only
 * once the derived class's members exist, and StopAll must run before they go away.
 */
#include "testing/http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace tobrinel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Accepting and tracking connections, shared by the server and the proxy. Every socket operation
// runs on one I/O thread; connection threads start an operation there and wait for its end. Stop
// closes every socket on that thread, which ends every pending operation on every OS (a socket
// shut down from another thread does not wake a blocked read everywhere), and no socket is ever
// touched by two threads at once.
class Listener {
 public:
  explicit Listener(const std::string& address = "127.0.0.1")
      : acceptor_(io_), work_(asio::make_work_guard(io_)), address_(address) {
    // Port 0 lets the OS pick a free port, which is read back below. Listening starts here rather
    // than in Start, so port() is valid as soon as the object exists. A malformed address or a
    // failed bind throws.
    tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  // Does not stop anything: by now the derived part that the connection threads use is gone, and
  // destroying a thread that is still joinable ends the process.
  virtual ~Listener() = default;

  void Start() {
    // The work guard keeps run() from returning while nothing is queued yet. StopAll relies on
    // this thread, because OnIo would wait forever without it.
    io_thread_ = std::thread([this] { io_.run(); });
    asio::post(io_, [this] { Accept(); });
  }

  // REQUIRES: called by the most derived class's destructor at the latest.
  void StopAll() {
    // Only the first call does the work, so an explicit Stop followed by the destructor is fine. A
    // second caller returns at once, even while the first is still joining.
    if (stopped_.exchange(true)) return;
    // Has to come before the joins: a handler may be blocked on this event, and its thread would
    // never end otherwise.
    stopping_.Fire();
    OnIo([this] {
      closed_ = true;
      error_code ec;
      acceptor_.close(ec);
      for (auto& s : sockets_) s->close(ec);
    });
    // No thread is added once the acceptor is closed.
    for (auto& t : threads_) t.join();
    // The loop may end only after the joins, since a connection thread finishes with CloseSocket,
    // which waits for the I/O thread.
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  const std::string& address() const { return address_; }

 protected:
  // Runs on the connection's own thread; conn counts from 1. It should return as soon as a socket
  // operation fails, because that is how StopAll gets the thread to end.
  virtual void Serve(const std::shared_ptr<tcp::socket>& s, int conn) = 0;

  // Runs fn on the I/O thread and waits until it has run.
  void OnIo(const std::function<void()>& fn) {
    // Must not be called on the I/O thread, which would then wait for itself. Capturing by
    // reference works because this frame stays until fn has run.
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an asynchronous operation on the I/O thread and waits for its completion.
  template <class Start>
  error_code Await(Start start, std::size_t* n = nullptr) {
    // Start receives a completion handler taking an error and a byte count, and passes it to one
    // asio operation. The handler refers to the promise because handlers are copied and a promise
    // cannot be. Blocking here also keeps the caller's buffers, parser or message alive until the
    // operation is over.
    std::promise<std::pair<error_code, std::size_t>> done;
    asio::post(io_, [&] {
      start([&done](error_code ec, std::size_t k) { done.set_value({ec, k}); });
    });
    auto [ec, k] = done.get_future().get();
    if (n != nullptr) *n = k;
    return ec;
  }

  error_code WriteAll(tcp::socket& s, std::string_view bytes) {
    return Await(
        [&](auto h) { asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), h); });
  }

  // A new socket that Stop will close (closed at once when the server is already stopping).
  std::shared_ptr<tcp::socket> NewSocket() {
    auto s = std::make_shared<tcp::socket>(io_);
    OnIo([&] {
      // Adding the socket and testing closed_ form one task on the I/O thread, so StopAll's task
      // either comes later and finds the socket in the list, or came earlier and left closed_ set.
      sockets_.push_back(s);
      if (closed_) {
        error_code ec;
        s->close(ec);
      }
    });
    return s;
  }

  void CloseSocket(const std::shared_ptr<tcp::socket>& s) {
    OnIo([&] {
      // Errors are dropped: StopAll may have closed the socket already, or the peer may be gone.
      error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    });
  }

  // Declared ahead of the acceptor, the work guard and the sockets, which all refer to it, so that
  // it is destroyed after them.
  asio::io_context io_;
  Event stopping_;

 private:
  // On the I/O thread.
  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
      // An accept that succeeded just before StopAll's task may have its handler run just after
      // it. Testing closed_ drops that connection, which would otherwise add a thread while
      // threads_ is being joined.
      if (ec || closed_) return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      s->set_option(tcp::no_delay(true), ec);
      // Listed before its thread starts, so that StopAll can close it. Sockets and finished
      // threads stay in their lists until the listener ends.
      sockets_.push_back(s);
      int n = ++connections_;
      threads_.emplace_back([this, s, n] {
        Serve(s, n);
        CloseSocket(s);
      });
      // One async_accept takes one connection, so the next one is armed here.
      Accept();
    });
  }

  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::string address_;
  std::thread io_thread_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  // I/O thread only (threads_ is read by StopAll after the acceptor is closed).
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

template <class Message>
ServerRequest ToServerRequest(const Message& req, int conn) {
  // Copies the request line and headers, repeated ones included; the body is left empty for the
  // caller to move in.
  ServerRequest sr;
  sr.method = std::string(req.method_string());
  sr.target = std::string(req.target());
  for (const auto& f : req) {
    sr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  sr.connection = conn;
  return sr;
}

}  // namespace

// ---- ServerRequest, Exchange ----

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

int ServerRequest::HeaderCount(std::string_view name) const {
  // Tells a missing header from an empty one, which Header cannot, and reveals duplicates.
  int n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
  return n;
}

// Without a "?", find returns npos and substr keeps the whole target.
std::string ServerRequest::Path() const { return target.substr(0, target.find('?')); }

std::string ServerRequest::Query() const {
  // Splits at the first "?": "/a?b?c" gives "b?c", while "/a?" and "/a" both give "".
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

bool Exchange::WriteRaw(std::string_view bytes) {
  // Set before writing, so that even a failed raw write keeps the server from adding its own
  // response.
  hijacked_ = true;
  return raw_(bytes);
}

// ---- HttpServer ----

struct HttpServer::Impl final : Listener {
  explicit Impl(Handler h) : handler(std::move(h)) {}
  ~Impl() override { StopAll(); }

  void Serve(const std::shared_ptr<tcp::socket>& s, int conn) override {
    // Outlives the loop because a read may take in bytes of the next pipelined request, which the
    // next round must find here.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, hence a new one each round. Beast's default body limit
      // is lifted so that large uploads reach the handler.
      http::request_parser<http::string_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec = Await([&](auto h) { http::async_read(*s, buf, p, h); });
      if (ec) return;
      auto& req = p.get();
      ServerRequest sr = ToServerRequest(req, conn);
      sr.body = std::move(req.body());
      ServerResponse res;
      // WriteAll returns an error code, which is true on failure; the negation makes WriteRaw
      // return true on success.
      Exchange ex(sr, res, stopping_, [&](std::string_view b) { return !WriteAll(*s, b); });
      handler(ex);
      // Counted before the response goes out, so a client that has received a normal response
      // finds its request already included.
      ++requests;
      if (ex.hijacked() || stopping_.Fired()) return;
      bool keep = req.keep_alive() && !res.close;
      if (sr.method == "HEAD") {
        http::response<http::empty_body> r;
        r.version(req.version());
        r.result(static_cast<unsigned>(res.status));
        if (!res.reason.empty()) r.reason(res.reason);
        for (const auto& [k, v] : res.headers) r.insert(k, v);
        // A HEAD response announces the length of the body it leaves out: a body of "hello" gives
        // Content-Length 5 and no bytes after the header. Only the header is serialized below.
        r.content_length(res.body.size());
        r.keep_alive(keep);
        http::response_serializer<http::empty_body> sz(r);
        ec = Await([&](auto h) { http::async_write_header(*s, sz, h); });
      } else {
        http::response<http::string_body> r;
        r.version(req.version());
        r.result(static_cast<unsigned>(res.status));
        if (!res.reason.empty()) r.reason(res.reason);
        // insert keeps repeated names, such as two Set-Cookie headers, where set would replace the
        // first.
        for (const auto& [k, v] : res.headers) r.insert(k, v);
        r.body() = res.body;
        if (res.chunked) {
          r.chunked(true);
        } else {
          // Sets Content-Length from the body, so the body must be in place by now.
          r.prepare_payload();
        }
        r.keep_alive(keep);
        ec = Await([&](auto h) { http::async_write(*s, r, h); });
      }
      if (ec || !keep) return;
    }
  }

  Handler handler;
  std::atomic<int> requests{0};
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Not done in Listener's constructor, because the accept loop starts threads that call the
  // virtual Serve.
  impl_->Start();
}
HttpServer::~HttpServer() { Stop(); }
void HttpServer::Stop() { impl_->StopAll(); }
std::string HttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
int HttpServer::Port() const { return impl_->port(); }
int HttpServer::Connections() const { return impl_->connections(); }
int HttpServer::Requests() const { return impl_->requests.load(); }

// ---- ProxyServer ----

struct ProxyServer::Impl final : Listener {
  explicit Impl(const std::string& address) : Listener(address) {}
  ~Impl() override { StopAll(); }

  // Takes one of three routes per request: CONNECT and upgrades turn the connection into a byte
  // relay and end the loop, while a plain request gets its own upstream connection and the loop
  // may go on.
  void Serve(const std::shared_ptr<tcp::socket>& s, int) override {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec = Await([&](auto h) { http::async_read(*s, buf, p, h); });
      if (ec) return;
      auto req = p.release();
      std::string target(req.target());
      std::string line = std::string(req.method_string()) + " " + target;
      if (!Authorized(req)) {
        Record(line + " 407");
        http::response<http::string_body> r(http::status::proxy_authentication_required, 11);
        r.set(http::field::proxy_authenticate, "Basic realm=\"test proxy\"");
        r.body() = "credentials required";
        // The connection stays open if the client wants it, so it can repeat the request with
        // credentials on the same one.
        r.keep_alive(req.keep_alive());
        r.prepare_payload();
        ec = Await([&](auto h) { http::async_write(*s, r, h); });
        if (ec || !req.keep_alive()) return;
        continue;
      }
      Record(line);
      // These credentials are meant for the proxy alone and must not reach the origin; Authorized
      // has already recorded them.
      req.erase(http::field::proxy_authorization);
      if (req.method() == http::verb::connect) {
        Tunnel(s, buf, target);
        return;
      }
      // Saved now because the request's own flag is overwritten before it is forwarded.
      bool keep = req.keep_alive();
      // Absolute form: http://host[:port]/path
      std::string rest = target.rfind("http://", 0) == 0 ? target.substr(7) : "";
      auto slash = rest.find('/');
      std::string authority = rest.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
      auto colon = authority.rfind(':');
      std::string host = authority.substr(0, colon);
      std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
      auto up = Dial(host, port);
      if (rest.empty() || !up) {
        Refuse(*s, rest.empty() ? http::status::bad_request : http::status::bad_gateway);
        return;
      }
      req.target(path);
      req.erase("Proxy-Connection");
      if (req.count(http::field::upgrade) > 0) {
        // A WebSocket upgrade: once the request is out, the connection is the client's and
        // the server's, byte for byte.
        ec = Await([&](auto h) { http::async_write(*up, req, h); });
        // Bytes read along with the request must go out before Pump starts, since Pump reads only
        // from the socket.
        if (!ec && buf.size() > 0) ec = WriteAll(*up, beast::buffers_to_string(buf.data()));
        if (!ec) {
          // Each direction blocks in its own reads, so one runs on a second thread. The upstream
          // socket is closed only after both have ended.
          std::thread back([this, up, s] { Pump(*up, *s); });
          Pump(*s, *up);
          back.join();
        }
        CloseSocket(up);
        return;
      }
      req.keep_alive(false);
      ec = Await([&](auto h) { http::async_write(*up, req, h); });
      http::response_parser<http::string_body> rp;
      rp.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The answer to HEAD may carry a Content-Length with no body behind it; without skip the
      // read would wait for those bytes.
      if (req.method() == http::verb::head) rp.skip(true);
      beast::flat_buffer ubuf;
      // Reads the whole response before any of it is passed on, so an upstream failure can still
      // become a clean 502, and a streamed body reaches the client only once it is complete.
      if (!ec) ec = Await([&](auto h) { http::async_read(*up, ubuf, rp, h); });
      CloseSocket(up);
      if (ec) {
        Refuse(*s, http::status::bad_gateway);
        return;
      }
      auto res = rp.release();
      // Restores the client's choice, as the upstream connection was asked to close after one
      // response.
      res.keep_alive(keep);
      http::response_serializer<http::string_body> sz(res);
      if (req.method() == http::verb::head) {
        ec = Await([&](auto h) { http::async_write_header(*s, sz, h); });
      } else {
        ec = Await([&](auto h) { http::async_write(*s, sz, h); });
      }
      if (ec || !keep) return;
    }
  }

  std::shared_ptr<tcp::socket> Dial(const std::string& host, const std::string& port) {
    auto up = NewSocket();
    tcp::resolver r(io_);
    error_code ec;
    auto eps = r.resolve(host, port, ec);
    if (!ec) {
      ec = Await([&](auto h) {
        // async_connect reports an endpoint instead of a byte count, so this adapts it to the
        // handler Await supplies.
        asio::async_connect(*up, eps, [h](error_code e, const tcp::endpoint&) { h(e, 0); });
      });
    }
    if (ec) {
      CloseSocket(up);
      return nullptr;
    }
    return up;
  }

  void Refuse(tcp::socket& s, http::status st) {
    http::response<http::empty_body> r(st, 11);
    r.keep_alive(false);
    r.content_length(0);
    (void)Await([&](auto h) { http::async_write(s, r, h); });
  }

  void Tunnel(const std::shared_ptr<tcp::socket>& s, beast::flat_buffer& buf,
              const std::string& target) {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return Refuse(*s, http::status::bad_request);
    auto up = Dial(target.substr(0, colon), target.substr(colon + 1));
    if (!up) return Refuse(*s, http::status::bad_gateway);
    // Sent only after the dial succeeded, so that a failed one can still be answered with 502.
    // Everything behind the blank line belongs to the tunnel.
    error_code ec = WriteAll(*s, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes that the client sent right behind its CONNECT belong to the tunnel already.
    if (!ec && buf.size() > 0) {
      std::string early = beast::buffers_to_string(buf.data());
      ec = WriteAll(*up, early);
    }
    if (ec) {
      CloseSocket(up);
      return;
    }
    std::thread back([this, up, s] { Pump(*up, *s); });
    Pump(*s, *up);
    back.join();
    CloseSocket(up);
  }

  // Copies one direction until a read or write fails. Each chunk is written out fully before the
  // buffer is reused.
  void Pump(tcp::socket& from, tcp::socket& to) {
    char b[16384];
    for (;;) {
      std::size_t n = 0;
      error_code ec = Await([&](auto h) { from.async_read_some(asio::buffer(b), h); }, &n);
      if (ec) break;
      if (WriteAll(to, std::string_view(b, n))) break;
    }
    // Passes the end of the stream on as a half-close: the receiver sees the end of input while
    // the opposite direction can still deliver data.
    OnIo([&] {
      error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void Record(std::string line) {
    std::lock_guard<std::mutex> l(seen_mu);
    seen.push_back(std::move(line));
  }

  bool Authorized(const http::request<http::string_body>& req) {
    std::lock_guard<std::mutex> l(seen_mu);
    auto it = req.find(http::field::proxy_authorization);
    // Recorded whether or not credentials are required or correct.
    if (it != req.end()) authorizations.emplace_back(it->value());
    if (expected_auth.empty()) return true;
    return it != req.end() && it->value() == expected_auth;
  }

  mutable std::mutex seen_mu;
  std::vector<std::string> seen;
  std::vector<std::string> authorizations;
  std::string expected_auth;  // the whole Proxy-Authorization value; empty: none needed
};

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two bytes.
  // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One or two bytes are left over and get padded: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

ProxyServer::ProxyServer(const std::string& address) : impl_(std::make_unique<Impl>(address)) {
  impl_->Start();
}
ProxyServer::~ProxyServer() { Stop(); }
void ProxyServer::Stop() { impl_->StopAll(); }
std::string ProxyServer::Url() const {
  return "http://" + impl_->address() + ":" + std::to_string(impl_->port());
}
std::vector<std::string> ProxyServer::Seen() const {
  std::lock_guard<std::mutex> l(impl_->seen_mu);
  return impl_->seen;
}
std::vector<std::string> ProxyServer::Authorizations() const {
  std::lock_guard<std::mutex> l(impl_->seen_mu);
  return impl_->authorizations;
}
void ProxyServer::RequireBasicAuth(std::string user, std::string password) {
  std::lock_guard<std::mutex> l(impl_->seen_mu);
  // Takes effect with the next request, also on connections that are already open.
  impl_->expected_auth = "Basic " + Base64(user + ":" + password);
}

struct SilentServer::Impl final : Listener {
  // Starting here works because the class is final and received is initialized before the
  // constructor body runs.
  Impl() { Start(); }
  ~Impl() override { StopAll(); }

  void Serve(const std::shared_ptr<tcp::socket>& s, int) override {
    char buf[4096];
    for (;;) {
      std::size_t n = 0;
      error_code ec = Await([&](auto h) { s->async_read_some(asio::buffer(buf), h); }, &n);
      if (ec) return;
      received += n;
    }
  }

  std::atomic<std::size_t> received{0};
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {}
// Impl's destructor does the stopping; it is defaulted here, where Impl is a complete type.
SilentServer::~SilentServer() = default;
int SilentServer::Port() const { return impl_->port(); }
int SilentServer::Connections() const { return impl_->connections(); }
std::size_t SilentServer::Received() const { return impl_->received.load(); }

}  // namespace tobrinel::testing
