// JPEG encoding of in-memory RGBA images (the screenshots of recordings). The Windows build
// encodes with the Windows Imaging Component (jpeg_windows.cc), the Linux build with
// libjpeg-turbo's TurboJPEG interface (jpeg_turbo.cc). Alpha is dropped; chroma is subsampled
// 4:2:0, as both encoders do by default.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace tobrinel::image {

// Encodes `rgba` (width * height pixels of 4 bytes in R, G, B, A order, rows top to bottom
// without padding) as a baseline JPEG file at `quality` (1..100) and returns its bytes. Fails
// with "image: jpeg: ..." when the sizes do not fit the pixels, the quality is out of range or the
// encoder fails. Safe from several threads; on Windows it initialises COM for the calling thread
// as needed.
Result<std::string> EncodeJPEG(int width, int height, std::span<const std::uint8_t> rgba,
                               int quality);

// The checks both encoders share.
Error CheckJPEGInput(int width, int height, std::span<const std::uint8_t> rgba, int quality);

}  // namespace tobrinel::image
