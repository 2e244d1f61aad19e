/*
 * Tells PNG from JPEG by the leading bytes alone; input too short to match gives kUnknown.
 */
#include "image/decode.h"

namespace tobrinel::image {

Format Sniff(std::string_view data) {
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::kPNG;
  if (data.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return Format::kJPEG;
  return Format::kUnknown;
}

}  // namespace tobrinel::image
