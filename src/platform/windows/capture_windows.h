// Window capture on Windows: the visible parts of one program's top-level windows, copied from
// the screen with GDI. The windows of other programs that lie over them are painted black, so a
// recording never shows what the user did not record; so are the gaps between the program's
// windows. Only the monitor of the program's main (foreground, else topmost) window is captured.
//
// Stateless; safe from any thread. Each call runs with the calling thread per-monitor DPI aware
// (restored afterwards), so the frame is in physical pixels.
#pragma once

#include "platform/platform.h"

namespace tobrinel::platform {

// "capture: no visible window of the process", and the GDI steps that can fail: "capture: no
// screen DC", "capture: CreateCompatibleDC failed", "capture: CreateCompatibleBitmap failed",
// "capture: BitBlt failed", "capture: GetDIBits failed".
const Error& ErrNoVisibleWindow();

class WindowsCapture final : public Capture {
 public:
  // Only w.pid is used: the frame covers every visible window of that process.
  Result<Frame> CaptureWindow(const Context& ctx, const Window& w) override;
};

}  // namespace tobrinel::platform
