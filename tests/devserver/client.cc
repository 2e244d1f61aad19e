/*
 * Blocking HTTP and WebSocket clients for tests against the devserver. The HTTP client keeps one
 * connection between calls, reconnects when it has none, and repeats a request once if a kept
 * connection turns out to be dead. The WebSocket client makes its handshake on the caller's thread
 * and then hands the socket to a thread of its own. From then on callers post their writes to that
 * thread and take received messages from a queue guarded by a mutex.
 */
#include "client.h"

#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tobrinel::devserver::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A safety net only: no test waits for this long unless something is broken.
constexpr auto kIoLimit = std::chrono::seconds(30);

struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitBase(const std::string& base) {
  std::string rest = base.substr(base.find("://") + 3);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Fields>
std::map<std::string, std::string> HeaderMap(const Fields& fields) {
  std::map<std::string, std::string> out;
  // Names are stored in lower case for HttpResult::Header. When a header is repeated, the last
  // value wins.
  for (const auto& f : fields) out[Lower(std::string(f.name_string()))] = std::string(f.value());
  return out;
}

}  // namespace

// The name must be given in lower case. A missing header and an empty one both give an empty
// string.
std::string HttpResult::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
Json HttpResult::json() const { return Json::parse(body, nullptr, false); }

struct HttpClient::Impl {
  HostPort hp;
  net::io_context ioc;
  // Empty means not connected; Do then connects first.
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;

  Error Connect() {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(hp.host, hp.port, ec);
    if (ec) return Error("resolve: " + ec.message());
    stream.emplace(ioc);
    stream->expires_after(kIoLimit);
    stream->connect(results, ec);
    if (ec) {
      stream.reset();
      return Error("connect: " + ec.message());
    }
    // Bytes left from an earlier connection would otherwise be read as the start of the next
    // response.
    buf.clear();
    return Error();
  }
};

HttpClient::HttpClient(std::string base) : impl_(std::make_unique<Impl>()) {
  impl_->hp = SplitBase(base);
}

HttpClient::~HttpClient() = default;

// Tells only whether a connection is kept. The server may have closed it already, which shows at
// the next use.
bool HttpClient::Connected() const { return impl_->stream.has_value(); }

Result<HttpResult> HttpClient::Do(const std::string& method, const std::string& target,
                                  const std::string& body, const Headers& headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = impl_->stream.has_value();
    if (!reused) {
      if (Error e = impl_->Connect()) return Fail(e);
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.method_string(method);
    req.set(http::field::host, impl_->hp.host);
    req.set(http::field::user_agent, "tobrinel-devserver-test");
    // Set after Host and User-Agent, so a caller's header of the same name replaces them.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives the length header from the body, so it has to come after the body is set.
    req.prepare_payload();
    beast::error_code ec;
    impl_->stream->expires_after(kIoLimit);
    http::write(*impl_->stream, req, ec);
    http::response_parser<http::string_body> parser;
    // Raises the limit to 1 GiB, as the parser's default would refuse large downloads.
    parser.body_limit(1ull << 30);
    if (!ec) http::read(*impl_->stream, impl_->buf, parser, ec);
    if (ec) {
      // After an error the connection may hold half a message, so it is never used again. This
      // also makes the second attempt connect afresh.
      impl_->stream.reset();
      // A kept-alive connection the server has closed in the meantime: once more on a new one.
      if (reused && (ec == http::error::end_of_stream || ec == net::error::connection_reset ||
                     ec == net::error::eof || ec == net::error::broken_pipe ||
                     ec == net::error::connection_aborted)) {
        continue;
      }
      return Fail(Error(method + " " + target + ": " + ec.message()));
    }
    auto res = parser.release();
    HttpResult out;
    out.status = static_cast<int>(res.result_int());
    out.headers = HeaderMap(res);
    out.body = std::move(res.body());
    if (!res.keep_alive()) impl_->stream.reset();
    return out;
  }
  return Fail(Error(method + " " + target + ": connection closed"));
}

Result<HttpResult> HttpClient::Get(const std::string& target, const std::string& bearer) {
  Headers h;
  if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
  return Do("GET", target, "", h);
}

Result<HttpResult> HttpClient::Send(const std::string& method, const std::string& target,
                                    const Json& body, const std::string& bearer) {
  Headers h{{"Content-Type", "application/json"}};
  if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
  // A null Json sends an empty body, not the text "null".
  return Do(method, target, body.is_null() ? "" : body.dump(), h);
}

// Without a connection the answer is true at once. A byte from the server means it is still open
// and gives false. The connection is dropped in either case, since that byte is lost to the next
// response.
bool HttpClient::WaitClosedByServer(std::chrono::milliseconds limit) {
  if (!impl_->stream) return true;
  impl_->stream->expires_after(limit);
  char byte;
  beast::error_code ec;
  impl_->stream->read_some(net::buffer(&byte, 1), ec);
  bool closed = ec && ec != beast::error::timeout;
  impl_->stream.reset();
  return closed;
}

