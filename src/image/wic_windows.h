// What the WIC codecs share: COM for one call and an owning interface pointer. Windows only.
#pragma once

#include <objbase.h>
#include <wincodec.h>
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

// Commits the written frame and the image, and returns the bytes the encoder wrote into `stream`
// (a stream on global memory). Errors read "<prefix><op>: HRESULT 0x........".
inline Result<std::string> CommitAndRead(const char* prefix, IWICBitmapFrameEncode* frame,
                                         IWICBitmapEncoder* encoder, IStream* stream) {
  HRESULT hr = frame->Commit();
  if (FAILED(hr)) return Fail(HrError(prefix, "commit frame", hr));
  hr = encoder->Commit();
  if (FAILED(hr)) return Fail(HrError(prefix, "commit image", hr));
  STATSTG stat{};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return Fail(HrError(prefix, "stat stream", hr));
  HGLOBAL mem = nullptr;
  hr = GetHGlobalFromStream(stream, &mem);
  if (FAILED(hr)) return Fail(HrError(prefix, "read stream", hr));
  const void* data = GlobalLock(mem);
  if (!data) return Fail(HrError(prefix, "lock stream", HRESULT_FROM_WIN32(GetLastError())));
  std::string out(static_cast<const char*>(data), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(mem);
  return out;
}

}  // namespace tobrinel::image::wic
