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
#include "image/wic_windows.h"

namespace tobrinel::image {

namespace {

using wic::ComPtr;
using wic::ComScope;

Error HrError(const char* op, HRESULT hr) { return wic::HrError("image: png: ", op, hr); }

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
  return wic::CommitAndRead("image: png: ", frame.p, encoder.p, stream.p);
}

}  // namespace tobrinel::image
