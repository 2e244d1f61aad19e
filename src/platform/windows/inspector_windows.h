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
#include <functional>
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

// Where the worker finds elements: UI Automation, or a fake in tests. Every method runs on the
// worker thread: Open once before the first look-up, Close once after the last (also after a
// failed Open). Look-ups answer ErrNotFound (wrapped) when there is no element.
class ElementSource {
 public:
  virtual ~ElementSource() = default;
  virtual Error Open() = 0;
  virtual Result<Element> Focused() = 0;
  virtual Result<Element> At(int x, int y) = 0;
  virtual void Close() = 0;
};

// UI Automation in the multithreaded apartment (COM initialised by Open on the worker).
std::unique_ptr<ElementSource> NewUiaSource();

class WindowsInspector final : public Inspector {
 public:
  // Null arguments mean UI Automation and FocusedControl.
  explicit WindowsInspector(std::unique_ptr<ElementSource> source = nullptr,
                            std::function<Result<Element>()> classic = nullptr);
  ~WindowsInspector() override;  // ends and joins the worker

  Result<Element> ElementAt(const Context& ctx, int x, int y) override;
  Result<Element> FocusedElement(const Context& ctx) override;

  struct Request;

 private:
  // The element (ErrNotFound when UI Automation has none there) or the error.
  Result<Element> Ask(const Context& ctx, bool focused, int x, int y);
  Error StartOnce();

  std::unique_ptr<ElementSource> source_;  // used on the worker only
  std::function<Result<Element>()> classic_;
  std::mutex mu_;
  bool started_ = false;
  Error start_err_;
  std::shared_ptr<Queue<std::shared_ptr<Request>>> requests_;
  std::thread worker_;
};

}  // namespace tobrinel::platform
