// The WinHTTP backend. The session handle is the connection pool: every request of this client
// opens its connection and request handles under it, and WinHTTP keeps idle connections for reuse.
//
// The session runs in asynchronous mode. Each blocking step of a request (send, write, receive,
// read) starts one WinHTTP operation and waits for its completion callback or for the end of the
// caller's Context, whichever comes first. Cancelling closes the request handle from the
// Context's cancel hook; the waiter returns at once even where the OS is slow to report the
// cancelled operation. Buffers that WinHTTP writes into belong to the request's state, which
// lives until WinHTTP reports the handle closed, so a late completion never touches freed memory.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/select.h"
#include "base/sync.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/winhttp/winhttp_util.h"

namespace tobrinel::net {

namespace {

using win::ErrorFromCode;
using win::FromWide;
using win::kChunk;
using win::Millis;
using win::ToWide;

// The largest body that the second round of a proxy's challenge holds in memory (see Perform).
constexpr std::uint64_t kMaxHeldBody = 64ull << 20;

// One request: its handles and the completion of its one pending operation.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  // Records the completion of the pending operation (WinHTTP's threads).
  void Complete(DWORD error, DWORD bytes) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (completed_) return;  // the abort has already answered for it
      completed_ = true;
      error_ = error;
      bytes_ = bytes;
    }
    done_.Notify();
  }

  // WinHTTP is done with the request handle: the state may go once every waiter has left.
  void Closed() {
    std::shared_ptr<Call> keep;
    std::lock_guard<std::mutex> l(mu_);
    keep = std::move(self_);
    // `keep` goes after the lock is released, in reverse order of declaration.
  }

  // Makes WinHTTP answer for the state until the handle is closed. REQUIRES: before the first
  // asynchronous operation.
  void Pin() { self_ = shared_from_this(); }

  // Closes the handles; the pending operation, if any, ends with `why`. Idempotent; any thread.
  void Abort(const Error& why) {
    {
      std::lock_guard<std::mutex> l(handle_mu_);
      if (aborted_) return;
      aborted_ = true;
      why_ = why;
      if (request_ != nullptr) WinHttpCloseHandle(request_);
      if (connect_ != nullptr) WinHttpCloseHandle(connect_);
      request_ = nullptr;
      connect_ = nullptr;
    }
    Complete(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
    // The handles are closed: the session may now count the request as ended.
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> l(handle_mu_);
      release = std::move(release_);
    }
    if (release) release();
  }

  // Called once when the request ends (see Abort); set before the request starts.
  void OnEnd(std::function<void()> release) {
    std::lock_guard<std::mutex> l(handle_mu_);
    release_ = std::move(release);
  }

  // Starts one operation on the request handle and waits for its end. Returns the byte count
  // that the completion reported. With a limit, an operation still running after it is aborted
  // and fails with `overdue`.
  Result<DWORD> Await(const Context& ctx, const char* op,
                      const std::function<BOOL(HINTERNET)>& start, Clock* clock = nullptr,
                      Duration limit = {}, const Error& overdue = {}) {
    {
      std::lock_guard<std::mutex> l(mu_);
      completed_ = false;
      error_ = 0;
      bytes_ = 0;
    }
    {
      std::lock_guard<std::mutex> l(handle_mu_);
      if (aborted_) return Fail(why_);
      if (!start(request_)) {
        DWORD e = GetLastError();
        return Fail(ErrorFromCode(op, e));
      }
    }
    std::shared_ptr<Timer> timer = clock != nullptr ? clock->NewTimer(limit) : nullptr;
    Event never;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (completed_) {
          if (timer) timer->Stop();
          if (error_ == 0) return bytes_;
          std::lock_guard<std::mutex> hl(handle_mu_);
          if (aborted_) return Fail(why_);
          return Fail(ErrorFromCode(op, error_));
        }
      }
      int got = Select(ctx, {On(done_), On(timer ? timer->Done() : never)});
      if (got < 0) {
        if (timer) timer->Stop();
        Abort(ctx.Err());
        return Fail(ctx.Err());
      }
      if (got == 1) {
        Abort(overdue);
        return Fail(overdue);
      }
    }
  }

  // Handles are set once, before any operation; afterwards only under handle_mu_.
  void SetHandles(HINTERNET connect, HINTERNET request) {
    std::lock_guard<std::mutex> l(handle_mu_);
    connect_ = connect;
    request_ = request;
  }
  // Runs fn with the request handle unless the call has been aborted.
  bool WithHandle(const std::function<void(HINTERNET)>& fn) {
    std::lock_guard<std::mutex> l(handle_mu_);
    if (aborted_ || request_ == nullptr) return false;
    fn(request_);
    return true;
  }
  Error AbortReason() {
    std::lock_guard<std::mutex> l(handle_mu_);
    return why_;
  }

  const std::string method;
  const std::string url;
  std::wstring headers;                              // must outlive the send
  std::string held_body;                             // the same; see the proxy's challenge
  std::vector<char> io = std::vector<char>(kChunk);  // WinHTTP reads into / writes from this
  std::uint64_t cancel_id = 0;

 private:
  std::mutex handle_mu_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  bool aborted_ = false;
  Error why_;
  std::function<void()> release_;

  std::mutex mu_;
  bool completed_ = false;
  DWORD error_ = 0;
  DWORD bytes_ = 0;
  Signal done_;
  std::shared_ptr<Call> self_;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (call == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->Complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->Complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->Complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      call->Complete(r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->Closed();
      break;
    default:
      break;
  }
}

