#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tobrinel::net {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Keeps a component in escaped form: existing escapes must be well formed; characters that may
// not appear raw on the wire (space, quotes, non-ASCII bytes, ...) are escaped. Control
// characters are refused rather than escaped: they only ever come from broken or hostile input.
Result<std::string> NormalizeComponent(std::string_view s, std::string_view allowed_extra) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return Fail(Error("invalid control character in URL"));
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // The escape is not quoted: it may sit in a signature or a password.
        return Fail(Error("invalid URL escape"));
      }
      out += s.substr(i, 3);
      i += 2;
      continue;
    }
    if (IsUnreserved(static_cast<char>(c)) ||
        std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos ||
        allowed_extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return true;
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    for (char c : h.substr(1, h.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.' && c != '%' && !IsAlpha(c)) return false;
    }
    return true;
  }
  for (char c : h) {
    if (!IsUnreserved(c) && c != '%' &&
        std::string_view("!$&'()*+,;=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string input(in);
  std::string out;
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) {
      input.erase(0, 3);
    } else if (input.rfind("./", 0) == 0) {
      input.erase(0, 2);
    } else if (input.rfind("/./", 0) == 0) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.rfind("/../", 0) == 0 || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      std::size_t start = input[0] == '/' ? 1 : 0;
      std::size_t next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      out += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + query;
  return out;
}

std::string Url::DecodedPath() const {
  auto p = Unescape(path);
  return p ? *p : path;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += HostPort();
    if (!path.empty() && path[0] != '/') out += "/";
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  Url u = *this;
  u.userinfo.clear();
  u.query.clear();
  u.has_query = false;
  u.fragment.clear();
  u.has_fragment = false;
  return u.String();
}

Url Url::Resolve(const Url& ref) const {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  if (ref.has_authority) {
    t = ref;
    t.scheme = scheme;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = scheme;
  t.userinfo = userinfo;
  t.host = host;
  t.port = port;
  t.has_authority = has_authority;
  if (ref.path.empty()) {
    t.path = path;
    t.has_query = ref.has_query || has_query;
    t.query = ref.has_query ? ref.query : query;
  } else {
    if (ref.path[0] == '/') {
      t.path = RemoveDotSegments(ref.path);
    } else {
      std::string merged;
      if (has_authority && path.empty()) {
        merged = "/" + ref.path;
      } else {
        auto slash = path.rfind('/');
        merged =
            (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ref.path;
      }
      t.path = RemoveDotSegments(merged);
    }
    t.has_query = ref.has_query;
    t.query = ref.query;
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::string_view rest = text;
  for (char c : text) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return Fail(Error("invalid control character in URL"));
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = NormalizeComponent(rest.substr(hash + 1), "?#");
    if (!frag) return Fail(frag.error());
    u.fragment = *frag;
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+", "-" and "." after a first letter, ended by ":"; a colon
  // after any other character belongs to a relative path.
  if (!rest.empty() && IsAlpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    auto query = NormalizeComponent(rest.substr(q + 1), "?");
    if (!query) return Fail(query.error());
    u.query = *query;
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.rfind("//", 0) == 0) {
    u.has_authority = true;
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto ui = NormalizeComponent(authority.substr(0, at), "");
      if (!ui) return Fail(ui.error());
      u.userinfo = *ui;
      authority = authority.substr(at + 1);
    }
    std::string_view hostpart = authority;
    std::size_t colon = std::string_view::npos;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
      hostpart = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return Fail(Error("invalid character after IPv6 host"));
        colon = close + 1;
      }
    } else {
      colon = authority.rfind(':');
      if (colon != std::string_view::npos) hostpart = authority.substr(0, colon);
    }
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      // Neither the port nor the host is quoted in errors: when a password holds an unescaped
      // "/", "?" or "#", what the parser takes for them is a piece of that password.
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit) ||
          (!port.empty() && std::stoi(std::string(port)) > 65535)) {
        return Fail(Error("invalid port after host"));
      }
      u.port = std::string(port);
    }
    if (!ValidHost(hostpart)) {
      return Fail(Error("invalid character in host name"));
    }
    u.host = ToLower(hostpart);
  }
  auto path = NormalizeComponent(rest, "");
  if (!path) return Fail(path.error());
  u.path = *path;
  return u;
}

Result<Url> ParseHttpUrl(std::string_view text) {
  auto u = ParseUrl(text);
  if (!u) return u;
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Error("unsupported protocol scheme \"" + u->scheme + "\""));
  }
  if (u->host.empty()) return Fail(Error("no host in request URL"));
  return u;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  if (s == "." || s == "..") {
    for (char c : s) AppendEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  for (char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@') {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail(Error("invalid URL escape " + std::string(s.substr(i, 3))));
    }
    auto hex = [](char c) { return IsDigit(c) ? c - '0' : Lower(c) - 'a' + 10; };
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

namespace {

// The text before the first "?" or "#".
std::string_view BeforeQuery(std::string_view text) {
  return text.substr(0, text.find_first_of("?#"));
}

// The position after "scheme://" (or a leading "//"); npos when the text has no authority marker.
std::size_t AuthorityStart(std::string_view text) {
  if (text.rfind("//", 0) == 0) return 2;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (char c : text.substr(0, sep)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.')
      return std::string_view::npos;
  }
  return sep + 3;
}

}  // namespace

std::string RedactUrl(std::string_view text) {
  bool has_at = text.find('@') != std::string_view::npos;
  if (auto u = ParseUrl(text); u && (u->has_authority || !has_at)) return u->Redacted();
  // Text that does not parse (or parses oddly: "user:pw@host" as the scheme "user") is cut by its
  // punctuation. Without an "@" there is no user information, and the query is all to drop.
  std::string_view rest = BeforeQuery(text);
  if (!has_at) return std::string(rest);
  std::size_t start = AuthorityStart(rest);
  std::string prefix(start == std::string_view::npos ? std::string_view() : rest.substr(0, start));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) return prefix + std::string(rest.substr(at + 1));
  // The only "@" lies beyond a "?" or "#": in the query, or in a password holding one of them.
  // There is no telling which, so nothing of the authority is shown.
  return prefix;
}

std::string RedactProxy(std::string_view text) {
  std::size_t start = AuthorityStart(text);
  std::string prefix(start == std::string_view::npos ? std::string_view() : text.substr(0, start));
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(BeforeQuery(text));
  return prefix + std::string(BeforeQuery(text.substr(at + 1)));
}

}  // namespace tobrinel::net
