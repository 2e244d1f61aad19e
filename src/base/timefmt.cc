/*
 * Converts between Time, a 64-bit count of nanoseconds since 1970 in UTC, and the text forms used
 * for timestamps, HTTP dates and durations. Formatting goes through Split, which breaks an instant
 * into calendar fields with CivilFromDays. Parsing runs a Scan cursor over the text and hands the
 * numbers to Assemble, which checks their ranges, goes back through DaysFromCivil and clamps to
 * what Time can hold. Zone offsets are seconds east of UTC: added when formatting, subtracted when
 * parsing.
 */
#include "base/timefmt.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/sys.h"

namespace tobrinel {

// Counts days from 1970-01-01. Years start in March here, so the leap day comes last and month
// lengths follow one formula; January and February belong to the year before. Each 400-year era
// has 146097 days. For 2000-03-01, era is 5 and doe is 0, giving 730485 - 719468 = 11017.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The sum is unsigned, so adding -3 wraps around to m - 3: March becomes 0 and February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days before dividing by 365. The last term matters only on an
  // era's final day: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

namespace {

struct Broken {
  long long year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
  long long weekday;  // 0 = Sunday
};

Broken Split(Time t, int offset_seconds) {
  // The offset is added to whole seconds: added to the nanoseconds it could overflow them for a
  // local time just past the last representable UTC instant.
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000LL;
  std::int64_t frac = ns % 1000000000LL;
  // Division truncates toward zero, so times before 1970 need a borrow here and again for the
  // days. One nanosecond before the epoch becomes second -1 with fraction 999999999, then day -1
  // with 86399 seconds: 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000LL;
    secs -= 1;
  }
  secs += offset_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Broken b{};
  CivilFromDays(days, &b.year, &b.month, &b.day);
  b.hour = static_cast<unsigned>(rem / 3600);
  b.minute = static_cast<unsigned>(rem % 3600 / 60);
  b.second = static_cast<unsigned>(rem % 60);
  b.nanos = frac;
  // 11 is Thursday's 4 plus 7, which keeps the sum positive for negative days: day -1 gives 10 % 7
  // = 3, a Wednesday.
  b.weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  return b;
}

std::string DatePart(const Broken& b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", b.year, b.month, b.day, b.hour,
                b.minute, b.second);
  return buf;
}

// 19800 gives "+05:30" and -3600 gives "-01:00"; seconds beyond a full minute are dropped.
std::string Zone(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char buf[32];
  int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', a / 3600,
                a % 3600 / 60);
  return buf;
}

const std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month must already be within 1 to 12, as it indexes the table; Assemble tests it first.
unsigned DaysIn(long long y, unsigned m) {
  static const unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLen[m - 1];
}

// A small cursor over the text being parsed.
struct Scan {
  std::string_view s;
  std::size_t i = 0;
  // Once false it stays false, so a caller can run a whole sequence of steps and test it once at
  // the end. The cursor moves only over characters that matched, so i never passes the end of the
  // text.
  bool ok = true;

  bool Done() const { return i == s.size(); }
  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return ok = false;
    i += lit.size();
    return true;
  }
  bool Either(char a, char b) {
    if (i < s.size() && (s[i] == a || s[i] == b)) return ++i, true;
    return ok = false;
  }
  // Exactly n digits.
  long long Num(int n) {
    long long v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  // One of the names; returns its index.
  template <std::size_t N>
  int Name(const std::array<const char*, N>& names) {
    for (std::size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      if (s.substr(i, n.size()) == n) {
        i += n.size();
        return static_cast<int>(k);
      }
    }
    ok = false;
    // Callers add 1 to get a month number, so a failed lookup yields 0.
    return -1;
  }
};

Result<Time> Assemble(long long y, long long mo, long long d, long long h, long long mi, long long se,
                      std::int64_t nanos, int offset_seconds) {
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
      se > 60) {
    return Fail(Error("time: value out of range"));
  }
  // Time has no leap seconds: 23:59:60 is held at the last second of the minute.
  if (se == 60) se = 59;
  long long days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset is taken away: 00:30 at +01:00 is 23:30 UTC the day
  // before.
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset_seconds;
  // Time counts nanoseconds in 64 bits, which spans the years 1677 to 2262. A text outside that
  // span is clamped to its nearest end rather than refused: servers write a far-future "never"
  // (9999-12-31T23:59:59Z) and the zero time 0001-01-01T00:00:00Z, and one such field must not
  // fail a whole answer. Clamping also keeps the millisecond form of the smallest Time, which
  // lies a fraction below it, readable.
  __int128 ns = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (ns > std::numeric_limits<std::int64_t>::max()) return Time::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return Time::min();
  return Time(Duration(static_cast<std::int64_t>(ns)));
}

}  // namespace