std::future<Result<HttpResult>> DoAsync(std::string base, std::string method, std::string target,
                                        std::string body, Headers headers) {
  // Everything is copied and each call has its own client, so requests can run side by side. The
  // future's destructor waits for the request to finish.
  return std::async(std::launch::async, [=] {
    HttpClient c(base);
    return c.Do(method, target, body, headers);
  });
}

// The mutex guards `in`, `closed` and `close_code`, which the I/O thread fills and callers read.
// `out` and `writing` need no lock because one thread alone touches them.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  bool closed = false;
  int close_code = 0;
  std::deque<std::string> out;  // I/O thread only
  bool writing = false;

  // Starts itself again after each message. An error marks the connection closed and starts no
  // further read, so the I/O thread can run out of work and end.
  void Read() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      std::lock_guard<std::mutex> l(mu);
      if (ec) {
        closed = true;
        close_code = ws.reason().code;
      } else {
        in.push_back(beast::buffers_to_string(buf.data()));
        // Without this the next message would be appended to the current one.
        buf.consume(buf.size());
      }
      cv.notify_all();
      if (!ec) Read();
    });
  }

  // Sends one message at a time, as the stream allows no overlapping writes. The text stays at the
  // front of the queue until its write is done, because the buffer only points to it. After an
  // error the rest is discarded.
  void Write() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(out.front()), [this](beast::error_code ec, std::size_t) {
      out.pop_front();
      if (ec) out.clear();
      Write();
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WsClient>> WsClient::Dial(const std::string& base,
                                                 const std::string& target,
                                                 const std::string& bearer, HttpResult* refusal,
                                                 const Headers& headers) {
  auto impl = std::make_unique<Impl>();
  HostPort hp = SplitBase(base);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(hp.host, hp.port, ec);
  if (ec) return Fail(Error("resolve: " + ec.message()));
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(kIoLimit);
  lowest.connect(results, ec);
  if (ec) return Fail(Error("connect: " + ec.message()));
  // Must be set before the handshake, whose request it fills in.
  impl->ws.set_option(
      websocket::stream_base::decorator([bearer, headers](websocket::request_type& req) {
        if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  impl->ws.read_message_max(16 * 1024 * 1024);
  websocket::response_type res;
  // The synchronous handshake keeps a declined answer to itself; the asynchronous one hands it
  // over, and the tests want to see it.
  impl->ws.async_handshake(res, hp.host, target, [&ec](beast::error_code e) { ec = e; });
  impl->ioc.run();
  // A context that has run out of work stays stopped; without the restart the I/O thread's run
  // would return immediately.
  impl->ioc.restart();
  if (ec) {
    if (refusal) {
      refusal->status = static_cast<int>(res.result_int());
      refusal->headers = HeaderMap(res);
      refusal->body = res.body();
    }
    return Fail(Error("websocket dial: status " + std::to_string(res.result_int()) + ": " +
                      ec.message()));
  }
  // The connection lives as long as the test wants; the safety net is for the handshake only.
  lowest.expires_never();
  Impl* raw = impl.get();
  // Started before the thread so that its run has work to wait for.
  raw->Read();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// The socket is closed on the I/O thread, which uses it. That aborts the pending read, run
// returns, and the join makes sure no handler outlives Impl.
WsClient::~WsClient() {
  net::post(impl_->ioc, [raw = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(raw->ws).socket().close(ec);
  });
  impl_->thread.join();
}

// Returns before anything is written and reports no failure. The text is queued, and a write is
// started only if none is under way.
void WsClient::Send(const std::string& text) {
  net::post(impl_->ioc, [raw = impl_.get(), text] {
    raw->out.push_back(text);
    if (!raw->writing) raw->Write();
  });
}

// Messages that came before the close are still handed out after it. No value means that the limit
// passed or the connection closed with nothing left to read.
std::optional<std::string> WsClient::Next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, limit, [&] { return !impl_->in.empty() || impl_->closed; });
  if (impl_->in.empty()) return std::nullopt;
  std::string s = std::move(impl_->in.front());
  impl_->in.pop_front();
  return s;
}

bool WsClient::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->closed; });
}

// Stays 0 until the connection has closed, and also afterwards if the server sent no close code.
int WsClient::CloseCode() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->close_code;
}

// Only starts the closing handshake. The pending read then ends with an error and sets `closed`,
// which WaitClosed waits for.
void WsClient::Close() {
  net::post(impl_->ioc, [raw = impl_.get()] {
    raw->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  });
}

}  // namespace tobrinel::devserver::testing
