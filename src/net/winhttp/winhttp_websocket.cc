// The Windows WebSocket backend: WinHTTP's own WebSocket, so the connection takes the system's
// proxy rules, certificate store and TLS settings like every other request.
//
// The sessions run in asynchronous mode, apart from the HTTP client's (a WebSocket needs none of
// its connection pool). Each blocking step starts one WinHTTP operation and waits for its
// completion callback or the caller's Context. A cancelled dial closes its request handle; a
// cancelled Read only stops waiting, its receive stays in flight and its data is kept for the
// next Read, so the connection can still be closed properly afterwards. The state that WinHTTP
// writes into lives until WinHTTP reports the last of its handles closed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/websocket.h"
#include "net/winhttp/winhttp_util.h"

namespace tobrinel::net {

namespace {

using win::ErrorFromCode;
using win::FromWide;
using win::kChunk;
using win::Millis;
using win::ToWide;

constexpr std::size_t kMaxRefusalBody = 64 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(1);

// Windows sends ten unanswered probes before it gives a connection up: 3 s apart, a lost peer is
// found about 30 s after the first.
constexpr auto kKeepaliveProbeInterval = std::chrono::seconds(3);

// The completion of one kind of operation.
struct Slot {
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
  Signal changed;
};

// One connection: its handles, buffers and the completions of its operations. Pinned (it holds
// itself) while WinHTTP has handles with it as their context.
class WsState : public std::enable_shared_from_this<WsState> {
 public:
  // ---- WinHTTP's threads ----
  void Complete(Slot& s, DWORD error, DWORD bytes,
                WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (s.done) return;
      s.done = true;
      s.error = error;
      s.bytes = bytes;
      s.type = type;
    }
    s.changed.Notify();
    cv.notify_all();
  }

  void HandleClosed() {
    std::shared_ptr<WsState> keep;
    std::lock_guard<std::mutex> l(mu);
    if (--open_handles == 0) keep = std::move(self);
  }

  // ---- the owner's threads ----

  // Registers a handle that carries this state as its context.
  void Adopt() {
    std::lock_guard<std::mutex> l(mu);
    ++open_handles;
    self = shared_from_this();
  }

  // Starts an operation on the handle (unless the connection was closed) and waits for `slot`.
  Result<DWORD> Await(const Context& ctx, Slot& slot, const char* op,
                      const std::function<DWORD(HINTERNET)>& start, bool on_ws) {
    Error e = Start(slot, op, start, on_ws);
    if (e) return Fail(e);
    return Finish(ctx, slot, op);
  }

  Error Start(Slot& slot, const char* op, const std::function<DWORD(HINTERNET)>& start,
              bool on_ws) {
    {
      std::lock_guard<std::mutex> l(mu);
      slot.done = false;
    }
    std::lock_guard<std::mutex> l(handle_mu);
    HINTERNET h = on_ws ? ws : request;
    if (h == nullptr) return aborted ? aborted : Error(std::string(op) + ": connection closed");
    if (DWORD rc = start(h); rc != NO_ERROR) return ErrorFromCode(op, rc);
    return Error();
  }

  // Waits for the slot; ctx's end returns at once with its error, the operation continuing.
  Result<DWORD> Finish(const Context& ctx, Slot& slot, const char* op) {
    for (;;) {
      bool done = false;
      DWORD error = 0, bytes = 0;
      {
        std::lock_guard<std::mutex> l(mu);
        done = slot.done;
        error = slot.error;
        bytes = slot.bytes;
      }
      if (done) {
        if (error == 0) return bytes;
        // Never with `mu` held: a thread inside WinHTTP holds handle_mu and may need mu.
        std::lock_guard<std::mutex> hl(handle_mu);
        if (aborted) return Fail(aborted);
        return Fail(ErrorFromCode(op, error));
      }
      if (Select(ctx, {On(slot.changed)}) < 0) return Fail(ctx.Err());
    }
  }

  // Closes every handle; pending operations end with `why`. Idempotent.
  void Abort(const Error& why) {
    {
      std::lock_guard<std::mutex> l(handle_mu);
      if (!aborted) aborted = why;
      for (HINTERNET* h : {&ws, &request, &connect}) {
        if (*h != nullptr) WinHttpCloseHandle(*h);
        *h = nullptr;
      }
    }
    for (Slot* s : {&dial, &recv, &send, &shut}) Complete(*s, ERROR_WINHTTP_OPERATION_CANCELLED, 0);
  }

