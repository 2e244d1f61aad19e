/*
 * Implements the byte streams over POSIX file descriptors, retrying interrupted calls and turning
 * failures into Error values. A flag in each object says whether it owns its descriptor: pipe ends
 * do, standard input and output don't. Writing to a pipe without a reader yields ErrClosedPipe,
 * with the SIGPIPE it raises absorbed on the writing thread.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "mcp/stdio.h"

namespace tobrinel::mcp {
namespace {

Error Errno(const char* op, int err) {
  return Error(std::string("mcp: ") + op + ": " + strerror(err));
}

class FdReader final : public ByteReader {
 public:
  FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdReader() override {
    if (owned_) close(fd_);
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = read(fd_, buf, n);
      // A result of 0 is passed on as the end of the stream.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return Fail(Errno("read", errno));
    }
  }

 private:
  int fd_;
  bool owned_;
};

// Writes with SIGPIPE blocked on this thread, taking back a SIGPIPE the write raised, so that a
// peer that went away is an error of the write and not the end of this process.
class FdWriter final : public ByteWriter {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override { (void)Close(); }
  Error Write(std::string_view data) override {
    if (fd_ < 0) return ErrClosedPipe();
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Standard signals don't queue, so a SIGPIPE already pending can't be told apart from one
    // raised below. Remembering it keeps this write from consuming a signal that belongs to
    // someone else.
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    Error err;
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      // A write may take part of the data: if 60 of 100 bytes go out, the loop continues with the
      // remaining 40.
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        err = ErrClosedPipe();
        if (!was_pending) {
          timespec zero{0, 0};
          // The zero timeout makes this take the pending signal without blocking; only an
          // interruption repeats it.
          while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
          }
        }
      } else {
        err = Errno("write", errno);
      }
      break;
    }
    // The old mask may come back only after the signal was taken, or the unblocked SIGPIPE would
    // be delivered now.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    // Cleared before closing, so a second Close or the destructor can't close a descriptor number
    // that has since been reused.
    fd_ = -1;
    if (owned_ && close(fd) != 0) return Errno("close", errno);
    return Error();
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::unique_ptr<ByteReader> NewFileReader(NativeFile f) {
  return std::make_unique<FdReader>(static_cast<int>(f), true);
}
std::unique_ptr<ByteWriter> NewFileWriter(NativeFile f) {
  return std::make_unique<FdWriter>(static_cast<int>(f), true);
}
// Closing the stdout writer makes its own later writes fail but leaves descriptor 1 open.
std::unique_ptr<ByteReader> StdinReader() { return std::make_unique<FdReader>(0, false); }
std::unique_ptr<ByteWriter> StdoutWriter() { return std::make_unique<FdWriter>(1, false); }

}  // namespace tobrinel::mcp
