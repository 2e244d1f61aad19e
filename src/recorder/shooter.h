// The screenshots of one recording: at most one capture attempt per gap, an unchanged window
// referred to again instead of uploaded again, and the scaling, JPEG encoding and hand-over to the
// upload path on a worker of its own, so the recording's task never waits for them. An event gets
// its image reference at once; the key is numbered without holes, since a reference is handed out
// only for an image that was queued.
//
// Threads: Shot and Close are called from one task (the session's); the worker is the only other
// user of the job queue, so the members need no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "platform/platform.h"
#include "protocol/actions.h"
#include "recorder/tuning.h"

namespace tobrinel::recorder {

class Shooter {
 public:
  static constexpr std::size_t kQueue = 4;

  // `capture` may be null (no screenshots). `upload` receives each encoded image with a context
  // that is never cancelled. `key_base` is "rec:" followed by the recording id. `clock` must
  // outlive the shooter. `tuning` must have its defaults applied.
  Shooter(std::shared_ptr<platform::Capture> capture, UploadFunc upload, std::string key_base,
          const Tuning& tuning, Clock& clock);
  ~Shooter();  // Close()
  Shooter(const Shooter&) = delete;
  Shooter& operator=(const Shooter&) = delete;

  // A screenshot of the window's program taken now, or none: no capture, too soon after the last
  // attempt, a failed capture, or a full queue. The capture is limited to the shot timeout.
  std::optional<protocol::ImageRef> Shot(const Context& ctx, Time now, const platform::Window& w);
  // Stops the worker after it has handed every queued image to `upload`. Later calls do nothing.
  void Close();
  // Images queued so far.
  std::int64_t Taken() const { return taken_; }

 private:
  struct Job {
    platform::Image image;
    std::string key;
    int width = 0, height = 0;
  };
  void work();

  std::shared_ptr<platform::Capture> capture_;
  UploadFunc upload_;
  std::string key_base_;
  Tuning t_;
  Clock& clock_;
  std::optional<Time> last_;
  std::array<std::uint8_t, 32> last_hash_{};
  std::optional<protocol::ImageRef> last_ref_;
  std::int64_t taken_ = 0;
  std::unique_ptr<Queue<Job>> jobs_;
  std::thread worker_;
  bool closed_ = false;
};

// SHA-256 of the width and height (each a 64-bit little-endian signed integer) followed by the
// pixel rows; none for an image whose pixels do not match its size.
std::optional<std::array<std::uint8_t, 32>> Fingerprint(const platform::Image& img);

}  // namespace tobrinel::recorder