  std::string url;

  std::mutex handle_mu;  // never taken by the callbacks
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  HINTERNET ws = nullptr;
  Error aborted;

  // Taken by the callbacks; never held while calling WinHTTP.
  std::mutex mu;
  std::condition_variable cv;
  HINTERNET ws_seen = nullptr;  // the WebSocket handle, for telling completions apart
  int open_handles = 0;
  std::shared_ptr<WsState> self;
  Slot dial, recv, send, shut;

  std::wstring headers;
  std::vector<char> dial_buf = std::vector<char>(kChunk);
  std::vector<char> recv_buf = std::vector<char>(kChunk);
  std::string send_buf;
  std::string close_reason;
};

void CALLBACK OnWsStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* st = reinterpret_cast<WsState*>(context);
  if (st == nullptr) return;
  // The request handle's completions belong to the dial, the WebSocket handle's to its kind.
  bool on_request;
  {
    std::lock_guard<std::mutex> l(st->mu);
    on_request = st->ws_seen == nullptr || h != st->ws_seen;
  }
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      st->Complete(st->dial, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      st->Complete(st->dial, 0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (on_request) {
        st->Complete(st->dial, 0, length);
      } else {
        auto* s = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        st->Complete(st->recv, 0, s != nullptr ? s->dwBytesTransferred : 0,
                     s != nullptr ? s->eBufferType : WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      st->Complete(on_request ? st->dial : st->send, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      st->Complete(st->shut, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      if (on_request) {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        st->Complete(st->dial, r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
        break;
      }
      auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
      DWORD err = r != nullptr ? r->AsyncResult.dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      switch (r != nullptr ? r->Operation : WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) {
        case WINHTTP_WEB_SOCKET_SEND_OPERATION:
          st->Complete(st->send, err, 0);
          break;
        case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
          st->Complete(st->recv, err, 0);
          break;
        default:
          st->Complete(st->shut, err, 0);
          break;
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      st->HandleClosed();
      break;
    default:
      break;
  }
}

// The WinHTTP sessions of one dialer, one per proxy answer, opened on first use.
class Sessions {
 public:
  explicit Sessions(Duration tcp_keepalive) : tcp_keepalive_(tcp_keepalive) {}
  ~Sessions() {
    for (auto& [proxy, s] : sessions_) WinHttpCloseHandle(s);
  }

  Result<HINTERNET> For(const std::string& proxy) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = sessions_.find(proxy); it != sessions_.end()) return it->second;
    // A peer that vanished is found by TCP keep-alive probes; a lost path also fails the next
    // heartbeat's write on its retransmissions.
    auto opened =
        win::OpenSession({proxy, OnWsStatus, tcp_keepalive_, kKeepaliveProbeInterval, false});
    if (!opened) return Fail(opened.error());
    HINTERNET s = *opened;
    sessions_.emplace(proxy, s);
    return s;
  }

 private:
  const Duration tcp_keepalive_;
  std::mutex mu_;
  std::map<std::string, HINTERNET> sessions_;
};

// "HTTP/1.1 401 Unauthorized\r\nName: value\r\n..." into the refusal's headers.
void ParseRefusalHeaders(const std::string& raw, HandshakeRefused& r) {
  std::size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    std::size_t end = raw.find("\r\n", pos + 2);
    std::string line = raw.substr(pos + 2, end == std::string::npos ? end : end - pos - 2);
    pos = end;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    r.headers.Add(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b));
  }
}

class WinWebSocket final : public WebSocket {
 public:
  WinWebSocket(std::shared_ptr<WsState> st, std::shared_ptr<Sessions> sessions, std::size_t limit)
      : st_(std::move(st)), sessions_(std::move(sessions)), limit_(limit) {}
  ~WinWebSocket() override { st_->Abort(Error("websocket: connection released")); }

  Result<std::string> Read(const Context& ctx) override {
    for (;;) {
      if (read_err_) return Fail(read_err_);
      if (!receiving_) {
        Error e = st_->Start(st_->recv, "websocket receive", [&](HINTERNET h) {
          return WinHttpWebSocketReceive(h, st_->recv_buf.data(),
                                         static_cast<DWORD>(st_->recv_buf.size()), nullptr,
                                         nullptr);
        }, true);
        if (e) return Fail(Broken(e));
        receiving_ = true;
      }
      auto got = st_->Finish(ctx, st_->recv, "websocket receive");
      if (!got) {
        if (ctx.Canceled() && Is(got.error(), ctx.Err())) return Fail(ctx.Err());
        return Fail(Broken(got.error()));
      }
      receiving_ = false;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
      {
        std::lock_guard<std::mutex> l(st_->mu);
        type = st_->recv.type;
      }
      switch (type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
          return Fail(Broken(ClosedError()));
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
          return Fail(Broken(Error("websocket read: binary message received")));
        default:
          break;
      }
      if (partial_.size() + *got > limit_) {
        return Fail(Broken(Error("websocket read: message larger than " +
                                 std::to_string(limit_) + " bytes")));
      }
      partial_.append(st_->recv_buf.data(), *got);
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        std::string out = std::move(partial_);
        partial_.clear();
        return out;
      }
    }
  }

  Error Write(const Context& ctx, std::string_view text) override {
    std::lock_guard<std::mutex> w(write_mu_);
    if (ctx.Canceled()) return ctx.Err();
    // The previous frame, if its writer gave up waiting, must be out before this one starts.
    if (send_pending_) {
      auto prev = st_->Finish(ctx, st_->send, "websocket send");
      if (!prev && ctx.Canceled()) return ctx.Err();
      send_pending_ = false;
      if (!prev) return prev.error();
    }
    st_->send_buf.assign(text);
    Error e = st_->Start(st_->send, "websocket send", [&](HINTERNET h) {
      return WinHttpWebSocketSend(h, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                  st_->send_buf.data(), static_cast<DWORD>(st_->send_buf.size()));
    }, true);
    if (e) return e;
    send_pending_ = true;
    auto done = st_->Finish(ctx, st_->send, "websocket send");
    if (!done && ctx.Canceled()) return ctx.Err();
    send_pending_ = false;
    return done ? Error() : done.error();
  }

  bool Pings() const override { return false; }

  void Close(int code, std::string_view reason) override {
    std::lock_guard<std::mutex> w(write_mu_);
    if (closed_) return;
    closed_ = true;
    if (send_pending_) (void)st_->Finish(Context(), st_->send, "websocket send");
    st_->close_reason.assign(reason.substr(0, WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH));
    // The close frame goes out after the frames already sent; the peer's answer is not awaited
    // beyond a moment, and a receive still in flight is no obstacle.
    Error e = st_->Start(st_->shut, "websocket close", [&](HINTERNET h) {
      return WinHttpWebSocketShutdown(h, static_cast<USHORT>(code), st_->close_reason.data(),
                                      static_cast<DWORD>(st_->close_reason.size()));
    }, true);
    if (!e) {
      std::unique_lock<std::mutex> l(st_->mu);
      st_->cv.wait_for(l, kCloseWait, [&] { return st_->shut.done; });
    }
    st_->Abort(Error("websocket: connection closed"));
  }

 private:
  Error ClosedError() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD len = 0;
    DWORD rc = ERROR_INVALID_HANDLE;
    {
      std::lock_guard<std::mutex> l(st_->handle_mu);
      if (st_->ws != nullptr) {
        rc = WinHttpWebSocketQueryCloseStatus(st_->ws, &code, reason, sizeof reason - 1, &len);
      }
    }
    if (rc != NO_ERROR || code == 0) return ErrWebSocketClosed();
    return Error::WrapText(ErrWebSocketClosed().Text() + ": " + std::to_string(code) + " " +
                               std::string(reason, len),
                           ErrWebSocketClosed());
  }

  // Ends the connection with this error; every later Read gives it again.
  Error Broken(const Error& e) {
    read_err_ = e;
    st_->Abort(e);
    return e;
  }

  std::shared_ptr<WsState> st_;
  std::shared_ptr<Sessions> sessions_;  // outlive the handles made under them
  const std::size_t limit_;

  // Read's own (one reader at a time).
  bool receiving_ = false;
  std::string partial_;
  Error read_err_;

  std::mutex write_mu_;  // one frame at a time, whole
  bool send_pending_ = false;
  bool closed_ = false;
};

class WinHttpDialer final : public WebSocketDialer {
 public:
  explicit WinHttpDialer(const ClientOptions& o)
      : opts_(o), sessions_(std::make_shared<Sessions>(o.tcp_keepalive)) {}

  Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx,
                                          const WebSocketRequest& in) override {
    WebSocketRequest req = WithWebSocketDefaults(in);
    auto fail = [&](const Error& e) { return Fail(RequestError("GET", req.url, e)); };
    if (ctx.Canceled()) return fail(ctx.Err());
    Request probe;
    probe.url = HttpFormOfWebSocketURL(req.url);
    probe.headers = req.headers;
    if (req.url.rfind("ws://", 0) != 0 && req.url.rfind("wss://", 0) != 0) {
      return fail(Error("websocket: URL must be ws or wss"));
    }
    if (Error e = ValidateRequest(probe)) return fail(e);
    Url u = *ParseHttpUrl(probe.url);
    bool secure = u.scheme == "https";

    std::string proxy_name;
    std::optional<Url> proxy_url;
    if (opts_.proxy) {
      auto p = opts_.proxy->ForRequest(ctx, probe);
      if (!p) return fail(Error::Wrap("proxy", p.error()));
      if (*p) {
        // The error names the address without its credentials.
        auto pu = ParseProxy(**p);
        if (!pu) return fail(pu.error());
        proxy_name = pu->host + ":" + pu->PortOrDefault();
        proxy_url = std::move(*pu);
      }
    }
    auto session = sessions_->For(proxy_name);
    if (!session) return fail(session.error());

    auto st = std::make_shared<WsState>();
    st->url = req.url;
    Error e = Handshake(ctx, *session, u, secure, req, proxy_url, st);
    if (e) {
      st->Abort(e);
      return fail(ctx.Canceled() ? ctx.Err() : e);
    }
    return std::unique_ptr<WebSocket>(
        std::make_unique<WinWebSocket>(std::move(st), sessions_, req.read_limit));
  }