struct Registry {
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<Call>> calls;
};

class WinBody final : public BodyReader {
 public:
  WinBody(std::shared_ptr<Call> c, std::shared_ptr<Registry> reg, Context ctx)
      : c_(std::move(c)), reg_(std::move(reg)), ctx_(std::move(ctx)) {}
  ~WinBody() override { Close(); }

  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (closed_) return Fail(Error("read on closed response body"));
    if (eof_ || n == 0) return std::size_t{0};
    if (ctx_.Canceled()) return Fail(Failed(ctx_.Err()));
    // A read asks only for what has arrived: a read for more than that may wait for the rest,
    // and a streaming caller wants each piece as soon as it is there.
    auto avail = c_->Await(ctx_, "query data available",
                           [](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); });
    if (!avail) return Fail(Failed(ctx_.Canceled() ? ctx_.Err() : avail.error()));
    if (*avail == 0) {
      eof_ = true;
      return std::size_t{0};
    }
    auto want = static_cast<DWORD>(std::min<std::size_t>({n, c_->io.size(), *avail}));
    auto got = c_->Await(ctx_, "read response", [&](HINTERNET h) {
      return WinHttpReadData(h, c_->io.data(), want, nullptr);
    });
    if (!got) return Fail(Failed(ctx_.Canceled() ? ctx_.Err() : got.error()));
    if (*got == 0) {
      eof_ = true;
      return std::size_t{0};
    }
    std::copy_n(c_->io.data(), *got, out);
    return static_cast<std::size_t>(*got);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ctx_.RemoveOnCancel(c_->cancel_id);
    // Closing after the whole body returns the connection to the pool; before, it ends it.
    c_->Abort(Error("response body closed"));
    std::lock_guard<std::mutex> l(reg_->mu);
    reg_->calls.erase(c_);
  }

 private:
  Error Failed(const Error& cause) const { return RequestError(c_->method, c_->url, cause); }

  std::shared_ptr<Call> c_;
  std::shared_ptr<Registry> reg_;
  Context ctx_;
  bool closed_ = false;
  bool eof_ = false;
};

// "HTTP/1.1 200 OK\r\nName: value\r\n..." as WinHTTP gives the response header.
void ParseRawHeaders(const std::string& raw, Response& r) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < raw.size()) {
    std::size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      first = false;
      auto sp = line.find(' ');
      r.proto = line.substr(0, sp);
      auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
      std::string reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      if (reason.empty()) reason = std::string(StatusText(r.status_code));
      r.status = std::to_string(r.status_code) + (reason.empty() ? "" : " " + reason);
      continue;
    }
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    r.headers.Add(name, value);
  }
}

// The client's state, shared with every request in flight and every open response, so that
// destroying the client while another thread is inside Do ends that request cleanly.
class Core {
 public:
  explicit Core(const ClientOptions& o)
      : opts_(o), reg_(std::make_shared<Registry>()), clock_(std::make_unique<RealClock>()) {}

  ~Core() {
    {
      std::lock_guard<std::mutex> l(sessions_mu_);
      closing_ = true;
    }
    // Joins the timer thread: no idle check runs after this.
    clock_.reset();
    for (auto& [proxy, session] : sessions_) WinHttpCloseHandle(session.handle);
  }

