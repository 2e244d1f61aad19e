// Decodes a PNG back into RGBA pixels for the encoder's tests: through WIC on Windows (the
// system's own decoder) and with a small zlib reader elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tobrinel::image::testing {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

Result<Decoded> DecodePNG(const std::string& png);

}  // namespace tobrinel::image::testing
