// The portable layers around a backend: redirects and the user agent.
#include "net/http.h"
#include "net/url.h"
#include "net/websocket.h"

#ifndef TOBRINEL_NET_OS
#error "TOBRINEL_NET_OS must name the OS of this build"
#endif
#ifndef TOBRINEL_NET_ARCH
#error "TOBRINEL_NET_ARCH must name the architecture of this build"
#endif

namespace tobrinel::net {

namespace {

// Puts the user agent on a copy of each request, as the caller's is const, and passes the copy on.
class UserAgentClient final : public HttpClient {
 public:
  UserAgentClient(std::shared_ptr<HttpClient> next, std::string ua)
      : next_(std::move(next)), ua_(std::move(ua)) {}

  Result<Response> Do(const Context& ctx, const Request& req) override {
    Request r = req;
    r.headers.Set("User-Agent", ua_);
    return next_->Do(ctx, r);
  }

  Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx,
                                                   const WebSocketRequest& req) override {
    WebSocketRequest r = req;
    r.headers.Set("User-Agent", ua_);
    return next_->DialWebSocket(ctx, r);
  }

 private:
  std::shared_ptr<HttpClient> next_;
  std::string ua_;
};

// Ten redirects are followed, so up to 11 requests go out; a redirect in answer to the last one is
// an error.
constexpr int kMaxRedirects = 10;

// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary answers.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Credentials travel only to the host they were meant for (or its subdomains, on the same port),
// and never from https down to plain http.
bool KeepsCredentials(const Url& from, const Url& to) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  // This also drops credentials on a step from http to https with default ports, as 80 and 443
  // differ.
  if (from.PortOrDefault() != to.PortOrDefault()) return false;
  std::string f = from.Hostname(), t = to.Hostname();
  if (f == t) return true;
  // The dot check keeps the match on a label boundary: from "host", "api.host" passes and "myhost"
  // does not. It works one way only: going from "api.host" to "host" loses the credentials.
  return t.size() > f.size() && t.compare(t.size() - f.size(), f.size(), f) == 0 &&
         t[t.size() - f.size() - 1] == '.';
}

// Sends one request per hop through next_, building each from the one before, until an answer is
// no redirect or a step fails.
class RedirectClient final : public HttpClient {
 public:
  explicit RedirectClient(std::shared_ptr<HttpClient> next) : next_(std::move(next)) {}

  Result<Response> Do(const Context& ctx, const Request& req) override {
    Request cur = req;
    auto initial = ParseHttpUrl(req.url);
    if (!initial) return Fail(RequestError(req, initial.error()));
    for (int redirects = 0;; ++redirects) {
      auto resp = next_->Do(ctx, cur);
      // Errors leave here too, so resp holds a response in the rest of the loop.
      if (!resp || !IsRedirect(resp->status_code)) return resp;
      std::string location = resp->headers.Get("Location");
      // A redirect without a target is an answer in its own right.
      if (location.empty()) return resp;
      // A relative Location is resolved against the URL that sent it, which after the first hop is
      // no longer the caller's.
      auto base = ParseHttpUrl(cur.url);
      if (!base) return Fail(RequestError(cur, base.error()));
      auto ref = ParseUrl(location);
      if (!ref) {
        return Fail(RequestError(cur, Error("failed to parse Location header \"" +
                                            RedactUrl(location) + "\": " + ref.error().Text())));
      }
      Url next_url = base->Resolve(*ref);
      next_url.has_fragment = false;
      next_url.fragment.clear();
      if (redirects + 1 > kMaxRedirects) {
        Drain(*resp);
        return Fail(RequestError(cur, ErrTooManyRedirects()));
      }
      Drain(*resp);

      Request next = cur;
      next.url = next_url.String();
      int code = resp->status_code;
      // These three turn POST and the like into a GET without a body; HEAD stays HEAD. 307 and 308
      // skip this block and repeat the method and body.
      if (code == 301 || code == 302 || code == 303) {
        if (cur.method != "GET" && cur.method != "HEAD") next.method = "GET";
        next.body = Body();
        next.headers.Del("Content-Type");
        next.headers.Del("Content-Length");
      }
      // Compared with the caller's first URL, not the previous hop. Since next is copied from cur,
      // headers removed once stay removed, even if a later hop returns to the first host.
      if (!KeepsCredentials(*initial, next_url)) {
        for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
          next.headers.Del(h);
        }
      }
      if (Error e = ValidateRequest(next)) return Fail(RequestError(next, e));
      cur = std::move(next);
    }
  }

  // The opening handshake follows no redirects: a server that moves its channel answers with an
  // error like any refused upgrade.
  Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx,
                                                   const WebSocketRequest& req) override {
    return next_->DialWebSocket(ctx, req);
  }

 private:
  // Reading a little of a redirect's body lets its connection be reused.
  static void Drain(Response& r) {
    // A single read of at most 4096 bytes, so a long body is not fetched to its end. Its result
    // does not matter, as the response is closed either way.
    char buf[4096];
    (void)r.Read(buf, sizeof buf);
    r.Close();
  }

  std::shared_ptr<HttpClient> next_;
};

}  // namespace

std::string UserAgent(std::string_view version) {
  // The macros must be string literals, as they are joined to their neighbours at compile time.
  return "TobrinelDesktop/" + std::string(version) +
         " (" TOBRINEL_NET_OS "; " TOBRINEL_NET_ARCH ")";
}

std::unique_ptr<HttpClient> WithUserAgent(std::shared_ptr<HttpClient> next,
                                          std::string user_agent) {
  return std::make_unique<UserAgentClient>(std::move(next), std::move(user_agent));
}

std::unique_ptr<HttpClient> WithRedirects(std::shared_ptr<HttpClient> next) {
  return std::make_unique<RedirectClient>(std::move(next));
}

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options) {
  // Defaults are filled in first, so the backend and the dialer work from the same options.
  ClientOptions o = WithDefaults(std::move(options));
  std::unique_ptr<HttpClient> c =
      WithRedirects(WithWebSocket(NewBackend(o), NewWebSocketDialer(o)));
  // The user agent layer goes outside the redirect layer: the header is set once and each hop's
  // copy carries it. Without a configured value the layer is left out.
  if (o.user_agent.empty()) return c;
  return WithUserAgent(std::move(c), o.user_agent);
}

}  // namespace tobrinel::net
