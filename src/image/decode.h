// Decoding of PNG and JPEG files into RGBA pixels: the screenshots the automation helper returns.
// The Windows build decodes with the Windows Imaging Component (decode_windows.cc); other builds
// with libpng and libjpeg-turbo (decode_portable.cc).
//
// The bytes come from another program, so the decoders treat them as untrusted: a damaged or
// hostile file gives an error, never a crash, and an image whose pixels would need more than
// kMaxDecodePixels is refused before any pixel memory is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "image/pixels.h"

namespace tobrinel::image {

// 16384 x 8192: room for a wall of monitors, far from what would exhaust memory (512 MiB).
inline constexpr std::int64_t kMaxDecodePixels = std::int64_t{16384} * 8192;

enum class Format { kUnknown, kPNG, kJPEG };
// The format by the file's signature.
Format Sniff(std::string_view data);

// Decodes a PNG or JPEG file (chosen by its signature) to 8-bit RGBA; JPEGs come out opaque.
// Errors read "image: decode: ...". Safe from several threads.
Result<Pixels> Decode(std::string_view data);

// The fast reader for the common PNG: 8-bit RGB or RGBA without interlacing (what a screen
// capture encodes to). Nothing (and no error) for any other PNG, which the general decoder reads;
// an error for a damaged one. Decode uses it where the general decoder is slow (Windows).
Result<std::optional<Pixels>> DecodePlainPNG(std::string_view png);

// The size a PNG file declares, once its structure holds: the signature, every chunk's length and
// CRC, IHDR first, pixel data, and IEND. The pixels themselves are not inflated: this is for
// passing on a PNG as it is, at a small fraction of decoding's cost.
struct PNGSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
Result<PNGSize> CheckPNG(std::string_view png);

}  // namespace tobrinel::image
