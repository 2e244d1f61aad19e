#include "server.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tobrinel::devserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kDeviceBodyLimit = 16ull * 1024 * 1024;
// Parts and installers are bigger than anything else; both are held in memory.
constexpr std::uint64_t kBulkBodyLimit = 1024ull * 1024 * 1024;
// How much of a refused body is read and dropped before the connection closes.
constexpr std::uint64_t kMaxDrain = 64ull * 1024 * 1024;
// What the agent allows for one received message; the service keeps to the same bound.
constexpr std::size_t kMaxWsMessage = 8 * 1024 * 1024;
const char kServerName[] = "tobrinel-devserver";

// Posting to the I/O thread from timers and other threads, refused once the server stopped.
struct Poster {
  std::mutex mu;
  bool stopped = false;
  net::io_context* ioc = nullptr;

  bool Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return false;
    net::post(*ioc, std::move(fn));
    return true;
  }
};

// One accepted connection, whatever it speaks by now. Runs on the I/O thread only, except
// `closed`, which any thread may read.
class Conn {
 public:
  virtual ~Conn() {
    if (drop_timer) drop_timer->Stop();
  }
  // Closes the socket at once, without a goodbye: what a network failure looks like.
  virtual void Drop() = 0;
  std::atomic<bool> closed{false};
  std::shared_ptr<Timer> drop_timer;
};

Request ToRequest(const http::request<http::string_body>& in) {
  Request r;
  r.method = std::string(in.method_string());
  std::string target(in.target());
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (const auto& f : in) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, fresh] = r.headers.emplace(name, std::string(f.value()));
    if (!fresh) it->second += ", " + std::string(f.value());
  }
  r.body = in.body();
  return r;
}

http::response<http::string_body> ToResponse(const Response& in, unsigned version,
                                             bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(in.status), version};
  out.set(http::field::server, kServerName);
  for (const auto& [k, v] : in.headers) out.set(k, v);
  out.body() = in.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

class ConsoleSession;

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<RealClock> own_clock;
  Clock* clock = nullptr;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  std::mutex conns_mu;
  std::vector<std::weak_ptr<Conn>> conns;
  std::string url;
  int port = 0;
  std::once_flag stop_once;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // After the I/O context: the service may still hold connections (a long poll's answer, a
  // channel), and they must close their sockets while the context is alive.
  std::unique_ptr<Service> service;
  std::thread thread;

  // The console's event sockets (I/O thread only) and whether news of a change is on its way
  // to them.
  std::vector<std::weak_ptr<ConsoleSession>> consoles;
  std::atomic<bool> revision_posted{false};

  void Accept();
  void Track(const std::shared_ptr<Conn>& c, bool faultable = true);
  void NotifyConsoles();
  void ArmDrop(const std::shared_ptr<Conn>& c);
  void RearmAll();
  void StopNow();
};

namespace {

class WsSession : public Conn, public ChannelSink, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl* server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)) {}

  void Accept(http::request<http::string_body> req, std::string device_id) {
    device_id_ = std::move(device_id);
    ws_.read_message_max(kMaxWsMessage);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      self->channel_ = self->server_->service->OpenChannel(self->device_id_, self);
      self->opened_ = true;
      self->Read();
    });
  }

  bool SendText(std::string text) override { return SendFrame(std::move(text), Frame::kText); }

  bool SendFrame(std::string bytes, Frame kind) override {
    if (closed) return false;
    return server_->poster->Post([self = shared_from_this(), bytes = std::move(bytes), kind]() mutable {
      self->Enqueue(std::move(bytes), kind);
    });
  }

  void Abort() override {
    server_->poster->Post([self = shared_from_this()] { self->Drop(); });
  }

  void Close(int code, std::string reason) override {
    if (closed.exchange(true)) return;
    server_->poster->Post([self = shared_from_this(), code, reason] {
      if (self->finished_) return;
      self->close_code_ = static_cast<std::uint16_t>(code);
      self->close_text_ = reason;
      self->close_pending_ = true;
      if (!self->writing_) self->Write();
    });
  }

  void Drop() override {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Finish();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->server_->service->ChannelText(self->channel_, text);
      self->Read();
    });
  }

  void Enqueue(std::string text, Frame kind) {
    if (finished_ || close_pending_) return;
    out_.emplace_back(std::move(text), kind);
    if (!writing_) Write();
  }

  // One frame at a time; a close waits for the frames queued before it.
  void Write() {
    if (out_.empty()) {
      writing_ = close_pending_;
      if (close_pending_) {
        websocket::close_reason reason(static_cast<websocket::close_code>(close_code_),
                                       close_text_);
        ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->Finish(); });
      }
      return;
    }
    writing_ = true;
    auto& [bytes, kind] = out_.front();
    if (kind == Frame::kHalf) {
      // A text frame header that announces more payload than ever comes, then silence.
      auto raw = std::make_shared<std::string>("\x81\x7e\x10\x00" + bytes.substr(0, 16));
      net::async_write(beast::get_lowest_layer(ws_), net::buffer(*raw),
                       [self = shared_from_this(), raw](beast::error_code, std::size_t) {
                         self->Drop();
                         self->Finish();
                       });
      return;
    }
    ws_.text(kind == Frame::kText);
    ws_.async_write(net::buffer(bytes),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->Finish();
                      self->out_.pop_front();
                      self->Write();
                    });
  }

  void Finish() {
    closed = true;
    if (finished_) return;
    finished_ = true;
    out_.clear();
    if (opened_) server_->service->ChannelClosed(channel_);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Server::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::string device_id_;
  std::uint64_t channel_ = 0;
  bool opened_ = false;
  bool finished_ = false;
  bool writing_ = false;
  std::deque<std::pair<std::string, Frame>> out_;
  bool close_pending_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_text_;
};

