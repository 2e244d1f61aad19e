// The POSIX launcher: fork and exec with three pipes. The child leads a process group of its
// own, so Kill ends whatever it started as well. Unlike the Windows job object, nothing here
// ends the child when the agent crashes; a well-behaved MCP server exits when its standard
// input ends, which a crash of the agent brings about.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/sys.h"
#include "helper/process.h"
#include "mcp/stdio.h"

extern char** environ;

namespace tobrinel::helper {
namespace {

Error Errno(const std::string& op, int err) { return Error(op + ": " + strerror(err)); }

struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  r.fd = p[0];
  w.fd = p[1];
  return Error();
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int in, int out, int err, OutputSink sink)
      : pid_(pid),
        stdin_(mcp::NewFileWriter(in)),
        stdout_(mcp::NewFileReader(out)),
        errors_(mcp::NewFileReader(err), std::move(sink)) {
    watcher_ = std::thread([this] {
      // Wait without reaping first, so that Kill never signals a process id that was reused.
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // The rest of the group (anything the child started) goes with it.
        kill(-pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
      // What the child wrote last (why it gave up, typically) is read before anyone hears of
      // the exit; a grandchild that keeps the pipe open cannot hold this up for long.
      errors_.WaitEnded(std::chrono::seconds(2));
      exited_.Fire();
    });
  }
  ~PosixProcess() override {
    Kill();
    watcher_.join();
  }
  int Pid() const override { return static_cast<int>(pid_); }
  std::unique_ptr<mcp::ByteWriter> TakeStdin() override { return std::move(stdin_); }
  std::unique_ptr<mcp::ByteReader> TakeStdout() override { return std::move(stdout_); }
  const Event& Exited() const override { return exited_; }
  void Kill() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!reaped_) kill(-pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::unique_ptr<mcp::ByteWriter> stdin_;
  std::unique_ptr<mcp::ByteReader> stdout_;
  std::mutex mu_;
  bool reaped_ = false;
  Event exited_;
  OutputPump errors_;
  std::thread watcher_;
};

class PosixLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Process>> Start(const Command& cmd, OutputSink err) override {
    auto fail = [&](const Error& e) {
      return Fail(Error::WrapText("helper: start " + cmd.exe + ": " + e.Text(), e));
    };
    Fd in_r, in_w, out_r, out_w, err_r, err_w, status_r, status_w;
    for (auto [r, w] : {std::pair{&in_r, &in_w}, std::pair{&out_r, &out_w},
                        std::pair{&err_r, &err_w}, std::pair{&status_r, &status_w}}) {
      if (Error e = MakePipe(*r, *w)) return fail(e);
    }
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_s{cmd.exe};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = cmd.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return fail(Errno("fork", errno));
    if (pid == 0) {
      setpgid(0, 0);
      if (dup2(in_r.fd, 0) < 0 || dup2(out_w.fd, 1) < 0 || dup2(err_w.fd, 2) < 0 ||
          (!cmd.dir.empty() && chdir(cmd.dir.c_str()) != 0)) {
        int e = errno;
        (void)!write(status_w.fd, &e, sizeof e);
        _exit(127);
      }
      execve(cmd.exe.c_str(), argv.data(), envp.data());
      int e = errno;
      (void)!write(status_w.fd, &e, sizeof e);
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so that Kill works even before the child ran
    status_w.Reset();
    in_r.Reset();
    out_w.Reset();
    err_w.Reset();
    int child_errno = 0;
    ssize_t n;
    while ((n = read(status_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(Errno("exec", child_errno));
    }
    return std::unique_ptr<Process>(std::make_unique<PosixProcess>(
        pid, in_w.Release(), out_r.Release(), err_r.Release(), std::move(err)));
  }
};

}  // namespace

std::shared_ptr<Launcher> OsLauncher() { return std::make_shared<PosixLauncher>(); }

std::string LocalCacheDir() {
  if (auto xdg = sys::Getenv("XDG_CACHE_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = sys::Getenv("HOME"); home && !home->empty()) return JoinPath(*home, ".cache");
  return "";
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tobrinel::helper
