// The element inspector on Windows: UI Automation asked on a worker thread of its own (COM
// initialised there, in the multithreaded apartment), so that a slow program delays later
// look-ups but never the caller, who bounds its wait with its context. The classic Win32 view of
// the focus adds what UI Automation may miss: a password edit control is reported as a password
// field even when UI Automation does not say so.
//
// ElementAt and FocusedElement are safe from any thread; requests are served one at a time. The
// worker starts with the first request; when COM or UI Automation cannot be set up, that request
// and every later one fail with "inspector: UI Automation unavailable", without a retry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace tobrinel::platform {

const Error& ErrUiaUnavailable();

// Whether a window is a classic password edit: its class name contains "edit" (any case) and its
// style has ES_PASSWORD.
bool IsPasswordEdit(std::uintptr_t window);
bool IsPasswordEditClass(const std::string& class_name, std::uint32_t style);

// The focused control of the foreground window's thread as Win32 sees it: only class_name and
// is_password are set. ErrNotFound (wrapped) when nothing has the focus.
Result<Element> FocusedControl();

class WindowsInspector final : public Inspector {
 public:
  WindowsInspector();
  ~WindowsInspector() override;  // ends and joins the worker

  Result<Element> ElementAt(const Context& ctx, int x, int y) override;
  Result<Element> FocusedElement(const Context& ctx) override;

  struct Request;

 private:
  // The element (ErrNotFound when UI Automation has none there) or the error.
  Result<Element> Ask(const Context& ctx, bool focused, int x, int y);
  Error StartOnce();

  std::mutex mu_;
  bool started_ = false;
  Error start_err_;
  std::shared_ptr<Queue<std::shared_ptr<Request>>> requests_;
  std::thread worker_;
};

}  // namespace tobrinel::platform
