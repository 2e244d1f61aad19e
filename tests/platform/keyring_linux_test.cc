// The Linux keyring file: private permissions checked on every access, atomic replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "keyring_test.h"
#include "platform/linux/file_keyring.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace tobrinel::platform {

// The shared tests in keyring_test.cc get their Linux keyring here. The "data" directory does not
// exist yet, so the first Set has to create it, and the checks do not depend on the mode of the
// temporary directory above.
std::shared_ptr<Keyring> NewTestKeyring(const std::string& dir) {
  return NewFileKeyring(dir + "/data");
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// lstat looks at a link itself, not at its target. The mask keeps the set-id and sticky bits too,
// so a stray one also breaks the comparison. If lstat fails, the failure is recorded and the
// zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileKeyringTest, CreatesAPrivateDirectoryAndFileAndLeavesNoTemporary) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("Tobrinel/Desktop");
  auto kr = New({WithDataDir(dir)})->Keyring();
  // Set and Delete return an Error that is false on success, so ASSERT_FALSE means that the value
  // was stored.
  ASSERT_FALSE(kr->Set("device", "{\"token\":\"t\"}"));
  std::string file = dir + "/" + kKeyringFileName;
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The value is JSON text itself but is stored as a plain string, so its quotes are escaped once
  // in the file and once more in this literal.
  EXPECT_EQ(text, "{\n  \"device\": \"{\\\"token\\\":\\\"t\\\"}\"\n}\n");
  // A second keyring over the same directory (the next start of the agent) reads it back.
  EXPECT_EQ(*NewFileKeyring(dir)->Get("device"), "{\"token\":\"t\"}");
}

TEST(FileKeyringTest, RefusesFilesOthersCouldReadOrThatAreNotOurs) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> spoil;
    const char* want;
  } cases[] = {
      {"file readable by others", [](auto&, auto& f) { ::chmod(f.c_str(), 0644); },
       "is accessible by other users (mode 0644, want 0600); refusing to use it"},
      {"file writable by the group", [](auto&, auto& f) { ::chmod(f.c_str(), 0620); },
       "(mode 0620, want 0600)"},
      {"directory open to others", [](auto& d, auto&) { ::chmod(d.c_str(), 0755); },
       "is accessible by other users (mode 0755, want 0700)"},
      {"file replaced by a link",
       [](auto& d, auto& f) {
         // The rename keeps the file's mode and content, so only the link itself can be the reason
         // for the refusal.
         std::filesystem::rename(f, d + "/elsewhere.json");
         std::filesystem::create_symlink(d + "/elsewhere.json", f);
       },
       "is a link; refusing to use it"},
      {"not a JSON object",
       [](auto&, auto& f) { std::ofstream(f, std::ios::trunc) << "[\"secret\"]"; },
       "is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    std::string dir = tmp.Join("data");
    std::string file = dir + "/" + kKeyringFileName;
    auto kr = NewFileKeyring(dir);
    ASSERT_FALSE(kr->Set("device", "secret"));
    c.spoil(dir, file);
    auto got = kr->Get("device");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    // The message may name the file but must not quote what is in it.
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("secret\"")));
    // A refused file must not look like a missing key, or a caller could take it for an empty
    // keyring.
    EXPECT_FALSE(Is(got.error(), ErrNotFound()));
    // Nothing is written over a file the keyring does not trust.
    EXPECT_TRUE(kr->Set("device", "new"));
    EXPECT_TRUE(kr->Delete("device"));
  }
}

TEST(FileKeyringTest, WithoutADataDirectoryEveryOperationFails) {
  // No WithDataDir here: the keyring still exists, and each call reports an error.
  auto kr = New()->Keyring();
  EXPECT_TRUE(kr->Set("k", "v"));
  EXPECT_TRUE(kr->Get("k").error());
  EXPECT_TRUE(kr->Delete("k"));
}

}  // namespace
}  // namespace tobrinel::platform
