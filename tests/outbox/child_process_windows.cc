/*
 * Starts a child with CreateProcessW and reads its standard output through an anonymous pipe.
 * Start gives the process handle and the read end to WindowsChild, which owns both and closes them
 * in its destructor. Its Read feeds the shared ReadLine.
 */
#include <windows.h>

#include <filesystem>

#include "base/files.h"
#include "base/win.h"
#include "child_process.h"

namespace tobrinel::testing {

namespace {

// Has to run before any other Windows call, which could replace the thread's last error.
Error LastError(const std::string& op) {
  return Error(op + ": Windows error " + std::to_string(GetLastError()));
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(HANDLE process, HANDLE out) : process_(process), out_(out) {}
  ~WindowsChild() override {
    // A wait of zero only asks whether the child still runs; one that has ended needs no kill.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      (void)Kill();
      (void)Wait();
    }
    CloseHandle(process_);
    CloseHandle(out_);
  }

  Error Kill() override {
    // TerminateProcess only starts the ending; Wait tells when the process is gone.
    return TerminateProcess(process_, 137) ? Error() : LastError("terminate");
  }

  Error Wait() override {
    return WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 ? Error() : LastError("wait");
  }

 protected:
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    if (ReadFile(out_, buf, static_cast<DWORD>(n), &got, nullptr)) return std::size_t{got};
    // A pipe whose writers are all closed reports a broken pipe, which is the normal end of output
    // here.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Fail(LastError("read"));
  }

 private:
  HANDLE process_;
  HANDLE out_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& exe,
                                                          const std::vector<std::string>& args) {
  // TRUE makes both pipe ends inheritable, which the child needs for its output; the read end is
  // taken back below.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return Fail(LastError("pipe"));
  // Only the write end goes to the child.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  std::wstring wexe = ToPath(exe).wstring();
  // The program name comes first in the command line, as the child's argv[0].
  std::wstring cmd = win::QuoteArg(wexe);
  for (const auto& a : args) cmd += L" " + win::QuoteArg(ToPath(a).wstring());

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL ok = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
  // The error is taken before CloseHandle can overwrite it.
  Error err = ok ? Error() : LastError("start " + exe);
  CloseHandle(write_end);  // the child's copy is the only writer left
  if (!ok) {
    CloseHandle(read_end);
    return Fail(err);
  }
  // The thread handle is not used, and closing it does not stop the child.
  CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(new WindowsChild(pi.hProcess, read_end));
}

std::string ExecutableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, say
    // from 260 to 520, and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return FromPath(std::filesystem::path(buf).parent_path());
}

}  // namespace tobrinel::testing
