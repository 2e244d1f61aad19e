// The glob patterns of sync scopes, compiled once and matched against many paths.
//
// Syntax: "/" separates elements; "**" as a whole element stands for any number of whole
// elements (also none); "*" for any run of characters within one element ("**" inside an element
// is the same as "*"); "?" for one character; "[abc]", "[a-z]", "[!a]" and "[^a]" for a character
// class; "{a,b,c}" for alternatives, which may nest and may hold "/". There is no escape
// character: patterns reach us with backslashes already turned into "/".
//
// A malformed pattern (an unclosed "[" or "{", a stray "}", a reversed range, or more than
// kMaxAlternatives alternatives after expanding the braces) compiles into a glob that matches
// nothing.
//
// Matching works on Unicode code points (a "?" takes one character, not one byte); a byte that
// is not part of valid UTF-8 stands for itself. A Glob is immutable after Compile and may be used
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tobrinel::sync {

// The lower-case form of a UTF-8 text, used on both patterns and paths so that matching ignores
// case. Folds ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals; other characters
// and invalid bytes are kept as they are.
std::string FoldCase(std::string_view s);

// A path taken apart once so that it can be matched against many globs: its characters (code
// points) and the [begin, end) range of each "/"-separated element.
class GlobPath {
 public:
  explicit GlobPath(std::string_view path);
  std::size_t size() const { return elems_.size(); }
  std::u32string_view elem(std::size_t i) const {
    return std::u32string_view(chars_).substr(elems_[i].first, elems_[i].second - elems_[i].first);
  }

 private:
  std::u32string chars_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> elems_;
};

class Glob {
 public:
  static constexpr std::size_t kMaxAlternatives = 1024;

  // A glob that matches nothing.
  Glob() = default;
  static Glob Compile(std::string_view pattern);

  bool valid() const { return !alts_.empty(); }
  bool Match(std::string_view path) const { return Match(GlobPath(path)); }
  bool Match(const GlobPath& path) const;

 private:
  // One token of an element: a literal character, "?", "*" or a class.
  struct Token {
    enum Kind : std::uint8_t { Lit, Any, Star, Class } kind;
    bool negated = false;
    char32_t c = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
  };
  // One element of a pattern: "**" or a run of tokens.
  struct Elem {
    bool globstar = false;
    std::vector<Token> tokens;
  };
  using Alt = std::vector<Elem>;

  static bool MatchElem(const Elem& e, std::u32string_view s);
  static bool MatchAlt(const Alt& alt, const GlobPath& path);

  std::vector<Alt> alts_;
};

}  // namespace tobrinel::sync
