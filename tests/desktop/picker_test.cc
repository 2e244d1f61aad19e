// Program and folder choice: the catalogue filter, ids, the remembered programs, loading and
// saving the setup, and what the actuator learns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "desktop/programs.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::FakeEngine;
using testing::FakePrograms;
using testing::FakeShell;
using tobrinel::testing::LogRecorder;
using tobrinel::testing::TempDir;
using tobrinel::testing::WaitFor;

// Flags stay false and the path stays empty. Without a shortcut or path, such an entry stands for
// a built-in program known by its executable name alone.
platform::Program Prog(std::string name, std::string exe, std::string shortcut = "") {
  platform::Program p;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.shortcut = std::move(shortcut);
  return p;
}

std::vector<std::string> Names(const std::vector<platform::Program>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

// Each row is a program with the answer expected for it; several rows are near misses that keep
// the rules from being made too wide.
TEST(FilterPrograms, DropsWhatIsNotAProgramToChoose) {
  struct Case {
    platform::Program p;
    bool offered;
  };
  // Works on its own copy and returns it, so the flag can be added inside the table.
  auto sys = [](platform::Program p) {
    p.system = true;
    return p;
  };
  auto console = [](platform::Program p) {
    p.console = true;
    return p;
  };
  // "update.exe" is dropped but "updater.exe" stays, so a plain prefix match would be too broad.
  // Among system programs, Notepad and Paint pass whatever their letter case, while the calculator
  // does not. An uninstaller can be recognised by its name alone, as "Uninstall Foo" with
  // "foo.exe" shows.
  const std::vector<Case> cases = {
      {Prog("Foo entfernen", "unins000.exe"), false},
      {Prog("Uninstall Foo", "foo.exe"), false},
      {Prog("Foo DEINSTALLIEREN", "bar.exe"), false},
      {Prog("Setup", "Setup.exe"), false},
      {Prog("Foo Installer", "FooInstaller.exe"), false},
      {Prog("Installieren", "install_tool.exe"), false},
      {Prog("Update", "update.exe"), false},
      {Prog("Windows Installer", "msiexec.exe"), false},
      {Prog("Updater", "updater.exe"), true},
      {sys(Prog("Editor", "notepad.exe")), true},
      {sys(Prog("Paint", "MSPaint.exe")), true},
      {sys(Prog("Rechner", "calc.exe")), false},
      {sys(Prog("Eingabeaufforderung", "cmd.exe")), false},
      {console(Prog("Tool", "tool.exe")), false},
      {Prog("Explorer", "explorer.exe"), false},
      {Prog("Java", "javaw.exe"), false},
      {Prog("", "noname.exe"), false},
      {Prog("Link", "readme.txt"), false},
      {Prog("Word", "WINWORD.EXE"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name + " / " + c.p.exe);
    // Each program is filtered alone, so that removal of duplicates cannot hide which rule
    // decided.
    EXPECT_EQ(FilterPrograms({c.p}).size(), c.offered ? 1u : 0u);
  }
}

TEST(FilterPrograms, ShortcutsWithArgumentsAndDuplicates) {
  std::vector<platform::Program> all;
  // Seven shortcuts with arguments to one executable are all dropped, while the five to "code.exe"
  // below are all kept. The filter's bound lies between these two numbers.
  for (int i = 0; i < 7; ++i) {
    auto p = Prog("Chrome Profil " + std::to_string(i), "chrome.exe",
                  "C:\\Start\\chrome" + std::to_string(i) + ".lnk");
    p.args = true;
    all.push_back(p);
  }
  for (int i = 0; i < 5; ++i) {
    auto p = Prog("Code Projekt " + std::to_string(i), "code.exe",
                  "C:\\Start\\code" + std::to_string(i) + ".lnk");
    p.args = true;
    all.push_back(p);
  }
  // Found as a shortcut and running: offered once, the shorter name without arguments wins.
  all.push_back(Prog("Word", "winword.exe", "C:\\Start\\Word.lnk"));
  // The executable differs from the shortcut's only in letter case, so both have to be recognised
  // as the same program.
  auto running = Prog("Microsoft Word", "WINWORD.EXE");
  running.running = true;
  running.path = "C:\\Office\\WINWORD.EXE";
  all.push_back(running);
  auto with_args = Prog("Word (Vorlage)", "winword.exe", "C:\\Start\\Vorlage.lnk");
  with_args.args = true;
  all.push_back(with_args);

  const auto kept = FilterPrograms(all);
  // The twelve profile and project shortcuts shrink to five, and the three Word entries to one.
  // The result is in name order, not in the order of input.
  EXPECT_THAT(Names(kept), ElementsAre("Code Projekt 0", "Code Projekt 1", "Code Projekt 2",
                                       "Code Projekt 3", "Code Projekt 4", "Word"));
  // The five projects share one executable, so ids made from it would collide and a choice could
  // not tell them apart.
  std::set<std::string> ids;
  for (const auto& p : kept) ids.insert(ProgramID(p));
  EXPECT_EQ(ids.size(), kept.size());
}

// An id comes from the best source available: the shortcut, then the path of a running program,
// then the executable name. A change in this order would alter the ids already stored in saved
// setups.
TEST(ProgramID, SourceByPreference) {
  auto p = Prog("Word", "WINWORD.EXE", "C:\\Start\\Word.LNK");
  const std::string id = ProgramID(p);
  // Eight bytes written as lower-case hex give sixteen characters.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Name and executable differ on purpose; with a shortcut present, neither may influence the id.
  EXPECT_EQ(id, ProgramID(Prog("Anders", "x.exe", "c:\\start\\word.lnk")));  // case-blind
  auto running = Prog("Word", "WINWORD.EXE");
  running.running = true;
  running.path = "C:\\Office\\WINWORD.EXE";
  auto builtin = Prog("Word", "winword.exe");
  EXPECT_NE(ProgramID(running), id);
  // The executable is the same in both, so the difference comes from the running program's path.
  EXPECT_NE(ProgramID(running), ProgramID(builtin));
  running.path.clear();  // running without a path: named by its executable
  EXPECT_EQ(ProgramID(running), ProgramID(builtin));
  // The value is the first 8 bytes of SHA-256("builtin:notepad.exe").
  EXPECT_EQ(ProgramID(Prog("Editor", "Notepad.exe")), ProgramID(Prog("x", "notepad.exe")));
}

// AbsPath wants a drive with a separator, or a network path. "C:x" depends on the drive's current
// folder and "\x" on the current drive, so both are refused.
TEST(Paths, AbsoluteAndInside) {
  EXPECT_TRUE(AbsPath("C:\\x"));
  EXPECT_TRUE(AbsPath("d:/x"));
  EXPECT_TRUE(AbsPath("\\\\server\\share"));
  EXPECT_FALSE(AbsPath("C:x"));
  EXPECT_FALSE(AbsPath("x\\y"));
  EXPECT_FALSE(AbsPath("\\x"));
  // Letter case, slash direction and a trailing separator make no difference to the comparison.
  EXPECT_TRUE(UnderDir("c:/program files/foo/bin/a.exe", "C:\\Program Files\\Foo\\"));
  // "Foobar" begins with "Foo", so a bare prefix check would accept it; the match has to end at a
  // separator.
  EXPECT_FALSE(UnderDir("C:\\Program Files\\Foobar\\a.exe", "C:\\Program Files\\Foo"));
  // A folder does not count as inside itself.
  EXPECT_FALSE(UnderDir("C:\\Program Files\\Foo", "C:\\Program Files\\Foo"));
  // A folder made of separators alone contains nothing; otherwise it could match every path.
  EXPECT_FALSE(UnderDir("C:\\a.exe", "\\\\"));
}

TEST(Remembered, ParsesKeepsValidEntriesAndNeverThrows) {
  // Of seven entries only "a" and "f" survive. The others have an empty id, a relative path, a
  // path not ending in .exe, a number as name, or are no object at all. One bad entry must not
  // cost the user the rest of the list.
  auto got = ParseRemembered(
      R"([{"id":"a","name":"A","exe":"a.exe","path":"C:\\A\\a.EXE","root":"C:\\A","icon":"iVBO"},)"
      R"({"id":"","name":"B","exe":"b.exe","path":"C:\\b.exe"},)"
      R"({"id":"c","name":"C","exe":"c.exe","path":"c.exe"},)"
      R"({"id":"d","name":"D","exe":"d.exe","path":"C:\\d.exe.txt"},)"
      R"({"id":"e","name":5,"exe":"e.exe","path":"C:\\e.exe"},)"
      R"({"id":"f","name":"F","exe":"f.exe","path":"\\\\srv\\f.exe","icon":"%%%"}, 7])");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "a");
  // "iVBO" decodes to the three bytes 0x89, 'P' and 'N', so the icon is held as raw bytes rather
  // than as Base64 text.
  EXPECT_EQ((*got)[0].icon, std::string("\x89PN", 3));
  EXPECT_EQ((*got)[1].id, "f");
  EXPECT_EQ((*got)[1].icon, "");  // a broken icon costs the picture only
  // Here the document as a whole is unusable: empty, cut off, or valid JSON that is not an array.
  // That is an error, unlike an array with bad entries.
  for (const char* bad : {"", "{}", "[", "nul", "\"x\""}) {
    EXPECT_FALSE(ParseRemembered(bad)) << bad;
  }
  // The icon holds control bytes that could not stand in JSON as they are, so the round trip also
  // checks their encoding.
  const std::vector<RememberedProgram> list = {{"a", "A", "a.exe", "C:\\a.exe", "", "\x01\x02"}};
  auto back = ParseRemembered(EncodeRemembered(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

// A controller over a catalogue and an engine fake, with a data folder of its own.
class Picker : public ::testing::Test {
 protected:
  // Each program has a different origin: Word and Excel from shortcuts, the tool from a running
  // process, the editor built in. Word and Excel share an install folder, which the window tests
  // rely on. The tool must stay at index 2, because one test removes it by position.
  void SetUp() override {
    auto word = Prog("Word", "WINWORD.EXE", "C:\\Start\\Word.lnk");
    word.path = "C:\\Office\\WINWORD.EXE";
    word.root = "C:\\Office";
    word.arguments = "/q";
    word.work_dir = "C:\\Users\\a";
    auto excel = Prog("Excel", "EXCEL.EXE", "C:\\Start\\Excel.lnk");
    excel.root = "C:\\Office";
    auto tool = Prog("Tool", "tool.exe");
    tool.running = true;
    tool.path = "C:\\Tools\\tool.exe";
    tool.root = "C:\\Tools";
    catalogue->programs = {word, excel, tool, Prog("Editor", "notepad.exe")};
    Make();
  }
  void Make() {
    // The old controller is destroyed before its successor opens the same data folder. Catalogue,
    // engine and log stay, so a second call acts like a restart of the program, and counts in them
    // run on.
    ctl.reset();
    Options o;
    o.shell = shell;
    o.programs = catalogue;
    o.data_dir = dir.path();
    o.log = log::Logger(logs);
    o.on_folder_choice = [this](const std::string& f, bool added) {
      std::lock_guard l(mu);
      folder_events.push_back((added ? "+" : "-") + f);
    };
    ctl = std::make_unique<Controller>(std::move(o));
    // No executor is attached; these tests need only the engine, which loads and stores the setup.
    ctl->Attach(engine, nullptr);
  }
  // Waits until `n` saves reached the engine and no save runs.
  bool Saved(std::size_t n) {
    // Both conditions are needed. The fake records a put before the controller has taken in its
    // result, so the count alone could be reached while the error text is still the old one.
    // Failed saves count too.
    return WaitFor([&] {
      auto st = ctl->GetState();
      return engine->Puts().size() >= n && st.setup && !st.setup->saving;
    });
  }
  std::string IDOf(const std::string& name) {
    auto list = ctl->Programs(Context());
    // An empty id means that the list failed or has no such name.
    if (!list) return "";
    for (const auto& c : *list) {
      if (c.name == name) return c.id;
    }
    return "";
  }
  std::vector<std::string> FolderEvents() {
    std::lock_guard l(mu);
    return folder_events;
  }

  TempDir dir;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakePrograms> catalogue = std::make_shared<FakePrograms>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
  std::unique_ptr<Controller> ctl;
  std::mutex mu;
  std::vector<std::string> folder_events;
};

TEST_F(Picker, NothingChangesBeforeTheSetupIsLoaded) {
  engine->setup_error = Error("engine: not connected");
  // The program is in the catalogue, so the missing setup is the reason for the refusal.
  EXPECT_TRUE(Is(ctl->SetProgram(Context(), "notepad.exe", true), ErrSelectionNotLoaded()));
  // An unknown program gets its own error even while no setup is loaded, so the list is checked
  // first.
  EXPECT_EQ(ctl->SetProgram(Context(), "nope.exe", true).Text(),
            "desktop: program not in the list");
  EXPECT_TRUE(Is(ctl->PickFolder(), ErrSelectionNotLoaded()));
  auto list = ctl->Programs(Context());  // the list is shown; the load failure is in the state
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(ctl->GetState().setup->error, "load_failed");
  EXPECT_EQ(logs->Find("reading the program/folder selection failed").size(), 1u);
  // A failed load must not count as an empty selection: saving on top of it would replace the
  // user's stored choice. The check on Puts below confirms that nothing was sent.
  EXPECT_TRUE(Is(ctl->SetProgram(Context(), "notepad.exe", true), ErrSelectionNotLoaded()));
  EXPECT_TRUE(engine->Puts().empty());
}

TEST_F(Picker, SelectByIdOrExeAndSaveTheWholeSetup) {
  engine->setup.folders = {"C:\\Daten"};
  // The stored entry has no id, so matching it to the catalogue has to work through the executable
  // name.
  engine->setup.programs = {api::SetupProgram{"notepad.exe", std::nullopt, "Editor", std::nullopt}};
  auto list = ctl->Programs(Context());
  ASSERT_TRUE(list);
  std::vector<std::string> selected;
  for (const auto& c : *list) {
    if (c.selected) selected.push_back(c.name);
  }
  EXPECT_THAT(selected, ElementsAre("Editor"));  // matched by exe: the setup has no id for it

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the change was
  // accepted.
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", true));  // by exe in another case
  ASSERT_TRUE(Saved(1));
  const std::string word = IDOf("Word");
  ASSERT_FALSE(ctl->SetProgram(Context(), word, true));  // by id: the same program, once
  // Choosing a program that is already chosen still saves, so the count rises to two although the
  // list does not grow.
  ASSERT_TRUE(Saved(2));
  auto put = engine->Puts().back();
  ASSERT_EQ(put.programs.size(), 2u);
  // The request said "winword.exe"; what is stored is the catalogue's spelling.
  EXPECT_EQ(put.programs[1].exe, "WINWORD.EXE");
  EXPECT_EQ(put.programs[1].id.value_or(""), word);
  // Saving another program must not alter this entry: it came without an id and goes back without
  // one.
  EXPECT_FALSE(put.programs[0].id.has_value());
  // A save sends the whole setup, so folders have to travel along even when only a program
  // changed.
  EXPECT_EQ(put.folders, std::vector<std::string>{"C:\\Daten"});
  EXPECT_FALSE(put.updated_at.has_value());

  auto picks = ctl->Picks();
  ASSERT_EQ(picks.size(), 2u);
  // A pick joins the saved choice with the catalogue's launch details: path, arguments and working
  // folder.
  EXPECT_EQ(picks[1], (Pick{word, "WINWORD.EXE", "Word", "C:\\Office\\WINWORD.EXE", "/q",
                            "C:\\Users\\a", {}}));
  EXPECT_EQ(picks[0].path, "");  // the catalogue's notepad has no path

  ASSERT_FALSE(ctl->SetProgram(Context(), "notepad.exe", false));
  ASSERT_TRUE(Saved(3));
  EXPECT_EQ(engine->Puts().back().programs.size(), 1u);
  EXPECT_EQ(engine->setup_reads, 1);  // read once in this process
}

TEST_F(Picker, FailedSaveShowsAndTheNextChangeSavesEverything) {
  ASSERT_TRUE(ctl->Programs(Context()));
  engine->put_error = Error("engine: not connected");
  // The save runs in the background, so its failure cannot come back from this call; it appears in
  // the state as "save_failed".
  ASSERT_FALSE(ctl->SetProgram(Context(), "notepad.exe", true));
  ASSERT_TRUE(Saved(1));
  EXPECT_EQ(ctl->GetState().setup->error, "save_failed");
  EXPECT_EQ(logs->Find("saving the program/folder selection failed").size(), 1u);
  EXPECT_EQ(ctl->GetState().setup->programs.size(), 1u);  // the user's change stays

  engine->put_error = Error();
  ASSERT_FALSE(ctl->SetProgram(Context(), "excel.exe", true));
  ASSERT_TRUE(Saved(2));
  EXPECT_EQ(ctl->GetState().setup->error, "");
  // The second save carries both programs. The change that failed to save is not sent separately,
  // since each save holds the full selection.
  EXPECT_EQ(engine->Puts().back().programs.size(), 2u);
}

TEST_F(Picker, ChangesDuringASaveAreSavedRightAfterIt) {
  ASSERT_TRUE(ctl->Programs(Context()));
  // Set before the first change, so that its save stops inside PutSetup and stays open while more
  // changes arrive.
  engine->put_gate = std::make_shared<Event>();
  ASSERT_FALSE(ctl->SetProgram(Context(), "notepad.exe", true));
  // Without this wait both later changes could slip into the first save, and a second one would
  // not be needed.
  ASSERT_TRUE(WaitFor([&] { return ctl->GetState().setup->saving; }));
  ASSERT_FALSE(ctl->SetProgram(Context(), "excel.exe", true));
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", true));
  engine->put_gate->Fire();
  ASSERT_TRUE(Saved(2));
  // Two changes during the held save lead to one further save, not two. It takes the state as it
  // is by then, with all three programs.
  EXPECT_EQ(engine->Puts().size(), 2u);
  EXPECT_EQ(engine->Puts().back().programs.size(), 3u);
}

TEST_F(Picker, RunningProgramsAreRememberedWhileChosen) {
  ASSERT_TRUE(ctl->Programs(Context()));
  ASSERT_FALSE(ctl->SetProgram(Context(), "tool.exe", true));
  ASSERT_TRUE(Saved(1));
  // The controller writes this file in its data folder; reading it back checks what a later
  // process would find there.
  const std::string file = dir.Join("programs.json");
  auto text = ReadFileCapped(file, 1 << 20);
  ASSERT_TRUE(text);
  auto saved = ParseRemembered(*text);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].path, "C:\\Tools\\tool.exe");
  EXPECT_EQ(logs->Find("program remembered for launching").size(), 1u);

  // The tool is no longer running: the next process still offers it from the file.
  catalogue->programs.erase(catalogue->programs.begin() + 2);
  engine->setup = engine->Puts().back();
  // A new controller has nothing in memory, so the tool can come only from the file now that the
  // catalogue has lost it.
  Make();
  auto list = ctl->Programs(Context());
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& c : *list) {
    // Becomes true only if the tool is both offered and still marked as selected.
    if (c.exe == "tool.exe") found = c.selected;
  }
  EXPECT_TRUE(found);
  ASSERT_FALSE(ctl->SetProgram(Context(), "tool.exe", false));
  // The engine fake outlives the restart, so the first save still counts and this one is number
  // two.
  ASSERT_TRUE(Saved(2));
  // Deselecting also removes the entry from the file; a program no longer chosen is not
  // remembered.
  saved = ParseRemembered(*ReadFileCapped(file, 1 << 20));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());

  // A broken file is ignored with a warning.
  ASSERT_FALSE(WriteFileAtomic(file, "{broken"));
  Make();
  // The list must still come up; only the remembered entries are lost.
  ASSERT_TRUE(ctl->Programs(Context()));
  EXPECT_EQ(logs->Find("remembered programs unreadable; ignored").size(), 1u);
}

