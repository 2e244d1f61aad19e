#include "image/qr.h"

#include <exception>
#include <qrcodegen/qrcodegen.hpp>

namespace tobrinel::image {

Result<QrMatrix> EncodeQR(std::string_view text) {
  try {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto code = qrcodegen::QrCode::encodeBinary(bytes, qrcodegen::QrCode::Ecc::MEDIUM);
    QrMatrix m;
    m.size = code.getSize();
    m.dark.resize(static_cast<size_t>(m.size) * m.size);
    for (int y = 0; y < m.size; ++y) {
      for (int x = 0; x < m.size; ++x)
        m.dark[static_cast<size_t>(y) * m.size + x] = code.getModule(x, y);
    }
    return m;
  } catch (const std::exception& e) {
    // qrcodegen reports a text too long for version 40 by throwing data_too_long.
    return tl::unexpected(Error(std::string("image: qr: ") + e.what()));
  }
}

std::string RenderHalfBlocks(const QrMatrix& qr, int quiet) {
  // Upper half block, lower half block, full block: the top half of a cell shows row y, the
  // bottom half row y+1.
  static constexpr std::string_view kUpper = "\u2580", kLower = "\u2584", kFull = "\u2588";
  std::string out;
  const int lo = -quiet, hi = qr.size + quiet;
  for (int y = lo; y < hi; y += 2) {
    for (int x = lo; x < hi; ++x) {
      const bool top = !qr.At(x, y);
      const bool bottom = y + 1 < hi && !qr.At(x, y + 1);
      if (top && bottom) {
        out += kFull;
      } else if (top) {
        out += kUpper;
      } else if (bottom) {
        out += kLower;
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace tobrinel::image
