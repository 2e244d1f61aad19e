// The libcurl backend. One worker thread owns one multi handle: its connection cache is the pool
// of kept-alive connections for every request of this client, whatever thread asked. Callers hand
// transfers to the worker through a small command list and wake it with curl_multi_wakeup, which
// is also how a cancelled Context stops a transfer at once instead of at the next time-out.
//
// Response bodies stream: the worker appends what arrives to the transfer's buffer and pauses
// the transfer when the reader falls behind, so a large download never piles up in memory.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tobrinel::net {

namespace {

using Steady = std::chrono::steady_clock;

// How much of a response body may wait for its reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 1 << 20;

struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Set up by the caller before the worker sees the transfer; afterwards the worker's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  std::unique_ptr<BodySource> upload;
  std::uint64_t upload_size = 0;
  bool has_body = false;
  bool via_proxy = false;
  bool proxy_credentials = false;  // the proxy address names a user
  Duration header_timeout{};
  char errbuf[CURL_ERROR_SIZE] = {};

  // The worker's own state.
  std::uint64_t uploaded = 0;
  bool connected = false;                     // set up (TCP and TLS), the request is starting
  std::optional<Steady::time_point> sent_at;  // when the request was completely written
  Error upload_error;
  bool head_seen = false;
  int code = 0;
  std::string reason;
  std::string proto;
  std::vector<Headers::Field> head;

  // Shared between the worker and the reader; guarded by mu.
  std::mutex mu;
  bool head_done = false;
  bool finished = false;
  Error error;
  int status_code = 0;
  std::string status;
  std::string status_proto;
  Headers headers;
  std::string buf;
  std::size_t buf_off = 0;
  bool paused = false;
  bool unpause_requested = false;

  // Notified after every change of the shared state.
  Signal changed;
};

struct Command {
  enum Kind { kAdd, kRemove, kUnpause } kind;
  std::shared_ptr<Transfer> t;
  Error why;
};

// What the client, its transfers and their cancel hooks share; outlives the client while a
// response or a hook still refers to it.
struct Shared {
  std::mutex mu;
  CURLM* multi = nullptr;
  bool closed = false;
  std::vector<Command> commands;

  // False once the client is closing: the command will never run.
  bool Post(Command c) {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return false;
    commands.push_back(std::move(c));
    curl_multi_wakeup(multi);
    return true;
  }
};

// Why a transfer ended, as its caller sees it. The Context's cancel hook removes the transfer
// with ErrCanceled, since a hook cannot tell why its Context ended; the caller reports the
// Context's own error instead, so that a deadline is the deadline error whether the hook or the
// waiting thread noticed the end first.
Error TransferError(const Context& ctx, const Error& err) {
  if (Is(err, ErrCanceled()) && ctx.Canceled()) return ctx.Err();
  return err;
}

