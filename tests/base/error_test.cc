/*
 * Checks that an Error keeps its identity and typed detail while Wrap, WrapText and Join build new
 * texts around it. Is and As look through these layers, and an empty Error stands for success, so
 * it tests false.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace tobrinel {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrapKeepsIdentityAndBuildsPrefixedText) {
  const Error sentinel("not found");
  // Prefixes are added from the inside out: "get: not found" first, then "outbox: " in front.
  Error wrapped = Wrap("outbox", Wrap("get", sentinel));
  EXPECT_EQ(wrapped.Text(), "outbox: get: not found");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error("not found")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Wrap("x", Error()));  // wrapping nothing stays nothing
}

TEST(Error, WrapTextFormsLikePercentW) {
  const Error cause("boom");
  // WrapText takes the finished text as it is and does not append the cause's, so "boom" appears
  // once.
  Error e = Error::WrapText("protocol: decode \"run.step\": boom", cause);
  EXPECT_EQ(e.Text(), "protocol: decode \"run.step\": boom");
  EXPECT_TRUE(Is(e, cause));
}

TEST(Error, AsFindsTypedDetailThroughWrapsAndJoins) {
  Error typed = Error::Typed("status 401", std::make_shared<StatusDetail>(401));
  Error wrapped = Wrap("api", typed);
  ASSERT_NE(As<StatusDetail>(wrapped), nullptr);
  EXPECT_EQ(As<StatusDetail>(wrapped)->code, 401);
  EXPECT_EQ(As<StatusDetail>(Error("plain")), nullptr);
  // The detail sits two layers down, inside a wrap inside a join.
  Error joined = Join({Error("a"), wrapped});
  ASSERT_NE(As<StatusDetail>(joined), nullptr);
}

TEST(Error, JoinSkipsNilAndSeparatesByNewline) {
  const Error a("a"), b("b");
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  // The empty error in the middle adds no blank line: two texts, one newline.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(Wrap("x", j), b));
  std::ostringstream os;
  os << Error() << "|" << j;
  EXPECT_EQ(os.str(), "<nil>|a\nb");
}

}  // namespace
}  // namespace tobrinel
