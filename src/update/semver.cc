/*
 * Parses semantic versions and orders them without ever converting a number to an integer type.
 * ParseVersion consumes the text from the front, number by number, then cuts off the build
 * metadata and reads what is left as the pre-release. Compare relies on the parser having refused
 * leading zeros, so a Version filled in by hand must keep that rule. Newer puts both texts through
 * Canonical and ParseVersion before comparing them.
 */
#include "update/semver.h"

namespace tobrinel::update {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  // Empty text does not count as a number.
  return !s.empty();
}

// A major, minor or patch number at the front of `s`: digits without a leading zero.
std::optional<std::string> TakeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // "0" passes, "01" does not. CompareNumbers depends on this.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string out(s.substr(0, n));
  // Advances the caller's view: "12.3" yields "12" and leaves ".3".
  s.remove_prefix(n);
  return out;
}

// Dot-separated identifiers, none empty. Pre-release numbers have no leading zeros.
std::optional<std::vector<std::string>> Identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches "rc..1", a trailing dot as in "rc.", and a bare "-" or "+" with nothing after it.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!IsIdentChar(c)) return std::nullopt;
    }
    // "rc.01" is refused as a pre-release but allowed as build metadata; "0a" is fine in both, not
    // being all digits.
    if (pre && AllDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int CompareNumbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger: "10" beats "9", though it sorts first
  // as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int CompareIdentifiers(const std::string& a, const std::string& b) {
  const bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) return CompareNumbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  auto major = TakeNumber(s);
  if (!major) return std::nullopt;
  v.major = std::move(*major);
  // The short forms: a missing minor or patch number reads as 0.
  std::optional<std::string> minor("0"), patch("0");
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    // Once a dot is read a number must follow, so "1." is refused while "1" is accepted.
    if (!(minor = TakeNumber(s))) return std::nullopt;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      if (!(patch = TakeNumber(s))) return std::nullopt;
    }
  }
  v.minor = std::move(*minor);
  v.patch = std::move(*patch);
  // Cut off before the pre-release is read, because '+' is not an identifier character: "-rc.1+7"
  // would fail as a whole.
  std::size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!Identifiers(s.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  if (!s.empty()) {
    if (s[0] != '-') return std::nullopt;
    auto pre = Identifiers(s.substr(1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
  }
  return v;
}

std::string Canonical(std::string_view text) {
  std::string out;
  // Only the prefix is added; short forms are not filled up, so "1.2" becomes "v1.2".
  if (text.empty() || text[0] != 'v') out.push_back('v');
  out.append(text);
  return ParseVersion(out) ? out : std::string();
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  // Two releases are equal here; otherwise the side without a pre-release wins, so 1.0.0 is above
  // 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = CompareIdentifiers(a.pre[i], b.pre[i])) return c;
  }
  // All shared identifiers are equal, so the shorter list is lower: rc.1 comes before rc.1.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto cur = ParseVersion(Canonical(current));
  auto cand = ParseVersion(Canonical(candidate));
  // Invalid text becomes "" in Canonical and then fails to parse, so the answer is false, as it is
  // for equal versions.
  return cur && cand && Compare(*cand, *cur) > 0;
}

}  // namespace tobrinel::update
