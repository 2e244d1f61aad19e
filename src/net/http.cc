/*
 * Holds the HTTP values that callers and the curl backend pass between them: header lists, request
 * bodies, request checks, response handles and shared errors. On the way out, ValidateRequest
 * checks a request before any transfer is set up, and Body::Open then yields a source with its own
 * read position, which the worker drains and rewinds if curl has to send again. On the way back,
 * Response owns the body reader and closes it when it is closed, overwritten or destroyed, which
 * stops a transfer still running. Failures go through RequestError, so their text names the method
 * and the redacted URL.
 */
#include "net/http.h"

#include <algorithm>

#include "base/files.h"
#include "base/sys.h"
#include "net/url.h"

namespace tobrinel::net {

// Folds ASCII letters only and ignores the locale, so "Content-Type" matches "content-type" while
// bytes outside A-Z must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- Headers ----

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

// Drops every field of that name, so the new one lands at the end rather than in the old place.
// The arguments must not view into this list's own fields, because Del runs before Add copies
// them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Keeps existing fields of the same name, as repeated headers such as Set-Cookie need.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// The first match wins. An absent field and one with an empty value both give ""; Has tells them
// apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ---- Body ----

namespace {

// Shares the immutable string with the Body, so opening copies no data and each source moves only
// its own pos_.
class BytesSource final : public BodySource {
 public:
  explicit BytesSource(std::shared_ptr<const std::string> b) : b_(std::move(b)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes and n = 4 the
    // reads give 4, 4, 2 and then 0, which means the end.
    std::size_t k = std::min(n, b_->size() - pos_);
    std::copy_n(b_->data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Error Rewind() override {
    pos_ = 0;
    return Error();
  }

 private:
  std::shared_ptr<const std::string> b_;
  std::size_t pos_ = 0;
};

// Delivers exactly r_.length bytes starting at r_.offset. Open must succeed before Read or Rewind,
// since f_ is null until then.
class FileSource final : public BodySource {
 public:
  explicit FileSource(FileRange r) : r_(std::move(r)) {}

  // Opened with sharing: the file's owner may save, rename or delete it while a part of it is
  // on the way.
  Error Open() {
    auto f = sys::OpenRead(r_.path);
    if (!f) return f.error();
    f_ = std::move(*f);
    // The fresh handle has to be moved to the start of the range before the first Read.
    return Rewind();
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::uint64_t left = r_.length - done_;
    if (left == 0) return std::size_t{0};
    // The minimum is taken in 64 bits, so a range longer than size_t can hold is not cut short
    // before the comparison.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    auto read = f_->Read(buf, want);
    if (!read) return Fail(read.error());
    auto got = static_cast<std::int64_t>(*read);
    // The body length was announced from the range, so a file that has shrunk is an error and not
    // a normal end. With length 100 and only 60 bytes available, the next read reports 40 bytes
    // missing.
    if (got <= 0) {
      return Fail(Error("read " + r_.path + ": file ended " + std::to_string(left) +
                        " bytes before the end of the range"));
    }
    done_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  Error Rewind() override {
    if (Error e = f_->Seek(r_.offset)) return e;
    done_ = 0;
    return Error();
  }

 private:
  FileRange r_;
  std::unique_ptr<sys::ReadFile> f_;
  std::uint64_t done_ = 0;
};

}  // namespace

Body Body::Bytes(std::string data) {
  Body b;
  b.kind_ = Kind::kBytes;
  b.bytes_ = std::make_shared<const std::string>(std::move(data));
  return b;
}

// Touches no file: a missing or unreadable path shows up only in Open, and size() reports the
// range's length as given.
Body Body::File(FileRange range) {
  Body b;
  b.kind_ = Kind::kFile;
  b.file_ = std::move(range);
  return b;
}

std::uint64_t Body::size() const {
  switch (kind_) {
    case Kind::kNone:
      return 0;
    case Kind::kBytes:
      return bytes_->size();
    case Kind::kFile:
      return file_.length;
  }
  return 0;
}

// The view stays valid only while the shared string lives. A file body gives an empty view, just
// like no body.
std::string_view Body::bytes() const {
  return kind_ == Kind::kBytes ? std::string_view(*bytes_) : std::string_view();
}

Result<std::unique_ptr<BodySource>> Body::Open() const {
  switch (kind_) {
    case Kind::kNone:
      // No body still yields a usable source that ends at once, so callers need no null check.
      return std::make_unique<BytesSource>(std::make_shared<const std::string>());
    case Kind::kBytes:
      return std::make_unique<BytesSource>(bytes_);
    case Kind::kFile: {
      auto src = std::make_unique<FileSource>(file_);
      if (Error e = src->Open()) return Fail(e);
      return std::unique_ptr<BodySource>(std::move(src));
    }
  }
  return Fail(Error("unknown body kind"));
}

// ---- request checks ----

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // all_of is true for an empty string, hence the separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

}  // namespace

Error ValidateRequest(const Request& req) {
  if (!IsToken(req.method)) return Error("invalid method \"" + req.method + "\"");
  if (auto u = ParseHttpUrl(req.url); !u) return u.error();
  for (const auto& [name, value] : req.headers.fields()) {
    if (!IsToken(name)) return Error("invalid header field name \"" + name + "\"");
    for (char c : value) {
      // CR or LF would end the header line early and turn the rest of the value into another
      // header; NUL would cut the line short where it is passed on as a C string.
      if (c == '\r' || c == '\n' || c == '\0') {
        return Error("invalid header field value for \"" + name + "\"");
      }
    }
  }
  return Error();
}

Error RequestError(const Request& req, const Error& cause) {
  return RequestError(req.method, req.url, cause);
}

// Takes the bare strings so that a body reader, which outlives the Request, can report errors in
// the same form.
Error RequestError(const std::string& method, const std::string& url, const Error& cause) {
  return Error::WrapText(method + " \"" + RedactUrl(url) + "\": " + cause.Text(), cause);
}

// ---- Response ----

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // The old body must be closed before its reader is replaced; the self-check keeps an
    // assignment to itself from closing a live body.
    Close();
    status_code = o.status_code;
    status = std::move(o.status);
    proto = std::move(o.proto);
    headers = std::move(o.headers);
    method = std::move(o.method);
    url = std::move(o.url);
    body = std::move(o.body);
  }
  return *this;
}

Response::~Response() { Close(); }

Result<std::size_t> Response::Read(char* buf, std::size_t n) {
  if (!body) return std::size_t{0};
  return body->Read(buf, n);
}

Result<std::string> Response::ReadAll(std::uint64_t max_bytes) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so the result never exceeds the limit, and a body of exactly
    // max_bytes passes. With a limit of 20000, pieces of 16384 and 3616 fit, and one more byte
    // fails. What was read so far is then discarded, and closing stops the rest of the download.
    if (out.size() + *n > max_bytes) {
      Close();
      return Fail(ErrBodyTooLarge());
    }
    out.append(buf, *n);
  }
}

