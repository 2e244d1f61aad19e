// The HTTP seam: one client interface for the whole agent, with one backend per OS chosen by CMake
// (libcurl on Linux, WinHTTP on Windows). A request is a method, a URL, headers and a body given
// as bytes or as a byte range of a file; the caller's Context is its only deadline. The response
// arrives as soon as its header is in; its body is then streamed and read with a byte cap.
//
// Everything here except the backends is portable and shared by both of them: header handling,
// request checks, the body sources, redirects and the user-agent wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tobrinel::net {

class Proxy;
class WebSocket;
struct WebSocketRequest;

// Header fields in order of arrival, names compared without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A sequential reader of a request body. Bodies must be replayable: a redirect or a retry on a
// kept-alive connection that the server had already closed sends the body again from its start.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 once the body is complete. A file that turns out shorter than its range is
  // an error, never a silently short body.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Back to the first byte.
  virtual Error Rewind() = 0;
};

// A byte range of a file on disk, streamed in small pieces and never loaded whole.
struct FileRange {
  std::string path;  // UTF-8
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A request body: none, bytes, or a file range. Copies share the bytes.
class Body {
 public:
  Body() = default;
  static Body Bytes(std::string data);
  static Body File(FileRange range);

  // True when the request has a body at all (a body of zero bytes is still a body).
  bool present() const { return kind_ != Kind::kNone; }
  std::uint64_t size() const;
  // A fresh reader from the first byte; opening a file range checks that the file is there.
  Result<std::unique_ptr<BodySource>> Open() const;
  // The bytes of a byte body (empty for the other kinds); for tests and small bodies.
  std::string_view bytes() const;

 private:
  enum class Kind { kNone, kBytes, kFile };
  Kind kind_ = Kind::kNone;
  std::shared_ptr<const std::string> bytes_;
  FileRange file_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;
};

// Checks what a backend would otherwise put on the wire unquestioned: the method is a token, the
// URL is absolute http(s), header names are tokens and no value carries CR, LF or NUL (which would
// let a value smuggle extra header lines).
Error ValidateRequest(const Request& req);

// The body of a response as a backend delivers it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes; 0 once the body has ended. Fails with the transport's error, or with the
  // request context's error once that is cancelled.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Ends the exchange. A body not read to its end costs the connection. Idempotent.
  virtual void Close() = 0;
};

class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status_code = 0;
  std::string status;  // "200 OK": the code and the reason phrase (the standard one under HTTP/2)
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Headers headers;
  // The request that this response answers (after redirects, the last one); without its body.
  std::string method;
  std::string url;

  Result<std::size_t> Read(char* buf, std::size_t n);
  // Reads the rest of the body. More than max_bytes fails with ErrBodyTooLarge, so that a server
  // can never make the agent buffer without bound.
  Result<std::string> ReadAll(std::uint64_t max_bytes);
  void Close();

  std::unique_ptr<BodyReader> body;
};

// "response body larger than the limit"
const Error& ErrBodyTooLarge();
// "timeout awaiting response headers"
const Error& ErrResponseHeaderTimeout();
// "timeout setting up the connection": name resolution, TCP connect and TLS handshake took
// longer than their limits allow.
const Error& ErrConnectTimeout();
// "stopped after 10 redirects"
const Error& ErrTooManyRedirects();
// "http client closed": requests of a client that is being destroyed.
const Error& ErrClientClosed();

// The request performer. Thread-safe: any number of requests may run at once, and a response may
// be read on any thread. Destroying the client ends the requests in flight with ErrClientClosed
// (REQUIRES: no Do call starts while it is being destroyed). Responses may outlive the client.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs the request and returns once the response header has arrived. Transport failures
  // read: METHOD "url without query": cause. Cancelling ctx aborts the request promptly, also
  // while its body is being read; the error then is (or wraps) ctx's error.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
  // Opens a WebSocket connection (see websocket.h) with this client's proxy and TLS settings.
  // Clients without a WebSocket dialer fail with "websocket: not supported by this client".
  virtual Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx,
                                                           const WebSocketRequest& req);
};

// The settings of the agent's HTTP client. Zero values take the defaults.
struct ClientOptions {
  // Asked for every request; none means direct connections.
  std::shared_ptr<Proxy> proxy;
  // Connection set-up: TCP connect and then the TLS handshake.
  Duration connect_timeout{};        // 15 s
  Duration tls_handshake_timeout{};  // 15 s
  // From the moment the request has been written until the response header is complete. There
  // is no overall limit: callers bound a request with their Context.
  Duration response_header_timeout{};  // 45 s
  Duration idle_connection_timeout{};  // 90 s
  Duration tcp_keepalive{};            // 30 s
  int max_idle_connections = 0;        // 10
  bool disable_http2 = false;
  // When not empty, set as "User-Agent" on every request (see UserAgent).
  std::string user_agent;
  // Linux: a PEM file of certificate authorities trusted for wss:// in addition to the system's
  // store (tests bring their own CA). Windows always uses the system's store.
  std::string extra_ca_file;
};

// The options with every empty field set to its default.
ClientOptions WithDefaults(ClientOptions o);

// The agent's client: the backend of this build, following redirects (at most 10, as browsers
// do: 301/302/303 turn into GET without body, 307/308 repeat the request; credentials are not
// sent to another host), with the user agent when the options name one.
std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options = {});

// The bare backend of this build, without redirects and user agent. REQUIRES: defaults applied.
std::unique_ptr<HttpClient> NewBackend(const ClientOptions& options);

// "TobrinelDesktop/<version> (<os>; <arch>)", with the OS and architecture of this build
// ("windows"/"linux", "amd64").
std::string UserAgent(std::string_view version);

// Wraps a client so that every request carries the given "User-Agent", replacing any value the
// request had. The request is copied; the caller's stays as it was.
std::unique_ptr<HttpClient> WithUserAgent(std::shared_ptr<HttpClient> next, std::string user_agent);
// Wraps a client so that it follows redirects as NewHttpClient describes.
std::unique_ptr<HttpClient> WithRedirects(std::shared_ptr<HttpClient> next);

// The reason phrase of a status code ("OK", "Not Found"); "" when unknown.
std::string_view StatusText(int code);

// The error of a failed exchange: METHOD "redacted url": cause.
Error RequestError(const Request& req, const Error& cause);
Error RequestError(const std::string& method, const std::string& url, const Error& cause);

}  // namespace tobrinel::net
