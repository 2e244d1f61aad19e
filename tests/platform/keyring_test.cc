// What every keyring of this build promises, on the real OS store: the Linux keyring file or
// Windows Credential Manager (each OS's own details are in keyring_<os>_test.cc).
#include "keyring_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

// Key(2, 3) gives "k2-3"; the dash keeps writer and number apart. Even two ints of 11 characters
// each need only 25 bytes with the terminator.
std::string Key(int writer, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%d-%d", writer, n);
  return buf;
}

TEST(KeyringTest, RoundTripMissingAndDeleteTwice) {
  testing::TempDir dir;
  auto kr = NewTestKeyring(dir.path());
  auto missing = kr->Get("k");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound())) << missing.error();

  ASSERT_FALSE(kr->Set("k", "v1"));
  ASSERT_FALSE(kr->Set("other", "x"));
  EXPECT_EQ(*kr->Get("k"), "v1");
  // Two- and three-byte UTF-8 sequences, quotes and braces must come back byte for byte.
  const std::string utf8 = "Schl\xc3\xbcssel \xe2\x82\xac {\"json\": true}";
  ASSERT_FALSE(kr->Set("k", utf8));
  EXPECT_EQ(*kr->Get("k"), utf8);

  EXPECT_FALSE(kr->Delete("k"));
  // Deleting a missing key succeeds, while reading one gives ErrNotFound.
  EXPECT_FALSE(kr->Delete("k"));
  EXPECT_TRUE(Is(kr->Get("k").error(), ErrNotFound()));
  EXPECT_EQ(*kr->Get("other"), "x");
  // Credential Manager entries outlive the temporary directory, so the test removes its own.
  EXPECT_FALSE(kr->Delete("other"));
}

TEST(KeyringTest, ConcurrentWritersKeepEveryKey) {
  testing::TempDir dir;
  // All four threads share one keyring. An update that read and rewrote the store without a lock
  // could drop another thread's key, so all 20 are checked.
  auto kr = NewTestKeyring(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&kr, i] {
      for (int j = 0; j < 5; ++j) {
        EXPECT_FALSE(kr->Set(Key(i, j), "v"));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 5; ++j) {
      std::string key = Key(i, j);
      auto v = kr->Get(key);
      EXPECT_TRUE(v) << key;
      EXPECT_FALSE(kr->Delete(key));
    }
  }
}

}  // namespace
}  // namespace tobrinel::platform
