#include "sync/glob.h"

#include <optional>

namespace tobrinel::sync {

namespace {

// Bytes that are not valid UTF-8 become code points above the Unicode range, so they can only
// ever equal the same byte.
constexpr char32_t kRawByte = 0x110000;

char32_t DecodeOne(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kRawByte + c;
  }
  if (i + n >= s.size()) {
    ++i;
    return kRawByte + c;
  }
  for (int k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return kRawByte + c;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kRawByte + c;
  }
  i += n + 1;
  return cp;
}

void EncodeOne(char32_t cp, std::string& out) {
  if (cp >= kRawByte) {
    out += static_cast<char>(cp - kRawByte);
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The capitals of the scripts users name their files in most often; Windows itself compares
// names without case, so "Bericht.DOCX" and "bericht.docx" must meet one pattern.
char32_t FoldOne(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c == 0x1E9E) return 0xDF;
  return c;
}

// Matches n units against a pattern of m tokens, each either a star (any run of units, also
// none) or a token that takes exactly one unit. Since every other token takes one unit, going
// back to the last star and letting it take one more unit is enough: no deeper backtracking is
// ever needed, and the cost stays within m * n steps.
template <class IsStar, class MatchOne>
bool Wildcard(std::size_t m, std::size_t n, IsStar is_star, MatchOne one) {
  std::size_t p = 0, i = 0;
  std::size_t star = std::string::npos, star_i = 0;
  while (i < n) {
    if (p < m && is_star(p)) {
      star = p++;
      star_i = i;
    } else if (p < m && one(p, i)) {
      ++p;
      ++i;
    } else if (star != std::string::npos) {
      p = star + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (p < m && is_star(p)) ++p;
  return p == m;
}

// Expands the braces of a pattern into plain alternatives. Classes are copied as they stand, so
// "{" and "," inside "[...]" are ordinary characters.
class Expander {
 public:
  explicit Expander(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::string>> Run() {
    auto out = Seq(0);
    if (bad_ || i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 32;

  // The index of the "]" that closes the class opened at `i`, or npos.
  std::size_t ClassEnd(std::size_t i) const {
    std::size_t j = i + 1;
    if (j < s_.size() && (s_[j] == '!' || s_[j] == '^')) ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    return s_.find(']', j);
  }

  void Append(std::vector<std::string>& acc, std::string_view piece) {
    for (auto& a : acc) a += piece;
  }

  // A sequence up to the end, or, inside braces, up to the "," or "}" that ends it.
  std::vector<std::string> Seq(int depth) {
    std::vector<std::string> acc{std::string()};
    while (i_ < s_.size() && !bad_) {
      char c = s_[i_];
      if (depth > 0 && (c == ',' || c == '}')) break;
      if (c == '}') {
        bad_ = true;
        break;
      }
      if (c == '[') {
        std::size_t j = ClassEnd(i_);
        if (j == std::string_view::npos) {
          bad_ = true;
          break;
        }
        Append(acc, s_.substr(i_, j - i_ + 1));
        i_ = j + 1;
        continue;
      }
      if (c != '{') {
        std::size_t j = s_.find_first_of(depth > 0 ? "[{},}" : "[{}", i_);
        if (j == std::string_view::npos) j = s_.size();
        Append(acc, s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      if (depth >= kMaxDepth) {
        bad_ = true;
        break;
      }
      ++i_;
      std::vector<std::string> opts;
      for (;;) {
        auto sub = Seq(depth + 1);
        if (bad_) break;
        opts.insert(opts.end(), sub.begin(), sub.end());
        if (opts.size() > Glob::kMaxAlternatives || i_ >= s_.size()) {
          bad_ = true;
          break;
        }
        if (s_[i_++] == '}') break;
      }
      if (bad_) break;
      if (acc.size() * opts.size() > Glob::kMaxAlternatives) {
        bad_ = true;
        break;
      }
      std::vector<std::string> next;
      next.reserve(acc.size() * opts.size());
      for (const auto& a : acc) {
        for (const auto& o : opts) next.push_back(a + o);
      }
      acc = std::move(next);
    }
    return acc;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool bad_ = false;
};

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      ++i;
      continue;
    }
    EncodeOne(FoldOne(DecodeOne(s, i)), out);
  }
  return out;
}

GlobPath::GlobPath(std::string_view path) {
  chars_.reserve(path.size());
  std::uint32_t begin = 0;
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = DecodeOne(path, i);
    if (c == '/') {
      elems_.emplace_back(begin, static_cast<std::uint32_t>(chars_.size()));
      begin = static_cast<std::uint32_t>(chars_.size());
      continue;
    }
    chars_ += c;
  }
  elems_.emplace_back(begin, static_cast<std::uint32_t>(chars_.size()));
}

Glob Glob::Compile(std::string_view pattern) {
  Glob g;
  auto expanded = Expander(pattern).Run();
  if (!expanded) return g;
  std::vector<Alt> alts;
  for (const std::string& text : *expanded) {
    Alt alt;
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = text.find('/', start);
      std::string_view part = std::string_view(text).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      Elem e;
      if (part == "**") {
        e.globstar = true;
      } else {
        for (std::size_t i = 0; i < part.size();) {
          char32_t c = DecodeOne(part, i);
          Token t{Token::Lit};
          if (c == '*') {
            if (!e.tokens.empty() && e.tokens.back().kind == Token::Star) continue;
            t.kind = Token::Star;
          } else if (c == '?') {
            t.kind = Token::Any;
          } else if (c == '[') {
            t.kind = Token::Class;
            if (i < part.size() && (part[i] == '!' || part[i] == '^')) {
              t.negated = true;
              ++i;
            }
            bool first = true;
            bool closed = false;
            while (i < part.size()) {
              char32_t lo = DecodeOne(part, i);
              if (lo == ']' && !first) {
                closed = true;
                break;
              }
              first = false;
              char32_t hi = lo;
              if (i + 1 < part.size() && part[i] == '-' && part[i + 1] != ']') {
                ++i;
                hi = DecodeOne(part, i);
                if (hi < lo) return g;
              }
              t.ranges.emplace_back(lo, hi);
            }
            if (!closed) return g;
          } else {
            t.c = c;
          }
          e.tokens.push_back(std::move(t));
        }
      }
      // "**/**" says no more than "**".
      if (!(e.globstar && !alt.empty() && alt.back().globstar)) alt.push_back(std::move(e));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    alts.push_back(std::move(alt));
  }
  g.alts_ = std::move(alts);
  return g;
}

bool Glob::MatchElem(const Elem& e, std::u32string_view s) {
  const auto& tok = e.tokens;
  auto one = [](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Lit:
        return t.c == c;
      case Token::Any:
        return true;
      case Token::Class: {
        bool in = false;
        for (const auto& [lo, hi] : t.ranges) {
          if (c >= lo && c <= hi) {
            in = true;
            break;
          }
        }
        return in != t.negated;
      }
      case Token::Star:
        break;
    }
    return false;
  };
  return Wildcard(
      tok.size(), s.size(), [&](std::size_t p) { return tok[p].kind == Token::Star; },
      [&](std::size_t p, std::size_t i) { return one(tok[p], s[i]); });
}

bool Glob::MatchAlt(const Alt& alt, const GlobPath& path) {
  // The same scheme one level up: "**" takes whole elements, every other element exactly one.
  return Wildcard(
      alt.size(), path.size(), [&](std::size_t p) { return alt[p].globstar; },
      [&](std::size_t p, std::size_t i) { return MatchElem(alt[p], path.elem(i)); });
}

bool Glob::Match(const GlobPath& path) const {
  for (const Alt& alt : alts_) {
    if (MatchAlt(alt, path)) return true;
  }
  return false;
}

}  // namespace tobrinel::sync
