/*
 * Reads the parts of an HTTP request that handlers need and builds the answers they return.
 * Lookups work on the still-encoded path and query: both are cut at their separators first and
 * each piece is decoded afterwards, so an escaped separator stays data. Failures in decoding
 * travel as nullopt rather than exceptions. The JSON error answers all go through one builder,
 * while storage answers are assembled as XML text with escaped values.
 */
#include "http.h"

#include "util.h"

#include <algorithm>
#include <cctype>

namespace tobrinel::devserver {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// A pair whose key or value has a malformed escape is skipped, not fatal: for "a=%zz&a=1", asking
// for "a" gives "1". A key without "=" counts as present with an empty value.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = PercentDecode(pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

std::string Request::Bearer() const {
  std::string h = Header("authorization");
  // The scheme name is case-insensitive (RFC 7235); the credential is taken as it stands.
  if (h.size() < 7 || Lower(h.substr(0, 7)) != "bearer ") return std::string();
  std::string token = h.substr(7);
  auto b = token.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  auto e = token.find_last_not_of(' ');
  return token.substr(b, e - b + 1);
}

// Replaces the value when the name matches in any letter case, keeping the spelling already
// stored; otherwise the header is appended, so insertion order is kept.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return std::string();
}

// The parameter type is qualified because inside Response the plain name Json means this function.
Response Response::Json(int status, const devserver::Json& body) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  // Replacing invalid UTF-8 keeps a stray byte in a stored message from failing a whole answer.
  r.body = body.dump(-1, ' ', false, devserver::Json::error_handler_t::replace);
  return r;
}

Response BadRequest(std::string_view message) {
  return Response::Error(400, "invalid_request", message);
}

Response Response::Error(int status, std::string_view code, std::string_view message) {
  devserver::Json body;
  body["code"] = code;
  body["message"] = message;
  return Json(status, body);
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::StorageError(int status, std::string_view code, std::string_view message) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/xml");
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + MarkupEscape(code) +
           "</Code><Message>" + MarkupEscape(message) + "</Message></Error>";
  return r;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the view, so "%4" at the end is refused. In "%2F" they give 2
      // * 16 + 15 = 47, the slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty()) continue;
    // Decoding after the split keeps "a%2Fb" as one segment, "a/b"; one malformed segment rejects
    // the whole path.
    auto d = PercentDecode(seg, false);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taking bytes as unsigned keeps std::isalnum defined and the digit index within 0 to 15 for
  // bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Each input character is handled once, so the ampersands added here are not escaped again; text
// that already holds "&lt;" becomes "&amp;lt;".
std::string MarkupEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tobrinel::devserver
