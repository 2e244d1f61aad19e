// Run by the setup program before it replaces the agent's files: waits until no agent of this
// user runs in this session (the agent holds the named lock "Local\com.tobrinel.desktop" for as
// long as it runs). Exit status 0 once the agent is gone, 1 when it still runs after the number of
// seconds given as the only argument (default 60).
#include <windows.h>

#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
  const long seconds = argc > 1 ? wcstol(argv[1], nullptr, 10) : 60;
  const DWORD start = GetTickCount();
  for (;;) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\com.tobrinel.desktop");
    if (h == nullptr) return 0;
    CloseHandle(h);
    if (GetTickCount() - start >= static_cast<DWORD>(seconds) * 1000) return 1;
    Sleep(200);
  }
}
