// The "Date" header of the pairing answer comes from the server, or from anyone in between, and
// decides how long the user's code is shown as valid. Besides not crashing: a date that parses
// must print as an IMF-fixdate that parses back to the same instant, and the local expiry must
// either keep "expires_at" or lie within a day of the local clock.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "identity/pair.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseHTTPDate(text);
  if (t) {
    auto again = ParseHTTPDate(FormatHTTPDate(*t));
    if (!again || *again != *t) Die("date does not survive a round trip", text);
  }
  const Time now = Time(std::chrono::seconds(1767225600));
  // A server's own expiry ten minutes after its date, unless that lies past the last instant.
  Time own = t && *t < Time::max() - std::chrono::hours(1) ? *t + std::chrono::minutes(10) : now;
  for (Time expires : {now + std::chrono::minutes(10), own}) {
    Time local = identity::LocalExpiry(expires, text, now);
    if (local != expires &&
        (local < now + std::chrono::seconds(30) || local > now + std::chrono::hours(24))) {
      Die("local expiry out of range", text);
    }
  }
  return 0;
}
