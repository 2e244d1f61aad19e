// The Linux JPEG encoder: libjpeg-turbo's TurboJPEG interface, which takes RGBA rows as they are
// and reports failures as return values (the classic libjpeg interface would need a longjmp out
// of its error handler).
#include <turbojpeg.h>

#include <memory>

#include "image/jpeg.h"

namespace tobrinel::image {

Result<std::string> EncodeJPEG(int width, int height, std::span<const std::uint8_t> rgba,
                               int quality) {
  if (Error err = CheckJPEGInput(width, height, rgba, quality)) return Fail(err);
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Fail(Error(std::string("image: jpeg: ") + tjGetErrorStr2(nullptr)));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), rgba.data(), width, width * 4, height, TJPF_RGBA, &buf,
                             &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> own(buf, tjFree);
  if (rc != 0) return Fail(Error(std::string("image: jpeg: ") + tjGetErrorStr2(tj.get())));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

}  // namespace tobrinel::image
