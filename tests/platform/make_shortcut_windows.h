// Writes real shortcut files through the shell's own IShellLinkW and IPersistFile, for the
// catalogue's tests, its benchmark and the reader's fuzz seeds (Windows only). The calling thread
// must have initialised COM.
#pragma once

#include <windows.h>
// After windows.h, whose types they use.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

namespace tobrinel::testing {

struct ShortcutSpec {
  std::wstring target;  // may hold %VAR% references
  std::wstring arguments;
  std::wstring work_dir;
  std::wstring description;
  std::wstring relative_path;
  std::wstring icon;  // icon location, index 0
};

// Writes `spec` to the shortcut file `path`; false when the shell refuses.
inline bool MakeShortcut(const std::wstring& path, const ShortcutSpec& spec) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return false;
  }
  bool ok = SUCCEEDED(link->SetPath(spec.target.c_str()));
  if (!spec.arguments.empty()) ok = ok && SUCCEEDED(link->SetArguments(spec.arguments.c_str()));
  if (!spec.work_dir.empty()) {
    ok = ok && SUCCEEDED(link->SetWorkingDirectory(spec.work_dir.c_str()));
  }
  if (!spec.description.empty()) {
    ok = ok && SUCCEEDED(link->SetDescription(spec.description.c_str()));
  }
  if (!spec.relative_path.empty()) {
    ok = ok && SUCCEEDED(link->SetRelativePath(spec.relative_path.c_str(), 0));
  }
  if (!spec.icon.empty()) ok = ok && SUCCEEDED(link->SetIconLocation(spec.icon.c_str(), 0));
  IPersistFile* file = nullptr;
  if (ok && SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    ok = SUCCEEDED(file->Save(path.c_str(), TRUE));
    file->Release();
  } else {
    ok = false;
  }
  link->Release();
  return ok;
}

}  // namespace tobrinel::testing
