// The identity store over a keyring: what counts as "not paired", what as corrupt, and the stored
// form.
#include "identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/platform_fakes.h"

namespace tobrinel::identity {
namespace {

using ::testing::StartsWith;

// All four fields are filled and differ, so comparing a loaded identity with this one shows a
// field that was dropped or swapped.
const Identity kId{"https://api.example.com", "dev_1", "tok", "cHJpdmF0ZQ=="};

TEST(StoreTest, SavesOneEntryInKeyOrderAndLoadsItBack) {
  auto kr = std::make_shared<testing::FakeKeyring>();
  Store store(kr);
  ASSERT_FALSE(store.Save(kId));
  // The stored text is compared as it stands, not parsed, so a change in the key names or their
  // order fails here even if Load could still read the entry.
  EXPECT_EQ(kr->Entries()["device"],
            R"({"server_url":"https://api.example.com","device_id":"dev_1","token":"tok",)"
            R"("private_key":"cHJpdmF0ZQ=="})");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, kId);
  ASSERT_FALSE(store.Clear());
  EXPECT_TRUE(kr->Entries().empty());
  // Once the entry is gone, Load reports ErrNotPaired, the same answer as the "missing" case
  // below, and not a keyring failure.
  EXPECT_TRUE(Is(store.Load().error(), ErrNotPaired()));
}

TEST(StoreTest, LoadTellsNotPairedFromCorruptAndFromKeyringFailures) {
  struct Case {
    const char* name;
    const char* entry;  // nullptr: no entry
    // An empty Error leaves the fake keyring working, so the one FailWith call in the loop serves
    // every case.
    Error keyring_failure;
    bool not_paired;
    const char* want_prefix;
  } cases[] = {
      {"missing", nullptr, Error(), true, "identity: device not paired"},
      {"no token", R"({"server_url":"s","device_id":"d","token":""})", Error(), true,
       "identity: device not paired"},
      {"no device id", R"({"server_url":"s","token":"t"})", Error(), true,
       "identity: device not paired"},
      {"no server", R"({"device_id":"d","token":"t","private_key":"k"})", Error(), true,
       "identity: device not paired"},
      {"not JSON", "{\"server_url\":", Error(), false, "identity: corrupt keyring entry: "},
      {"wrong type", R"({"server_url":"s","device_id":"d","token":5})", Error(), false,
       "identity: corrupt keyring entry: "},
      {"keyring broken", nullptr, Error("CredReadW: access denied (5)"), false,
       "identity: keyring: CredReadW: access denied (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kr = std::make_shared<testing::FakeKeyring>();
    if (c.entry) kr->Put("device", c.entry);
    kr->FailWith(c.keyring_failure);
    auto got = Store(kr).Load();
    ASSERT_FALSE(got);
    EXPECT_EQ(Is(got.error(), ErrNotPaired()), c.not_paired);
    EXPECT_THAT(got.error().Text(), StartsWith(c.want_prefix));
    // Only the broken keyring has a cause to look for: Is must find it beneath the "identity:
    // keyring: " prefix that Load adds.
    if (c.keyring_failure) {
      EXPECT_TRUE(Is(got.error(), c.keyring_failure));
    }
  }
}

TEST(StoreTest, SaveWrapsAndClearPassesKeyringFailures) {
  auto kr = std::make_shared<testing::FakeKeyring>();
  Error denied("CredWriteW: access denied (5)");
  kr->FailWith(denied);
  Store store(kr);
  Error saved = store.Save(kId);
  EXPECT_EQ(saved.Text(), "identity: keyring: CredWriteW: access denied (5)");
  EXPECT_TRUE(Is(saved, denied));
  // Save puts a prefix before the cause, while Clear hands back the keyring's own error, so this
  // asks for the same error and not merely for one that contains it.
  EXPECT_TRUE(store.Clear().SameAs(denied));
}

}  // namespace
}  // namespace tobrinel::identity