  // The session for a proxy answer ("" for direct connections), opened on first use, with one
  // more request counted on it. The proxy is a setting of the session rather than of each
  // request: Wine accepts the per-request proxy option but ignores it, and a session per proxy
  // works the same on every system. Each session is its own pool of kept-alive connections;
  // WinHTTP has no limit on how long an idle connection is kept, so a session that has had no
  // request for the idle time-out is closed with its connections (see Release).
  Result<HINTERNET> AcquireSession(const std::string& proxy) {
    std::lock_guard<std::mutex> l(sessions_mu_);
    if (auto it = sessions_.find(proxy); it != sessions_.end()) {
      ++it->second.in_flight;
      return it->second.handle;
    }
    // Keep-alive probes as often as the idle time: a peer that vanished is found soon enough.
    auto opened = win::OpenSession({proxy, OnStatus, opts_.tcp_keepalive, opts_.tcp_keepalive,
                                    !opts_.disable_http2});
    if (!opened) return Fail(opened.error());
    HINTERNET s = *opened;
    Session& session = sessions_[proxy];
    session.handle = s;
    session.in_flight = 1;
    return s;
  }

  // One request on the session of `proxy` has ended. A session left without requests is
  // closed once the idle time-out has passed without a new one.
  void Release(const std::string& proxy) {
    std::lock_guard<std::mutex> l(sessions_mu_);
    auto it = sessions_.find(proxy);
    if (it == sessions_.end() || closing_) return;
    Session& session = it->second;
    if (--session.in_flight > 0) return;
    std::uint64_t idle = ++session.idle_round;
    if (session.idle_timer) session.idle_timer->Stop();
    session.idle_timer = clock_->AfterFunc(opts_.idle_connection_timeout,
                                           [this, proxy, idle] { CloseIfIdle(proxy, idle); });
  }

  // Ends every request in flight with ErrClientClosed and refuses new ones.
  void Shutdown() {
    std::set<std::shared_ptr<Call>> calls;
    {
      std::lock_guard<std::mutex> l(reg_->mu);
      reg_->closed = true;
      calls.swap(reg_->calls);
    }
    for (auto& c : calls) c->Abort(ErrClientClosed());
  }

  Result<Response> Do(const Context& ctx, const Request& req) {
    if (Error e = ValidateRequest(req)) return Fail(RequestError(req, e));
    if (ctx.Canceled()) return Fail(RequestError(req, ctx.Err()));
    std::optional<std::string> proxy;
    if (opts_.proxy) {
      auto p = opts_.proxy->ForRequest(ctx, req);
      if (!p) return Fail(RequestError(req, Error::Wrap("proxy", p.error())));
      proxy = *p;
    }
    auto call = std::make_shared<Call>(req.method, req.url);
    {
      std::lock_guard<std::mutex> l(reg_->mu);
      if (reg_->closed) return Fail(RequestError(req, ErrClientClosed()));
      reg_->calls.insert(call);
    }
    auto resp = Perform(ctx, req, call, proxy);
    if (!resp) {
      ctx.RemoveOnCancel(call->cancel_id);
      call->Abort(Error("request failed"));
      std::lock_guard<std::mutex> l(reg_->mu);
      reg_->calls.erase(call);
      return Fail(RequestError(req, resp.error()));
    }
    return resp;
  }

