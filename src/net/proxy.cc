#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/sys.h"

namespace tobrinel::net {

namespace {

class Fixed final : public Proxy {
 public:
  explicit Fixed(std::optional<std::string> p) : p_(std::move(p)) {}
  Result<std::optional<std::string>> ForRequest(const Context&, const Request&) override {
    return p_;
  }

 private:
  std::optional<std::string> p_;
};

class Env final : public Proxy {
 public:
  Result<std::optional<std::string>> ForRequest(const Context&, const Request& req) override {
    auto u = ParseHttpUrl(req.url);
    if (!u) return Fail(u.error());
    return ProxyFromEnv(EnvProxyFromEnvironment(), *u);
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      auto part = Trim(s.substr(start, i - start));
      if (!part.empty()) out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

// An IP address as 16 bytes (IPv4 mapped into the IPv6 space), for prefix comparisons.
struct Ip {
  std::array<std::uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<Ip> ParseIPv4(std::string_view s) {
  Ip ip;
  ip.v4 = true;
  ip.b[10] = ip.b[11] = 0xff;
  auto parts = Split(s, ".");
  if (parts.size() != 4 || std::count(s.begin(), s.end(), '.') != 3) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return std::nullopt;
    int v = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    ip.b[12 + i] = static_cast<std::uint8_t>(v);
  }
  return ip;
}

std::optional<Ip> ParseIPv6(std::string_view s) {
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* cur = &head;
  std::size_t i = 0;
  if (s.rfind("::", 0) == 0) {
    gap = true;
    cur = &tail;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = s.find(':', i);
    std::string_view part = s.substr(i, j == std::string_view::npos ? s.size() - i : j - i);
    if (part.find('.') != std::string_view::npos) {
      auto v4 = ParseIPv4(part);
      if (!v4 || j != std::string_view::npos) return std::nullopt;
      cur->push_back(static_cast<std::uint16_t>(v4->b[12] << 8 | v4->b[13]));
      cur->push_back(static_cast<std::uint16_t>(v4->b[14] << 8 | v4->b[15]));
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    cur->push_back(static_cast<std::uint16_t>(v));
    if (j == std::string_view::npos) break;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i = j + 2;
    } else {
      i = j + 1;
      if (i == s.size()) return std::nullopt;
    }
  }
  std::size_t n = head.size() + tail.size();
  if (n > 8 || (!gap && n != 8)) return std::nullopt;
  Ip ip;
  for (std::size_t k = 0; k < head.size(); ++k) {
    ip.b[2 * k] = static_cast<std::uint8_t>(head[k] >> 8);
    ip.b[2 * k + 1] = static_cast<std::uint8_t>(head[k] & 0xff);
  }
  for (std::size_t k = 0; k < tail.size(); ++k) {
    std::size_t at = 8 - tail.size() + k;
    ip.b[2 * at] = static_cast<std::uint8_t>(tail[k] >> 8);
    ip.b[2 * at + 1] = static_cast<std::uint8_t>(tail[k] & 0xff);
  }
  return ip;
}

std::optional<Ip> ParseIp(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return ParseIPv6(s);
  return ParseIPv4(s);
}

bool PrefixMatch(const Ip& net, int bits, const Ip& ip) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int take = bits >= 8 ? 8 : bits;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((net.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; the port is empty when absent.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    std::string port;
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
    return {host, port};
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || s.find(':') != colon) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

bool NoProxyMatches(std::string_view list, const Url& url) {
  std::string host = Lower(url.Hostname());
  std::string port = url.PortOrDefault();
  auto host_ip = ParseIp(host);
  for (auto entry_view : Split(list, ",")) {
    std::string entry = Lower(entry_view);
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      int bits = 0;
      try {
        bits = std::stoi(entry.substr(slash + 1));
      } catch (...) {
        continue;
      }
      if (!net || !host_ip) continue;
      if (net->v4) bits += 96;
      if (bits >= 0 && bits <= 128 && PrefixMatch(*net, bits, *host_ip)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    if (!eport.empty() && eport != port) continue;
    if (auto eip = ParseIp(ehost)) {
      if (host_ip && PrefixMatch(*eip, 128, *host_ip)) return true;
      continue;
    }
    bool subdomains_only = false;
    if (ehost.rfind("*.", 0) == 0) {
      ehost = ehost.substr(1);
    }
    if (!ehost.empty() && ehost[0] == '.') {
      subdomains_only = true;
      ehost = ehost.substr(1);
    }
    if (ehost.empty()) continue;
    if (!subdomains_only && host == ehost) return true;
    if (host.size() > ehost.size() + 1 &&
        host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0 &&
        host[host.size() - ehost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string WithScheme(std::string_view proxy) {
  if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

// Case-insensitive match with "*" for any run of characters.
bool Glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<Url> ParseProxy(std::string_view address) {
  auto p = ParseUrl(address);
  if (!p || p->host.empty()) {
    return Fail(Error("invalid proxy address \"" + RedactProxy(address) + "\"" +
                      (p ? std::string() : ": " + p.error().Text())));
  }
  return p;
}

std::optional<ProxyCredentials> ProxyCredentialsOf(const Url& proxy) {
  if (proxy.userinfo.empty()) return std::nullopt;
  auto colon = proxy.userinfo.find(':');
  ProxyCredentials c;
  // An escape that does not decode is taken as it stands: the proxy decides whether it fits.
  auto decode = [](std::string_view s) {
    auto d = Unescape(s);
    return d ? *d : std::string(s);
  };
  c.user = decode(std::string_view(proxy.userinfo).substr(0, colon));
  if (colon != std::string::npos) c.password = decode(proxy.userinfo.substr(colon + 1));
  if (c.user.empty()) return std::nullopt;
  return c;
}

std::string BasicAuthorization(const ProxyCredentials& c) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = c.user + ":" + c.password;
  std::string out = "Basic ";
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

Error ProxyAuthError(bool had_credentials) {
  return had_credentials
             ? Error(
                   "proxy authentication failed: the proxy refused the configured user and "
                   "password")
             : Error("proxy authentication required: no proxy user and password are configured");
}

std::shared_ptr<Proxy> FixedProxy(std::optional<std::string> proxy_url) {
  return std::make_shared<Fixed>(std::move(proxy_url));
}

bool IsLoopbackHost(std::string_view hostname) {
  std::string h = Lower(hostname);
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) {
    return true;
  }
  auto ip = ParseIp(h);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  Ip one;
  one.b[15] = 1;
  return ip->b == one.b;
}

EnvProxyConfig EnvProxyFromEnvironment() {
  auto any = [](const char* upper, const char* lower) {
    auto v = sys::Getenv(upper);
    if (!v || v->empty()) v = sys::Getenv(lower);
    return v.value_or("");
  };
  return EnvProxyConfig{any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"),
                        any("NO_PROXY", "no_proxy")};
}

Result<std::optional<std::string>> ProxyFromEnv(const EnvProxyConfig& cfg, const Url& url) {
  const std::string& raw = url.scheme == "https" ? cfg.https_proxy : cfg.http_proxy;
  if (raw.empty() || IsLoopbackHost(url.Hostname()) || NoProxyMatches(cfg.no_proxy, url)) {
    return std::optional<std::string>();
  }
  std::string proxy = WithScheme(raw);
  if (auto p = ParseProxy(proxy); !p) return Fail(p.error());
  return std::optional<std::string>(proxy);
}

std::shared_ptr<Proxy> EnvProxy() { return std::make_shared<Env>(); }

std::optional<std::string> PickProxy(std::string_view list, std::string_view scheme) {
  std::optional<std::string> generic;
  for (auto entry : Split(list, "; \t\r\n")) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!generic) generic = WithScheme(entry);
      continue;
    }
    if (Lower(Trim(entry.substr(0, eq))) == scheme) {
      auto value = Trim(entry.substr(eq + 1));
      if (!value.empty()) return WithScheme(value);
    }
  }
  return generic;
}

bool BypassMatches(std::string_view bypass, const Url& url) {
  std::string host = url.Hostname();
  std::string hostport = host + ":" + url.PortOrDefault();
  for (auto entry : Split(bypass, "; \t\r\n,")) {
    if (Lower(entry) == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    std::string_view pattern = entry;
    if (auto sep = pattern.find("://"); sep != std::string_view::npos) {
      if (Lower(pattern.substr(0, sep)) != url.scheme) continue;
      pattern = pattern.substr(sep + 3);
    }
    // A pattern that names a port compares against host:port, else against the host alone.
    bool with_port = false;
    if (auto colon = pattern.rfind(':'); colon != std::string_view::npos &&
                                         pattern.find(':') == colon && colon + 1 < pattern.size()) {
      with_port = true;
    }
    if (Glob(pattern, with_port ? hostport : host)) return true;
  }
  return false;
}

std::optional<std::string> ResolveWindowsProxy(const WindowsProxySettings& settings, const Url& url,
                                               const AutoProxyFn& autoproxy) {
  if (IsLoopbackHost(url.Hostname())) return std::nullopt;
  if ((settings.auto_detect || !settings.auto_config_url.empty()) && autoproxy) {
    // When detection or the script fails, browsers fall back to the configured proxy; so do we.
    if (auto answer = autoproxy(settings, url)) {
      if (!answer->proxy || BypassMatches(answer->bypass, url)) return std::nullopt;
      return PickProxy(*answer->proxy, url.scheme);
    }
  }
  if (settings.proxy.empty() || BypassMatches(settings.bypass, url)) return std::nullopt;
  return PickProxy(settings.proxy, url.scheme);
}

namespace {

// One automatic-configuration lookup handed to the worker.
struct Lookup {
  WindowsProxySettings settings;
  Url url;
  std::atomic<bool> abandoned{false};  // the asker stopped waiting
  Result<AutoProxyAnswer> answer = Fail(Error("proxy discovery did not run"));
  Event done;  // `answer` is set
};

class WindowsStyle final : public Proxy {
 public:
  WindowsStyle(WindowsSettingsFn settings, AutoProxyFn autoproxy)
      : settings_(std::move(settings)), autoproxy_(std::move(autoproxy)) {}

  ~WindowsStyle() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Result<std::optional<std::string>> ForRequest(const Context& ctx, const Request& req) override {
    if (ctx.Canceled()) return Fail(ctx.Err());
    auto u = ParseHttpUrl(req.url);
    if (!u) return Fail(u.error());
    auto answer = ResolveWindowsProxy(
        settings_(), *u,
        [&](const WindowsProxySettings& s, const Url& url) { return Ask(ctx, s, url); });
    // Discovery that was cut short fell back to the configured proxy; the request ends instead.
    if (ctx.Canceled()) return Fail(ctx.Err());
    return answer;
  }

 private:
  Result<AutoProxyAnswer> Ask(const Context& ctx, const WindowsProxySettings& s, const Url& url) {
    auto job = std::make_shared<Lookup>();
    job->settings = s;
    job->url = url;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return Fail(Error("proxy discovery stopped"));
      queue_.push_back(job);
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    cv_.notify_one();
    if (Wait(ctx, job->done)) {
      job->abandoned = true;
      return Fail(ctx.Err());
    }
    return job->answer;
  }

  void Work() {
    for (;;) {
      std::shared_ptr<Lookup> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!job->abandoned) job->answer = autoproxy_(job->settings, job->url);
      job->done.Fire();
    }
  }

  const WindowsSettingsFn settings_;
  const AutoProxyFn autoproxy_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                      // guarded by mu_
  std::deque<std::shared_ptr<Lookup>> queue_;  // guarded by mu_
  std::thread worker_;                         // started on first use, under mu_
};

}  // namespace

std::shared_ptr<Proxy> WindowsStyleProxy(WindowsSettingsFn settings, AutoProxyFn autoproxy) {
  return std::make_shared<WindowsStyle>(std::move(settings), std::move(autoproxy));
}

}  // namespace tobrinel::net
