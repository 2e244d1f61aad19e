/*
 * Carries SIGINT and SIGTERM from a signal handler to an ordinary thread, and starts the user's
 * browser. Install opens a pipe, claims the one global slot for its write end, sets the handlers
 * and starts the thread. From then on each signal writes a byte, which Impl::Loop reads and turns
 * into a callback. The destructor undoes this, using a byte of its own to end the loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/console.h"

namespace tobrinel::app {
namespace {

// The write end of the self-pipe: the signal handler may only do async-signal-safe work, so it
// writes one byte and the watcher's thread does the rest.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int) {
  // write may change errno, and the code that the signal interrupted may be about to read it.
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 'i';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void UseConsole(bool) {}

void PrepareConsole() {}

Error OpenInBrowser(const std::string& target) {
  // Twice forked, so the browser is nobody's child here and leaves no zombie behind; in a
  // session of its own, so a Ctrl-C in the agent's terminal does not end it.
  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("open browser: fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    // The middle process goes straight to _exit, while the inner one gets there only if execlp
    // fails. _exit leaves out the exit handlers and buffered output copied from the agent.
    if (::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("xdg-open", "xdg-open", target.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  int status = 0;
  // Waits for the short-lived middle process, not for the browser.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Error();
}

struct InterruptWatcher::Impl {
  int fds[2] = {-1, -1};
  std::function<void(int)> on_interrupt;
  std::thread thread;
  struct sigaction old_int {
  }, old_term{};

  void Loop() {
    int count = 0;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      // Bytes are handled in order: "iiq" calls on_interrupt with 1 and 2, then ends the thread.
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'q') return;
        on_interrupt(++count);
      }
    }
  }
};

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Install(
    std::function<void(int)> on_interrupt) {
  auto impl = std::make_unique<Impl>();
  impl->on_interrupt = std::move(on_interrupt);
  // Close-on-exec keeps the pipe out of programs started later. The write end is also made
  // non-blocking, so a full pipe cannot hang the signal handler.
  if (::pipe2(impl->fds, O_CLOEXEC) != 0) {
    return tl::unexpected(Error(std::string("console: pipe: ") + std::strerror(errno)));
  }
  ::fcntl(impl->fds[1], F_SETFL, O_NONBLOCK);
  // Only the change from -1 claims the slot, so a second watcher fails here, before it has touched
  // the signal handlers or started a thread.
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, impl->fds[1])) {
    ::close(impl->fds[0]);
    ::close(impl->fds[1]);
    return tl::unexpected(Error("console: an interrupt watcher is already installed"));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl->old_int);
  ::sigaction(SIGTERM, &sa, &impl->old_term);
  // The Impl stays at its heap address when the unique_ptr is moved, so the thread can keep this
  // pointer until the destructor joins it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(std::move(impl)));
}

InterruptWatcher::InterruptWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the watcher's own thread, say from on_interrupt, because it joins that thread.
// The pipe is closed only after the join, as the loop reads from it until then.
InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &impl_->old_int, nullptr);
  ::sigaction(SIGTERM, &impl_->old_term, nullptr);
  const char q = 'q';
  [[maybe_unused]] auto n = ::write(impl_->fds[1], &q, 1);
  impl_->thread.join();
  g_signal_fd.store(-1);
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}

void InterruptWatcher::Done() {}

}  // namespace tobrinel::app
