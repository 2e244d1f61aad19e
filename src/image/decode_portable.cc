// PNG through libpng's simplified reader (it reports errors instead of jumping out of our code)
// and JPEG through libjpeg-turbo, whose error handler jumps back into the one C-style frame that
// set it up (no C++ object lives across that jump).
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "image/decode.h"

namespace tobrinel::image {

namespace {

Error SizeError(std::int64_t w, std::int64_t h) {
  return Error("image: decode: image too large (" + std::to_string(w) + "x" + std::to_string(h) +
               ")");
}

Result<Pixels> DecodePNG(std::string_view data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    std::string msg = img.message;
    png_image_free(&img);
    return Fail(Error("image: decode: png: " + msg));
  }
  const std::int64_t w = img.width, h = img.height;
  if (w <= 0 || h <= 0 || w * h > kMaxDecodePixels) {
    png_image_free(&img);
    return Fail(SizeError(w, h));
  }
  img.format = PNG_FORMAT_RGBA;
  Pixels px;
  px.width = static_cast<int>(w);
  px.height = static_cast<int>(h);
  px.rgba.resize(static_cast<std::size_t>(w * h * 4));
  if (!png_image_finish_read(&img, nullptr, px.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Fail(Error("image: decode: png: " + msg));
  }
  return px;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}  // warnings: a damaged file still decodes what it can

// The setjmp frame: plain data only. Returns 0 and fills `rgba` (sized by `alloc`), or -1 with
// `err->message` set, or -2 when the size check refuses the image.
int DecodeJpegC(const unsigned char* data, unsigned long size, JpegError* err,
                std::uint8_t* (*alloc)(void*, int, int, bool), void* ctx) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = OnJpegError;
  err->mgr.emit_message = OnJpegMessage;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Checked before decompression starts: a progressive file takes memory for the whole image
  // then.
  if (!alloc(ctx, static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
             false)) {
    jpeg_destroy_decompress(&cinfo);
    return -2;
  }
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  std::uint8_t* out =
      alloc(ctx, static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), true);
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return -2;
  }
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

Result<Pixels> DecodeJPEG(std::string_view data) {
  Pixels px;
  JpegError err;
  std::memset(&err, 0, sizeof err);
  // With `take` false only the size is checked (a non-null answer means it is acceptable).
  auto alloc = [](void* ctx, int w, int h, bool take) -> std::uint8_t* {
    auto* p = static_cast<Pixels*>(ctx);
    p->width = w;
    p->height = h;
    if (w <= 0 || h <= 0 || std::int64_t{w} * h > kMaxDecodePixels) return nullptr;
    if (!take) return reinterpret_cast<std::uint8_t*>(p);
    p->rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return p->rgba.data();
  };
  const int rc = DecodeJpegC(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<unsigned long>(data.size()), &err, alloc, &px);
  if (rc == -2) return Fail(SizeError(px.width, px.height));
  if (rc != 0) return Fail(Error(std::string("image: decode: jpeg: ") + err.message));
  return px;
}

}  // namespace

Result<Pixels> Decode(std::string_view data) {
  switch (Sniff(data)) {
    case Format::kPNG:
      return DecodePNG(data);
    case Format::kJPEG:
      return DecodeJPEG(data);
    case Format::kUnknown:
      break;
  }
  return Fail(Error("image: decode: not a PNG or JPEG image"));
}

}  // namespace tobrinel::image
