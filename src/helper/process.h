// Starting the helper program: the seam between the portable process manager (helper.cc) and the
// operating system (process_windows.cc: CreateProcessW without a window, pipes, a kill-on-close
// job object; process_posix.cc: fork/exec with pipes, in a process group of its own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "mcp/stream.h"

namespace tobrinel::helper {

struct Command {
  std::string exe;
  std::vector<std::string> args;
  std::string dir;               // working directory
  std::vector<std::string> env;  // the child's whole environment, "NAME=value" entries
};

// Receives the child's error output, chunk by chunk, on a thread of the process object.
using OutputSink = std::function<void(std::string_view)>;

// Reads a child's error output on a thread of its own, handing every chunk to a sink, until the
// output ends. Both launchers use it.
class OutputPump {
 public:
  OutputPump(std::unique_ptr<mcp::ByteReader> in, OutputSink sink);
  // Joins the thread. REQUIRES: the output ends (the child and whatever it started are gone).
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;
  // Waits (in real time, at most `limit`) until everything the child wrote has been handed on.
  void WaitEnded(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread thread_;
};

// One running child. Destroying it kills the child (harmless after it exited) and joins the
// threads that watch it.
class Process {
 public:
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // The agent's ends of the child's standard input and output; each can be taken once.
  virtual std::unique_ptr<mcp::ByteWriter> TakeStdin() = 0;
  virtual std::unique_ptr<mcp::ByteReader> TakeStdout() = 0;
  // Fires once the child has exited.
  virtual const Event& Exited() const = 0;
  // Ends the child and everything it started. Idempotent; safe from any thread.
  virtual void Kill() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts `cmd` without a window, with its standard input and output on pipes and its error
  // output handed to `err` until the child closes it. On Windows the child is put into a job
  // object that ends it (and its own children) when the agent's handle closes, also when the
  // agent crashes. Errors: "helper: start %s: %w" and, on Windows, the job object's errors.
  virtual Result<std::unique_ptr<Process>> Start(const Command& cmd, OutputSink err) = 0;
};

// The launcher of this operating system.
std::shared_ptr<Launcher> OsLauncher();
// The user's local cache directory (Windows: the local application-data folder; elsewhere
// $XDG_CACHE_HOME or ~/.cache); empty when it cannot be found.
std::string LocalCacheDir();
// This process's environment, "NAME=value" entries in the OS's order.
std::vector<std::string> CurrentEnvironment();

}  // namespace tobrinel::helper
