/*
 * Recognises a picture by its leading bytes, decodes it into a 32-bit bitmap stored blue, green,
 * red, alpha, and writes such a bitmap back out as a PNG. Both decoders read the size from the
 * header and refuse a bad one before a pixel buffer exists. Cairo works with premultiplied
 * colours, so the PNG paths convert in each direction. A JPEG goes through the same libjpeg pass
 * twice, first for its size and then for its pixels. Failures come back in Error with Ok left
 * false.
 */
#include "client_library/render/image_decode.h"

#include <cairo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

namespace vq {

namespace {

// A read cursor over bytes it does not own. Pos never passes Size, because ReadPng advances it
// only after its length check.
struct PngReader {
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
};

// Cairo expects exactly `length` bytes or an error, so a short remainder is refused whole, and a
// file cut off early shows up in the surface's status.
cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // Subtracting from Size, rather than adding to Pos, keeps a large length from wrapping the
  // comparison.
  if (r->Size - r->Pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->Data + r->Pos, length);
  r->Pos += length;
  return CAIRO_STATUS_SUCCESS;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TVqDecodedPicture DecodePng(const uint8_t* data, size_t size) {
  TVqDecodedPicture out;
  // The header's size is checked before the decoder allocates anything for it.
  if (size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    out.Error = "PNG picture without a header";
    return out;
  }
  // The header is the first chunk: 8 signature bytes, 4 of length and 4 of type put the width at
  // 16 and the height at 20. The 33-byte minimum covers the signature and that whole chunk (8 + 4
  // + 4 + 13 + 4).
  const uint32_t w = BigEndian32(data + 16);
  const uint32_t h = BigEndian32(data + 20);
  if (w == 0 || h == 0 || w > kMaxPictureEdge || h > kMaxPictureEdge) {
    out.Error = "PNG picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels refused";
    return out;
  }
  PngReader reader{data, size};
  // Cairo returns a surface object even on failure, so the status is tested instead of the
  // pointer, and the surface is destroyed on every path.
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    out.Error = std::string("PNG picture not readable: ") + cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return out;
  }
  const int sw = cairo_image_surface_get_width(s);
  const int sh = cairo_image_surface_get_height(s);
  // An RGB24 surface leaves its top byte unused, so its alpha is taken as 255 below instead of
  // being read.
  const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  const bool rgb = alpha || cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24;
  if (!rgb) {
    out.Error = "PNG picture in an unsupported layout";
    cairo_surface_destroy(s);
    return out;
  }
  out.Bitmap = TVqBitmap(sw, sh, 32);
  const uint8_t* src = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < sh; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * stride);
    uint8_t* dst = out.Bitmap.Row(y);
    for (int x = 0; x < sw; ++x) {
      const uint32_t p = row[x];
      const uint32_t a = alpha ? p >> 24 : 255;
      // Undoes the premultiplication with rounding: at alpha 128 a stored 64 becomes (64 * 255 +
      // 64) / 128 = 128. Alpha 0 gives 0 instead of a division by zero, and the cap covers a
      // colour stored above its alpha.
      auto un = [a](uint32_t c) { return a == 0 ? 0u : std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
      dst[x * 4 + 0] = static_cast<uint8_t>(un(p & 0xFF));
      dst[x * 4 + 1] = static_cast<uint8_t>(un((p >> 8) & 0xFF));
      dst[x * 4 + 2] = static_cast<uint8_t>(un((p >> 16) & 0xFF));
      dst[x * 4 + 3] = static_cast<uint8_t>(a);
    }
  }
  cairo_surface_destroy(s);
  out.Ok = true;
  return out;
}

// Manager has to stay the first member, because JpegExit casts libjpeg's pointer to it back to the
// whole struct.
struct JpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. It must not return to libjpeg, so it
// formats the message and jumps back into RunJpeg.
void JpegExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->Message);
  std::longjmp(err->Jump, 1);
}

void JpegSilence(j_common_ptr, int) {}

// What one pass of the JPEG decoder reads and writes. The pass jumps out of libjpeg on an
// error, so it holds no object with a destructor: the caller owns every buffer.
struct JpegJob {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t* Pixels = nullptr;  // Width * Height * 4 (blue, green, red, alpha), or nullptr: header only
  uint8_t* Row = nullptr;     // Width * 3
  char Message[JMSG_LENGTH_MAX] = {};
};

