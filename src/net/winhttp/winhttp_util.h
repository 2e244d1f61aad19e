// Helpers shared by the WinHTTP backend and the Windows proxy discovery.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/proxy.h"

namespace tobrinel::net::win {

std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);
// The OS error code behind an error, for As<WinCode>.
struct WinCode : ErrorDetail {
  explicit WinCode(unsigned long c) : code(c) {}
  unsigned long code;
};

// "<op>: <message> (<code>)", with WinHTTP's own error names where the system has no text.
Error ErrorFromCode(std::string_view op, unsigned long code);

// The size of the buffers WinHTTP reads into and writes from.
inline constexpr std::size_t kChunk = 64 * 1024;

// A duration in whole milliseconds, as WinHTTP takes it.
DWORD Millis(Duration d);

// An asynchronous session (a pool of connections): direct when `proxy` is empty, else through
// that proxy ("host:port"), its completions going to `callback`. TCP keep-alive probes start
// after `keepalive_idle` without traffic (none when zero) and follow `probe_interval` apart;
// HTTP/2 is offered when asked. Both settings are best effort: older systems (and Wine) refuse
// them, which costs only the probes or HTTP/2.
struct SessionSettings {
  std::string proxy;
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  Duration keepalive_idle{};
  Duration probe_interval{};
  bool http2 = false;
};
Result<HINTERNET> OpenSession(const SessionSettings& s);

// Answers a proxy's 407 on `request`: sets `creds` for the proxy under the strongest scheme it
// offers (Negotiate, NTLM, Digest, then Basic), so that sending the request again carries them.
// Fails when the proxy offers none of them. REQUIRES: the 407's header has been received.
Error AnswerProxyChallenge(HINTERNET request, const ProxyCredentials& creds);

}  // namespace tobrinel::net::win
