// Decodes a JPEG back into RGBA pixels for the tests of the encoder and its users: through WIC on
// Windows (the system's own decoder) and with libjpeg-turbo elsewhere.
#pragma once

#include <string>

#include "base/error.h"
#include "image/png_decode.h"

namespace tobrinel::image::testing {

Result<Decoded> DecodeJPEG(const std::string& jpeg);

// True where the JPEG encoder is known to ignore the quality: Wine's WIC encoder takes the
// "ImageQuality" option without using it (Windows uses it).
bool EncoderIgnoresQuality();

}  // namespace tobrinel::image::testing
