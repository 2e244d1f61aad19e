// The console: the web page at the devserver's root with which a person plays the user's phone
// and the operator in a browser. Its files are built from frontend/console/ and compiled in
// (console_assets.cc is generated at build time by frontend/embed.mjs).
//
// The page speaks the admin API, so the admin API is only as safe as the page's origin: requests
// that a browser makes carry Host and Origin, and those are checked here against the names under
// which this server is reached, so that no other site (nor one whose name was made to point at
// 127.0.0.1) can drive it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tobrinel::devserver {

struct ConsoleAsset {
  std::string_view path;  // "/index.html", "/assets/console.js", ...
  std::string_view type;  // the Content-Type it is served with
  std::string_view body;
};

// Every embedded file; static storage, safe from any thread.
std::span<const ConsoleAsset> ConsoleAssets();
// The file for a path below "/console" ("/" and "" are the page); nullptr when there is none.
const ConsoleAsset* FindConsoleAsset(std::string_view path);

// The cookie that carries the admin token for the console when the server has one.
inline constexpr char kAdminCookie[] = "tobrinel_admin";

// The host names (no port) under which browsers may reach the admin API: the loopback names and
// the host of the public URL. Lower case.
std::vector<std::string> ConsoleHosts(std::string_view public_url);

// The host name of a Host header ("127.0.0.1:8787" -> "127.0.0.1", "[::1]:80" -> "[::1]"),
// lower case; empty when the header is malformed.
std::string HostName(std::string_view host_header);

// True when a request with this Host header may use the admin API from a browser: its host name
// is one of `hosts`.
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& hosts);

// True when an Origin header names the same origin as the request's Host ("http://" + Host, in
// any letter case). An absent Origin (curl, the tests' clients) is the caller's concern.
bool SameOrigin(std::string_view origin, std::string_view host_header);

// Every value of the cookie `name` in a Cookie header ("a=1; b=2"), in order.
std::vector<std::string> CookieValues(std::string_view cookie_header, std::string_view name);

// Compares two secrets in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

// The headers of every console file: nothing may frame it, load it from elsewhere or be loaded
// into it from elsewhere.
std::string ConsoleCSP(std::string_view host_header);

}  // namespace tobrinel::devserver
