// The Windows program catalogue on real files: shortcuts written by the shell's own IShellLinkW
// into a temporary Start menu folder, hand-made ones for what the shell does not write, running
// windows from a scripted desktop, and icons decoded back through WIC.
#include "platform/windows/programs_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "../image/png_decode.h"
#include "base/win.h"
#include "make_shortcut_windows.h"
#include "platform/system.h"
#include "shell_link_builder.h"
#include "testing/platform_fakes.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

using testing::LinkBuilder;
using testing::MakeShortcut;
using testing::ShortcutSpec;

// The test thread writes shortcuts through COM.
class ComThread {
 public:
  // The result is kept because the destructor must know whether this call succeeded.
  ComThread() { hr_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComThread() {
    // S_FALSE (COM was already initialised on this thread) counts as success and needs its own
    // CoUninitialize; a failed call must not be balanced by one.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

// A failure becomes its text in angle brackets, so a comparison fails and shows the reason instead
// of reading a value that is not there.
std::string Expanded(const std::string& text) {
  auto r = ExpandEnv(text);
  return r ? *r : "<" + r.error().Text() + ">";
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Binary mode keeps 0x0A bytes from growing into CR LF, which would shift the fields of a
  // shortcut. The temporary stream closes at the end of the statement, so the file is complete
  // before the catalogue reads it.
  std::ofstream(std::filesystem::path(win::Wide(path)), std::ios::binary) << bytes;
}

// Changes ASCII letters only; the bytes of a UTF-8 umlaut pass through untouched, whatever the
// locale.
std::string Lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
// returned.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

std::string Win(const std::string& path) {
  std::string p = path;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

// The backslash in front makes the whole file name count: "Editor.lnk" does not match
// "Desktop-Editor.lnk". The result points into `ps`, so the vector must outlive it and stay
// unchanged.
const Program* Find(const std::vector<Program>& ps, const std::string& shortcut_name) {
  for (const Program& p : ps) {
    if (p.shortcut.ends_with("\\" + shortcut_name)) return &p;
  }
  return nullptr;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    menu = Win(dir.path()) + "\\Start Menu";
    desk = Win(dir.path()) + "\\Desktop";
    // CreateDirectoryW makes one level at a time, so each parent is created before its subfolder.
    ASSERT_TRUE(CreateDirectoryW(win::Wide(menu).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(win::Wide(menu + "\\Zubeh\xc3\xb6r").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(win::Wide(desk).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(win::Wide(desk + "\\Tief").c_str(), nullptr));
    sys = SystemDir();
    pf = Expanded("%ProgramFiles%");
  }
  // Empty arguments and an empty working directory are left unset by MakeShortcut, so the file
  // does not carry those fields at all.
  bool Shortcut(const std::string& path, const std::string& target, const std::string& args = "",
                const std::string& work_dir = "") {
    ShortcutSpec spec;
    spec.target = win::Wide(target);
    spec.arguments = win::Wide(args);
    spec.work_dir = win::Wide(work_dir);
    return MakeShortcut(win::Wide(path), spec);
  }

  // Declared first, so it is constructed before the other members and destroyed after them; COM
  // stays up for every Shortcut call of a test.
  ComThread com;
  testing::TempDir dir;
  std::string menu, desk, sys, pf;
};

TEST_F(CatalogueTest, ShortcutsOfAStartMenuAndADesktop) {
  // The blanks around the arguments and the variable in the working directory are there on
  // purpose: the entry must come back trimmed and expanded.
  ASSERT_TRUE(
      Shortcut(menu + "\\Notizen.lnk", sys + "\\notepad.exe", "  /p readme.txt ", "%TEMP%\\notes"));
  ASSERT_TRUE(Shortcut(menu + "\\Zubeh\xc3\xb6r\\Konsole.lnk", sys + "\\cmd.exe"));
  // The target does not exist, yet the entry is expected in the list; a missing program is not a
  // broken shortcut.
  ASSERT_TRUE(Shortcut(menu + "\\Fehlt.lnk", pf + "\\Fehlt\\fehlt.exe", "", "%NO_SUCH_VARIABLE%"));
  // win.ini is no program, so this well-formed shortcut must be left out.
  ASSERT_TRUE(Shortcut(menu + "\\Dokument.lnk", WindowsDir() + "\\win.ini"));
  // Written by hand: the shell does not write the environment block itself.
  WriteBytes(menu + "\\Umgebung.LNK",
             LinkBuilder().EnvBlock("", u"%windir%\\system32\\cmd.exe").Build());
  // The fixed header of a shortcut takes 76 bytes, so cutting at 90 keeps it whole and breaks the
  // data behind it.
  WriteBytes(menu + "\\Kaputt.lnk", LinkBuilder().LocalPath("C:\\a.exe", "").Build().substr(0, 90));
  WriteBytes(menu + "\\Notiz.txt", "no shortcut");
  // Only a path relative to the shortcut's folder names this target.
  ASSERT_TRUE(CreateDirectoryW(win::Wide(Win(dir.path()) + "\\bin").c_str(), nullptr));
  // The target has to be a real file at <dir>\bin\tool.exe, which is where "..\bin\tool.exe" leads
  // from <dir>\Start Menu.
  ASSERT_TRUE(CopyFileW(win::Wide(sys + "\\notepad.exe").c_str(),
                        win::Wide(Win(dir.path()) + "\\bin\\tool.exe").c_str(), FALSE));
  WriteBytes(menu + "\\Relativ.lnk",
             LinkBuilder().Unicode().RelativePath(u"..\\bin\\tool.exe").Build());
  ASSERT_TRUE(Shortcut(desk + "\\Desktop-Editor.lnk", sys + "\\notepad.exe"));
  ASSERT_TRUE(Shortcut(desk + "\\Tief\\Versteckt.lnk", sys + "\\notepad.exe"));

  // The flag beside each folder says whether its subfolders are searched: Konsole.lnk below the
  // menu is found, Versteckt.lnk below the desktop is not.
  WindowsPrograms catalogue(std::make_shared<testing::FakeDesktop>(),
                            std::vector<ShortcutFolder>{{menu, true}, {desk, false}});
  auto list = catalogue.List(Context());
  ASSERT_TRUE(list) << list.error();

  std::vector<std::string> order;
  // The Notepad entry the catalogue adds has no shortcut, so it shows up in the order by its name,
  // "Editor".
  for (const Program& p : *list)
    order.push_back(p.shortcut.empty() ? p.name : BaseName(p.shortcut));
  // Folders in order, names ascending, depth first; then Notepad; documents, broken files and
  // the non-recursive desktop's subfolder give nothing.
  EXPECT_EQ(order,
            (std::vector<std::string>{"Fehlt.lnk", "Notizen.lnk", "Relativ.lnk", "Umgebung.LNK",
                                      "Konsole.lnk", "Desktop-Editor.lnk", "Editor"}));

  const Program* notes = Find(*list, "Notizen.lnk");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->name, "Notizen");
  EXPECT_EQ(notes->exe, "notepad.exe");
  // Windows paths ignore letter case, and the spelling stored in the shortcut may differ from that
  // of SystemDir.
  EXPECT_EQ(Lower(notes->path), Lower(sys + "\\notepad.exe"));
  EXPECT_TRUE(notes->args);
  EXPECT_EQ(notes->arguments, "/p readme.txt");
  EXPECT_EQ(notes->work_dir, Expanded("%TEMP%") + "\\notes");
  EXPECT_TRUE(notes->system);
  EXPECT_FALSE(notes->console);
  EXPECT_FALSE(notes->running);
  // A program that belongs to Windows has no install root, as InstallRoot's system case shows
  // further down.
  EXPECT_EQ(notes->root, "");

  const Program* console = Find(*list, "Konsole.lnk");
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(console->console);
  EXPECT_TRUE(console->system);
  EXPECT_FALSE(console->args);

  // Being found at all shows that the extension is matched without regard to case, here ".LNK".
  const Program* env = Find(*list, "Umgebung.LNK");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(Lower(env->path), Lower(Expanded("%windir%\\system32\\cmd.exe")));
  EXPECT_TRUE(env->system);
  EXPECT_TRUE(env->console);

  const Program* broken = Find(*list, "Fehlt.lnk");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->exe, "fehlt.exe");
  EXPECT_FALSE(broken->system);
  // There is no file to examine, so the console flag stays false; name and root come from the path
  // alone.
  EXPECT_FALSE(broken->console);
  EXPECT_EQ(broken->root, pf + "\\Fehlt");
  EXPECT_EQ(broken->work_dir, "%NO_SUCH_VARIABLE%");  // the system leaves unknown names as they are

  const Program* relative = Find(*list, "Relativ.lnk");
  ASSERT_NE(relative, nullptr);
  // The ".." has been resolved: the path no longer goes through the Start menu folder.
  EXPECT_EQ(Lower(relative->path), Lower(Win(dir.path()) + "\\bin\\tool.exe"));
  EXPECT_EQ(relative->exe, "tool.exe");

  // Added at the end although two listed shortcuts already lead to notepad.exe.
  const Program& editor = list->back();
  EXPECT_EQ(editor.exe, "notepad.exe");
  EXPECT_TRUE(editor.system);
  EXPECT_EQ(editor.shortcut, "");
}

TEST_F(CatalogueTest, RunningWindowsAddProgramsWithoutShortcuts) {
  ASSERT_TRUE(Shortcut(menu + "\\Fehlt.lnk", pf + "\\Fehlt\\fehlt.exe"));
  // A file with a version resource (Wine's own programs have none), outside the Windows folder.
  const std::string described = Win(dir.path()) + "\\described.exe";
  // The copy is never started. It only has to be a file named .exe with a version resource, and
  // kernel32.dll has one.
  ASSERT_TRUE(
      CopyFileW(win::Wide(sys + "\\kernel32.dll").c_str(), win::Wide(described).c_str(), FALSE));
  // Without a description the name check at the end would prove nothing, so the test stops here.
  ASSERT_NE(FileDescription(described), "");
  // This file does not exist, so it has no description to offer and the entry must be named after
  // the file.
  const std::string tool = pf + "\\Acme\\Tool\\tool.exe";
  // The fixed process id stands for some other process; the test's own id is set separately below.
  auto window = [](std::string title, std::string path, bool elevated = false) {
    Window w;
    w.title = std::move(title);
    w.path = std::move(path);
    w.pid = 4242;
    w.elevated = elevated;
    return w;
  };
  Window own = window("Tobrinel", pf + "\\Tobrinel\\own.exe");
  // Title and path would qualify, so only the process id can keep this window out: the agent does
  // not list itself.
  own.pid = GetCurrentProcessId();
  auto desktop = std::make_shared<testing::FakeDesktop>();
  // Of these eleven windows only "Tool" and "Beschrieben" add a program. FEHLT.EXE differs from
  // the shortcut's target in letter case alone, so duplicates have to be found without regard to
  // case.
  desktop->SetWindows({
      own,
      window("Tool", tool),
      window("Tool 2", tool),                                   // the same program again
      window("", pf + "\\Untitled\\untitled.exe"),              // no title
      window("Admin", pf + "\\Admin\\admin.exe", true),         // elevated
      window("Fehlt", pf + "\\Fehlt\\FEHLT.EXE"),               // listed through its shortcut
      window("Editor", sys + "\\notepad.exe"),                  // part of Windows
      window("Store", pf + "\\WindowsApps\\App_1.0\\app.exe"),  // a packaged app
      window("Script", pf + "\\Scripts\\run.cmd"),              // no executable
      window("Pathless", ""),
      window("Beschrieben", described),
  });
  WindowsPrograms catalogue(desktop, std::vector<ShortcutFolder>{{menu, true}});
  auto list = catalogue.List(Context());
  ASSERT_TRUE(list) << list.error();
  std::vector<Program> running;
  for (const Program& p : *list) {
    if (p.running) running.push_back(p);
  }
  ASSERT_EQ(running.size(), 2u);
  // The name falls back to the file name without its extension, not to the window's title "Tool".
  EXPECT_EQ(running[0].name, "tool");
  EXPECT_EQ(running[0].exe, "tool.exe");
  EXPECT_EQ(running[0].path, tool);
  // The root is the first folder below Program Files, not the folder that holds the program.
  EXPECT_EQ(running[0].root, pf + "\\Acme");
  EXPECT_FALSE(running[0].system);
  EXPECT_EQ(running[0].shortcut, "");
  EXPECT_EQ(running[1].exe, "described.exe");
  EXPECT_FALSE(running[1].name.empty());
  EXPECT_EQ(running[1].name, FileDescription(described));
  EXPECT_NE(running[1].icon, "");

  // A desktop that cannot list its windows leaves the shortcuts.
  desktop->FailWith("Windows", Error("boom"));
  // The same catalogue is asked again: the windows found before are gone, so they are not kept
  // from one call to the next.
  list = catalogue.List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // the shortcut and Notepad
  EXPECT_FALSE(list->front().running);
}

// The console check of a program on a share runs with a time limit; a share that does not
// answer leaves the program listed as a window program.
TEST_F(CatalogueTest, AProgramOnAnUnreachableShareIsListed) {
  // The host lies in a range reserved for documentation, so no machine is expected to answer. The
  // share and the rest of the path are joined with a backslash.
  WriteBytes(menu + "\\Netz.lnk",
             LinkBuilder().NetPath("\\\\192.0.2.1\\share", "", "tools\\app.exe").Build());
  WindowsPrograms catalogue(std::make_shared<testing::FakeDesktop>(),
                            std::vector<ShortcutFolder>{{menu, true}});
  auto list = catalogue.List(Context());
  ASSERT_TRUE(list) << list.error();
  const Program* net = Find(*list, "Netz.lnk");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->path, "\\\\192.0.2.1\\share\\tools\\app.exe");
  EXPECT_FALSE(net->console);
  EXPECT_FALSE(net->system);
}

TEST_F(CatalogueTest, AnEndedContextStopsTheScan) {
  // There is something to find, so the error comes from the ended context; the caller gets no
  // partial list.
  ASSERT_TRUE(Shortcut(menu + "\\Notizen.lnk", sys + "\\notepad.exe"));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  WindowsPrograms catalogue(std::make_shared<testing::FakeDesktop>(),
                            std::vector<ShortcutFolder>{{menu, true}});
  auto list = catalogue.List(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrCanceled()));
}

// The catalogue start-up builds: the Start menu and desktop folders of this Wine prefix.
TEST(SystemProgramsTest, ListsTheKnownFoldersAndNotepad) {
  auto list = NewPrograms()->List(Context());
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty());
  // What the known folders hold depends on the machine, so only the last entry, which the
  // catalogue adds itself, can be checked.
  EXPECT_EQ(list->back().name, "Editor");
}

TEST(InstallRootTest, FirstFolderBelowProgramFilesOrTwoBelowAVendor) {
  const std::string pf = Expanded("%ProgramFiles%");
  const std::string local = Expanded("%LOCALAPPDATA%");
  // Microsoft and Common Files are shared by many programs, so the root goes one folder deeper
  // there: Microsoft\Office\root\winword.exe gives Microsoft\Office. With no second folder, as in
  // MICROSOFT\w.exe, there is no root. In the lower-case path the Program Files part comes back in
  // the system's spelling, the rest as given.
  struct Case {
    std::string path;
    bool system;
    std::string want;
  } cases[] = {
      {pf + "\\Acme\\bin\\x64\\a.exe", false, pf + "\\Acme"},
      {pf + "\\Microsoft\\Office\\root\\winword.exe", false, pf + "\\Microsoft\\Office"},
      {pf + "\\MICROSOFT\\w.exe", false, ""},
      {pf + "\\Common Files\\Shared\\s.exe", false, pf + "\\Common Files\\Shared"},
      {pf + "\\a.exe", false, ""},
      {Lower(pf) + "\\acme\\a.exe", false, pf + "\\acme"},  // letter case aside
      {local + "\\Programs\\App\\app.exe", false, local + "\\Programs\\App"},
      {"D:\\Tools\\Thing\\a.exe", false, ""},
      {pf + "\\Acme\\a.exe", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InstallRoot(c.path, c.system), c.want);
  }
  EXPECT_TRUE(UnderDir("C:\\Windows\\notepad.exe", "c:\\windows\\"));
  // A match has to end at a separator; comparing bare prefixes would put C:\WindowsApps inside
  // C:\Windows.
  EXPECT_FALSE(UnderDir("C:\\WindowsApps\\a.exe", "C:\\Windows"));
  // As a prefix the empty string would match every path, so an empty folder must hold nothing.
  EXPECT_FALSE(UnderDir("C:\\a.exe", ""));
}

TEST(ExpandEnvTest, ExpandsAndRefusesTooLongResults) {
  EXPECT_EQ(Expanded("%windir%\\x"), WindowsDir() + "\\x");
  testing::ScopedEnv long_var("TOBRINEL_LONG", std::string(1100, 'a').c_str());
  // The 1100 characters go over the limit; the caller gets an error instead of a path cut short.
  auto r = ExpandEnv("%TOBRINEL_LONG%");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expand: path too long");
}

// A bitmap of `w` x `h` 32-bit pixels, all `bgra`.
HBITMAP Bitmap(int w, int h, std::uint32_t bgra) {
  // The cast comes before the multiplication, so the product is computed as size_t. CreateBitmap
  // copies the pixels, so the vector may go away on return; the caller owns the bitmap.
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h, bgra);
  return CreateBitmap(w, h, 1, 32, px.data());
}