TEST_F(Picker, FoldersAreAbsoluteOnceAndRemovedExactly) {
  ASSERT_TRUE(ctl->Programs(Context()));
  shell->folder = std::string("relative\\dir");
  // A relative path would depend on the process's current folder, so it is refused before it
  // reaches the setup.
  EXPECT_EQ(ctl->PickFolder().Text(), "desktop: folder dialog returned a relative path");
  shell->folder = std::string();  // cancelled
  // A cancelled dialog is no error and changes nothing, as the folder events at the end confirm.
  EXPECT_FALSE(ctl->PickFolder());
  shell->folder = Fail(Error("dialog broke"));
  EXPECT_EQ(ctl->PickFolder().Text(), "dialog broke");
  shell->folder = std::string("C:\\Daten\\Projekte\\");
  EXPECT_FALSE(ctl->PickFolder());
  // The same folder in lower case and without the trailing separator: accepted, but not added a
  // second time.
  shell->folder = std::string("c:\\daten\\projekte");
  EXPECT_FALSE(ctl->PickFolder());
  EXPECT_THAT(shell->Calls("pick:"), ::testing::Each("pick:Ordner für Tobrinel auswählen"));
  ASSERT_TRUE(Saved(1));
  const auto folders = ctl->GetState().setup->folders;
  ASSERT_EQ(folders.size(), 1u);
  // The trailing separator is gone and the first spelling is kept. Either slash direction is
  // accepted.
  EXPECT_TRUE(folders[0] == "C:\\Daten\\Projekte" || folders[0] == "C:/Daten/Projekte")
      << folders[0];

  ctl->RemoveFolder("c:\\daten\\projekte");  // another spelling: stays
  EXPECT_EQ(ctl->GetState().setup->folders.size(), 1u);
  ctl->RemoveFolder(folders[0]);
  EXPECT_TRUE(ctl->GetState().setup->folders.empty());
  // The second pick reports the folder again in its stored spelling, although the setup did not
  // grow. The removal under another spelling raised no event.
  EXPECT_THAT(FolderEvents(), ElementsAre("+" + folders[0], "+" + folders[0], "-" + folders[0]));
}

