// The Windows proxy settings of the user: automatic detection and configuration scripts through
// WinHTTP's own discovery, then the configured proxy and its bypass list.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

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

class WindowsProxy final : public Proxy {
 public:
  ~WindowsProxy() override {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }

  Result<std::optional<std::string>> ForRequest(const Request& req) override {
    auto u = ParseHttpUrl(req.url);
    if (!u) return Fail(u.error());
    WindowsProxySettings settings;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    // No settings at all (a fresh profile) reads as a direct connection.
    if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
      settings.auto_detect = ie.fAutoDetect != FALSE;
      settings.auto_config_url = TakeString(ie.lpszAutoConfigUrl);
      settings.proxy = TakeString(ie.lpszProxy);
      settings.bypass = TakeString(ie.lpszProxyBypass);
    }
    return ResolveWindowsProxy(settings, *u, [this](const WindowsProxySettings& s, const Url& url) {
      return AutoProxy(s, url);
    });
  }

 private:
  Result<AutoProxyAnswer> AutoProxy(const WindowsProxySettings& s, const Url& url) {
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

  // A synchronous session of its own, kept so that WinHTTP can cache a downloaded script.
  HINTERNET Session() {
    std::lock_guard<std::mutex> l(mu_);
    if (session_ == nullptr) {
      session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    }
    return session_;
  }

  std::mutex mu_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::shared_ptr<Proxy> SystemProxy() { return std::make_shared<WindowsProxy>(); }

}  // namespace tobrinel::net
