#include "sync/filter.h"

#include <gtest/gtest.h>

#include "sync/glob.h"

namespace tobrinel::sync {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

TEST(GlobTest, Syntax) {
  const GlobCase cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"*.txt", "x.txt", true},
      {"*.txt", "d/x.txt", false},  // "*" stays within one element
      {"**/*.txt", "x.txt", true},  // "**" may take no element at all
      {"**/*.txt", "a/b/c/x.txt", true},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/b/c/zz", false},
      {"**/b/**/d", "a/b/c/b/x/d", true},
      {"a**b", "axxb", true},  // "**" inside an element is a "*"
      {"a**b", "ax/xb", false},
      {"?.txt", "ä.txt", true},  // "?" is one character, not one byte
      {"?.txt", "ab.txt", false},
      {"[abc].md", "b.md", true},
      {"[a-c].md", "d.md", false},
      {"[!a-c].md", "d.md", true},
      {"[^a-c].md", "a.md", false},
      {"[]].md", "].md", true},
      {"[ä-ö]", "ö", true},
      {"{a,b}.md", "b.md", true},
      {"{a,b}.md", "c.md", false},
      {"{x/y,z}/f", "x/y/f", true},
      {"{a,{b,c}d}", "cd", true},
      {"[{]x", "{x", true},  // a brace inside a class is an ordinary character
      {"a,b", "a,b", true},
      {"", "", true},
      {"*", "", true},
      // Malformed patterns match nothing.
      {"[ab", "a", false},
      {"{a,b", "a", false},
      {"a}", "a}", false},
      {"[z-a]", "q", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob::Compile(c.pattern).Match(c.path), c.match)
        << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(GlobTest, BraceExplosionIsRefused) {
  std::string p;
  for (int i = 0; i < 11; ++i) p += "{a,b}";  // 2048 alternatives
  EXPECT_FALSE(Glob::Compile(p).valid());
  std::string deep(40, '{');
  EXPECT_FALSE(Glob::Compile(deep + "a" + std::string(40, '}')).valid());
  // Pathological stars stay fast: each element is matched with one point to go back to.
  EXPECT_FALSE(Glob::Compile("**/*a*a*a*a*a*a*a*b").Match(std::string(2000, 'a')));
}

TEST(FoldCaseTest, FoldsCommonScripts) {
  EXPECT_EQ(FoldCase("Thumbs.DB"), "thumbs.db");
  EXPECT_EQ(FoldCase("ÄÖÜ-Straße ẞ"), "äöü-straße ß");
  EXPECT_EQ(FoldCase("ŁÓDŹ ΑΘΉΝΑ МОСКВА"), "łódź αθήνα москва");
  EXPECT_EQ(FoldCase("bad\xff\xc3"), "bad\xff\xc3");
}

struct FileCase {
  const char* path;
  std::int64_t size;
  bool synced;
};

Filter Make(std::vector<std::string> include, std::vector<std::string> exclude,
            std::int64_t max = 0) {
  api::SyncScope s;
  if (!include.empty()) s.include = std::move(include);
  if (!exclude.empty()) s.exclude = std::move(exclude);
  if (max) s.max_file_size = max;
  return ScopeFilter(s);
}

TEST(FilterTest, DefaultExclusionsInAnyFolderAndCase) {
  Filter f = Make({}, {});
  const FileCase cases[] = {
      {"Bericht.docx", 1, true},   {"THUMBS.DB", 1, false},      {"a/b/Thumbs.db", 1, false},
      {"x/Desktop.INI", 1, false}, {"~$Bericht.docx", 1, false}, {"tief/unten/~$x.xlsx", 1, false},
      {"~WRL0001.tmp", 1, false},  {"a/file.TMP", 1, false},     {"a/.DS_Store", 1, false},
      {"tmp/file.txt", 1, true},  // only the name matters, not a folder called tmp
      {"~notes.txt", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.File(c.path, c.size), c.synced) << c.path;
  EXPECT_TRUE(f.SkipDir("$RECYCLE.BIN"));
  EXPECT_TRUE(f.SkipDir("d/System Volume Information"));
  EXPECT_FALSE(f.SkipDir("Documents"));
}

TEST(FilterTest, ScopePatterns) {
  // Normalised: backslashes, white space, empty patterns, case.
  Filter f = Make({" *.PDF ", "", "docs\\**\\*.md"}, {"node_modules", "Build/**", " \t"}, 100);
  const FileCase cases[] = {
      {"a.pdf", 1, true},       {"x/y/Z.Pdf", 100, true}, {"x/y/z.pdf", 101, false},  // too large
      {"docs/a/b.md", 1, true}, {"other/b.md", 1, false},  // not included
      {"a.txt", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.File(c.path, c.size), c.synced) << c.path;

  // A bare folder name, or a name followed by "/**", keeps that folder out at any depth.
  for (const char* d : {"node_modules", "a/b/Node_Modules", "build", "src/BUILD"}) {
    EXPECT_TRUE(f.SkipDir(d)) << d;
  }
  for (const char* d : {"docs", "builder", "a/nodes"}) EXPECT_FALSE(f.SkipDir(d)) << d;
  // Include patterns never keep a folder out.
  EXPECT_FALSE(f.SkipDir("x/y"));

  EXPECT_TRUE(f.Excluded("a/node_modules/pkg/index.pdf"));
  EXPECT_TRUE(f.Excluded("q/Thumbs.db"));
  EXPECT_FALSE(f.Excluded("a/b/c.pdf"));
  EXPECT_FALSE(f.Excluded("node_modules_x/c.pdf"));
}

}  // namespace
}  // namespace tobrinel::sync
