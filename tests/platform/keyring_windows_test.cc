// The Windows keyring in Credential Manager, read back with the store's own API so that the
// binding's names, persistence and limits are checked, not only the round trip.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include "keyring_test.h"
#include "platform/system.h"
#include "platform/windows/credential_keyring.h"

namespace tobrinel::platform {

std::shared_ptr<Keyring> NewTestKeyring(const std::string&) {
  return NewCredentialKeyring("Tobrinel Desktop Test");
}

namespace {

TEST(CredentialKeyringTest, StoresAGenericCredentialPerKey) {
  auto kr = New()->Keyring();  // the bundle's keyring: the default service name
  ASSERT_FALSE(kr->Set("probe",
                       "s\xc3\xa9"
                       "cret"));
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(L"Tobrinel Desktop:probe", CRED_TYPE_GENERIC, 0, &cred)) << GetLastError();
  EXPECT_EQ(std::wstring(cred->UserName), L"probe");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize),
      "s\xc3\xa9"
      "cret");
  CredFree(cred);
  EXPECT_FALSE(kr->Delete("probe"));
  EXPECT_FALSE(CredReadW(L"Tobrinel Desktop:probe", CRED_TYPE_GENERIC, 0, &cred));
}

TEST(CredentialKeyringTest, RefusesValuesAndNamesBeyondTheStoreLimits) {
  auto kr = NewCredentialKeyring("Tobrinel Desktop Test");
  EXPECT_FALSE(kr->Set("big", std::string(2560, 'x')));
  EXPECT_EQ(kr->Get("big")->size(), 2560u);
  Error too_big = kr->Set("big", std::string(2561, 'x'));
  EXPECT_EQ(too_big.Text(), "data passed to Set was too big");
  EXPECT_EQ(kr->Get("big")->size(), 2560u);  // the old value stays
  EXPECT_FALSE(kr->Delete("big"));

  // 511 characters pass our check; whether the store takes such a long target name is its own
  // affair (Wine's registry-backed store does not).
  auto long_name = NewCredentialKeyring(std::string(511, 'n'));
  EXPECT_NE(long_name->Set("k", "v").Text(), "data passed to Set was too big");
  EXPECT_FALSE(long_name->Delete("k"));
  EXPECT_EQ(NewCredentialKeyring(std::string(512, 'n'))->Set("k", "v").Text(),
            "data passed to Set was too big");
}

}  // namespace
}  // namespace tobrinel::platform
