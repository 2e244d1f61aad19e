/*
 * Decodes in two passes over the same bytes: the header gives the size for the buffer, then the
 * pixels are written into it as tightly packed RGBA. A failure in either pass returns the
 * library's own message.
 */
#include <turbojpeg.h>

#include <memory>

#include "image/jpeg_decode.h"

namespace tobrinel::image::testing {

Result<Decoded> DecodeJPEG(const std::string& jpeg) {
  // The deleter frees the handle on every return path, errors included.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return Fail(Error("tjInitDecompress failed"));
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &w, &h, &sub, &space) != 0) {
    return Fail(Error(std::string("header: ") + tjGetErrorStr2(tj.get())));
  }
  Decoded d{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  if (tjDecompress2(tj.get(), data, jpeg.size(), d.rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
    return Fail(Error(std::string("decompress: ") + tjGetErrorStr2(tj.get())));
  }
  return d;
}

bool EncoderIgnoresQuality() { return false; }

}  // namespace tobrinel::image::testing
