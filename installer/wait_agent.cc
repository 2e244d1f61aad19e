// Run by the setup program before it replaces the agent's files: waits until no agent of this
// user runs (the agent holds its per-user single-instance lock for as long as it runs). Exit
// status 0 once the agent is gone, 1 when it still runs after the number of seconds given as the
// only argument (default 60), 2 when the lock's name cannot be known.
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "app/startup.h"
#include "base/win.h"
#include "platform/instance.h"

int wmain(int argc, wchar_t** argv) {
  const long seconds = argc > 1 ? wcstol(argv[1], nullptr, 10) : 60;
  auto name = tobrinel::instance::UserLockName(tobrinel::app::kAppId);
  if (!name) return 2;
  const std::wstring lock = tobrinel::win::Wide(*name);
  const DWORD start = GetTickCount();
  for (;;) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, lock.c_str());
    if (h == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    if (h != nullptr) CloseHandle(h);
    if (GetTickCount() - start >= static_cast<DWORD>(seconds) * 1000) return 1;
    Sleep(200);
  }
}
