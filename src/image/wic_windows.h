// What the WIC codecs share: COM for one call and an owning interface pointer. Windows only.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/error.h"

namespace tobrinel::image::wic {

// "<prefix><op>: HRESULT 0x........"
inline Error HrError(const char* prefix, const char* op, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return Error(std::string(prefix) + op + ": HRESULT " + code);
}

// Releases a COM interface when it goes out of scope.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

// COM for the calling thread for the duration of one call. A thread that already entered an
// apartment of the other kind (RPC_E_CHANGED_MODE) can use WIC as it is: its factory is
// free-threaded.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT hr() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

}  // namespace tobrinel::image::wic
