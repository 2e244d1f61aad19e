// QR codes for the pairing claim URL: encoded with qrcodegen and drawn either as a module matrix
// (for images) or as text for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tobrinel::image {

// A square matrix of modules; true is a dark module. No quiet zone is included.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;  // size * size, row by row
  bool At(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<size_t>(y) * size + x];
  }
};

// Encodes `text` as bytes with error correction level M (the level phone scanners read best from
// a screen). Fails with "image: qr: ..." when the text does not fit in the largest symbol.
Result<QrMatrix> EncodeQR(std::string_view text);

// Draws the matrix with Unicode half blocks, two module rows per text line, with a quiet zone of
// `quiet` modules on every side. Light modules are drawn as blocks and dark ones as spaces, so the
// code reads correctly on the usual light-on-dark terminal; scanners also accept it inverted. Each
// line ends with '\n'.
std::string RenderHalfBlocks(const QrMatrix& qr, int quiet = 2);

}  // namespace tobrinel::image
