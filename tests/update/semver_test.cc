#include "update/semver.h"

#include <gtest/gtest.h>

namespace tobrinel::update {
namespace {

TEST(Semver, CanonicalTakesBothSpellingsAndTheShortForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3", "v1.2.3"},
      {"v1.2.3", "v1.2.3"},
      {"v1", "v1"},
      {"1.2", "v1.2"},
      {"0.2.0-rc.2", "v0.2.0-rc.2"},
      {"1.0.0-alpha-1.x+build.7", "v1.0.0-alpha-1.x+build.7"},
      {"1.2-rc.1", "v1.2-rc.1"},
      {"latest", ""},
      {"", ""},
      {"v", ""},
      {"vv1.2.3", ""},
      {"01.2.3", ""},
      {"1.02.3", ""},
      {"1.2.3.4", ""},
      {"1.2.3-", ""},
      {"1.2.3-01", ""},
      {"1.2.3-a..b", ""},
      {"1.2.3+", ""},
      {"1.2.3-a_b", ""},
      {" 1.2.3", ""},
      {"1.2.3 ", ""},
      {"-1.2.3", ""},
      {"1..3", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Canonical(in), want) << in;
}

TEST(Semver, PrecedenceFollowsTheRules) {
  // Each line is lower than the next.
  const char* order[] = {"1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-alpha.beta",
                         "1.0.0-beta",
                         "1.0.0-beta.2",
                         "1.0.0-beta.11",
                         "1.0.0-rc.1",
                         "1.0.0",
                         "1.0.1",
                         "1.1",
                         "2",
                         "10.0.0",
                         "99999999999999999999999.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_TRUE(Newer(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
    EXPECT_FALSE(Newer(order[i + 1], order[i])) << order[i + 1] << " > " << order[i];
  }
  EXPECT_FALSE(Newer("1.2.3", "v1.2.3"));
  EXPECT_FALSE(Newer("1.2.3+a", "1.2.3+b"));  // build metadata does not count
  EXPECT_FALSE(Newer("1.2", "1.2.0"));
  EXPECT_TRUE(Newer("0.2.0-rc.2", "0.2.0"));
  EXPECT_FALSE(Newer("0.2.0-rc.2", "0.2.0-rc.1"));
  EXPECT_FALSE(Newer("0.2.0-rc.2", "latest"));
  EXPECT_FALSE(Newer("latest", "9.9.9"));
}

}  // namespace
}  // namespace tobrinel::update
