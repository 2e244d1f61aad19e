// Which proxy a request goes through. The HTTP client asks its Proxy once per request; the answer
// is a proxy URL ("http://host:port") or none for a direct connection.
//
// SystemProxy is the OS's own choice: on Linux the usual environment variables (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY and their lower-case forms); on Windows the user's proxy settings
// (automatic detection and configuration scripts first, then the configured proxy with its bypass
// list). The rules themselves are plain functions here, so both targets test them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace tobrinel::net {

class Proxy {
 public:
  virtual ~Proxy() = default;
  // The proxy URL for this request, or nullopt for a direct connection. Thread-safe. Finding the
  // answer may take long (automatic discovery asks the network); once ctx ends the call returns
  // ctx's error at once.
  virtual Result<std::optional<std::string>> ForRequest(const Context& ctx, const Request& req) = 0;
};

// A proxy address as a URL with a host. The error names the address without its credentials:
// "invalid proxy address "http://host:port"" and the parser's reason.
Result<Url> ParseProxy(std::string_view address);

// The user name and password that a proxy address carries in its user information
// ("http://user:password@host:port"), unescaped; nullopt when it names no user. A user without a
// password has an empty one. Backends hand these to the proxy when it asks (407) and never put
// them into an error or a log line.
struct ProxyCredentials {
  std::string user;
  std::string password;
};
std::optional<ProxyCredentials> ProxyCredentialsOf(const Url& proxy);
// "Basic " and the Base64 of "user:password": the Proxy-Authorization value of the Basic scheme.
std::string BasicAuthorization(const ProxyCredentials& c);

// A proxy's 407 as the request's error: without credentials "proxy authentication required: no
// proxy user and password are configured", with them "proxy authentication failed: the proxy
// refused the configured user and password". The user and password are never part of it.
Error ProxyAuthError(bool had_credentials);

// The same answer for every request.
std::shared_ptr<Proxy> FixedProxy(std::optional<std::string> proxy_url);
// The OS's proxy settings (see above).
std::shared_ptr<Proxy> SystemProxy();

// Requests to the loopback interface (localhost, 127.0.0.0/8, ::1) never go through a proxy:
// no proxy could reach this machine's own services.
bool IsLoopbackHost(std::string_view hostname);

// ---- environment variables ----

struct EnvProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
};
EnvProxyConfig EnvProxyFromEnvironment();
// The proxy for `url` under `cfg`. A proxy given without a scheme is taken as http://. NO_PROXY
// is a comma-separated list of: "*" (never proxy), IP addresses and CIDR prefixes, domain names
// (matching the name and its subdomains; with a leading "." or "*." only subdomains), each
// optionally with ":port".
Result<std::optional<std::string>> ProxyFromEnv(const EnvProxyConfig& cfg, const Url& url);
// Reads the environment for every request.
std::shared_ptr<Proxy> EnvProxy();

// ---- Windows user settings ----

struct WindowsProxySettings {
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;   // "host:port" or "http=host:port;https=host:port"
  std::string bypass;  // "<local>;*.example.com;10.*"
};
// What automatic configuration answered: nullopt for a direct connection.
struct AutoProxyAnswer {
  std::optional<std::string> proxy;  // a proxy list as in WindowsProxySettings::proxy
  std::string bypass;
};
// Runs detection or the configuration script for one URL; an error means discovery failed.
using AutoProxyFn = std::function<Result<AutoProxyAnswer>(const WindowsProxySettings&, const Url&)>;

// The current user's settings, read afresh for every request.
using WindowsSettingsFn = std::function<WindowsProxySettings()>;
// The Windows decision (ResolveWindowsProxy) as a Proxy. Automatic configuration runs on a worker
// thread of the Proxy, one lookup at a time, so that ForRequest stops waiting as soon as its
// Context ends; a lookup nobody waits for any more is skipped or its answer dropped. Destroying
// the Proxy waits for the lookup in progress, if any.
std::shared_ptr<Proxy> WindowsStyleProxy(WindowsSettingsFn settings, AutoProxyFn autoproxy);

// The decision for `url`: automatic configuration when enabled and working, else the configured
// proxy unless the bypass list matches.
std::optional<std::string> ResolveWindowsProxy(const WindowsProxySettings& settings, const Url& url,
                                               const AutoProxyFn& autoproxy);
// The entry of a proxy list for a scheme ("https=h:1" for https; else an entry without "="),
// as a URL with scheme; nullopt when the list has none for that scheme.
std::optional<std::string> PickProxy(std::string_view list, std::string_view scheme);
// Whether a bypass list exempts the URL: "<local>" matches names without a dot; other entries are
// patterns with "*" wildcards, optionally with a scheme and a port.
bool BypassMatches(std::string_view bypass, const Url& url);

}  // namespace tobrinel::net