// The console's events socket: it tells the page the service's revision when it opens and after
// every change, at most one frame in flight (a burst of changes gives one frame with the latest
// number), and ignores what the page sends.
class ConsoleSession : public Conn, public std::enable_shared_from_this<ConsoleSession> {
 public:
  ConsoleSession(Server::Impl* server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)) {}

  void Accept(http::request<http::string_body> req) {
    ws_.read_message_max(64 * 1024);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      self->open_ = true;
      self->Push(self->server_->service->Revision());
      self->Read();
    });
  }

  // I/O thread only.
  void Push(std::uint64_t revision) {
    if (!open_ || closed) return;
    latest_ = revision;
    if (writing_) return;
    if (latest_ == sent_) return;
    writing_ = true;
    sent_ = latest_;
    auto text = std::make_shared<std::string>(
        Json{{"type", "changed"}, {"revision", sent_}}.dump());
    ws_.text(true);
    ws_.async_write(net::buffer(*text),
                    [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->Finish();
                      self->Push(self->latest_);
                    });
  }

  void Drop() override {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->buf_.consume(self->buf_.size());
      if (ec) return self->Finish();
      self->Read();
    });
  }

  void Finish() {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Server::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool open_ = false;
  bool writing_ = false;
  std::uint64_t latest_ = 0;
  std::uint64_t sent_ = ~std::uint64_t{0};
};

