// The shortcut-file reader on hand-made files: every way a target is named, the strings, and
// files that are cut short or lie about their sizes.
#include "platform/shell_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell_link_builder.h"

namespace tobrinel::platform::lnk {
namespace {

using testing::LinkBuilder;

// Checks the shortcut parser from three sides: files assembled by LinkBuilder, the same kind of
// file with single fields overwritten, and seeds read from disk. Parse yields either a Link or an
// error, and the tests keep two outcomes apart. Damage to the overall structure must give
// ErrNotShellLink, whereas an unusable path inside LinkInfo or an odd extra block merely leaves
// the target empty. Rows run in order, and a failed ASSERT ends the whole test, so later rows are
// then not tried.
TEST(ShellLinkTest, TargetsAndStrings) {
  // Several rows pin down precedence and joining. A mapped drive wins over the share for the
  // target, while network keeps the share form, and a backslash is inserted only where one is
  // missing: "\\server\share" and "app.exe" give "\\server\share\app.exe". In the row with the
  // 4-byte block size a valid environment block follows, which must stay unread because the walk
  // has already ended.
  struct Case {
    std::string name;
    std::string data;
    // Fields a row does not name keep their defaults and are compared as well, so {} demands a
    // successful parse that finds nothing.
    Link want;
  } cases[] = {
      {"local base path and suffix",
       LinkBuilder().IdList(20).LocalPath("C:\\Program Files\\", "App\\app.exe").Build(),
       {.target = "C:\\Program Files\\App\\app.exe"}},
      {"unicode base path wins over the ANSI one",
       LinkBuilder()
           .LocalPath("C:\\PROGRA~1\\", "", u"C:\\Programme\\Zubeh\u00f6r\\x.exe", u"")
           .Build(),
       {.target = "C:\\Programme\\Zubeh\u00f6r\\x.exe"}},
      {"network share mapped to a drive",
       LinkBuilder().NetPath("\\\\server\\share\\", "Z:", "tools\\app.exe").Build(),
       {.target = "Z:\\tools\\app.exe", .network = "\\\\server\\share\\tools\\app.exe"}},
      {"network share without a drive",
       LinkBuilder().NetPath("\\\\server\\share", "", "app.exe").Build(),
       {.target = "\\\\server\\share\\app.exe", .network = "\\\\server\\share\\app.exe"}},
      {"a net name that is no UNC path names nothing",
       LinkBuilder().NetPath("server\\share", "Z:", "app.exe").Build(),
       {}},
      {"environment block, UTF-16 target",
       LinkBuilder().EnvBlock("", u"%windir%\\system32\\cmd.exe").Build(),
       {.target = "%windir%\\system32\\cmd.exe", .env_target = true}},
      {"environment block, ANSI target only",
       LinkBuilder().EnvBlock("%ProgramFiles%\\A\\a.exe", u"").Build(),
       {.target = "%ProgramFiles%\\A\\a.exe", .env_target = true}},
      {"environment block is not read when LinkInfo names the target",
       LinkBuilder().LocalPath("C:\\a.exe", "").EnvBlock("", u"%x%\\b.exe").Build(),
       {.target = "C:\\a.exe"}},
      {"environment block of the wrong size is ignored",
       LinkBuilder().Extra(0xA0000001, 100).Build(),
       {}},
      {"a block size below 8 ends the walk",
       LinkBuilder().RawExtra(std::string("\x04\0\0\0", 4)).EnvBlock("", u"C:\\x.exe").Build(),
       {}},
      {"unicode strings, name and icon location skipped",
       LinkBuilder()
           .Unicode()
           .Name(u"Name")
           .RelativePath(u"..\\app.exe")
           .WorkingDir(u"%USERPROFILE%")
           .Arguments(u"  -x \"a b\" ")
           .IconLocation(u"icon.ico")
           .Build(),
       {.relative_path = "..\\app.exe",
        .working_dir = "%USERPROFILE%",
        .arguments = "  -x \"a b\" "}},
      {"counted strings end at a zero unit",
       LinkBuilder().Unicode().WorkingDir(std::u16string(u"C:\\w\0", 5)).Build(),
       {.working_dir = "C:\\w"}},
      {"ANSI strings are read as ISO 8859-1",
       LinkBuilder().RelativePath(u"caf\u00e9.exe").Arguments(u"-q").Build(),
       {.relative_path = "caf\u00e9.exe", .arguments = "-q"}},
      {"a lone surrogate becomes U+FFFD, a pair is one character",
       LinkBuilder()
           .Unicode()
           .Arguments(std::u16string(u"a") + char16_t(0xD800) + u"b\U0001F600")
           .Build(),
       {.arguments = "a\xEF\xBF\xBD"
                     "b\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.data);
    // Must be an ASSERT: the lines below dereference the result, which holds no Link after an
    // error.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->target, c.want.target);
    EXPECT_EQ(got->network, c.want.network);
    EXPECT_EQ(got->env_target, c.want.env_target);
    EXPECT_EQ(got->relative_path, c.want.relative_path);
    EXPECT_EQ(got->working_dir, c.want.working_dir);
    EXPECT_EQ(got->arguments, c.want.arguments);
  }
}

// Offsets inside LinkInfo that point outside it, or strings without their terminator, name no
// target but do not make the file unreadable.
TEST(ShellLinkTest, LinkInfoOffsetsOutsideTheStructureAreAbsent) {
  std::string data = LinkBuilder().LocalPath("C:\\a.exe", "").Build();
  auto ok = Parse(data);
  ASSERT_TRUE(ok);
  // Proves that the untouched file has a target, so the empty one expected below can only come
  // from the patched offset.
  ASSERT_EQ(ok->target, "C:\\a.exe");
  // LinkInfo starts at 76 (no ID list); LocalBasePathOffset is its field at 16.
  for (std::uint32_t off : {0u, 0x7fffffffu, 0xffffffffu}) {
    std::string bad = data;
    // Writes the offset low byte first, as the file stores it: 0x7fffffff becomes ff ff ff 7f at
    // bytes 92 to 95.
    for (int i = 0; i < 4; ++i) bad[76 + 16 + i] = static_cast<char>(off >> (8 * i));
    auto got = Parse(bad);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, "");
  }
}

TEST(ShellLinkTest, BrokenFilesAreNotShellLinks) {
  // The offsets patched below depend on this exact layout. The ID list takes 2 + 30 bytes after
  // the 76-byte header, so LinkInfo starts at 76 + 32 = 108. The arguments come last with a 2-byte
  // count and two UTF-16 units, so their count sits 6 bytes before the end.
  const std::string good =
      LinkBuilder().IdList(30).LocalPath("C:\\a\\", "b.exe").Unicode().Arguments(u"-x").Build();
  ASSERT_TRUE(Parse(good));
  // Overwrites as many bytes as it is given, so the file keeps its length and only the patched
  // field is wrong.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string d = good;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"75 bytes", good.substr(0, 75)},
      {"header size 75", with(0, std::string("\x4b\0\0\0", 4))},
      {"another class id", with(4, std::string(1, '\x02'))},
      {"ID list past the end", with(76, "\xff\xff")},
      {"LinkInfo size below 28", with(76 + 32, std::string("\x1b\0\0\0", 4))},
      {"LinkInfo size past the end", with(76 + 32, std::string("\xff\xff\xff\x7f", 4))},
      {"string count past the end", with(good.size() - 6, "\xff\x7f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.data);
    ASSERT_FALSE(got);
    // Each kind of damage gives the same error and text; callers cannot tell from it which check
    // refused the file.
    EXPECT_TRUE(Is(got.error(), ErrNotShellLink()));
    EXPECT_EQ(got.error().Text(), "lnk: not a shell link");
  }
  // Every part of this file is required, so every shorter prefix is refused.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(Parse(good.substr(0, n))) << n;
  }
}

// The fuzz seeds were written by the shell's own IShellLinkW (tests/platform/shell_link_seeds.cc),
// which counts the terminating zero of every string it writes.
TEST(ShellLinkTest, FilesWrittenByTheShell) {
  struct Case {
    std::string file;
    Link want;
  } cases[] = {
      {"notepad.lnk",
       {.target = "C:\\windows\\system32\\notepad.exe",
        .working_dir = "%TEMP%",
        .arguments = "  /p readme.txt "}},
      {"console.lnk",
       {.target = "C:\\windows\\system32\\cmd.exe",
        .working_dir = "C:\\windows",
        .arguments = "/k echo"}},
      {"broken.lnk",
       {.target = "C:\\Programme\\Fehlt\\fehlt.exe", .working_dir = "C:\\Programme\\Fehlt"}},
      {"document.lnk", {.target = "C:\\windows\\win.ini"}},
      {"unc.lnk",
       {.target = "\\\\server\\share\\tools\\app.exe",
        .working_dir = "\\\\server\\share",
        .arguments = "-x"}},
      {"icon.lnk", {.target = "C:\\windows\\explorer.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Binary mode matters on Windows, where text mode would turn CR LF pairs into LF and shift
    // every later offset.
    std::ifstream in(std::filesystem::path(TOBRINEL_LNK_SEEDS) / c.file, std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto got = Parse(bytes.str());
    ASSERT_TRUE(got) << got.error();
    // Compares the whole Link, so fields left out above must be at their defaults too: unc.lnk has
    // to yield its share path as target with nothing in network.
    EXPECT_EQ(*got, c.want);
    // Cut anywhere before its end, the file is refused or still read: never read past the cut.
    for (std::size_t n = 0; n < bytes.str().size(); ++n) (void)Parse(bytes.str().substr(0, n));
  }
}

}  // namespace
}  // namespace tobrinel::platform::lnk
