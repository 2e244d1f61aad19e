/*
 * Maps the Keyring operations onto generic credentials, one API call each. Target builds the name
 * that all three operations share, so a value is found again only under the same service and key.
 * The object holds nothing but the constant service name, so no lock is needed here.
 */
#include "platform/windows/credential_keyring.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <vector>

#include "net/winhttp/winhttp_util.h"

namespace tobrinel::platform {

namespace {

using net::win::ErrorFromCode;
using net::win::ToWide;

// The store's own limits: CRED_MAX_CREDENTIAL_BLOB_SIZE, and the service name must leave room for
// ":" and the key in a target name.
constexpr std::size_t kMaxValueBytes = 2560;
// Compared with the UTF-16 length of the service name, not its UTF-8 byte count.
constexpr std::size_t kMaxServiceChars = 512;

class CredentialKeyring final : public Keyring {
 public:
  explicit CredentialKeyring(std::string service)
      : service_(service.empty() ? kDefaultKeyringService : std::move(service)) {}

  Error Delete(const std::string& key) override {
    if (CredDeleteW(Target(key).c_str(), CRED_TYPE_GENERIC, 0)) return Error();
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Error();
    return ErrorFromCode("CredDeleteW", code);
  }

  Result<std::string> Get(const std::string& key) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(Target(key).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return Fail(ErrNotFound());
      return Fail(ErrorFromCode("CredReadW", code));
    }
    // The blob has no terminator, so its length comes from CredentialBlobSize, and it must be
    // copied before CredFree releases it.
    std::string value(reinterpret_cast<const char*>(cred->CredentialBlob),
                      cred->CredentialBlobSize);
    CredFree(cred);
    return value;
  }

  Error Set(const std::string& key, const std::string& value) override {
    // A value of exactly 2560 bytes passes and 2561 is refused; a service name may have at most
    // 511 units.
    if (value.size() > kMaxValueBytes || ToWide(service_).size() >= kMaxServiceChars) {
      return Error("data passed to Set was too big");
    }
    std::wstring target = Target(key);
    std::wstring user = ToWide(key);
    // The structure takes mutable pointers, so it points into these local copies, which must live
    // until CredWriteW returns.
    std::vector<BYTE> blob(value.begin(), value.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    BOOL ok = CredWriteW(&cred, 0);
    // Read at once, before a later call can replace the thread's last error.
    DWORD code = ok ? 0 : GetLastError();
    // The secret does not linger in this buffer.
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return ErrorFromCode("CredWriteW", code);
    return Error();
  }

 private:
  std::wstring Target(const std::string& key) const { return ToWide(service_ + ":" + key); }

  const std::string service_;
};

}  // namespace

std::shared_ptr<Keyring> NewCredentialKeyring(std::string service_name) {
  return std::make_shared<CredentialKeyring>(std::move(service_name));
}

}  // namespace tobrinel::platform
