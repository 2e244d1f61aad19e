/*
 * Opens WinHTTP sessions, answers proxy challenges and turns Windows error codes and strings into
 * the types the rest of the program uses. Text is UTF-8 outside and UTF-16 at the API boundary, so
 * proxy names and credentials pass through ToWide on the way in and system messages through
 * FromWide on the way out. Failures here are built by ErrorFromCode from a code the caller has
 * already fetched with GetLastError. The functions keep no state between calls.
 */
#include "net/winhttp/winhttp_util.h"

#include <windows.h>
#include <winhttp.h>

namespace tobrinel::net::win {

namespace {

// Missing from the mingw-w64 headers; from the public WinHTTP documentation (Windows 10 2004
// and later).
constexpr DWORD kOptionTcpKeepalive = 152;
// Handed to WinHttpSetOption as raw bytes, so the order and width of the fields must stay as they
// are. Both times are in milliseconds.
struct TcpKeepalive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

}  // namespace

// Drops any fraction of a millisecond. The count must fit 32 bits, about 49.7 days, or the cast
// wraps.
DWORD Millis(Duration d) {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<HINTERNET> OpenSession(const SessionSettings& set) {
  std::wstring name = ToWide(set.proxy);
  // No agent string: the user agent is a header of each request like any other.
  HINTERNET s = set.proxy.empty()
                    ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (s == nullptr) return Fail(ErrorFromCode("WinHttpOpen", GetLastError()));
  // Set before any connection or request exists, because child handles inherit the callback when
  // they are created. The HANDLES flag brings HANDLE_CLOSING, on which the WebSocket state counts
  // its handles down and releases itself.
  WinHttpSetStatusCallback(
      s, set.callback, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
  if (set.http2) {
    DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
  }
  if (set.keepalive_idle > Duration::zero()) {
    TcpKeepalive ka{1, Millis(set.keepalive_idle), Millis(set.probe_interval)};
    WinHttpSetOption(s, kOptionTcpKeepalive, &ka, sizeof ka);
  }
  return s;
}

Error AnswerProxyChallenge(HINTERNET request, const ProxyCredentials& creds) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
    DWORD e = GetLastError();
    return Error::Wrap("proxy authentication required", ErrorFromCode("query schemes", e));
  }
  DWORD scheme = 0;
  // The list order is the preference, and the first match wins: Basic (1) with Digest (8) gives 9,
  // which misses Negotiate (16) and NTLM (2) and stops at Digest.
  for (DWORD s : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                  WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & s) != 0) {
      scheme = s;
      break;
    }
  }
  if (scheme == 0) {
    return Error("proxy authentication required: the proxy offers no scheme this agent speaks");
  }
  std::wstring user = ToWide(creds.user);
  std::wstring password = ToWide(creds.password);
  BOOL ok = WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(),
                                  password.c_str(), nullptr);
  // Read at once, since a later call could overwrite the thread's last error.
  DWORD e = ok ? 0 : GetLastError();
  // The wide copy of the password goes as soon as WinHTTP has its own.
  SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  if (!ok) return Error::Wrap("proxy authentication", ErrorFromCode("set credentials", e));
  return Error();
}

// The first call measures, the second fills. An explicit length means no terminator is counted:
// the two bytes of "é" give n = 1. Empty input returns early because the API rejects a zero
// length. With flags 0, malformed UTF-8 becomes U+FFFD instead of failing.
std::wstring ToWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string FromWide(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// Null means the code has no entry here, which sends ErrorFromCode to the system's message table.
const char* WinHttpName(unsigned long code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal error";
    case ERROR_WINHTTP_INVALID_URL:
      return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unrecognized scheme";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
      return "incorrect handle state";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate or handshake failure";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return "proxy auto-detection failed";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "unable to download the proxy script";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "bad proxy script";
    default:
      return nullptr;
  }
}

}  // namespace

Error ErrorFromCode(std::string_view op, unsigned long code) {
  std::string msg;
  if (const char* name = WinHttpName(code)) {
    msg = name;
  } else {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer through this argument,
    // hence the cast; LocalFree must release it, after FromWide has copied the text.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) {
      msg = FromWide(std::wstring_view(buf, n));
      // System messages usually end in a period and a line break, which would split the one-line
      // error text.
      while (!msg.empty() &&
             (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
        msg.pop_back();
      }
    }
    if (buf != nullptr) LocalFree(buf);
    if (msg.empty()) msg = "error";
  }
  // A timeout while sending reads "send request: the operation timed out (12002)"; the attached
  // WinCode lets callers test the number without parsing text.
  return Error::Typed(std::string(op) + ": " + msg + " (" + std::to_string(code) + ")",
                      std::make_shared<WinCode>(code));
}

}  // namespace tobrinel::net::win
