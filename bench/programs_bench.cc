// The Windows program catalogue over 500 shortcuts (Windows only; run under Wine here):
//   programs_bench [count] [rounds]   writes `count` shortcuts (default 500) through the shell's
//                                     IShellLinkW into a fresh folder tree, then lists the
//                                     catalogue `rounds` times (default 5) and prints each time,
//                                     with icons.
// A fifth of the shortcuts point at console programs, a fifth at documents (skipped), the rest at
// Windows and program-files executables; every tenth lies in a subfolder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/win.h"
#include "image/png.h"
#include "platform/make_shortcut_windows.h"
#include "platform/stub/stub.h"
#include "platform/windows/programs_windows.h"

using namespace tobrinel;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("tobrinel-programs-bench-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(root);
  const std::string sys = platform::SystemDir();
  const char* targets[] = {"\\notepad.exe", "\\cmd.exe", "\\write.exe", "\\regedit.exe",
                           "\\..\\win.ini"};
  const auto write_start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    fs::path dir = i % 10 == 0 ? root / ("Gruppe " + std::to_string(i / 10)) : root;
    fs::create_directories(dir);
    testing::ShortcutSpec spec;
    spec.target =
        win::Wide(i % 5 == 2 ? "C:\\Program Files\\Vendor " + std::to_string(i) + "\\app.exe"
                             : sys + targets[i % 5]);
    spec.arguments = i % 3 == 0 ? L"--flag value" : L"";
    spec.work_dir = i % 4 == 0 ? L"%USERPROFILE%" : L"";
    const fs::path file = dir / ("Programm " + std::to_string(i) + ".lnk");
    if (!testing::MakeShortcut(file.wstring(), spec)) {
      std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
      return 1;
    }
  }
  const double write_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - write_start).count();
  std::printf("wrote %d shortcuts in %.2f s\n", count, write_s);

  platform::WindowsPrograms catalogue(
      std::make_shared<platform::stub::Desktop>(),
      std::vector<platform::ShortcutFolder>{{win::Narrow(root.wstring()), true}});
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto list = catalogue.List(Context());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().Text().c_str());
      return 1;
    }
    std::size_t icons = 0;
    for (const auto& p : *list) icons += p.icon.empty() ? 0 : 1;
    std::printf("round %d: %zu programs (%zu with icons) in %.1f ms (%.2f ms per shortcut)\n",
                r + 1, list->size(), icons, took * 1e3, took * 1e3 / count);
  }
  // Where the time goes: the shell's name and icon (with the PNG encoding) and the console check
  // of each shortcut, measured alone.
  std::vector<std::string> files, exes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(win::Narrow(e.path().wstring()));
  }
  for (const std::string& f : files) {
    if (auto p = platform::ReadShortcut(f, platform::WindowsDir())) exes.push_back(p->path);
  }
  auto time_ms = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e3;
  };
  std::size_t sink = 0;
  const double shell = time_ms([&] {
    for (const auto& f : files) sink += platform::GetShellInfo(f).icon.size();
  });
  const double console = time_ms([&] {
    for (const auto& x : exes) sink += platform::IsConsole(x);
  });
  const std::vector<std::uint8_t> pixels(32 * 32 * 4, 0x80);
  const double png = time_ms([&] {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto encoded = image::EncodePNG(32, 32, pixels);
      sink += encoded ? encoded->size() : 0;
    }
  });
  std::printf("alone: PNG encoding of %zu 32x32 icons %.1f ms\n", files.size(), png);
  std::printf(
      "alone: shell name+icon+PNG %.1f ms for %zu files, console check %.1f ms for %zu (%zu)\n",
      shell, files.size(), console, exes.size(), sink % 10);
  std::error_code ec;
  fs::remove_all(root, ec);
  CoUninitialize();
  return 0;
}