void Response::Close() {
  // The reader stays in place, so a later Read is answered by the closed reader and not as a
  // normal end.
  if (body) body->Close();
}

const Error& ErrBodyTooLarge() {
  static const Error e("response body larger than the limit");
  return e;
}

const Error& ErrResponseHeaderTimeout() {
  static const Error e("timeout awaiting response headers");
  return e;
}

const Error& ErrConnectTimeout() {
  static const Error e("timeout setting up the connection");
  return e;
}

const Error& ErrTooManyRedirects() {
  static const Error e("stopped after 10 redirects");
  return e;
}

const Error& ErrClientClosed() {
  static const Error e("http client closed");
  return e;
}

ClientOptions WithDefaults(ClientOptions o) {
  using std::chrono::seconds;
  auto def = [](Duration& d, Duration v) {
    // Zero and negative both mean "not set", so a limit cannot be switched off this way. Two unset
    // set-up limits become 15 s each, which the curl backend adds up to 30 s.
    if (d <= Duration::zero()) d = v;
  };
  def(o.connect_timeout, seconds(15));
  def(o.tls_handshake_timeout, seconds(15));
  def(o.response_header_timeout, seconds(45));
  def(o.idle_connection_timeout, seconds(90));
  def(o.tcp_keepalive, seconds(30));
  if (o.max_idle_connections <= 0) o.max_idle_connections = 10;
  return o;
}

// Fills in for a status line without a reason, as in HTTP/2: 404 becomes "404 Not Found". An
// unlisted code gives "", which leaves the bare number as the status.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace tobrinel::net