 private:
  Result<Response> Perform(const Context& ctx, const Request& req,
                           const std::shared_ptr<Call>& call,
                           const std::optional<std::string>& proxy) {
    Url u = *ParseHttpUrl(req.url);
    bool secure = u.scheme == "https";
    std::uint64_t size = req.body.size();
    if (size > 0xFFFFFFFEull) return Fail(Error("request body larger than 4 GiB"));

    std::unique_ptr<BodySource> src;
    if (req.body.present()) {
      auto s = req.body.Open();
      if (!s) return Fail(s.error());
      src = std::move(*s);
    }

    std::string proxy_name;
    std::optional<Url> proxy_url;
    if (proxy) {
      auto pu = ParseProxy(*proxy);
      if (!pu) return Fail(pu.error());
      proxy_name = pu->host + ":" + pu->PortOrDefault();
      proxy_url = std::move(*pu);
    }
    auto session = AcquireSession(proxy_name);
    if (!session) return Fail(session.error());
    // From here on the request counts on the session until it ends, whichever way.
    call->OnEnd([this, proxy_name] { Release(proxy_name); });

    INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(u.PortOrDefault()));
    HINTERNET connect = WinHttpConnect(*session, ToWide(u.Hostname()).c_str(), port, 0);
    if (connect == nullptr) return Fail(ErrorFromCode("WinHttpConnect", GetLastError()));
    // The URL is already escaped the way it must go out; WinHTTP is not to escape it again.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                  (secure ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET request =
        WinHttpOpenRequest(connect, ToWide(req.method).c_str(), ToWide(u.RequestURI()).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request == nullptr) {
      DWORD e = GetLastError();
      WinHttpCloseHandle(connect);
      return Fail(ErrorFromCode("WinHttpOpenRequest", e));
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call.get());
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    call->SetHandles(connect, request);
    call->Pin();

    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // Name resolution and the TCP connect each get the connect limit. WinHTTP has no limit of
    // its own for the TLS handshake, which runs between the connect and the first byte of the
    // request: the send step as a whole is bounded by the two set-up limits together (as the
    // curl backend bounds its set-up). Sending and reading the body have no limit of their own:
    // the caller's Context bounds them.
    int connect_ms = static_cast<int>(Millis(opts_.connect_timeout));
    WinHttpSetTimeouts(request, connect_ms, connect_ms, 0, 0);
    DWORD header_ms = Millis(opts_.response_header_timeout);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_ms,
                     sizeof header_ms);

    for (const auto& [name, value] : req.headers.fields()) {
      call->headers += ToWide(name) + L": " + ToWide(value) + L"\r\n";
    }

    std::weak_ptr<Call> weak = call;
    call->cancel_id = ctx.OnCancel([weak] {
      if (auto c = weak.lock()) c->Abort(ErrCanceled());
    });
    if (ctx.Canceled()) return Fail(ctx.Err());

    // One round: send the header and the body, then wait for the response header; the status
    // code is its answer.
    auto round = [&]() -> Result<int> {
      auto ok = call->Await(
          ctx, "send request",
          [&](HINTERNET h) {
            return WinHttpSendRequest(
                h, call->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : call->headers.c_str(),
                static_cast<DWORD>(call->headers.size()),
                call->held_body.empty() ? WINHTTP_NO_REQUEST_DATA : call->held_body.data(),
                static_cast<DWORD>(call->held_body.size()), static_cast<DWORD>(size), context);
          },
          clock_.get(), opts_.connect_timeout + opts_.tls_handshake_timeout, ErrConnectTimeout());
      if (!ok) {
        Error e = Cause(ctx, call, ok.error());
        return Fail(TimedOut(e) ? ErrConnectTimeout() : e);
      }

      if (src) {
        for (std::uint64_t sent = 0; sent < size;) {
          auto n = src->Read(call->io.data(), call->io.size());
          if (!n) return Fail(n.error());
          if (*n == 0) {
            return Fail(
                Error("request body ended " + std::to_string(size - sent) + " bytes early"));
          }
          DWORD len = static_cast<DWORD>(*n);
          auto w = call->Await(ctx, "write request body", [&](HINTERNET h) {
            return WinHttpWriteData(h, call->io.data(), len, nullptr);
          });
          if (!w) return Fail(Cause(ctx, call, w.error()));
          sent += *n;
        }
      }

      auto rr = call->Await(ctx, "receive response",
                            [](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); });
      if (!rr) {
        Error e = Cause(ctx, call, rr.error());
        // WinHTTP's time-out for the response header is the header limit.
        return Fail(TimedOut(e) ? ErrResponseHeaderTimeout() : e);
      }
      DWORD code = 0;
      Error qerr;
      bool alive = call->WithHandle([&](HINTERNET h) {
        DWORD len = sizeof code;
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &len,
                                 WINHTTP_NO_HEADER_INDEX)) {
          qerr = ErrorFromCode("query status", GetLastError());
        }
      });
      if (!alive) return Fail(Cause(ctx, call, call->AbortReason()));
      if (qerr) return Fail(qerr);
      return static_cast<int>(code);
    };

    auto status = round();
    if (!status) return Fail(status.error());
    // A proxy that wants credentials answers 407 with its schemes. WinHTTP sends none of its
    // own accord: the credentials are set for the proxy with the scheme it offers, and the
    // request goes out once more, its body read again from the start.
    if (*status == 407 && proxy_url) {
      auto creds = ProxyCredentialsOf(*proxy_url);
      if (!creds) return Fail(ProxyAuthError(false));
      Error aerr;
      bool alive =
          call->WithHandle([&](HINTERNET h) { aerr = win::AnswerProxyChallenge(h, *creds); });
      if (!alive) return Fail(Cause(ctx, call, call->AbortReason()));
      if (aerr) return Fail(aerr);
      if (req.body.present()) {
        auto again = req.body.Open();
        if (!again) return Fail(again.error());
        src = std::move(*again);
        // WinHTTP may send the request once more by itself while it answers the challenge (Wine
        // does): a body handed over with the send goes out again with it, one written piece by
        // piece does not. A body of a reasonable size is handed over whole.
        if (size > 0 && size <= kMaxHeldBody) {
          call->held_body.resize(static_cast<std::size_t>(size));
          for (std::size_t got = 0; got < call->held_body.size();) {
            auto n = src->Read(call->held_body.data() + got, call->held_body.size() - got);
            if (!n) return Fail(n.error());
            if (*n == 0)
              return Fail(
                  Error("request body ended " + std::to_string(size - got) + " bytes early"));
            got += *n;
          }
          src.reset();
        }
      }
      status = round();
      if (!status) return Fail(status.error());
      if (*status == 407) return Fail(ProxyAuthError(true));
    }

    Response r;
    r.status_code = *status;
    std::string raw;
    Error qerr;
    bool alive = call->WithHandle([&](HINTERNET h) {
      DWORD bytes = 0;
      WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
      std::wstring wide(bytes / sizeof(wchar_t) + 1, L'\0');
      bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
      if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                               wide.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        qerr = ErrorFromCode("query headers", GetLastError());
        return;
      }
      wide.resize(bytes / sizeof(wchar_t));
      raw = FromWide(wide);
    });
    if (!alive) return Fail(Cause(ctx, call, call->AbortReason()));
    if (qerr) return Fail(qerr);
    ParseRawHeaders(raw, r);
    r.method = req.method;
    r.url = req.url;
    r.body = std::make_unique<WinBody>(call, reg_, ctx);
    return r;
  }

  // Whether WinHTTP gave up on a time-out of its own. Windows reports it as
  // ERROR_WINHTTP_TIMEOUT, Wine as the socket's WSAETIMEDOUT.
  static bool TimedOut(const Error& e) {
    const auto* code = As<win::WinCode>(e);
    return code != nullptr && (code->code == ERROR_WINHTTP_TIMEOUT || code->code == WSAETIMEDOUT);
  }

  // Why a step failed: the Context's end when that is what aborted it.
  static Error Cause(const Context& ctx, const std::shared_ptr<Call>& call, const Error& e) {
    if (ctx.Canceled() && Is(call->AbortReason(), ErrCanceled())) return ctx.Err();
    return e;
  }

  // Closes the session of `proxy` when it is still idle since round `idle` (timer thread).
  void CloseIfIdle(const std::string& proxy, std::uint64_t idle) {
    HINTERNET handle = nullptr;
    {
      std::lock_guard<std::mutex> l(sessions_mu_);
      auto it = sessions_.find(proxy);
      if (closing_ || it == sessions_.end() || it->second.in_flight > 0 ||
          it->second.idle_round != idle) {
        return;
      }
      handle = it->second.handle;
      sessions_.erase(it);
    }
    WinHttpCloseHandle(handle);
  }

  struct Session {
    HINTERNET handle = nullptr;
    int in_flight = 0;
    std::uint64_t idle_round = 0;  // counts the times the session fell idle
    std::shared_ptr<Timer> idle_timer;
  };

  const ClientOptions opts_;
  std::shared_ptr<Registry> reg_;
  // Times the connection set-up of each request and the idle sessions.
  std::unique_ptr<RealClock> clock_;
  std::mutex sessions_mu_;
  bool closing_ = false;                     // guarded by sessions_mu_
  std::map<std::string, Session> sessions_;  // guarded by sessions_mu_
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const ClientOptions& o) : core_(std::make_shared<Core>(o)) {}
  ~WinHttpClient() override { core_->Shutdown(); }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    std::shared_ptr<Core> core = core_;
    auto r = core->Do(ctx, req);
    // An open response keeps the session (the pool) alive.
    if (r && r->body) r->body = std::make_unique<Holder>(std::move(r->body), core);
    return r;
  }

 private:
  class Holder final : public BodyReader {
   public:
    Holder(std::unique_ptr<BodyReader> b, std::shared_ptr<Core> c)
        : c_(std::move(c)), b_(std::move(b)) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override { return b_->Read(buf, n); }
    void Close() override { b_->Close(); }

   private:
    // The body goes first: closing it ends its request on the Core.
    std::shared_ptr<Core> c_;
    std::unique_ptr<BodyReader> b_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<HttpClient> NewBackend(const ClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace tobrinel::net
