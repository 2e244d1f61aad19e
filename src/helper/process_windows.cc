// The Windows launcher: CreateProcessW with no window and a hidden show state, three anonymous
// pipes handed over through an explicit handle list (so that no other handle of the agent is
// inherited), and a job object limited to kill-on-job-close. The child is created suspended and
// put into the job before it runs a single instruction, so nothing it starts escapes the job.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sys.h"
#include "base/win.h"
#include "helper/process.h"
#include "mcp/stdio.h"

namespace tobrinel::helper {
namespace {

Error Win32(const std::string& what, DWORD code = GetLastError()) {
  // CodeError puts a path between the operation and the message; there is none here.
  Error e = win::CodeError(what, "", code);
  return Error(what + e.Text().substr(what.size() + 1));
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE Release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

class WindowsProcess final : public Process {
 public:
  WindowsProcess(HANDLE process, DWORD pid, HANDLE job, HANDLE in, HANDLE out, HANDLE err,
                 OutputSink sink)
      : process_(process),
        pid_(pid),
        job_(job),
        stdin_(mcp::NewFileWriter(reinterpret_cast<mcp::NativeFile>(in))),
        stdout_(mcp::NewFileReader(reinterpret_cast<mcp::NativeFile>(out))),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        errors_(mcp::NewFileReader(reinterpret_cast<mcp::NativeFile>(err)), std::move(sink)) {
    watcher_ = std::thread([this] {
      HANDLE waits[2] = {process_, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      // What the child wrote last (why it gave up, typically) is read before anyone hears of the
      // exit; a grandchild that keeps the pipe open cannot hold this up for long.
      errors_.WaitEnded(std::chrono::seconds(2));
      exited_.Fire();
    });
  }
  ~WindowsProcess() override {
    Kill();
    // The child is gone or going; the watcher sees it, or the stop event if it cannot.
    WaitForSingleObject(process_, 5000);
    SetEvent(stop_);
    watcher_.join();
    CloseHandle(stop_);
    CloseHandle(process_);
  }
  int Pid() const override { return static_cast<int>(pid_); }
  std::unique_ptr<mcp::ByteWriter> TakeStdin() override { return std::move(stdin_); }
  std::unique_ptr<mcp::ByteReader> TakeStdout() override { return std::move(stdout_); }
  const Event& Exited() const override { return exited_; }
  void Kill() override {
    std::lock_guard<std::mutex> l(mu_);
    // Closing the job ends the child and everything it started.
    if (job_ != nullptr) {
      CloseHandle(job_);
      job_ = nullptr;
    }
    if (!exited_.Fired()) TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
  DWORD pid_;
  std::mutex mu_;
  HANDLE job_;
  std::unique_ptr<mcp::ByteWriter> stdin_;
  std::unique_ptr<mcp::ByteReader> stdout_;
  HANDLE stop_;
  Event exited_;
  OutputPump errors_;
  std::thread watcher_;
};

class WindowsLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Process>> Start(const Command& cmd, OutputSink err) override {
    auto start_failed = [&](const Error& e) {
      return Fail(Error::WrapText("helper: start " + cmd.exe + ": " + e.Text(), e));
    };
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r.h, &in_w.h, &inherit, 0) ||
        !CreatePipe(&out_r.h, &out_w.h, &inherit, 0) ||
        !CreatePipe(&err_r.h, &err_w.h, &inherit, 0)) {
      return start_failed(Win32("create pipe"));
    }
    // The agent's ends stay with the agent.
    for (HANDLE h : {in_w.h, out_r.h, err_r.h}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

    Handle job;
    job.h = CreateJobObjectW(nullptr, nullptr);
    if (job.h == nullptr) {
      Error e = Win32("CreateJobObject");
      return Fail(Error::WrapText("helper: create job object: " + e.Text(), e));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      Error e = Win32("SetInformationJobObject");
      return Fail(Error::WrapText("helper: configure job object: " + e.Text(), e));
    }

    HANDLE inherited[3] = {in_r.h, out_w.h, err_w.h};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::string attr_buf(attr_size, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
      return start_failed(Win32("InitializeProcThreadAttributeList"));
    }
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
      return start_failed(Win32("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in_r.h;
    si.StartupInfo.hStdOutput = out_w.h;
    si.StartupInfo.hStdError = err_w.h;
    si.lpAttributeList = attrs;

    std::wstring exe = win::Wide(cmd.exe);
    std::wstring line = win::QuoteArg(exe);
    for (const auto& a : cmd.args) line += L' ' + win::QuoteArg(win::Wide(a));
    std::wstring env;
    for (const auto& e : cmd.env) {
      env += win::Wide(e);
      env += L'\0';
    }
    if (env.empty()) env += L'\0';
    env += L'\0';
    std::wstring dir = win::Wide(cmd.dir);

    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
      return start_failed(Win32("CreateProcess"));
    }
    Handle process, thread;
    process.h = pi.hProcess;
    thread.h = pi.hThread;
    in_r.Reset();
    out_w.Reset();
    err_w.Reset();
    if (!AssignProcessToJobObject(job.h, process.h)) {
      Error e = Win32("AssignProcessToJobObject");
      TerminateProcess(process.h, 1);
      return Fail(Error::WrapText("helper: assign to job object: " + e.Text(), e));
    }
    if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
      Error e = Win32("ResumeThread");
      TerminateProcess(process.h, 1);
      return start_failed(e);
    }
    return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(
        process.Release(), pi.dwProcessId, job.Release(), in_w.Release(), out_r.Release(),
        err_r.Release(), std::move(err)));
  }
};

}  // namespace

std::shared_ptr<Launcher> OsLauncher() { return std::make_shared<WindowsLauncher>(); }

std::string LocalCacheDir() { return sys::Getenv("LOCALAPPDATA").value_or(""); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) out.push_back(win::Narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace tobrinel::helper