// With Pixels null it stops after the header and reports Width and Height; the caller sizes Pixels
// and Row from those before the second call.
bool RunJpeg(JpegJob* job) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.Manager);
  err.Manager.error_exit = JpegExit;
  err.Manager.emit_message = JpegSilence;
  err.Message[0] = 0;
  // setjmp gives 0 when armed and non-zero when JpegExit jumps, so this block runs only after an
  // error. The message is copied out because `err` ends with this frame.
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&info);
    std::memcpy(job->Message, err.Message, sizeof job->Message);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, job->Data, static_cast<unsigned long>(job->Size));
  jpeg_read_header(&info, TRUE);
  job->Width = info.image_width;
  job->Height = info.image_height;
  if (!job->Pixels) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  // These settings belong between reading the header, which fills in defaults, and starting the
  // decompression, which fixes the output layout.
  info.out_color_space = JCS_RGB;
  info.scale_num = info.scale_denom = 1;
  jpeg_start_decompress(&info);
  // Row and Pixels were sized for exactly this width, height and three components; any other
  // layout could write past them.
  if (info.output_width != job->Width || info.output_height != job->Height || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    std::snprintf(job->Message, sizeof job->Message, "unexpected output layout");
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {job->Row};
    // Taken before the read, since jpeg_read_scanlines advances output_scanline.
    const uint32_t y = info.output_scanline;
    jpeg_read_scanlines(&info, rows, 1);
    uint8_t* dst = job->Pixels + static_cast<size_t>(y) * job->Width * 4;
    for (uint32_t x = 0; x < job->Width; ++x) {
      dst[x * 4 + 0] = job->Row[x * 3 + 2];
      dst[x * 4 + 1] = job->Row[x * 3 + 1];
      dst[x * 4 + 2] = job->Row[x * 3 + 0];
      dst[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

TVqDecodedPicture DecodeJpeg(const uint8_t* data, size_t size) {
  TVqDecodedPicture out;
  JpegJob job;
  job.Data = data;
  job.Size = size;
  if (!RunJpeg(&job)) {
    out.Error = std::string("JPEG picture not readable: ") + job.Message;
    return out;
  }
  // The header's size is checked before anything is allocated for it.
  if (job.Width == 0 || job.Height == 0 || job.Width > kMaxPictureEdge || job.Height > kMaxPictureEdge) {
    out.Error = "JPEG picture of " + std::to_string(job.Width) + " x " + std::to_string(job.Height) +
                " pixels refused";
    return out;
  }
  out.Bitmap = TVqBitmap(static_cast<int32_t>(job.Width), static_cast<int32_t>(job.Height), 32);
  std::vector<uint8_t> row(static_cast<size_t>(job.Width) * 3);
  // These pointers stay good through the second pass because neither buffer is resized before it
  // ends.
  job.Pixels = out.Bitmap.Pixels.data();
  job.Row = row.data();
  if (!RunJpeg(&job)) {
    // Starting afresh drops the bitmap that the failed pass may have partly filled.
    out = TVqDecodedPicture{};
    out.Error = std::string("JPEG picture not readable: ") + job.Message;
    return out;
  }
  out.Ok = true;
  return out;
}

cairo_status_t WritePng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// The signature decides, not a file name. Null or very short data matches neither test and ends as
// an unknown format.
TVqDecodedPicture DecodePicture(const uint8_t* data, size_t size) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data && size >= 8 && std::memcmp(data, kPng, 8) == 0) return DecodePng(data, size);
  if (data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return DecodeJpeg(data, size);
  TVqDecodedPicture out;
  out.Error = "Unknown picture format";
  return out;
}

std::string EncodePng(const TVqBitmap& bitmap) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.Width, bitmap.Height);
  uint8_t* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < bitmap.Height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
    for (int x = 0; x < bitmap.Width; ++x) {
      const uint32_t p = bitmap.Pixel(x, y);
      const uint32_t a = p >> 24;
      // The reverse of the decoder's step, rounded: alpha 128 and colour 128 give (128 * 128 +
      // 127) / 255 = 64, which DecodePng turns back into 128.
      auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (mul((p >> 16) & 0xFF) << 16) | (mul((p >> 8) & 0xFF) << 8) | mul(p & 0xFF);
    }
  }
  // The pixels were written behind Cairo's back, so it has to be told before it reads the surface.
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_surface_write_to_png_stream(s, WritePng, &out);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace vq
