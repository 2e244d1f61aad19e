/*
 * Gives the platform interfaces bodies that touch no system and keep nothing they are passed.
 * Desktop and Capture calls go through Refuse, so a cancelled caller sees its own cancellation
 * rather than a missing feature, while the other services ignore their context. Where a Result is
 * returned, the same error is wrapped in Fail.
 */
#include "platform/stub/stub.h"

namespace tobrinel::platform::stub {

namespace {
// The context's error when it has ended, else ErrUnsupported.
Error Refuse(const Context& ctx) { return ctx.Canceled() ? ctx.Err() : ErrUnsupported(); }
}  // namespace

// The sink is dropped here and gets no event, so a caller must go by the returned error and not
// wait on the queue.
Error Hooks::Start(const Context&, std::shared_ptr<Queue<InputEvent>>) { return ErrUnsupported(); }
// A default Error means success, so shutdown can call this whether or not Start worked.
Error Hooks::Stop() { return Error(); }

Result<ToolResult> Helper::Call(const Context&, const std::string&, const ToolArgs&) {
  return Fail(ErrUnsupported());
}
Error Helper::Close() { return Error(); }
Error Helper::Start(const Context&) { return ErrUnsupported(); }

Error Desktop::Activate(const Context& ctx, const Window&) { return Refuse(ctx); }
Result<Window> Desktop::Foreground(const Context& ctx) { return Fail(Refuse(ctx)); }
Error Desktop::Launch(const Context& ctx, const LaunchSpec&) { return Refuse(ctx); }
Result<Window> Desktop::WindowAt(const Context& ctx, int, int) { return Fail(Refuse(ctx)); }
Result<std::vector<Window>> Desktop::Windows(const Context& ctx) { return Fail(Refuse(ctx)); }

Result<Frame> Capture::CaptureWindow(const Context& ctx, const Window&) {
  return Fail(Refuse(ctx));
}

Result<Element> Inspector::ElementAt(const Context&, int, int) { return Fail(ErrUnsupported()); }
Result<Element> Inspector::FocusedElement(const Context&) { return Fail(ErrUnsupported()); }

Error Installer::Start(const std::string&, const std::vector<std::string>&) {
  return ErrUnsupported();
}
Error Installer::Verify(const std::string&, const std::string&) { return ErrUnsupported(); }
Result<std::string> Installer::FileVersion(const std::string&) { return Fail(ErrUnsupported()); }

Result<std::vector<Program>> Programs::List(const Context&) { return Fail(ErrUnsupported()); }

Error Session::Watch(const Context&, std::shared_ptr<Queue<SessionEvent>>) {
  return ErrUnsupported();
}

}  // namespace tobrinel::platform::stub