Error CurlError(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return Error(errbuf);
  return Error(curl_easy_strerror(code));
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ---- callbacks, all on the worker thread ----

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Trailers of a chunked body arrive here too; the header is already published by then.
  if (t->head_seen) return len;
  std::string_view line = TrimView(std::string_view(data, len));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx answer, or the final one.
    auto sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : TrimView(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    std::string_view num = rest.substr(0, sp2);
    t->code = 0;
    for (char c : num) {
      if (c < '0' || c > '9') {
        t->code = 0;
        break;
      }
      t->code = t->code * 10 + (c - '0');
    }
    t->reason = sp2 == std::string_view::npos ? "" : std::string(TrimView(rest.substr(sp2 + 1)));
    t->head.clear();
    return len;
  }
  if (line.empty()) {
    if (t->code < 200) return len;
    t->head_seen = true;
    {
      std::lock_guard<std::mutex> l(t->mu);
      t->status_code = t->code;
      std::string reason = t->reason.empty() ? std::string(StatusText(t->code)) : t->reason;
      t->status = std::to_string(t->code) + (reason.empty() ? "" : " " + reason);
      t->status_proto = t->proto;
      for (auto& [name, value] : t->head) t->headers.Add(name, value);
      t->head_done = true;
    }
    t->changed.Notify();
    return len;
  }
  if ((data[0] == ' ' || data[0] == '\t') && !t->head.empty()) {
    // An obsolete folded continuation line belongs to the previous field.
    std::string& value = t->head.back().second;
    value += ' ';
    value.append(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->head.emplace_back(TrimView(line.substr(0, colon)), TrimView(line.substr(colon + 1)));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  {
    std::lock_guard<std::mutex> l(t->mu);
    if (t->buf.size() - t->buf_off >= kMaxBuffered) {
      // curl keeps this piece and offers it again once the reader has made room and unpaused.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf.append(data, len);
  }
  t->changed.Notify();
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->upload->Read(buf, size * n);
  if (!got) {
    t->upload_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += *got;
  if (*got == 0 || t->uploaded >= t->upload_size) t->sent_at = Steady::now();
  return *got;
}

// curl rewinds the body when it must send the request again (for example on a kept-alive
// connection that the server had closed in the meantime).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (Error e = t->upload->Rewind()) {
    t->upload_error = e;
    return CURL_SEEKFUNC_FAIL;
  }
  t->uploaded = 0;
  t->sent_at.reset();
  return CURL_SEEKFUNC_OK;
}

// Called once the connection is ready and the request is about to go out.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  if (!t->has_body || t->upload_size == 0) {
    t->sent_at = Steady::now();
  } else {
    t->sent_at.reset();
  }
  return CURL_PREREQFUNC_OK;
}

class CurlBody final : public BodyReader {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::shared_ptr<Shared> s, Context ctx,
           std::uint64_t cancel_id)
      : t_(std::move(t)), s_(std::move(s)), ctx_(std::move(ctx)), cancel_id_(cancel_id) {}
  ~CurlBody() override { Close(); }

  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (closed_) return Fail(Error("read on closed response body"));
    for (;;) {
      if (ctx_.Canceled()) return Fail(Failed(ctx_.Err()));
      std::size_t k = 0;
      bool unpause = false;
      {
        std::lock_guard<std::mutex> l(t_->mu);
        std::size_t avail = t_->buf.size() - t_->buf_off;
        if (avail > 0) {
          k = std::min(n, avail);
          std::copy_n(t_->buf.data() + t_->buf_off, k, out);
          t_->buf_off += k;
          if (t_->buf_off == t_->buf.size()) {
            t_->buf.clear();
            t_->buf_off = 0;
          } else if (t_->buf_off > 65536 && t_->buf_off > t_->buf.size() / 2) {
            t_->buf.erase(0, t_->buf_off);
            t_->buf_off = 0;
          }
          if (t_->paused && !t_->unpause_requested &&
              t_->buf.size() - t_->buf_off < kMaxBuffered / 2) {
            t_->unpause_requested = true;
            unpause = true;
          }
        } else if (t_->finished) {
          if (t_->error) return Fail(Failed(TransferError(ctx_, t_->error)));
          return std::size_t{0};
        }
      }
      if (unpause) s_->Post(Command{Command::kUnpause, t_, Error()});
      if (k > 0) return k;
      if (Select(ctx_, {On(t_->changed)}) < 0) return Fail(Failed(ctx_.Err()));
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ctx_.RemoveOnCancel(cancel_id_);
    bool finished;
    {
      std::lock_guard<std::mutex> l(t_->mu);
      finished = t_->finished;
    }
    if (!finished) s_->Post(Command{Command::kRemove, t_, Error("response body closed")});
  }

 private:
  Error Failed(const Error& cause) const { return RequestError(t_->method, t_->url, cause); }

  std::shared_ptr<Transfer> t_;
  std::shared_ptr<Shared> s_;
  Context ctx_;
  std::uint64_t cancel_id_;
  bool closed_ = false;
};

