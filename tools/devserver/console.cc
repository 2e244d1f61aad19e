/*
 * Matches browser requests to the console's names and finds the embedded file for a path. HostName
 * is the shared parser: it turns a Host value into a bare lower-case name, or an empty string when
 * the value is malformed. ConsoleHosts builds the list of names with it, HostAllowed looks a
 * request's name up in that list, and SameOrigin uses it to refuse a malformed Host before
 * comparing. The functions keep no state of their own.
 */
#include "console.h"

#include <algorithm>
#include <cctype>

namespace tobrinel::devserver {

namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, and a plain
  // char above 0x7F can be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const ConsoleAsset* FindConsoleAsset(std::string_view path) {
  // Both spellings of the root map to the page; other paths must match an entry exactly, letter
  // case included.
  if (path.empty() || path == "/") path = "/index.html";
  for (const ConsoleAsset& a : ConsoleAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string HostName(std::string_view h) {
  h = TrimBlanks(h);
  if (h.empty()) return {};
  std::string_view name;
  std::string_view port;
  // A bracketed IPv6 literal is split at ']' because the address itself holds colons: "[::1]:80"
  // gives the name "[::1]", brackets kept, and the port "80".
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    name = h.substr(0, close + 1);
    std::string_view inner = name.substr(1, name.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return {};
    }
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
      if (port.empty()) return {};
    }
  } else {
    auto colon = h.find(':');
    // Without a colon, substr(0, npos) takes the whole string and port stays empty. A bare "::1"
    // gives an empty name and is refused below.
    name = h.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      if (port.empty()) return {};
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsHostChar)) return {};
  }
  // A missing port passes, since AllDigits holds for an empty string; "a:1:2" fails because its
  // port part is "1:2".
  if (!AllDigits(port) || port.size() > 5) return {};
  return AsciiLower(name);
}

std::vector<std::string> ConsoleHosts(std::string_view public_url) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]"};
  auto scheme = public_url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = public_url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // "user@host" is no name a browser sends in Host.
    if (rest.find('@') == std::string_view::npos) {
      std::string name = HostName(rest);
      if (!name.empty() && std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
        hosts.push_back(name);
      }
    }
  }
  return hosts;
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& hosts) {
  std::string name = HostName(host_header);
  return !name.empty() && std::find(hosts.begin(), hosts.end(), name) != hosts.end();
}

bool SameOrigin(std::string_view origin, std::string_view host_header) {
  host_header = TrimBlanks(host_header);
  if (HostName(host_header).empty()) return false;
  return AsciiLower(TrimBlanks(origin)) == "http://" + AsciiLower(host_header);
}

std::vector<std::string> CookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    // The length check keeps a value that is a single quote character from being taken for a
    // quoted pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(value);
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Collects the differences of all bytes instead of leaving at the first mismatch, so the
    // loop's length does not depend on the contents.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string ConsoleCSP(std::string_view host_header) {
  std::string host = AsciiLower(TrimBlanks(host_header));
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self' ws://" + host + "; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace tobrinel::devserver