TEST(IconTest, ShellIconIsAPngOfTheNormalIconSize) {
  ComThread com;
  ShellInfo info = GetShellInfo(SystemDir() + "\\notepad.exe");
  ASSERT_NE(info.icon, "");
  auto png = image::testing::DecodePNG(info.icon);
  ASSERT_TRUE(png) << png.error();
  // The expected size comes from the system, because the normal icon size changes with the display
  // scaling.
  EXPECT_EQ(png->width, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(png->height, GetSystemMetrics(SM_CYICON));
  EXPECT_EQ(GetShellInfo(Win(testing::TempDir().path()) + "\\missing.exe").icon, "");
}

TEST(IconTest, ColourWithoutAlphaTakesTransparencyFromTheMask) {
  // Blue everywhere without alpha; the mask (1 bit per pixel) leaves the top row transparent.
  HBITMAP colour = Bitmap(4, 2, 0x000000FF);
  // A set mask bit means transparent: 0xF0 covers the four pixels of the top row, and the zero
  // bytes leave the bottom row opaque.
  const unsigned char mask_bits[] = {0xF0, 0, 0x00, 0};  // rows are padded to 16 bits
  HBITMAP mask = CreateBitmap(4, 2, 1, 1, mask_bits);
  ICONINFO ii{TRUE, 0, 0, mask, colour};
  // CreateIconIndirect copies both bitmaps, so the test still owns them and deletes them itself at
  // the end.
  HICON icon = CreateIconIndirect(&ii);
  ASSERT_NE(icon, nullptr);
  auto img = IconImage(icon);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 4);
  ASSERT_EQ(img->height, 2);
  // The source pixel 0x000000FF has blue in its lowest byte; the image stores red first, so blue
  // moves to index 2.
  EXPECT_EQ(img->rgba[0], 0);     // red
  EXPECT_EQ(img->rgba[2], 0xFF);  // blue
  EXPECT_EQ(img->rgba[3], 0);     // top row: masked out
  // Index 19 is the alpha of the first pixel in the second row: 4 pixels of 4 bytes, plus 3. It is
  // 255 although the source alpha is 0, so it comes from the mask.
  EXPECT_EQ(img->rgba[4 * 4 + 3], 255);
  DestroyIcon(icon);

  // The pixels carry full alpha, so nothing but the width of 300 is unusual about this icon.
  HBITMAP big = Bitmap(300, 16, 0xFF00FF00);
  HBITMAP big_mask = CreateBitmap(300, 16, 1, 1, nullptr);
  ICONINFO big_ii{TRUE, 0, 0, big_mask, big};
  HICON big_icon = CreateIconIndirect(&big_ii);
  ASSERT_NE(big_icon, nullptr);
  auto too_big = IconImage(big_icon);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Text(), "icon: unexpected size");
  DestroyIcon(big_icon);
  DeleteObject(big);
  DeleteObject(big_mask);
  DeleteObject(colour);
  DeleteObject(mask);
}

TEST(WithTimeoutTest, ALateAnswerCountsAsFalse) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The function would answer true, but only after `release` is set, so the 20 ms pass first. It
  // holds its own copy of the future, which stays valid if the call is still running after
  // WithTimeout has returned.
  EXPECT_FALSE(WithTimeout(std::chrono::milliseconds(20), [released] {
    released.wait();
    return true;
  }));
  // Lets the call that was given up finish; otherwise it would wait on.
  release->set_value();
  // The long limit keeps a slow machine from turning a prompt answer into a timeout.
  EXPECT_TRUE(WithTimeout(std::chrono::seconds(20), [] { return true; }));
  // Here false is the function's own answer, which the caller cannot tell from a timeout.
  EXPECT_FALSE(WithTimeout(std::chrono::seconds(20), [] { return false; }));
}

}  // namespace
}  // namespace tobrinel::platform
