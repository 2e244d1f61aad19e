// The agent's real HTTP client with a tally of what goes through it: the time (on a clock the
// test chooses) of every request whose URL holds a given piece, and the WebSocket dials.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/http.h"

namespace tobrinel::testing {

class CountingClient final : public net::HttpClient {
 public:
  CountingClient(std::shared_ptr<net::HttpClient> next, Clock& clock, std::string url_part)
      : next_(std::move(next)), clock_(clock), url_part_(std::move(url_part)) {}

  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    if (req.url.find(url_part_) != std::string::npos) {
      std::lock_guard<std::mutex> l(mu_);
      times_.push_back(clock_.Now());
    }
    return next_->Do(ctx, req);
  }
  Result<std::unique_ptr<net::WebSocket>> DialWebSocket(const Context& ctx,
                                                        const net::WebSocketRequest& req) override {
    ++dials;
    return next_->DialWebSocket(ctx, req);
  }

  // When each matching request went out.
  std::vector<Time> Times() {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }
  int Count() { return static_cast<int>(Times().size()); }

  std::atomic<int> dials{0};

 private:
  std::shared_ptr<net::HttpClient> next_;
  Clock& clock_;
  const std::string url_part_;
  std::mutex mu_;
  std::vector<Time> times_;
};

}  // namespace tobrinel::testing
