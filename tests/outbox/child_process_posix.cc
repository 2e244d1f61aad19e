/*
 * Starts a child with posix_spawn and reads its standard output through a pipe. Start hands the
 * read end and the pid to PosixChild, whose Read feeds the shared ReadLine. The pid stays valid
 * until Wait has reaped the child, so Kill has to come before Wait.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "child_process.h"

extern char** environ;

namespace tobrinel::testing {

namespace {

// posix_spawn returns its error code instead of setting errno, which is why the code can be passed
// in.
Error Errno(const std::string& op, int err = errno) { return Error(op + ": " + strerror(err)); }

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out) : pid_(pid), out_(out) {}
  // A test that stops early still leaves neither a running child nor a zombie behind.
  ~PosixChild() override {
    if (pid_ > 0) {
      (void)Kill();
      (void)Wait();
    }
    close(out_);
  }

  Error Kill() override {
    // After Wait pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return Error("kill: the child has already been waited for");
    return kill(pid_, SIGKILL) == 0 ? Error() : Errno("kill");
  }

  Error Wait() override {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means another try.
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Errno("waitpid");
    }
    pid_ = -1;
    return Error();
  }

 protected:
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = read(out_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(Errno("read"));
    }
  }

 private:
  pid_t pid_;
  int out_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& exe,
                                                          const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children; a stray write end would hold back
  // the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's standard output only.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);  // the child's copy is the only writer left: its end is our end of output
  if (rc != 0) {
    close(fds[0]);
    return Fail(Errno("spawn " + exe, rc));
  }
  return std::unique_ptr<ChildProcess>(new PosixChild(pid, fds[0]));
}

std::string ExecutableDir() {
  std::error_code ec;
  return FromPath(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path());
}

}  // namespace tobrinel::testing
