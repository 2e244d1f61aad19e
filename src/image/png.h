// PNG encoding of in-memory images (screenshots, program icons). The Windows build encodes with
// the Windows Imaging Component (png_windows.cc); other builds use a small portable encoder on
// zlib (png_portable.cc). Both write 8-bit RGBA pixels without loss.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace tobrinel::image {

// Encodes `rgba` (width * height pixels of 4 bytes in R, G, B, A order, rows top to bottom
// without padding, as platform::Image holds them) as a PNG file and returns its bytes.
// Fails with "image: png: ..." when the sizes do not fit the pixels or the encoder fails.
// Safe from several threads; on Windows it initialises COM for the calling thread as needed.
Result<std::string> EncodePNG(int width, int height, std::span<const std::uint8_t> rgba);

// The sanity checks both encoders share: positive sizes that PNG can hold and exactly
// width * height * 4 bytes.
Error CheckPNGInput(int width, int height, std::span<const std::uint8_t> rgba);

}  // namespace tobrinel::image
