// A small tool for the setup program's test: writes, reads and checks the agent's entry in the
// user's Credential Manager the way the agent's keyring does (a generic credential).
//   credential set TARGET VALUE   exit 0 when written
//   credential has TARGET         exit 0 when the entry exists, 1 when it does not
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring cmd = argv[1];
  std::wstring target = argv[2];
  if (cmd == L"set" && argc == 4) {
    std::string value;
    for (const wchar_t* p = argv[3]; *p; ++p) value.push_back(static_cast<char>(*p));
    std::wstring user = L"device";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    cred.CredentialBlob = reinterpret_cast<BYTE*>(value.data());
    return CredWriteW(&cred, 0) ? 0 : 3;
  }
  if (cmd == L"has") {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      return GetLastError() == ERROR_NOT_FOUND ? 1 : 3;
    }
    CredFree(cred);
    return 0;
  }
  return 2;
}
