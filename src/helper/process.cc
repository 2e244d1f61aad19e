/*
 * Hands a child's error output to a sink from one thread; the end is flagged after the last sink
 * call, so whoever waits for it finds everything delivered.
 */
#include "helper/process.h"

namespace tobrinel::helper {

OutputPump::OutputPump(std::unique_ptr<mcp::ByteReader> in, OutputSink sink) {
  thread_ = std::thread([this, in = std::move(in), sink = std::move(sink)] {
    char buf[4096];
    for (;;) {
      auto n = in->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (sink) sink(std::string_view(buf, *n));
    }
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

OutputPump::~OutputPump() { thread_.join(); }

void OutputPump::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate catches an end that came before the wait.
  cv_.wait_for(l, limit, [&] { return ended_; });
}

}  // namespace tobrinel::helper
