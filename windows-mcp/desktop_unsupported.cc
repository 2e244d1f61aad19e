// Systems without a Windows desktop: the helper runs (so that its protocol can be tested) but
// every desktop operation fails.
#include "windows-mcp/desktop.h"

namespace tobrinel::wmcp {

namespace {

// One shared text makes each failure identical, whether a method returns the Error itself or wraps
// it in Fail for a Result.
Error Unsupported() { return Error("desktop automation is not supported on this system"); }

// The parameters are unnamed because no method looks at them: even an ended context gets the same
// error.
class UnsupportedDesktop final : public Desktop {
 public:
  Error Move(int, int) override { return Unsupported(); }
  Error Click(int, int, Button, int) override { return Unsupported(); }
  Error Scroll(int, int, bool, int) override { return Unsupported(); }
  Error Type(const Context&, const std::vector<Keystroke>&, std::chrono::milliseconds) override {
    return Unsupported();
  }
  Error Press(const std::vector<std::uint16_t>&) override { return Unsupported(); }
  Result<platform::Rect> Screen() override { return Fail(Unsupported()); }
  Result<std::vector<platform::Rect>> Monitors() override { return Fail(Unsupported()); }
  Result<platform::Image> Capture(const platform::Rect&) override { return Fail(Unsupported()); }
  Result<DesktopState> Describe() override { return Fail(Unsupported()); }
};

}  // namespace

// Creation succeeds, so a caller holds a working object and meets the missing support only when it
// calls an operation.
std::unique_ptr<Desktop> NewSystemDesktop() { return std::make_unique<UnsupportedDesktop>(); }

// No DPI mode is set here; the text only fills the log entry.
std::string PrepareProcess() { return "not applicable"; }

}  // namespace tobrinel::wmcp
