/*
 * Converts packed 4:2:2 pictures to JPEG bytes and back with libjpeg, one row at a time. Each
 * public function checks its input, owns the row buffer and error state, and calls an inner
 * function that runs libjpeg under a setjmp. Errors and warnings both jump back there, the inner
 * function returns false, and the public one turns the stored message into an exception. No state
 * outlives a call.
 */
#include "video/imaging/jpeg_yuyv.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared before it
#include <cstring>
#include <string>

// clang-format off
#include <jpeglib.h>
// clang-format on

extern "C" {
#include <libavutil/frame.h>
}

#include "video/av_codec.h"
#include "video/video_codec.h"

namespace vq {

namespace {

// libjpeg reports errors through a callback that must not return; it jumps back to the call
// below. Nothing with a destructor lives between the setjmp and the libjpeg calls.
struct JpegError {
  // Must stay the first member: the callbacks cast the jpeg_error_mgr pointer back to JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  // A normal return would let libjpeg carry on with a broken state, so control goes back to the
  // setjmp in Compress or Decompress.
  longjmp(err->jump, 1);
}

// Damaged data shows as warnings; a picture made of them is an error, not a picture.
void OnMessage(j_common_ptr info, int level) {
  // Negative levels are data warnings, such as a file that ends early; trace messages have levels
  // from 0 up and are dropped.
  if (level < 0) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    longjmp(err->jump, 1);
  }
}

void InstallErrors(JpegError& err) {
  // Fills in every default callback, so the two replacements have to come after it.
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.emit_message = OnMessage;
  err.message[0] = '\0';
}

// Returns false with err.message set on a libjpeg error.
bool Compress(const AVFrame* yuyv, int quality, uint8_t* row, unsigned char** out, unsigned long* out_size,
              JpegError& err) {
  jpeg_compress_struct info;
  info.err = &err.mgr;
  // Set before the first libjpeg call, since any of them may end in OnError; a jump arrives here
  // with a non-zero value.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(yuyv->width);
  info.image_height = static_cast<JDIMENSION>(yuyv->height);
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  // Reads in_color_space, so that is set before, and resets the sampling factors, so those are set
  // after.
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_YCbCr);
  // Two luma samples across for one of each chroma, and one row each: this is 4:2:2, where the
  // libjpeg default would also halve the chroma rows.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 1;
  info.comp_info[1].h_samp_factor = info.comp_info[2].h_samp_factor = 1;
  info.comp_info[1].v_samp_factor = info.comp_info[2].v_samp_factor = 1;
  info.dct_method = JDCT_ISLOW;
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const int w = yuyv->width;
  while (info.next_scanline < info.image_height) {
    const uint8_t* in = yuyv->data[0] + static_cast<ptrdiff_t>(info.next_scanline) * yuyv->linesize[0];
    for (int x = 0; x < w; ++x) {
      // Pixel x lies in the four-byte group x / 2, laid out Y0 U Y1 V. For x = 5 the group starts
      // at byte 8, luma is byte 10 and chroma bytes 9 and 11. Both pixels of a pair get equal
      // chroma, so libjpeg's averaging returns the same value.
      const uint8_t* pair = in + (x / 2) * 4;
      row[3 * x] = pair[(x & 1) * 2];
      row[3 * x + 1] = pair[1];
      row[3 * x + 2] = pair[3];
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Reads the header into info; the caller checks the size before decompressing.
// The picture is allocated once the header matched, into out (the caller frees it).
bool Decompress(const uint8_t* data, size_t size, uint32_t width, uint32_t height, AVFrame*& out, uint8_t* row,
                bool& size_mismatch, JpegError& err) {
  jpeg_decompress_struct info;
  info.err = &err.mgr;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The bytes are read in place, not copied, so data must stay valid until decompression ends.
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Tested before the picture is allocated. The row buffer and the frame are sized from width and
  // height, so the row loop relies on this match.
  if (info.image_width != width || info.image_height != height || info.num_components != 3) {
    size_mismatch = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Stored through the reference at once, so a later jump leaves the frame with the caller's
  // holder instead of losing it.
  out = CreateAndAllocFrame(static_cast<int32_t>(width), static_cast<int32_t>(height), AV_PIX_FMT_YUYV422);
  if (out == nullptr) {
    std::snprintf(err.message, sizeof err.message, "no memory for the picture");
    jpeg_destroy_decompress(&info);
    return false;
  }
  // jpeg_read_header sets defaults for these fields and jpeg_start_decompress acts on them, so
  // they are set between the two.
  info.out_color_space = JCS_YCbCr;
  info.do_fancy_upsampling = FALSE;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    uint8_t* dst = out->data[0] + static_cast<ptrdiff_t>(info.output_scanline) * out->linesize[0];
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&info, rows, 1);
    // Chroma is taken from the left pixel of the pair; with replicated 2x1 chroma the right one
    // holds the same.
    for (uint32_t x = 0; x + 1 < width; x += 2) {
      uint8_t* pair = dst + (x / 2) * 4;
      pair[0] = row[3 * x];
      pair[1] = row[3 * x + 1];
      pair[2] = row[3 * x + 3];
      pair[3] = row[3 * x + 2];
    }
    // The last pixel of an odd width fills a whole group, its luma used twice. For width 5, pixel
    // 4 goes to bytes 8 to 11.
    if (width % 2 != 0) {
      uint8_t* pair = dst + (width / 2) * 4;
      pair[0] = pair[2] = row[3 * (width - 1)];
      pair[1] = row[3 * (width - 1) + 1];
      pair[3] = row[3 * (width - 1) + 2];
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeYUYVToJpeg(const AVFrame* yuyv, int32_t quality) {
  if (yuyv == nullptr || yuyv->data[0] == nullptr || yuyv->width <= 0 || yuyv->height <= 0 ||
      yuyv->format != AV_PIX_FMT_YUYV422) {
    throw EVqVideoEncoder("JPEG encoder: no packed 4:2:2 picture to encode");
  }
  // Kept here and not in Compress, because a longjmp would skip the vector's destructor.
  std::vector<uint8_t> row(static_cast<size_t>(yuyv->width) * 3);
  // Null and 0 make jpeg_mem_dest allocate the output with malloc, hence the plain free below.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  JpegError err;
  InstallErrors(err);
  const bool ok = Compress(yuyv, std::clamp(quality, 1, 100), row.data(), &out, &out_size, err);
  std::vector<uint8_t> result;
  if (ok) result.assign(out, out + out_size);
  std::free(out);
  if (!ok) throw EVqVideoEncoder(std::string("JPEG encoder: ") + err.message);
  return result;
}

AVFrame* DecodeJpegToYUYV(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
  if (data == nullptr || size == 0) throw EVqVideoDecoder("JPEG decoder: empty picture data");
  AVFrameHolder frame;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3 + 3);
  bool size_mismatch = false;
  JpegError err;
  InstallErrors(err);
  if (!Decompress(data, size, width, height, frame.ref(), row.data(), size_mismatch, err)) {
    // Tested first, because this failure comes without a libjpeg message.
    if (size_mismatch) throw EVqVideoDecoder("JPEG decoder: picture size differs from the frame header");
    throw EVqVideoDecoder(std::string("JPEG decoder: ") + err.message);
  }
  return frame.release();
}

}  // namespace vq
