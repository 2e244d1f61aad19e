// The Windows PNG encoder: the Windows Imaging Component's PNG encoder writing into a stream on
// global memory. WIC takes BGRA in the layout we keep (top-down, no padding), so the only work
// here is swapping red and blue.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "image/png.h"

namespace tobrinel::image {

namespace {

Error HrError(const char* op, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return Error(std::string("image: png: ") + op + ": HRESULT " + code);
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

}  // namespace

Result<std::string> EncodePNG(int width, int height, std::span<const std::uint8_t> rgba) {
  if (Error err = CheckPNGInput(width, height, rgba)) return Fail(err);
  const UINT stride = static_cast<UINT>(width) * 4;
  if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) > 0xFFFFFFFFull) {
    return Fail(Error("image: png: image too large"));
  }
  ComScope com;
  if (FAILED(com.hr())) return Fail(HrError("initialize COM", com.hr()));

  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return Fail(HrError("create imaging factory", hr));
  ComPtr<IStream> stream;
  hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) return Fail(HrError("create stream", hr));
  ComPtr<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (FAILED(hr)) return Fail(HrError("create encoder", hr));
  hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
  if (FAILED(hr)) return Fail(HrError("initialize encoder", hr));
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  hr = encoder->CreateNewFrame(frame.put(), options.put());
  if (FAILED(hr)) return Fail(HrError("create frame", hr));
  // The "Sub" filter suits screenshots and icons (long runs of one colour) and spares the encoder
  // trying every filter on every row, which costs more than the compression itself. An encoder
  // without the option keeps its default.
  if (options.p) {
    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"FilterOption");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI1;
    value.bVal = WICPngFilterSub;
    (void)options->Write(1, &name, &value);
  }
  hr = frame->Initialize(options.p);
  if (FAILED(hr)) return Fail(HrError("initialize frame", hr));
  hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
  if (FAILED(hr)) return Fail(HrError("set size", hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return Fail(HrError("set pixel format", hr));
  // The encoder may only offer a nearby format; writing BGRA into it would scramble the image.
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    return Fail(Error("image: png: the encoder does not take 32-bit BGRA pixels"));
  }

  std::vector<BYTE> bgra(rgba.begin(), rgba.end());
  for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  hr = frame->WritePixels(static_cast<UINT>(height), stride, static_cast<UINT>(bgra.size()),
                          bgra.data());
  if (FAILED(hr)) return Fail(HrError("write pixels", hr));
  hr = frame->Commit();
  if (FAILED(hr)) return Fail(HrError("commit frame", hr));
  hr = encoder->Commit();
  if (FAILED(hr)) return Fail(HrError("commit image", hr));

  STATSTG stat{};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return Fail(HrError("stat stream", hr));
  HGLOBAL mem = nullptr;
  hr = GetHGlobalFromStream(stream.p, &mem);
  if (FAILED(hr)) return Fail(HrError("read stream", hr));
  const void* data = GlobalLock(mem);
  if (!data) return Fail(HrError("lock stream", HRESULT_FROM_WIN32(GetLastError())));
  std::string out(static_cast<const char*>(data), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(mem);
  return out;
}

}  // namespace tobrinel::image
