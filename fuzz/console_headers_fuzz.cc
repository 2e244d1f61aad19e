// The headers a browser (or anyone) sends to the devserver's admin API and console: Host,
// Origin and Cookie decide whether a request may drive the devices. Input: three lines, the
// Host, the Origin and the Cookie header. Besides not crashing: a host name that parses is a
// fixed point and free of characters that would end it; an origin counts as ours only for a
// Host that parses; a host always passes the list built from an address naming it; cookie
// values never carry the separator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devserver/console.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

std::string_view Line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::devserver;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string_view host = Line(rest);
  const std::string_view origin = Line(rest);
  const std::string_view cookie = Line(rest);

  const std::string name = HostName(host);
  if (!name.empty()) {
    if (HostName(name) != name) Die("host name is no fixed point", input);
    if (name.find_first_of(" /@?#;,") != std::string::npos) Die("host name holds a separator", input);
    if (host.find_first_of("/?#@") == std::string_view::npos &&
        !HostAllowed(host, ConsoleHosts("http://" + std::string(host)))) {
      Die("a host does not pass the list of its own address", input);
    }
  }
  if (SameOrigin(origin, host) && name.empty()) Die("same origin for a host that does not parse", input);
  if (HostAllowed(host, ConsoleHosts(origin)) && name.empty()) Die("an unparsed host passed", input);
  for (const auto& v : CookieValues(cookie, kAdminCookie)) {
    if (v.find(';') != std::string::npos) Die("cookie value holds a separator", input);
  }
  (void)SameSecret(origin, cookie);
  (void)ConsoleCSP(host);
  return 0;
}
