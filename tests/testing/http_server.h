// Real HTTP/1.1 servers on loopback for tests, started in-process: a server with keep-alive that
// hands every request to a handler, and a small forward proxy (absolute-form requests and CONNECT
// tunnels). Both run one thread per connection and build for Linux and Windows alike. Boost.Beast
// stays inside http_server.cc so that test files compile quickly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace tobrinel::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?c=d" (a proxy sees the absolute form)
  std::vector<std::pair<std::string, std::string>> headers;  // in order of arrival
  std::string body;
  int connection = 0;  // the connection it came on, counted from 1 per server

  // The first value of a header, "" when absent (names compared without case).
  std::string Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
  std::string Path() const;   // the target before "?"
  std::string Query() const;  // the target after "?", "" when it has none
};

struct ServerResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
  bool close = false;    // close the connection after this response
};

// One request and its answer, as the handler sees them.
class Exchange {
 public:
  const ServerRequest& request;
  ServerResponse& response;
  // Fires when the server stops: a handler that must never answer waits for it.
  Event& stopping;

  // Writes raw bytes to the client at once (partial or malformed answers). After the first raw
  // write the server sends nothing more for this request and closes the connection once the
  // handler returns.
  bool WriteRaw(std::string_view bytes);

  Exchange(const ServerRequest& req, ServerResponse& res, Event& stop,
           std::function<bool(std::string_view)> raw)
      : request(req), response(res), stopping(stop), raw_(std::move(raw)) {}
  bool hijacked() const { return hijacked_; }

 private:
  std::function<bool(std::string_view)> raw_;
  bool hijacked_ = false;
};

class HttpServer {
 public:
  // Called on the connection's thread; several may run at once.
  using Handler = std::function<void(Exchange&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  int Port() const;
  int Connections() const;  // accepted so far
  int Requests() const;     // handled so far
  // Fires `stopping`, closes every connection and joins every thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ProxyServer {
 public:
  // Listens on a loopback address of the caller's choice. Give it another address than the
  // servers behind it (127.0.0.2): WinHTTP under Wine tells a proxy from the origin server by
  // host name alone and sends origin-form requests to a proxy on the origin's address.
  explicit ProxyServer(const std::string& address = "127.0.0.1");
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // "http://<address>:<port>"
  std::string Url() const;
  // From now on every request needs these credentials: one without them, or with others, is
  // answered "407 Proxy Authentication Required" with a Basic challenge, as proxies do.
  void RequireBasicAuth(std::string user, std::string password);
  // What came in, in order: "GET http://127.0.0.1:1234/x" or "CONNECT 127.0.0.1:1234"; a request
  // refused for its credentials has " 407" after it.
  std::vector<std::string> Seen() const;
  // Every Proxy-Authorization value that came in, in order.
  std::vector<std::string> Authorizations() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and reads whatever arrives, but never sends a byte: a TLS
// handshake or an HTTP exchange with it never completes.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const;
  int Connections() const;       // accepted so far
  std::size_t Received() const;  // bytes read so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::testing
