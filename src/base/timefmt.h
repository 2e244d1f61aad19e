// Text forms of times and durations used on the wire, in logs and in HTTP headers.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tobrinel {

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped and no fraction on a
// whole second: 2025-03-01T10:15:30.25Z.
std::string FormatRFC3339(Time t);
// RFC 3339 with exactly three fraction digits (further digits truncated), at the given offset
// from UTC: Z for 0, else +hh:mm / -hh:mm.
std::string FormatMillis(Time t, int offset_seconds = 0);

struct ParsedTime {
  Time time;
  int offset_seconds = 0;
};
// Any RFC 3339 text, with or without fraction, Z or a numeric offset, "T" and "Z" in either case.
// A leap second (:60) reads as :59; a time outside the range of Time reads as its nearest end.
Result<ParsedTime> ParseRFC3339Offset(std::string_view s);
Result<Time> ParseRFC3339(std::string_view s);

// HTTP-date in its three forms: IMF-fixdate, RFC 850 and asctime.
Result<Time> ParseHTTPDate(std::string_view s);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(Time t);

// A duration the way messages show it: "5m0s", "10s", "1.5s", "250ms", "1h0m0s", "0s".
std::string FormatDuration(Duration d);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d);
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d);

// The local offset from UTC at t, in seconds (0 where it cannot be had).
int LocalOffsetSeconds(Time t);

}  // namespace tobrinel
