/*
 * Turns the helper's screenshot text into a Geometry and maps positions both ways between screen
 * and shot pixels. ParseGeometry fills in size and origin; its caller must set the scale before
 * ToScreen divides by it. SnapshotInShotPixels splits a description at its quotes and sends the
 * unquoted stretches through RewriteOutside, which uses ToShot. Number texts are parsed with a
 * range check and conversions saturate, so huge input cannot overflow.
 */
#include "actuator/geometry.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tobrinel::actuator {

namespace {

// The helper's number texts; one that does not fit counts as absent.
std::optional<std::int64_t> Int(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed: "-12" gives -12, while "99999999999999999999" is out of
  // range and gives nothing instead of a wrapped number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const RE2& SizeRE() {
  static const RE2 re(R"(Screenshot (?:Original )?Size: \((\d+),(\d+)\))");
  return re;
}

const RE2& DisplayRE() {
  static const RE2 re(R"(\((-?\d+),(-?\d+),(-?\d+),(-?\d+)\))");
  return re;
}

const RE2& PositionRE() {
  // The last two numbers match together or not at all, so "(5, 7)" is a point and "(5,7,9)" is no
  // position.
  static const RE2 re(R"(\((-?\d+),\s*(-?\d+)(?:,\s*(-?\d+),\s*(-?\d+))?\))");
  return re;
}

std::string Tuple(std::initializer_list<std::int64_t> v) {
  std::string s = "(";
  bool first = true;
  for (std::int64_t n : v) {
    if (!first) s += ',';
    first = false;
    s += std::to_string(n);
  }
  return s + ")";
}

// One stretch of text outside quotes, its positions converted.
void RewriteOutside(std::string_view seg, const Geometry& g, std::string& out) {
  const RE2& re = PositionRE();
  re2::StringPiece input(seg.data(), seg.size());
  re2::StringPiece m[5];
  std::size_t pos = 0;
  while (pos <= seg.size() && re.Match(input, pos, seg.size(), RE2::UNANCHORED, m, 5)) {
    // The match points into seg itself, so the pointer difference is its offset there.
    const auto at = static_cast<std::size_t>(m[0].data() - seg.data());
    out.append(seg.substr(pos, at - pos));
    auto x = Int(std::string_view(m[1].data(), m[1].size()));
    auto y = Int(std::string_view(m[2].data(), m[2].size()));
    // RE2 leaves the data of a group that took no part null, which tells a point from a rectangle.
    const bool quad = m[3].data() != nullptr;
    std::optional<std::int64_t> x2, y2;
    if (quad) {
      x2 = Int(std::string_view(m[3].data(), m[3].size()));
      y2 = Int(std::string_view(m[4].data(), m[4].size()));
    }
    if (!x || !y || (quad && (!x2 || !y2))) {
      out.append(m[0].data(), m[0].size());  // numbers beyond any screen: left as they are
    } else if (quad) {
      auto [a, b] = g.ToShot(*x, *y);
      auto [c, d] = g.ToShot(*x2, *y2);
      out += Tuple({a, b, c, d});
    } else {
      auto [a, b] = g.ToShot(*x, *y);
      out += Tuple({a, b});
    }
    // A match is never empty, so the search position moves forward on each pass and the loop ends.
    pos = at + m[0].size();
  }
  if (pos < seg.size()) out.append(seg.substr(pos));
}

}  // namespace

std::int64_t RoundHalfAway(double v) {
  constexpr double kLimit = 9.2e18;
  // NaN fails both comparisons below and casting it is undefined, so it goes first. The limit lies
  // just under 2^63, which keeps the final cast in range.
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(v));
}

namespace {

// Positions come from other programs; absurd ones saturate instead of overflowing.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Geometry::ToScreen(std::int64_t x, std::int64_t y) const {
  // With origin_x -1920 and scale 0.5, shot x 100 is 200 screen pixels from the left edge, which
  // gives -1720; ToShot turns -1720 back into 100.
  return {SatAdd(origin_x, RoundHalfAway(static_cast<double>(x) / scale)),
          SatAdd(origin_y, RoundHalfAway(static_cast<double>(y) / scale))};
}

std::pair<std::int64_t, std::int64_t> Geometry::ToShot(std::int64_t x, std::int64_t y) const {
  return {RoundHalfAway((static_cast<double>(x) - static_cast<double>(origin_x)) * scale),
          RoundHalfAway((static_cast<double>(y) - static_cast<double>(origin_y)) * scale)};
}

std::optional<std::int64_t> ScreenshotWidth(std::string_view text) {
  re2::StringPiece w, h;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), SizeRE(), &w, &h)) {
    return std::nullopt;
  }
  return Int(std::string_view(w.data(), w.size()));
}

Result<Geometry> ParseGeometry(std::string_view text, std::int64_t w, std::int64_t h) {
  Geometry g;
  g.screen_w = w;
  g.screen_h = h;
  re2::StringPiece sw, sh;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), SizeRE(), &sw, &sh)) {
    auto a = Int(std::string_view(sw.data(), sw.size()));
    auto b = Int(std::string_view(sh.data(), sh.size()));
    // Both numbers are taken or neither, so a size never mixes the text's width with the caller's
    // height.
    if (a && b) {
      g.screen_w = *a;
      g.screen_h = *b;
    }
  }
  if (auto at = text.find("Visible Displays:"); at != std::string_view::npos) {
    std::string_view line = text.substr(at);
    // Cut at the line's end so that tuples further down cannot move the origin.
    line = line.substr(0, line.find('\n'));
    re2::StringPiece input(line.data(), line.size());
    re2::StringPiece l, t, r, b;
    bool any = false;
    while (RE2::FindAndConsume(&input, DisplayRE(), &l, &t, &r, &b)) {
      auto left = Int(std::string_view(l.data(), l.size()));
      auto top = Int(std::string_view(t.data(), t.size()));
      if (!left || !top) continue;
      // The first monitor replaces the default 0: a lone monitor at left 1920 gives origin 1920.
      // Monitors at (0,0) and (-1280,200) give (-1280,0), each axis taking its own minimum.
      if (!any || *left < g.origin_x) g.origin_x = *left;
      if (!any || *top < g.origin_y) g.origin_y = *top;
      any = true;
    }
  }
  if (g.screen_w <= 0 || g.screen_h <= 0) {
    return Fail(Error("helper_error: screenshot has no size"));
  }
  return g;
}

std::string SnapshotInShotPixels(std::string_view text, const Geometry& g) {
  std::string out =
      "Positions in screenshot pixels (the coordinate space of click, scroll and zoom); window "
      "sizes in tables are screen pixels.\n";
  out.reserve(out.size() + text.size());
  bool inside = false;
  std::size_t start = 0;
  // Runs one step past the last character so that the final stretch is flushed by the same code.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? '\0' : text[i];
    if (!end && c != '"' && !(inside && c == '\n')) continue;
    std::string_view seg = text.substr(start, i - start);
    if (inside) {
      out.append(seg);
    } else {
      RewriteOutside(seg, g, out);
    }
    if (end) break;
    if (c == '"') {
      out += '"';
      start = i + 1;
      inside = !inside;
    } else {
      // A line feed ends an unclosed quote; it belongs to the text outside.
      start = i;
      inside = false;
    }
  }
  return out;
}

}  // namespace tobrinel::actuator
