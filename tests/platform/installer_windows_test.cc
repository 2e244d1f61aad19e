// The Windows installer operations against real Authenticode signatures. The signed files and the
// test PKI are made by signature_wine.sh (OpenSSL and osslsigncode), which also puts the test root
// into the trust store of a private copy of the Wine prefix (this program's "--trust-root" mode)
// and runs the tests there with TOBRINEL_SIGNTEST_DIR naming the folder of the files.
#include <windows.h>
// After windows.h, whose types it uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/sys.h"
#include "platform/windows/installer_windows.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

using ::testing::StartsWith;

constexpr const char* kSigner = "Tobrinel Ltd";

// Wine's trust verification does not refuse a chain that ends in an unknown root, and Wine runs
// every program with administrator rights, so it never reports that a program needs elevation.
// The calls are the same; only those two outcomes differ from Windows.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string Fixture(const std::string& name) {
  auto dir = sys::Getenv("TOBRINEL_SIGNTEST_DIR");
  return dir.value_or("") + "\\" + name;
}

class InstallerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sys::Getenv("TOBRINEL_SIGNTEST_DIR")) {
      FAIL() << "run through tests/platform/signature_wine.sh (TOBRINEL_SIGNTEST_DIR is not set)";
    }
  }
  std::shared_ptr<Installer> inst = NewWindowsInstaller();
};

TEST_F(InstallerWindows, VerifyAcceptsOnlyOurOrganisationThroughTheIdVerifiedIssuer) {
  EXPECT_FALSE(inst->Verify(Fixture("good.exe"), kSigner));

  struct Case {
    const char* file;
    std::string want;  // the start of the error's text
  };
  const Case cases[] = {
      {"other_org.exe", "signature: signed by \"Other Org\", want \"Tobrinel Ltd\""},
      {"wrong_issuer.exe",
       "signature: issuer \"Tobrinel Test Issuing CA\" is not a Microsoft ID Verified CA"},
      {"short_issuer.exe", "signature: issuer \"Microsoft ID\" is not a Microsoft ID Verified CA"},
      {"unsigned.exe", "signature: "},
      {"tampered.exe", "signature: "},
      {"missing.exe", "signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Error e = inst->Verify(Fixture(c.file), kSigner);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Text(), StartsWith(c.want));
    std::printf("  %s: %s\n", c.file, e.Text().c_str());
  }
  Error untrusted = inst->Verify(Fixture("untrusted.exe"), kSigner);
  if (UnderWine()) {
    EXPECT_FALSE(untrusted) << "Wine now refuses unknown roots: expect the error here";
  } else {
    EXPECT_THAT(untrusted.Text(), StartsWith("signature: "));
  }
  // The organisation is compared exactly.
  Error e = inst->Verify(Fixture("good.exe"), "Tobrinel ltd");
  EXPECT_EQ(e.Text(), "signature: signed by \"Tobrinel Ltd\", want \"Tobrinel ltd\"");
}

// The version the self-update compares with the feed's: the setup program's own, from its
// version resource, which the signature covers.
TEST_F(InstallerWindows, FileVersionIsTheInstallersOwn) {
  auto v = inst->FileVersion(Fixture("good.exe"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "0.2.0");
  auto missing = inst->FileVersion(Fixture("missing.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound())) << missing.error();
  // A program without a version resource has no version to compare.
  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  auto none = inst->FileVersion(self);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotFound())) << none.error();
}

TEST_F(InstallerWindows, StartRunsDetachedWithTheArguments) {
  const std::string exe = Fixture("good.exe");
  std::remove((exe + ".ran").c_str());
  ASSERT_FALSE(inst->Start(exe, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                 "/TOBRINELUPDATE", "with space \"quoted\""}));
  std::string got;
  ASSERT_TRUE(::tobrinel::testing::WaitFor([&] {
    std::ifstream in(exe + ".ran", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
    return got.find("quoted") != std::string::npos;
  }));
  EXPECT_EQ(got,
            "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/TOBRINELUPDATE\nwith space \"quoted\"\n");
}

TEST_F(InstallerWindows, StartRefusesMissingFilesAndReportsElevation) {
  for (const std::string& path : {Fixture("missing.exe"), Fixture("")}) {
    Error e = inst->Start(path, {});
    EXPECT_TRUE(Is(e, ErrNotFound())) << e;
    EXPECT_EQ(e.Text(), "installer: platform: not found");
  }
  Error e = inst->Start(Fixture("admin.exe"), {"/VERYSILENT"});
  if (UnderWine()) {
    EXPECT_FALSE(e) << e;
  } else {
    EXPECT_TRUE(Is(e, ErrRequiresElevation())) << e;
    EXPECT_EQ(e.Text(), "installer: platform: program requires elevation");
  }
}

// Puts a certificate (DER) into the machine's root store: done once in the private prefix copy.
int TrustRoot(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) return 2;
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) return 3;
  BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return ok ? 0 : 4;
}

}  // namespace
}  // namespace tobrinel::platform

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--trust-root") {
    return tobrinel::platform::TrustRoot(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