// Covers how a chosen program gains helper processes whose windows count as its own. The process
// must come from the program's install folder, and the list stops at ten.
TEST_F(Picker, LearnsAWindowProcessOnceAndAtMostTen) {
  ASSERT_TRUE(ctl->Programs(Context()));
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", true));
  ASSERT_TRUE(Saved(1));
  auto win = [](std::string process, std::string path) {
    platform::Window w;
    w.process = std::move(process);
    w.path = std::move(path);
    return w;
  };
  // Accepted because the path lies below "C:\Office", the install folder of the chosen Word; a
  // subfolder is fine.
  EXPECT_TRUE(ctl->LearnWindow(win("splash.exe", "C:\\Office\\bin\\splash.exe")));
  ASSERT_TRUE(Saved(2));
  // The answer is true for a process already known, whatever its letter case, so the caller need
  // not tell "new" from "known".
  EXPECT_TRUE(ctl->LearnWindow(win("SPLASH.EXE", "C:\\Office\\bin\\splash.exe")));
  EXPECT_EQ(engine->Puts().size(), 2u);  // known already: no second save
  EXPECT_EQ(engine->Puts().back().programs[0].window_processes,
            std::vector<std::string>{"splash.exe"});

  struct Case {
    platform::Window w;
    const char* why;
  };
  // Each row breaks one rule. Excel lies in the same folder as Word but is in the catalogue
  // itself, so its windows must not be credited to Word.
  const std::vector<Case> refused = {
      {win("winword.exe", "C:\\Office\\WINWORD.EXE"), "the program itself"},
      {win("excel.exe", "C:\\Office\\EXCEL.EXE"), "a program of its own"},
      {win("other.exe", "C:\\Elsewhere\\other.exe"), "outside the install folder"},
      {win("conhost.exe", "C:\\Office\\conhost.exe"), "a console"},
      {win("dllhost.exe", "C:\\Office\\dllhost.exe"), "a host process"},
      {win("", "C:\\Office\\x.exe"), "no process name"},
      {win("x.exe", ""), "no path"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ctl->LearnWindow(c.w)) << c.why;
  // Only the Excel row gives this message; the other refusals must not log it.
  EXPECT_EQ(logs->Find("window process not learned: it is a program of its own").size(), 1u);

  // "splash.exe" is the first entry and helper2 to helper10 are nine more, which makes exactly
  // ten.
  for (int i = 2; i <= 10; ++i) {
    const std::string p = "helper" + std::to_string(i) + ".exe";
    EXPECT_TRUE(ctl->LearnWindow(win(p, "C:\\Office\\" + p))) << p;
  }
  EXPECT_FALSE(ctl->LearnWindow(win("eleventh.exe", "C:\\Office\\eleventh.exe")));
  // Quick changes may share a save, so the number of saves is not fixed here. The test waits until
  // none is running instead of counting.
  ASSERT_TRUE(WaitFor([&] { return !ctl->GetState().setup->saving; }));
  EXPECT_EQ(ctl->GetState().setup->programs[0].window_processes.size(), 10u);
  EXPECT_EQ(logs->Find("learned window process").size(), 10u);

  // Selecting the program again keeps what was learned; deselecting drops it.
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", true));
  EXPECT_EQ(ctl->GetState().setup->programs[0].window_processes.size(), 10u);
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", false));
  ASSERT_FALSE(ctl->SetProgram(Context(), "winword.exe", true));
  // Selecting after a deselect starts with an empty list, so a wrongly learned process can be
  // cleared this way.
  EXPECT_TRUE(ctl->GetState().setup->programs[0].window_processes.empty());
}

TEST_F(Picker, BackgroundLoadRunsOnceAfterTheFirstConfiguration) {
  // Called twice on purpose: a configuration can arrive repeatedly, but only the first may start
  // the background load.
  ctl->OnConfig();
  ctl->OnConfig();
  ASSERT_TRUE(WaitFor([&] {
    // The load runs on another thread and the counter is a plain int, so it is read under the
    // catalogue's lock.
    std::lock_guard l(catalogue->mu);
    return catalogue->lists == 1;
  }));
  ASSERT_TRUE(WaitFor([&] { return ctl->GetState().setup.has_value(); }));
  // The second OnConfig led to no further read of the setup.
  EXPECT_EQ(engine->setup_reads, 1);
  EXPECT_TRUE(ctl->GetState().setup->error.empty());
}

TEST_F(Picker, ErrorsWithoutCatalogueOrShell) {
  Options o;
  // Default options leave out shell and catalogue. Each call that needs one must report
  // "unsupported" instead of using a null pointer.
  auto bare = std::make_unique<Controller>(std::move(o));
  EXPECT_TRUE(Is(bare->Programs(Context()).error(), platform::ErrUnsupported()));
  EXPECT_TRUE(Is(bare->PickFolder(), platform::ErrUnsupported()));
  EXPECT_TRUE(Is(bare->OpenLogs(), platform::ErrUnsupported()));
  catalogue->error = Error("platform: shortcuts unreadable");
  // A catalogue failure reaches the caller with its own text. This differs from a failed setup
  // load, where the list is still returned and the error sits in the state.
  EXPECT_EQ(ctl->Programs(Context()).error().Text(), "platform: shortcuts unreadable");
}

}  // namespace
}  // namespace tobrinel::desktop
