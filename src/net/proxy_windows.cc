// The Windows proxy settings of the user: automatic detection and configuration scripts through
// WinHTTP's own discovery, then the configured proxy and its bypass list.
#include <windows.h>
#include <winhttp.h>

#include "net/proxy.h"
#include "net/winhttp/winhttp_util.h"

namespace tobrinel::net {

namespace {

using win::ErrorFromCode;
using win::FromWide;
using win::ToWide;

std::string TakeString(LPWSTR s) {
  if (s == nullptr) return std::string();
  std::string out = FromWide(s);
  GlobalFree(s);
  return out;
}

WindowsProxySettings CurrentUserSettings() {
  WindowsProxySettings settings;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // No settings at all (a fresh profile) reads as a direct connection.
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    settings.auto_detect = ie.fAutoDetect != FALSE;
    settings.auto_config_url = TakeString(ie.lpszAutoConfigUrl);
    settings.proxy = TakeString(ie.lpszProxy);
    settings.bypass = TakeString(ie.lpszProxyBypass);
  }
  return settings;
}

// WinHTTP's own discovery, which blocks until it has an answer. It runs on the worker of
// WindowsStyleProxy, never on a requesting thread.
class Discovery {
 public:
  ~Discovery() {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }

  Result<AutoProxyAnswer> Run(const WindowsProxySettings& s, const Url& url) {
    HINTERNET session = Session();
    if (session == nullptr) return Fail(ErrorFromCode("WinHttpOpen", GetLastError()));
    std::wstring config = ToWide(s.auto_config_url);
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    if (!config.empty()) {
      opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      opts.lpszAutoConfigUrl = config.c_str();
    }
    if (s.auto_detect) {
      opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    opts.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session, ToWide(url.String()).c_str(), &opts, &info)) {
      return Fail(ErrorFromCode("proxy discovery", GetLastError()));
    }
    AutoProxyAnswer answer;
    std::string list = TakeString(info.lpszProxy);
    answer.bypass = TakeString(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !list.empty()) answer.proxy = list;
    return answer;
  }

 private:
  // A synchronous session of its own, kept so that WinHTTP can cache a downloaded script. Its
  // time-outs bound the download of a script, and so how long shutting down may wait for a
  // lookup in progress.
  HINTERNET Session() {
    if (session_ == nullptr) {
      session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_ != nullptr) WinHttpSetTimeouts(session_, 15000, 15000, 15000, 15000);
    }
    return session_;
  }

  HINTERNET session_ = nullptr;  // used by the worker thread only
};

}  // namespace

std::shared_ptr<Proxy> SystemProxy() {
  auto discovery = std::make_shared<Discovery>();
  return WindowsStyleProxy(CurrentUserSettings,
                           [discovery](const WindowsProxySettings& s, const Url& url) {
                             return discovery->Run(s, url);
                           });
}

}  // namespace tobrinel::net