std::string FormatRFC3339(Time t) {
  Broken b = Split(t, 0);
  std::string out = DatePart(b);
  if (b.nanos != 0) {
    char buf[32];
    // Padding to nine digits keeps leading zeros, and the trimming stops because the value is not
    // zero: 50000000 becomes ".05".
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(b.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

std::string FormatMillis(Time t, int offset_seconds) {
  Broken b = Split(t, offset_seconds);
  char buf[24];
  // Cuts off rather than rounds, so a time never shows as later than it is.
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(b.nanos / 1000000));
  return DatePart(b) + buf + Zone(offset_seconds);
}

Result<ParsedTime> ParseRFC3339Offset(std::string_view text) {
  Scan sc{text};
  long long y = sc.Num(4);
  sc.Lit("-");
  long long mo = sc.Num(2);
  sc.Lit("-");
  long long d = sc.Num(2);
  // The letters "T" and "Z" may also be written in lower case.
  sc.Either('T', 't');
  long long h = sc.Num(2);
  sc.Lit(":");
  long long mi = sc.Num(2);
  sc.Lit(":");
  long long se = sc.Num(2);
  std::int64_t nanos = 0;
  if (sc.ok && sc.i < text.size() && (text[sc.i] == '.' || text[sc.i] == ',')) {
    ++sc.i;
    int digits = 0;
    while (sc.i < text.size() && text[sc.i] >= '0' && text[sc.i] <= '9') {
      // Digits past the ninth are read but dropped. Shorter fractions are scaled up below: ".25"
      // gives 25, then seven more zeros make 250000000.
      if (digits < 9) nanos = nanos * 10 + (text[sc.i] - '0');
      ++digits;
      ++sc.i;
    }
    if (digits == 0) sc.ok = false;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (sc.ok && sc.i < text.size() && (text[sc.i] == 'Z' || text[sc.i] == 'z')) {
    ++sc.i;
  } else if (sc.ok && sc.i < text.size() && (text[sc.i] == '+' || text[sc.i] == '-')) {
    int sign = text[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    long long oh = sc.Num(2);
    sc.Lit(":");
    long long om = sc.Num(2);
    if (oh > 23 || om > 59) sc.ok = false;
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    // A zone is required; a text that ends after the seconds fails here.
    sc.ok = false;
  }
  if (!sc.ok || !sc.Done()) {
    return Fail(Error("time: cannot parse \"" + std::string(text) + "\" as RFC 3339"));
  }
  auto t = Assemble(y, mo, d, h, mi, se, nanos, offset);
  if (!t) return Fail(t.error());
  return ParsedTime{*t, offset};
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto p = ParseRFC3339Offset(s);
  if (!p) return Fail(p.error());
  return p->time;
}

// Tries three layouts, each with a fresh Scan, since a failed attempt leaves its cursor midway and
// its flag false. The first layout that fits the whole text decides: if its values are out of
// range, the error is returned and no other layout is tried.
Result<Time> ParseHTTPDate(std::string_view text) {
  auto hms = [](Scan& sc, long long* h, long long* mi, long long* se) {
    *h = sc.Num(2);
    sc.Lit(":");
    *mi = sc.Num(2);
    sc.Lit(":");
    *se = sc.Num(2);
  };
  long long y = 0, d = 0, h = 0, mi = 0, se = 0;
  int mo = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Scan sc{text};
    sc.Name(kDays);
    sc.Lit(", ");
    d = sc.Num(2);
    sc.Lit(" ");
    mo = sc.Name(kMonths) + 1;
    sc.Lit(" ");
    y = sc.Num(4);
    sc.Lit(" ");
    hms(sc, &h, &mi, &se);
    sc.Lit(" GMT");
    if (sc.ok && sc.Done()) return Assemble(y, mo, d, h, mi, se, 0, 0);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    Scan sc{text};
    sc.Name(kLongDays);
    sc.Lit(", ");
    d = sc.Num(2);
    sc.Lit("-");
    mo = sc.Name(kMonths) + 1;
    sc.Lit("-");
    y = sc.Num(2);
    // Two-digit years 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
    y += y >= 69 ? 1900 : 2000;
    sc.Lit(" ");
    hms(sc, &h, &mi, &se);
    sc.Lit(" GMT");
    if (sc.ok && sc.Done()) return Assemble(y, mo, d, h, mi, se, 0, 0);
  }
  // asctime: Sun Nov  6 08:49:37 1994 (the day is padded with a space)
  {
    Scan sc{text};
    sc.Name(kDays);
    sc.Lit(" ");
    mo = sc.Name(kMonths) + 1;
    sc.Lit(" ");
    // The separator is already consumed, so another space here is padding and a single digit
    // follows.
    if (sc.ok && sc.i < text.size() && text[sc.i] == ' ') {
      ++sc.i;
      d = sc.Num(1);
    } else {
      d = sc.Num(2);
    }
    sc.Lit(" ");
    hms(sc, &h, &mi, &se);
    sc.Lit(" ");
    y = sc.Num(4);
    if (sc.ok && sc.Done()) return Assemble(y, mo, d, h, mi, se, 0, 0);
  }
  return Fail(Error("time: cannot parse \"" + std::string(text) + "\" as an HTTP date"));
}

std::string FormatHTTPDate(Time t) {
  Broken b = Split(t, 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[b.weekday], b.day,
                kMonths[b.month - 1], b.year, b.hour, b.minute, b.second);
  return buf;
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros dropped, like "1.5" or "10".
std::string Fixed(std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int k = 0; k < prec; ++k) div *= 10;
  std::string out = std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: 1050 with prec 3 has fraction 50, padded to
    // "050" and trimmed to give "1.05".
    f.insert(0, static_cast<std::size_t>(prec) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest value, whose positive counterpart
  // does not fit in 64 signed bits.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second the largest fitting unit carries a fraction.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = Fixed(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    // Built from the right, with smaller units kept even when zero: 90 minutes gives "0s", then
    // "30m0s", then "1h30m0s".
    out = Fixed(secs_ns, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Needs the instant because the offset changes with daylight saving; the platform function answers
// 0 if it cannot convert it.
int LocalOffsetSeconds(Time t) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return sys::LocalOffsetSeconds(secs);
}

}  // namespace tobrinel