class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl* server, tcp::socket&& socket)
      : server_(server), stream_(std::move(socket)) {}

  void Start() { ReadHeader(); }

  void Drop() override {
    closed = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The parser checks a Content-Length against its body limit as soon as the header is in,
    // before OnHeader could set the limit of the endpoint: it starts at the largest one, and
    // OnHeader applies the endpoint's own.
    parser_->body_limit(kBulkBodyLimit);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::body_limit) return TooLarge(0);
    if (ec) return Close();
    const auto& h = parser_->get();
    std::string target(h.target());
    bool bulk = target.rfind("/storage/", 0) == 0 || target.rfind("/admin/", 0) == 0;
    std::uint64_t limit = bulk ? kBulkBodyLimit : kDeviceBodyLimit;
    if (auto length = parser_->content_length(); length && *length > limit) {
      return TooLarge(*length);
    }
    parser_->body_limit(limit);
    if (websocket::is_upgrade(h)) {
      http::request<http::string_body> req = parser_->release();
      Request r = ToRequest(req);
      if (Service::OperationOf(r) == "WebSocket") return Upgrade(std::move(req), r);
      if (r.path == "/admin/events" || r.path == "/admin/events/") {
        return ConsoleUpgrade(std::move(req), r);
      }
      version_ = req.version();
      keep_alive_ = false;
      return Write(Response::Error(404, "not_found", "no WebSocket endpoint at " + r.path));
    }
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(beast::error_code ec) {
    if (ec == http::error::body_limit) return TooLarge(0);
    if (ec) return Close();
    http::request<http::string_body> req = parser_->release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    // The answer may come much later (a long poll, a delayed answer): until then it is the
    // reply that keeps this session alive.
    auto poster = server_->poster;
    server_->service->Handle(ToRequest(req), [self = shared_from_this(), poster](Response r) {
      if (self->closed) return false;
      return poster->Post([self, r = std::move(r)]() mutable { self->Write(std::move(r)); });
    });
  }

  void Upgrade(http::request<http::string_body> req, const Request& r) {
    Service::Upgrade u = server_->service->CheckUpgrade(r);
    if (u.refusal) {
      version_ = req.version();
      keep_alive_ = req.keep_alive();
      return Write(std::move(*u.refusal));
    }
    auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
    closed = true;  // this object no longer owns the socket
    server_->Track(ws);
    ws->Accept(std::move(req), u.device_id);
  }

  void ConsoleUpgrade(http::request<http::string_body> req, const Request& r) {
    if (auto refusal = server_->service->CheckConsoleUpgrade(r)) {
      version_ = req.version();
      keep_alive_ = false;
      return Write(std::move(*refusal));
    }
    auto c = std::make_shared<ConsoleSession>(server_, std::move(stream_));
    closed = true;  // this object no longer owns the socket
    // The admin side is never faulted: a dropped-connections fault leaves the console alone.
    server_->Track(c, false);
    server_->consoles.push_back(c);
    c->Accept(std::move(req));
  }

  // Answers a body above the limit with 413 and ends the connection. The client is most likely
  // still sending: up to `unread` bytes of it (capped) are read and dropped after the answer, so
  // that closing with unread data does not reset the connection before the client has read it.
  void TooLarge(std::uint64_t unread) {
    version_ = parser_->get().version();
    keep_alive_ = false;
    std::uint64_t buffered = buf_.size();
    drain_ = std::min<std::uint64_t>(unread > buffered ? unread - buffered : 0, kMaxDrain);
    buf_.consume(buf_.size());
    Write(Response::Error(413, "too_large", "request body too large"));
  }

  void Drain() {
    if (drain_ == 0 || closed) return Close();
    stream_.expires_after(std::chrono::seconds(10));
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(drain_, 64 * 1024));
    stream_.async_read_some(buf_.prepare(n),
                            [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                              self->buf_.consume(self->buf_.size());
                              self->drain_ -= std::min<std::uint64_t>(got, self->drain_);
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Write(Response r) {
    if (closed) return;
    if (!r.body_file.empty()) return WriteFile(std::move(r));
    auto res = std::make_shared<http::response<http::string_body>>(
        ToResponse(r, version_, keep_alive_));
    Send(res);
  }

  // An answer whose body is a stored file: Beast reads it piece by piece as the socket takes it.
  void WriteFile(Response r) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(r.body_file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      server_->opts.log.Warn("reading stored bytes failed",
                             {{"file", r.body_file}, {"err", Error(ec.message())}});
      return Write(Response::Error(500, "internal", "the stored bytes cannot be read"));
    }
    auto res = std::make_shared<http::response<http::file_body>>(
        static_cast<http::status>(r.status), version_);
    res->set(http::field::server, kServerName);
    for (const auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(file);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    Send(res);
  }

  template <class Message>
  void Send(const std::shared_ptr<Message>& res) {
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        if (!self->keep_alive_) return self->Drain();
                        self->ReadHeader();
                      });
  }

  void Close() {
    if (closed.exchange(true)) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  std::uint64_t drain_ = 0;  // bytes of a refused body still to read and drop
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto s = std::make_shared<HttpSession>(this, std::move(socket));
      Track(s);
      s->Start();
    }
    Accept();
  });
}

void Server::Impl::NotifyConsoles() {
  revision_posted = false;
  std::uint64_t revision = service->Revision();
  std::erase_if(consoles, [](const std::weak_ptr<ConsoleSession>& w) { return w.expired(); });
  for (auto& w : consoles) {
    if (auto c = w.lock()) c->Push(revision);
  }
}

void Server::Impl::Track(const std::shared_ptr<Conn>& c, bool faultable) {
  {
    std::lock_guard<std::mutex> l(conns_mu);
    conns.erase(std::remove_if(conns.begin(), conns.end(),
                               [](const std::weak_ptr<Conn>& w) { return w.expired(); }),
                conns.end());
    conns.push_back(c);
  }
  if (faultable) ArmDrop(c);
}

void Server::Impl::ArmDrop(const std::shared_ptr<Conn>& c) {
  if (c->drop_timer) c->drop_timer->Stop();
  c->drop_timer.reset();
  Duration d = service->DropAfter();
  if (d <= Duration::zero()) return;
  std::weak_ptr<Conn> weak = c;
  auto p = poster;
  c->drop_timer = clock->AfterFunc(d, [weak, p] {
    p->Post([weak] {
      if (auto c = weak.lock()) c->Drop();
    });
  });
}

