// A stand-in for the real setup program in the signature and update tests: it writes the
// arguments it was started with, one per line, to "<its own path>.ran" and ends.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring out = std::wstring(self, n) + L".ran";
  FILE* f = _wfopen(out.c_str(), L"wb");
  if (f == nullptr) return 1;
  for (int i = 1; i < argc; ++i) {
    char buf[4096];
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
    if (len > 0) std::fprintf(f, "%s\n", buf);
  }
  std::fclose(f);
  return 0;
}
