// The Windows JPEG encoder: the Windows Imaging Component's JPEG encoder writing into a stream on
// global memory. WIC's JPEG encoder takes 24-bit BGR rows, so the pixels are converted here
// (alpha dropped, red and blue swapped); the quality goes in as the "ImageQuality" option.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "image/jpeg.h"
#include "image/wic_windows.h"

namespace tobrinel::image {

namespace {

Error HrError(const char* op, HRESULT hr) { return wic::HrError("image: jpeg: ", op, hr); }
using wic::ComPtr;
using wic::ComScope;

// Sets one encoder option; an encoder that does not know it keeps its default.
void SetOption(IPropertyBag2* bag, const wchar_t* name, const VARIANT& value) {
  PROPBAG2 prop{};
  prop.pstrName = const_cast<LPOLESTR>(name);
  VARIANT v = value;
  (void)bag->Write(1, &prop, &v);
}

}  // namespace

Result<std::string> EncodeJPEG(int width, int height, std::span<const std::uint8_t> rgba,
                               int quality) {
  if (Error err = CheckJPEGInput(width, height, rgba, quality)) return Fail(err);
  // Rows of 24-bit pixels padded to 4 bytes, as DIBs are.
  const UINT stride = (static_cast<UINT>(width) * 3 + 3) & ~3u;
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
  hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put());
  if (FAILED(hr)) return Fail(HrError("create encoder", hr));
  hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
  if (FAILED(hr)) return Fail(HrError("initialize encoder", hr));
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  hr = encoder->CreateNewFrame(frame.put(), options.put());
  if (FAILED(hr)) return Fail(HrError("create frame", hr));
  if (options.p) {
    VARIANT q;
    VariantInit(&q);
    q.vt = VT_R4;
    q.fltVal = static_cast<float>(quality) / 100.0f;
    SetOption(options.p, L"ImageQuality", q);
  }
  hr = frame->Initialize(options.p);
  if (FAILED(hr)) return Fail(HrError("initialize frame", hr));
  hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
  if (FAILED(hr)) return Fail(HrError("set size", hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return Fail(HrError("set pixel format", hr));
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    return Fail(Error("image: jpeg: the encoder does not take 24-bit BGR pixels"));
  }

  std::vector<BYTE> bgr(static_cast<size_t>(stride) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    BYTE* d = bgr.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  hr = frame->WritePixels(static_cast<UINT>(height), stride, static_cast<UINT>(bgr.size()),
                          bgr.data());
  if (FAILED(hr)) return Fail(HrError("write pixels", hr));
  return wic::CommitAndRead("image: jpeg: ", frame.p, encoder.p, stream.p);
}

}  // namespace tobrinel::image