// Runs on the I/O thread (the admin request that changed the faults).
void Server::Impl::RearmAll() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard<std::mutex> l(conns_mu);
    for (auto& w : conns) {
      if (auto c = w.lock()) live.push_back(c);
    }
  }
  // Connections already open count their lifetime from the moment the fault was set.
  for (auto& c : live) {
    if (!c->closed && !dynamic_cast<ConsoleSession*>(c.get())) ArmDrop(c);
  }
}

void Server::Impl::StopNow() {
  std::call_once(stop_once, [this] {
    if (thread.joinable()) {
      // Every connection ends through its own handlers, so the service hears of each closed
      // channel; the I/O thread then runs out of work and returns.
      net::post(ioc, [this] {
        beast::error_code ec;
        acceptor.close(ec);
        std::lock_guard<std::mutex> l(conns_mu);
        for (auto& w : conns) {
          if (auto c = w.lock()) c->Drop();
        }
      });
    }
    {
      std::lock_guard<std::mutex> l(poster->mu);
      poster->stopped = true;
    }
    if (thread.joinable()) thread.join();
    if (service) {
      if (Error e = service->Save()) opts.log.Warn("writing the state file failed", {{"err", e}});
    }
  });
}

namespace {

Result<tcp::endpoint> ParseListen(const std::string& listen) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return Fail(Error("devserver: --listen must be HOST:PORT, got \"" + listen + "\""));
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
      return Fail(Error("devserver: --listen must be HOST:PORT, got \"" + listen + "\""));
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) {
    return Fail(Error("devserver: --listen needs an IP address or localhost, got \"" + host + "\""));
  }
  int p = -1;
  try {
    std::size_t used = 0;
    p = std::stoi(port, &used);
    if (used != port.size()) p = -1;
  } catch (...) {
  }
  if (p < 0 || p > 65535) return Fail(Error("devserver: bad port \"" + port + "\""));
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  auto ep = ParseListen(opts.listen);
  if (!ep) return Fail(ep.error());
  if (!ep->address().is_loopback()) {
    if (!opts.allow_non_loopback) {
      return Fail(Error("devserver: refusing to listen on " + ep->address().to_string() +
                        ": not a loopback address (see --allow-non-loopback)"));
    }
    if (opts.admin_token.empty()) {
      return Fail(Error("devserver: listening beyond loopback needs --admin-token"));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  if (opts.clock == nullptr) {
    impl->own_clock = std::make_unique<RealClock>();
    impl->clock = impl->own_clock.get();
  } else {
    impl->clock = opts.clock;
  }
  impl->poster->ioc = &impl->ioc;

  beast::error_code ec;
  impl->acceptor.open(ep->protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(Error("devserver: listen on " + opts.listen + ": " + ec.message()));
  }
  auto bound = impl->acceptor.local_endpoint(ec);
  impl->port = bound.port();
  std::string host = bound.address().to_string();
  if (bound.address().is_v6()) host = "[" + host + "]";
  impl->url = opts.public_url.empty() ? "http://" + host + ":" + std::to_string(impl->port)
                                      : opts.public_url;
  while (!impl->url.empty() && impl->url.back() == '/') impl->url.pop_back();

  ServiceOptions so;
  so.clock = impl->clock;
  so.log = opts.log;
  so.settings = opts.settings;
  so.state_file = opts.state_file;
  so.admin_token = opts.admin_token;
  impl->service = std::make_unique<Service>(so);
  if (Error e = impl->service->Load()) return Fail(e);
  impl->service->SetBaseURL(impl->url);
  Impl* raw = impl.get();
  impl->service->OnFaultsChanged([raw] { raw->RearmAll(); });
  // Called under the service's lock: only the first change of a burst posts; the I/O thread then
  // reads the latest revision itself.
  impl->service->OnRevision([raw] {
    if (raw->revision_posted.exchange(true)) return;
    if (!raw->poster->Post([raw] { raw->NotifyConsoles(); })) raw->revision_posted = false;
  });

  impl->Accept();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  opts.log.Info("devserver listening", {{"url", impl->url}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

void Server::Stop() { impl_->StopNow(); }

std::string Server::URL() const { return impl_->url; }

int Server::Port() const { return impl_->port; }

Service& Server::service() { return *impl_->service; }

}  // namespace tobrinel::devserver
