// The recorder's settings and the functions through which it hands its output on. Zero fields of
// Tuning take the defaults below (WithDefaults), so callers fill in only what they change.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "protocol/messages.h"

namespace tobrinel::recorder {

struct Tuning {
  Duration element_timeout{};  // 150 ms: one UI element lookup
  Duration shot_timeout{};     // 1 s: one window capture
  Duration shot_min_gap{};     // 500 ms: least time between two capture attempts
  int max_edge = 0;            // 1280: longest screenshot edge in pixels
  int jpeg_quality = 0;        // 75
  int batch_events = 0;        // 50: events per "recording.events" at most
  Duration batch_delay{};      // 2 s: longest wait before a batch that is not full goes out
  Duration type_idle{};        // 2 s: pause that ends a typing run
  Duration double_click{};     // 500 ms
  Duration scroll_merge{};     // 500 ms: pause that ends a scroll
  int drag_distance = 0;       // 8 pixels: beyond this a press and release are a drag
  int clock_samples = 0;       // 5 server-time samples
  Duration max_duration{};     // 1 h: longest recording when the server names no limit
  Duration learn_wait{};  // 5 s: how long input waits while a new window process may be learned

  Tuning WithDefaults() const;
};

// Queues one message durably under its idempotency key (the engine's Send).
using SendFunc =
    std::function<Error(const Context& ctx, const std::string& key, const protocol::Message& m)>;
// Stores and queues one JPEG screenshot for upload under its key (the engine's
// UploadRecordingImage).
using UploadFunc =
    std::function<Error(const Context& ctx, const std::string& key, std::string_view jpeg)>;
// The server's time (the engine's server-time request).
using ServerTimeFunc = std::function<Result<Time>(const Context& ctx)>;
// Whether the window's process now belongs to a program the user chose (and has been added to
// the allow-list, which arrives as an allow-list update).
using LearnFunc = std::function<bool(const platform::Window& w)>;

}  // namespace tobrinel::recorder