 private:
  Error Handshake(const Context& ctx, HINTERNET session, const Url& u, bool secure,
                  const WebSocketRequest& req, const std::optional<Url>& proxy_url,
                  const std::shared_ptr<WsState>& st) {
    INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(u.PortOrDefault()));
    HINTERNET connect = WinHttpConnect(session, ToWide(u.Hostname()).c_str(), port, 0);
    if (connect == nullptr) return ErrorFromCode("WinHttpConnect", GetLastError());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                  (secure ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET request =
        WinHttpOpenRequest(connect, L"GET", ToWide(u.RequestURI()).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request == nullptr) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(connect);
      return ErrorFromCode("WinHttpOpenRequest", err);
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(st.get());
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    {
      std::lock_guard<std::mutex> l(st->handle_mu);
      st->connect = connect;
      st->request = request;
    }
    st->Adopt();
    if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return ErrorFromCode("upgrade to websocket", GetLastError());
    }
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    int limit = static_cast<int>(Millis(req.handshake_timeout));
    WinHttpSetTimeouts(request, limit, limit, limit, limit);
    for (const auto& [name, value] : req.headers.fields()) {
      st->headers += ToWide(name) + L": " + ToWide(value) + L"\r\n";
    }

    std::weak_ptr<WsState> weak = st;
    auto cancel_id = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) s->Abort(ErrCanceled());
    });
    struct Unhook {
      const Context& c;
      std::uint64_t id;
      ~Unhook() { c.RemoveOnCancel(id); }
    } unhook{ctx, cancel_id};

    auto step = [&](const char* op, const std::function<DWORD(HINTERNET)>& start) {
      return st->Await(ctx, st->dial, op, start, false);
    };
    DWORD code = 0;
    std::string raw;
    // One round: the upgrade request out, the answer's status and header in.
    auto round = [&]() -> Error {
      auto sent = step("send request", [&](HINTERNET h) -> DWORD {
        return WinHttpSendRequest(
                   h, st->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : st->headers.c_str(),
                   static_cast<DWORD>(st->headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                   reinterpret_cast<DWORD_PTR>(st.get()))
                   ? NO_ERROR
                   : GetLastError();
      });
      if (!sent) return sent.error();
      auto received = step("receive response", [](HINTERNET h) -> DWORD {
        return WinHttpReceiveResponse(h, nullptr) ? NO_ERROR : GetLastError();
      });
      if (!received) return received.error();

      {
        std::lock_guard<std::mutex> l(st->handle_mu);
        if (st->request == nullptr) return st->aborted;
        DWORD len = sizeof code;
        if (!WinHttpQueryHeaders(st->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &len,
                                 WINHTTP_NO_HEADER_INDEX)) {
          return ErrorFromCode("query status", GetLastError());
        }
        DWORD bytes = 0;
        WinHttpQueryHeaders(st->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                            WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                            WINHTTP_NO_HEADER_INDEX);
        std::wstring wide(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
        if (WinHttpQueryHeaders(st->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                WINHTTP_HEADER_NAME_BY_INDEX, wide.data(), &bytes,
                                WINHTTP_NO_HEADER_INDEX)) {
          wide.resize(bytes / sizeof(wchar_t));
          raw = FromWide(wide);
        }
      }
      return Error();
    };
    if (Error e = round()) return e;
    // A proxy that wants credentials answers 407; they are set for the proxy with the scheme
    // it offers and the upgrade goes out once more (see the HTTP client).
    if (code == 407 && proxy_url) {
      auto creds = ProxyCredentialsOf(*proxy_url);
      if (!creds) return ProxyAuthError(false);
      {
        std::lock_guard<std::mutex> l(st->handle_mu);
        if (st->request == nullptr) return st->aborted;
        if (Error e = win::AnswerProxyChallenge(st->request, *creds)) return e;
      }
      if (Error e = round()) return e;
      if (code == 407) return ProxyAuthError(true);
    }
    if (code != 101) return Refused(ctx, st, static_cast<int>(code), raw);

    std::lock_guard<std::mutex> l(st->handle_mu);
    if (st->request == nullptr) return st->aborted;
    HINTERNET ws = WinHttpWebSocketCompleteUpgrade(st->request, context);
    if (ws == nullptr) return ErrorFromCode("WinHttpWebSocketCompleteUpgrade", GetLastError());
    {
      std::lock_guard<std::mutex> sl(st->mu);
      ++st->open_handles;
      st->ws_seen = ws;
    }
    st->ws = ws;
    // The request handle has done its part; the WebSocket handle lives on without it.
    WinHttpCloseHandle(st->request);
    st->request = nullptr;
    return Error();
  }

  Error Refused(const Context& ctx, const std::shared_ptr<WsState>& st, int code,
                const std::string& raw) {
    auto d = std::make_shared<HandshakeRefused>();
    d->url = st->url;
    d->status_code = code;
    std::string_view reason = StatusText(code);
    d->status = std::to_string(code) + (reason.empty() ? "" : " " + std::string(reason));
    ParseRefusalHeaders(raw, *d);
    while (d->body.size() < kMaxRefusalBody) {
      auto avail = st->Await(ctx, st->dial, "query data available", [](HINTERNET h) -> DWORD {
        return WinHttpQueryDataAvailable(h, nullptr) ? NO_ERROR : GetLastError();
      }, false);
      if (!avail || *avail == 0) break;
      auto want = static_cast<DWORD>(
          std::min<std::size_t>({*avail, st->dial_buf.size(), kMaxRefusalBody - d->body.size()}));
      auto got = st->Await(ctx, st->dial, "read response", [&](HINTERNET h) -> DWORD {
        return WinHttpReadData(h, st->dial_buf.data(), want, nullptr) ? NO_ERROR : GetLastError();
      }, false);
      if (!got || *got == 0) break;
      d->body.append(st->dial_buf.data(), *got);
    }
    std::string text = "websocket: upgrade refused: " + d->status;
    return Error::Typed(std::move(text), std::move(d));
  }

  const ClientOptions opts_;
  std::shared_ptr<Sessions> sessions_;
};

}  // namespace

std::shared_ptr<WebSocketDialer> NewWebSocketDialer(const ClientOptions& options) {
  return std::make_shared<WinHttpDialer>(options);
}

}  // namespace tobrinel::net
