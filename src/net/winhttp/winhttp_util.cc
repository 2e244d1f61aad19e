#include "net/winhttp/winhttp_util.h"

#include <windows.h>
#include <winhttp.h>

namespace tobrinel::net::win {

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
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) {
      msg = FromWide(std::wstring_view(buf, n));
      while (!msg.empty() &&
             (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
        msg.pop_back();
      }
    }
    if (buf != nullptr) LocalFree(buf);
    if (msg.empty()) msg = "error";
  }
  return Error::Typed(std::string(op) + ": " + msg + " (" + std::to_string(code) + ")",
                      std::make_shared<WinCode>(code));
}

}  // namespace tobrinel::net::win
