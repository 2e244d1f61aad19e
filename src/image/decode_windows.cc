// PNG and JPEG through the Windows Imaging Component: a decoder on a stream over the bytes, its
// first frame converted to 32-bit RGBA. The signature is checked first, so WIC never guesses at
// other formats it knows (TIFF, BMP, icons...).
#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>
#include <windows.h>

#include <string>
#include <utility>

#include "image/decode.h"
#include "image/wic_windows.h"

namespace tobrinel::image {

namespace {

using wic::ComPtr;

Error HrError(const char* op, HRESULT hr) { return wic::HrError("image: decode: ", op, hr); }

Result<Pixels> DecodeWIC(std::string_view data, Format format) {
  if (data.size() > 0xFFFFFFFFu) return Fail(Error("image: decode: file too large"));
  wic::ComScope com;
  if (FAILED(com.hr())) return Fail(HrError("initialize COM", com.hr()));
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return Fail(HrError("create imaging factory", hr));
  ComPtr<IWICStream> stream;
  hr = factory->CreateStream(stream.put());
  if (FAILED(hr)) return Fail(HrError("create stream", hr));
  hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(data.data())),
                                    static_cast<DWORD>(data.size()));
  if (FAILED(hr)) return Fail(HrError("open stream", hr));
  ComPtr<IWICBitmapDecoder> decoder;
  const GUID& container =
      format == Format::kPNG ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
  hr = factory->CreateDecoder(container, nullptr, decoder.put());
  if (FAILED(hr)) return Fail(HrError("create decoder", hr));
  hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return Fail(HrError("read header", hr));
  ComPtr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return Fail(HrError("read frame", hr));
  UINT w = 0, h = 0;
  hr = frame->GetSize(&w, &h);
  if (FAILED(hr)) return Fail(HrError("read size", hr));
  if (w == 0 || h == 0 || static_cast<std::int64_t>(w) * h > kMaxDecodePixels) {
    return Fail(Error("image: decode: image too large (" + std::to_string(w) + "x" +
                      std::to_string(h) + ")"));
  }
  // BGRA is what the decoders of both formats hand out most cheaply (a PNG that WIC itself wrote
  // from a screen capture already is BGRA): no converter in between, only a swap of two channels
  // here. RGBA through WIC's converter costs several times as much.
  WICPixelFormatGUID native{};
  hr = frame->GetPixelFormat(&native);
  if (FAILED(hr)) return Fail(HrError("read pixel format", hr));
  ComPtr<IWICBitmapSource> converted;
  IWICBitmapSource* source = frame.p;
  if (!IsEqualGUID(native, GUID_WICPixelFormat32bppBGRA)) {
    hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, converted.put());
    if (FAILED(hr)) return Fail(HrError("convert pixels", hr));
    source = converted.p;
  }
  Pixels px;
  px.width = static_cast<int>(w);
  px.height = static_cast<int>(h);
  px.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  hr = source->CopyPixels(nullptr, w * 4, static_cast<UINT>(px.rgba.size()), px.rgba.data());
  if (FAILED(hr)) return Fail(HrError("copy pixels", hr));
  for (std::size_t i = 0; i < px.rgba.size(); i += 4) std::swap(px.rgba[i], px.rgba[i + 2]);
  return px;
}

}  // namespace

Result<Pixels> Decode(std::string_view data) {
  const Format f = Sniff(data);
  if (f == Format::kUnknown) return Fail(Error("image: decode: not a PNG or JPEG image"));
  if (f == Format::kPNG) {
    auto plain = DecodePlainPNG(data);
    if (!plain) return Fail(plain.error());
    if (*plain) return std::move(**plain);
  }
  return DecodeWIC(data, f);
}

}  // namespace tobrinel::image
