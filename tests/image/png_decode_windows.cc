// Decodes through WIC, so the test proves that Windows itself reads what the encoder writes.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include "image/jpeg_decode.h"
#include "image/png_decode.h"

namespace tobrinel::image::testing {

namespace {

// Owns one COM reference and releases it at the end of the scope, so each early return below
// cleans up. Callers pass &p as the output argument. It must not be copied, as both copies would
// release the same reference.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Prints the code as an unsigned decimal, so 0x80004005 reads 2147500037.
Error Hr(const char* op, HRESULT hr) {
  return Error(std::string(op) + " failed: " + std::to_string(static_cast<unsigned long>(hr)));
}

// Runs the bytes through a chain of stream, decoder, first frame and pixel converter, stopping
// with the failed step's name. want is the container format the caller insists on.
Result<Decoded> Decode(const std::string& png, const GUID& want, const char* kind) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Only a successful CoInitializeEx may be balanced by CoUninitialize. Declared before the COM
  // pointers, this object is destroyed after them, so COM is still running when they release.
  struct Uninit {
    HRESULT hr;
    ~Uninit() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } uninit{init};
  Ptr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&factory.p));
  if (FAILED(hr)) return Fail(Hr("CoCreateInstance", hr));
  Ptr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(&stream.p))) return Fail(Hr("CreateStream", hr));
  // The stream reads straight from png's memory, which stays alive because the caller holds the
  // string for the whole call. The API wants a non-const pointer, hence the const_cast.
  hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()));
  if (FAILED(hr)) return Fail(Hr("InitializeFromMemory", hr));
  Ptr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                        &decoder.p);
  if (FAILED(hr)) return Fail(Hr("CreateDecoderFromStream", hr));
  GUID container{};
  if (FAILED(hr = decoder->GetContainerFormat(&container))) return Fail(Hr("container", hr));
  // WIC chooses the decoder from the content, so without this check a JPEG would pass as a PNG.
  if (!IsEqualGUID(container, want)) return Fail(Error(std::string("not a ") + kind + " container"));
  Ptr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame.p))) return Fail(Hr("GetFrame", hr));
  Ptr<IWICFormatConverter> conv;
  if (FAILED(hr = factory->CreateFormatConverter(&conv.p))) return Fail(Hr("converter", hr));
  // Whatever format the frame has, the converter delivers 32-bit BGRA with colours not multiplied
  // by alpha, the form the tests compare.
  hr = conv->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                        0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return Fail(Hr("converter Initialize", hr));
  UINT w = 0, h = 0;
  if (FAILED(hr = conv->GetSize(&w, &h))) return Fail(Hr("GetSize", hr));
  Decoded out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  // A null rectangle means the whole image; rows are w * 4 bytes apart, without padding.
  hr = conv->CopyPixels(nullptr, w * 4, static_cast<UINT>(out.rgba.size()), out.rgba.data());
  if (FAILED(hr)) return Fail(Hr("CopyPixels", hr));
  // Swapping bytes 0 and 2 turns BGRA into RGBA; green and alpha are already in place.
  for (size_t i = 0; i < out.rgba.size(); i += 4) std::swap(out.rgba[i], out.rgba[i + 2]);
  return out;
}

}  // namespace

Result<Decoded> DecodePNG(const std::string& png) {
  return Decode(png, GUID_ContainerFormatPng, "PNG");
}

bool EncoderIgnoresQuality() {
  // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the name
  // tells the two apart at run time.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<Decoded> DecodeJPEG(const std::string& jpeg) {
  return Decode(jpeg, GUID_ContainerFormatJpeg, "JPEG");
}

}  // namespace tobrinel::image::testing
