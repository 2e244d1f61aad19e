// A child process for tests that must kill a process at a moment of their choosing. The parent
// reads the child's standard output through a pipe, which is how it learns what the child has
// done so far. One implementation file per OS (child_process_posix.cc, child_process_windows.cc).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tobrinel::testing {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Starts `exe` with `args`; its standard output goes to a pipe that this object reads, its
  // standard error is the parent's.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& exe,
                                                     const std::vector<std::string>& args);

  // The next line of the child's output, without the line end; nullopt once the output has ended
  // (the child exited or was killed and everything it wrote has been read). Blocks until then.
  Result<std::optional<std::string>> ReadLine();

  // Ends the child at once, without giving it a chance to clean up (SIGKILL, TerminateProcess).
  virtual Error Kill() = 0;
  // Waits for the child to end.
  virtual Error Wait() = 0;

 protected:
  // Reads what the pipe has (blocking until something is there); 0 at the end of the output.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;

 private:
  std::string buffered_;
  bool eof_ = false;
};

// The directory of the running executable, where the test's helper programs are built.
std::string ExecutableDir();

}  // namespace tobrinel::testing
