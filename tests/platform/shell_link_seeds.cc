// Writes the fuzz seeds of the shortcut reader (fuzz/corpus/shell_link) with the shell's own
// IShellLinkW, so that the fuzzer starts from files as Windows writes them:
//   wine build/windows-release/tests/platform/shell_link_seeds.exe
//   'Z:\path\to\fuzz\corpus\shell_link'
#include <cstdio>
#include <string>

#include "make_shortcut_windows.h"

// Has the shell write one shortcut per table row into the directory given as the only argument.
// COM is initialised first because the shell link objects need it, and is released once every row
// has been tried. The exit code is 2 for wrong usage and 1 when COM or any shortcut failed.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_link_seeds DIR\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const std::wstring dir = std::wstring(argv[1]) + L"\\";
  using tobrinel::testing::ShortcutSpec;
  // The specs are positional, so L"" holds the place of a skipped field. FilesWrittenByTheShell in
  // shell_link_test.cc expects the exact values of six of these files; a change here needs the
  // same change there.
  const std::pair<const wchar_t*, ShortcutSpec> seeds[] = {
      {L"notepad.lnk",
       {L"C:\\windows\\system32\\notepad.exe", L"  /p readme.txt ", L"%TEMP%", L"Editor"}},
      {L"console.lnk", {L"C:\\windows\\system32\\cmd.exe", L"/k echo", L"C:\\windows"}},
      {L"env.lnk", {L"%windir%\\system32\\cmd.exe"}},
      {L"broken.lnk", {L"C:\\Programme\\Fehlt\\fehlt.exe", L"", L"C:\\Programme\\Fehlt"}},
      {L"document.lnk", {L"C:\\windows\\win.ini"}},
      {L"unc.lnk", {L"\\\\server\\share\\tools\\app.exe", L"-x", L"\\\\server\\share"}},
      {L"relative.lnk",
       {L"C:\\windows\\regedit.exe", L"", L"", L"", L"C:\\windows\\system32\\x.lnk"}},
      {L"icon.lnk",
       {L"C:\\windows\\explorer.exe", L"", L"", L"Explorer \u00fcberall", L"",
        L"C:\\windows\\system32\\shell32.dll"}},
  };
  int failed = 0;
  for (const auto& [name, spec] : seeds) {
    if (!tobrinel::testing::MakeShortcut(dir + name, spec)) {
      std::fprintf(stderr, "failed: %ls\n", name);
      // A failure does not stop the loop, so one run reports every shortcut that could not be
      // written.
      ++failed;
    }
  }
  CoUninitialize();
  return failed == 0 ? 0 : 1;
}
