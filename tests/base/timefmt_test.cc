/*
 * Pins down how times and durations become text and, for times, how text is read back: RFC 3339
 * with trimmed or three-digit fractions, the HTTP date forms, and short durations for messages. A
 * Time is a signed 64-bit count of nanoseconds since 1970, which reaches only from 1677 to 2262,
 * and several cases sit at those ends. Expected times come from calendar fields through At, so the
 * parser is not checked against itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tobrinel {
namespace {

using namespace std::chrono;

// Builds a UTC time from calendar fields without checking their ranges. The nanoseconds are added
// forward: 1969-12-31 23:59:59 is day -1 plus 86399 seconds, so -1 second, and 500000000 ns on top
// give -500000000.
Time At(long long y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Time(Duration(((DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000000000LL) + ns));
}

TEST(TimeFormat, RFC3339DropsTrailingZeros) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {At(2025, 3, 1, 10, 15, 30, 250000000), "2025-03-01T10:15:30.25Z"},
      {At(2025, 3, 1, 10, 15, 30), "2025-03-01T10:15:30Z"},
      {At(2025, 3, 1, 10, 15, 30, 1), "2025-03-01T10:15:30.000000001Z"},
      {At(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
      {At(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  // The 1969 case is -500000000 ns. It must split into second -1 and a positive half second;
  // division that rounds toward zero would land in 1970 instead.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(TimeFormat, MillisTruncatesAndWritesOffset) {
  // 123.9 milliseconds would round to 124, so the expected 123 proves truncation.
  Time t = At(2025, 3, 1, 10, 15, 30, 123900000);
  EXPECT_EQ(FormatMillis(t), "2025-03-01T10:15:30.123Z");
  EXPECT_EQ(FormatMillis(At(2025, 3, 1, 10, 15, 30)), "2025-03-01T10:15:30.000Z");
  EXPECT_EQ(FormatMillis(t, 3600), "2025-03-01T11:15:30.123+01:00");
  EXPECT_EQ(FormatMillis(t, -(5 * 3600 + 30 * 60)), "2025-03-01T04:45:30.123-05:30");
}

TEST(TimeFormat, ParseRFC3339Forms) {
  Time want = At(2025, 3, 1, 10, 15, 30, 250000000);
  EXPECT_EQ(*ParseRFC3339("2025-03-01T10:15:30.25Z"), want);
  EXPECT_EQ(*ParseRFC3339("2025-03-01T11:15:30.250+01:00"), want);
  EXPECT_EQ(*ParseRFC3339("2025-03-01T10:15:30Z"), At(2025, 3, 1, 10, 15, 30));
  // The tenth fraction digit is accepted and dropped, since a Time ends at nanoseconds.
  EXPECT_EQ(*ParseRFC3339("2025-03-01T10:15:30.1234567891Z"), At(2025, 3, 1, 10, 15, 30, 123456789));
  auto off = ParseRFC3339Offset("2025-03-01T05:15:30-05:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->offset_seconds, -5 * 3600);
  // Among these are a leap day in a common year, hour 24, a point without digits, a space in place
  // of T, trailing text and an offset without its colon.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T10:15:30", "2025-13-01T10:15:30Z",
                          "2025-02-29T10:15:30Z", "2025-03-01T24:00:00Z", "2025-03-01T10:15:30.Z",
                          "2025-03-01 10:15:30Z", "2025-03-01T10:15:30Zjunk", "2025-03-01T10:15:30+0100"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // Round trip.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(want)), want);
}

TEST(TimeFormat, MillisAtAnOffsetPastTheLastRepresentableInstant) {
  // In UTC this is 2262-04-11T10:01:00.5, which still fits. The local time does not, so the
  // formatter cannot add the offset to the 64-bit nanoseconds without overflow.
  auto p = ParseRFC3339Offset("2262-04-12T10:00:00.5+23:59");
  ASSERT_TRUE(p);
  EXPECT_EQ(FormatMillis(p->time, p->offset_seconds), "2262-04-12T10:00:00.500+23:59");
  EXPECT_EQ(FormatMillis(Time(Duration(INT64_MIN)), -3600), "1677-09-20T23:12:43.145-01:00");
}

TEST(TimeFormat, ParseAcceptsEveryRFC3339TextAndClampsToTheRangeOfTime) {
  const Time kMax = Time(Duration(INT64_MAX));
  const Time kMin = Time(Duration(INT64_MIN));
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      // Beyond the range: held at its ends.
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"9999-12-31T23:59:59Z", kMax},
      {"9999-12-31T23:59:59.999999999-23:59", kMax},
      {"0001-01-01T00:00:00Z", kMin},
      {"0000-01-01T00:00:00+23:59", kMin},
      {"1677-09-21T00:12:43.145224191Z", kMin},
      // Lower-case letters and the leap second.
      {"2025-03-01t10:15:30z", At(2025, 3, 1, 10, 15, 30)},
      {"2016-12-31T23:59:60Z", At(2016, 12, 31, 23, 59, 59)},
      {"2016-12-31T23:59:60.5Z", At(2016, 12, 31, 23, 59, 59, 500000000)},
      {"2017-01-01T00:59:60+01:00", At(2016, 12, 31, 23, 59, 59)},
  };
  // Clamping must follow the offset: the -23:59 case falls into year 10000 in UTC, and the +23:59
  // case falls before year 0. Second 60 is held at 59 with its fraction kept.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  EXPECT_FALSE(ParseRFC3339("2016-12-31T23:59:61Z"));
  // The millisecond form of the smallest Time lies a fraction below it and still reads back.
  for (int offset : {0, -3600, 3600}) {
    // Cutting .145224192 to .145 gives a text 224192 ns earlier than kMin. Parsing clamps it back
    // to kMin, which formats to the same text.
    std::string text = FormatMillis(kMin, offset);
    auto back = ParseRFC3339Offset(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(FormatMillis(back->time, back->offset_seconds), text);
  }
}

TEST(TimeFormat, HTTPDateThreeForms) {
  Time want = At(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(*ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(*ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(*ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  // 16 December 2026 is a Wednesday, so this shows that a wrong weekday name does not make parsing
  // fail.
  EXPECT_EQ(*ParseHTTPDate("Tue, 16 Dec 2026 05:30:00 GMT"), At(2026, 12, 16, 5, 30, 0));
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The last text has one space before the 6, but the asctime form pads the day to two characters.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "06 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(TimeFormat, DurationsAsMessagesShowThem) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {minutes(5), "5m0s"},
      {seconds(10), "10s"},
      {milliseconds(1500), "1.5s"},
      {Duration(0), "0s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
      {-seconds(90), "-1m30s"},
  };
  // From one second up, the smaller units are written even when zero, and hours do not turn into
  // days. Below one second a single unit with a fraction is used; \xC2\xB5 is the micro sign in
  // UTF-8.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace tobrinel