std::once_flag g_curl_init;

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const ClientOptions& o) : opts_(o), s_(std::make_shared<Shared>()) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(opts_.max_idle_connections));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    s_->multi = multi_;
    worker_ = std::thread([this] { Loop(); });
  }

  ~CurlClient() override {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      s_->closed = true;
      curl_multi_wakeup(multi_);
    }
    worker_.join();
    // Commands that came in after the worker's last round never ran.
    std::vector<Command> left;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      left.swap(s_->commands);
    }
    for (auto& c : left) {
      if (c.kind == Command::kAdd) Complete(c.t, ErrClientClosed());
    }
    while (!active_.empty()) Finish(active_.begin()->second, ErrClientClosed());
    curl_multi_cleanup(multi_);
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    if (Error e = ValidateRequest(req)) return Fail(RequestError(req, e));
    if (ctx.Canceled()) return Fail(RequestError(req, ctx.Err()));
    std::optional<std::string> proxy;
    if (opts_.proxy) {
      auto p = opts_.proxy->ForRequest(ctx, req);
      if (!p) return Fail(RequestError(req, Error::Wrap("proxy", p.error())));
      proxy = *p;
    }
    auto t = std::make_shared<Transfer>();
    if (Error e = Setup(*t, req, proxy)) return Fail(RequestError(req, e));

    std::weak_ptr<Transfer> weak = t;
    std::shared_ptr<Shared> s = s_;
    std::uint64_t cancel_id = ctx.OnCancel([weak, s] {
      if (auto tt = weak.lock()) s->Post(Command{Command::kRemove, tt, ErrCanceled()});
    });
    // From here on only `s` is used: the client may be destroyed while this thread waits.
    if (!s->Post(Command{Command::kAdd, t, Error()})) {
      ctx.RemoveOnCancel(cancel_id);
      return Fail(RequestError(req, ErrClientClosed()));
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> l(t->mu);
        if (t->head_done) break;
        if (t->finished) {
          ctx.RemoveOnCancel(cancel_id);
          return Fail(
              RequestError(req, t->error ? TransferError(ctx, t->error) : Error("no response")));
        }
      }
      if (Select(ctx, {On(t->changed)}) < 0) {
        ctx.RemoveOnCancel(cancel_id);
        s->Post(Command{Command::kRemove, t, ctx.Err()});
        return Fail(RequestError(req, ctx.Err()));
      }
    }
    Response r;
    {
      std::lock_guard<std::mutex> l(t->mu);
      r.status_code = t->status_code;
      r.status = t->status;
      r.proto = t->status_proto;
      r.headers = t->headers;
    }
    r.method = req.method;
    r.url = req.url;
    r.body = std::make_unique<CurlBody>(t, s, ctx, cancel_id);
    // curl sends the proxy's credentials from the start (Basic); a 407 all the same means the
    // proxy wants none of them or other ones, and no caller could act on its page.
    if (t->via_proxy && r.status_code == 407) {
      r.body->Close();
      return Fail(RequestError(req, ProxyAuthError(t->proxy_credentials)));
    }
    return r;
  }

 private:
  Error Setup(Transfer& t, const Request& req, const std::optional<std::string>& proxy) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    t.method = req.method;
    t.url = req.url;
    // curl's own complaint about a malformed proxy quotes the address with its password.
    if (proxy) {
      auto p = ParseProxy(*proxy);
      if (!p) return p.error();
      t.via_proxy = true;
      t.proxy_credentials = ProxyCredentialsOf(*p).has_value();
    }
    t.header_timeout = opts_.response_header_timeout;
    t.has_body = req.body.present();
    if (t.has_body) {
      auto src = req.body.Open();
      if (!src) return src.error();
      t.upload = std::move(*src);
      t.upload_size = req.body.size();
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) return Error("curl_easy_init failed");
    t.easy = e;
    auto secs = [](Duration d) { return static_cast<long>(duration_cast<seconds>(d).count()); };

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     opts_.disable_http2 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // curl bounds the whole connection set-up (TCP and TLS) with one limit; the two phases'
    // limits add up to the longest set-up that the separate limits would allow.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(duration_cast<milliseconds>(opts_.connect_timeout +
                                                                   opts_.tls_handshake_timeout)
                                           .count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs(opts_.tcp_keepalive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs(opts_.tcp_keepalive));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs(opts_.idle_connection_timeout));
    // An empty proxy also keeps curl from reading the proxy variables on its own: the Proxy
    // decides, nothing else.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    bool sends_body =
        t.has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      if (!t.upload) {
        t.upload = std::move(*Body::Bytes("").Open());
      }
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload_size));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : req.headers.fields()) {
      // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Only what the caller asked for goes on the wire: no curl defaults for these.
    if (!req.headers.Has("Expect")) add("Expect:");
    if (!req.headers.Has("Accept")) add("Accept:");
    if (sends_body && !req.headers.Has("Content-Type")) add("Content-Type:");
    t.header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return Error();
  }

  void Loop() {
    for (;;) {
      std::vector<Command> cmds;
      bool stop;
      {
        std::lock_guard<std::mutex> l(s_->mu);
        cmds.swap(s_->commands);
        stop = s_->closed;
      }
      for (auto& c : cmds) Handle(c);
      if (stop) return;
      int running = 0;
      curl_multi_perform(multi_, &running);
      Reap();
      int wait_ms = CheckDeadlines();
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  void Handle(Command& c) {
    switch (c.kind) {
      case Command::kAdd: {
        CURLMcode rc = curl_multi_add_handle(multi_, c.t->easy);
        if (rc != CURLM_OK) {
          Complete(c.t, Error(curl_multi_strerror(rc)));
          return;
        }
        active_[c.t->easy] = c.t;
        return;
      }
      case Command::kRemove:
        if (c.t->easy != nullptr && active_.count(c.t->easy)) Finish(c.t, c.why);
        return;
      case Command::kUnpause:
        if (c.t->easy != nullptr && active_.count(c.t->easy)) {
          {
            std::lock_guard<std::mutex> l(c.t->mu);
            c.t->paused = false;
            c.t->unpause_requested = false;
          }
          // May deliver the held-back piece right here, through OnWrite.
          curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
        }
        return;
    }
  }

  void Reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = active_.find(m->easy_handle);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode code = m->data.result;
      Error err;
      if (t->upload_error) {
        err = t->upload_error;
      } else if (code == CURLE_OPERATION_TIMEDOUT && !t->connected) {
        err = ErrConnectTimeout();
      } else if (code != CURLE_OK) {
        // A tunnel that the proxy refused for want of credentials is named as such; curl's
        // own text only gives the status.
        long connect_code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        err =
            connect_code == 407 ? ProxyAuthError(t->proxy_credentials) : CurlError(code, t->errbuf);
      } else if (!t->head_seen) {
        err = Error("connection closed before the response header");
      }
      Finish(t, err);
    }
  }

  // Fails transfers whose response header is overdue; returns how long the worker may sleep.
  int CheckDeadlines() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto now = Steady::now();
    long long wait = 1000;
    std::vector<std::shared_ptr<Transfer>> overdue;
    for (auto& [easy, t] : active_) {
      if (t->head_seen || !t->sent_at) continue;
      auto deadline = *t->sent_at + t->header_timeout;
      if (now >= deadline) {
        overdue.push_back(t);
      } else {
        wait = std::min<long long>(wait, duration_cast<milliseconds>(deadline - now).count() + 1);
      }
    }
    for (auto& t : overdue) Finish(t, ErrResponseHeaderTimeout());
    return static_cast<int>(wait);
  }

  // Takes the transfer out of the multi handle and publishes its end.
  void Finish(std::shared_ptr<Transfer> t, const Error& err) {
    if (t->easy != nullptr) {
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->header_list != nullptr) {
      curl_slist_free_all(t->header_list);
      t->header_list = nullptr;
    }
    Complete(t, err);
  }

  static void Complete(const std::shared_ptr<Transfer>& t, const Error& err) {
    {
      std::lock_guard<std::mutex> l(t->mu);
      if (!t->finished) {
        t->finished = true;
        t->error = err;
      }
    }
    t->changed.Notify();
  }

  const ClientOptions opts_;
  std::shared_ptr<Shared> s_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // worker only
  std::thread worker_;
};

}  // namespace

std::unique_ptr<HttpClient> NewBackend(const ClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace tobrinel::net
