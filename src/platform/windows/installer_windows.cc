#include "platform/windows/installer_windows.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cwchar>
#include <iterator>
#include <vector>

#include "base/win.h"
#include "protocol/quote.h"

namespace tobrinel::platform {
namespace {

using protocol::Quote;
using win::Narrow;
using win::Wide;

// CreateProcess flags: a process group of its own (a console interrupt of ours never reaches it)
// and no console shared with the agent, which is about to end.
constexpr DWORD kStartFlags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;  // 0x208
constexpr DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED
constexpr DWORD kNameChars = 512;

// The system's text for a Win32 error or an HRESULT such as WinVerifyTrust returns.
Error SystemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!msg.empty() &&
         (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  if (msg.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(code));
    msg = std::string("error ") + hex;
  }
  return Error(msg);
}

Error LastSystemError() { return SystemError(GetLastError()); }

// One attribute of the certificate's subject (or, with `issuer`, of its issuer); "" when absent.
std::string certName(PCCERT_CONTEXT cert, bool issuer, const char* oid) {
  wchar_t buf[kNameChars];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0,
                               const_cast<char*>(oid), buf, kNameChars);
  if (n <= 1) return std::string();
  return Narrow(std::wstring_view(buf, n - 1));
}

struct Signer {
  std::string organisation;
  std::string issuer;
};

// The subject organisation and the issuer's common name of the file's first signer.
Result<Signer> signer(const std::wstring& path) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  struct Cleanup {
    HCERTSTORE& store;
    HCRYPTMSG& msg;
    PCCERT_CONTEXT& cert;
    ~Cleanup() {
      if (cert) CertFreeCertificateContext(cert);
      if (store) CertCloseStore(store, 0);
      if (msg) CryptMsgClose(msg);
    }
  } cleanup{store, msg, cert};

  DWORD encoding = 0, content = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, &content, &format, &store, &msg, nullptr)) {
    return Fail(Error::Wrap("signature: read", LastSystemError()));
  }
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
    return Fail(Error::Wrap("signature: signer info", LastSystemError()));
  }
  // CERT_INFO holds pointers: the buffer must be aligned for them.
  std::vector<unsigned long long> info((size + sizeof(unsigned long long) - 1) /
                                       sizeof(unsigned long long));
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
    return Fail(Error::Wrap("signature: signer info", LastSystemError()));
  }
  cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                    CERT_FIND_SUBJECT_CERT, info.data(), nullptr);
  if (cert == nullptr) return Fail(Error::Wrap("signature: signer certificate", LastSystemError()));
  return Signer{certName(cert, false, szOID_ORGANIZATION_NAME),
                certName(cert, true, szOID_COMMON_NAME)};
}

// The operating system's verdict on the file's Authenticode signature, chain and revocation
// included; no error when it trusts the file.
Error verifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // No window: -1 keeps the verification from ever asking the user.
  HWND none = reinterpret_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(none, &action, &data);
  // The state that the verification keeps is released whatever the verdict was.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(none, &action, &data);
  if (status != 0) return SystemError(static_cast<DWORD>(status));
  return Error();
}

class WindowsInstaller final : public Installer {
 public:
  Error Verify(const std::string& path, const std::string& expected) override {
    const std::wstring wpath = Wide(path);
    if (Error e = verifyTrust(wpath)) return Error::Wrap("signature", e);
    auto s = signer(wpath);
    if (!s) return s.error();
    if (s->organisation != expected) {
      return Error("signature: signed by " + Quote(s->organisation) + ", want " + Quote(expected));
    }
    const std::string_view prefix = kIssuerPrefix;
    if (s->issuer.size() < prefix.size() || s->issuer.compare(0, prefix.size(), prefix) != 0) {
      return Error("signature: issuer " + Quote(s->issuer) + " is not a Microsoft ID Verified CA");
    }
    return Error();
  }

  Result<std::string> FileVersion(const std::string& path) override {
    const std::wstring wpath = Wide(path);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
    if (size == 0) return Fail(Error::Wrap("installer: version", ErrNotFound()));
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(wpath.c_str(), 0, size, info.data())) {
      return Fail(Error::Wrap("installer: version", LastSystemError()));
    }
    // The first language of the resource: the one our setup program writes its texts in.
    void* translation = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &translation, &len) ||
        len < 4) {
      return Fail(Error::Wrap("installer: version", ErrNotFound()));
    }
    const auto* pair = static_cast<const WORD*>(translation);
    wchar_t query[64];
    std::swprintf(query, std::size(query), L"\\StringFileInfo\\%04x%04x\\FileVersion", pair[0],
                  pair[1]);
    void* text = nullptr;
    if (!VerQueryValueW(info.data(), query, &text, &len) || len == 0) {
      return Fail(Error::Wrap("installer: version", ErrNotFound()));
    }
    const auto* w = static_cast<const wchar_t*>(text);
    return Narrow(std::wstring_view(w, wcsnlen(w, len)));
  }

  Error Start(const std::string& path, const std::vector<std::string>& args) override {
    const std::wstring wpath = Wide(path);
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error::Wrap("installer", ErrNotFound());
    }
    std::wstring cmd = win::QuoteArg(wpath);
    for (const auto& a : args) cmd += L" " + win::QuoteArg(Wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wpath.c_str(), cmd.data(), nullptr, nullptr, FALSE, kStartFlags, nullptr,
                        nullptr, &si, &pi)) {
      DWORD code = GetLastError();
      if (code == kElevationRequired) return Error::Wrap("installer", ErrRequiresElevation());
      return Error::Wrap("installer", SystemError(code));
    }
    // The installer runs on its own; the agent does not wait for it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return Error();
  }
};

}  // namespace

std::shared_ptr<Installer> NewWindowsInstaller() { return std::make_shared<WindowsInstaller>(); }

}  // namespace tobrinel::platform
