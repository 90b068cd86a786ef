/*
 * Turns bitmaps of varying size into samples of one fixed-size AVI video stream, either as raw DIB
 * rows or as JPEG pictures. Create checks the options and allocates everything that is reused from
 * picture to picture; Compress then has Stretch scale and convert the bitmap into FPicture, and
 * copies or encodes that frame into the sample. Whether FEncoder is null decides between the two
 * paths after creation. The scaler is kept until a bitmap of another size or depth arrives.
 */
#include "client_library/export/avi_compressor.h"

#include <cstring>

#include "core/debug_log.h"
#include "client_library/render/bitmap.h"
#include "video/av_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vq {

namespace {

// The quality Video for Windows compressors assume when none is given.
constexpr int32_t kDefaultQuality = 7500;

// Any depth other than 24 is taken as 32-bit BGRA. Create refuses other depths for the stream, but
// the depth of later pictures is not checked here.
AVPixelFormat PixelFormatOf(int32_t bits_per_pixel) {
  return bits_per_pixel == 24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
}

// Bytes of one DIB row: padded to 4 bytes.
int64_t DibStride(int32_t width, int32_t bits_per_pixel) {
  // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) /
  // 32 = 4 words, so 16 bytes for 15 bytes of pixels. The 64-bit product keeps large widths from
  // overflowing.
  return (static_cast<int64_t>(width) * bits_per_pixel + 31) / 32 * 4;
}

}  // namespace

// Create accepts just these handlers, so a new entry here needs a branch there.
std::vector<TVqAviCompressorInfo> GetAviCompressors() {
  return {{kAviHandlerUncompressed, "Uncompressed"}, {kAviHandlerMJPEG, "Motion JPEG"}};
}

std::string FourCCToText(uint32_t fourcc) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    // The first character is in the lowest byte.
    const auto c = static_cast<char>(fourcc >> (8 * i));
    if (c >= 0x20 && c < 0x7F) text[static_cast<size_t>(i)] = c;
  }
  return text;
}

std::unique_ptr<TVqAviPictureCompressor> TVqAviPictureCompressor::Create(const TVqAviCompressOptions& options,
                                                                         int32_t width, int32_t height,
                                                                         int32_t bits_per_pixel) {
  const uint32_t handler = options.Handler == 0 ? kAviHandlerUncompressed : options.Handler;
  if (width <= 0 || height <= 0 || (bits_per_pixel != 24 && bits_per_pixel != 32)) {
    DebugPrintFmt("AVI compressor: no pictures of %dx%d at %d bits", width, height, bits_per_pixel);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used. From here on each early return
  // frees what was made so far through the destructor.
  std::unique_ptr<TVqAviPictureCompressor> c(new TVqAviPictureCompressor());
  c->FHandler = handler;
  c->FWidth = width;
  c->FHeight = height;
  c->FBitsPerPixel = bits_per_pixel;
  if (handler == kAviHandlerUncompressed) {
    // A sample is one AVI chunk, whose size is 32 bits.
    if (DibStride(width, bits_per_pixel) * height > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
      DebugPrintFmt("AVI compressor: uncompressed %dx%d pictures do not fit a sample", width, height);
      return nullptr;
    }
    // FEncoder stays null on this path, which is how Stretch and Compress recognise an
    // uncompressed stream.
    c->FPicture = CreateAndAllocFrame(width, height, PixelFormatOf(bits_per_pixel), 0);
    if (c->FPicture == nullptr) return nullptr;
    return c;
  }
  if (handler != kAviHandlerMJPEG) {
    DebugPrintFmt("AVI compressor: no compressor \"%s\"", FourCCToText(handler).c_str());
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) {
    DebugPrint("AVI compressor: FFmpeg has no Motion JPEG encoder");
    return nullptr;
  }
  c->FEncoder = avcodec_alloc_context3(codec);
  c->FPacket = av_packet_alloc();
  // Rows aligned as the scaler and the encoder like them.
  c->FPicture = CreateAndAllocFrame(width, height, AV_PIX_FMT_YUV420P, 0);
  if (c->FEncoder == nullptr || c->FPacket == nullptr || c->FPicture == nullptr) return nullptr;
  AVCodecContext* enc = c->FEncoder;
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->color_range = AVCOL_RANGE_JPEG;  // JPEG's own full-range YUV
  // The encoder needs a time base to open; the stream's own rate is given separately, through
  // Format.
  enc->time_base = AVRational{1, 25};
  enc->thread_count = 1;  // every picture comes out at once
  // The default of 7500 gives (217500 + 5000) / 10000 = 22, so a quantiser of 31 - 22 = 9. Adding
  // 5000 rounds to the nearest step.
  const int32_t quality = options.Quality >= 0 && options.Quality <= 10000 ? options.Quality : kDefaultQuality;
  // Quality 10000 is the finest quantiser FFmpeg's JPEGs use (2), 0 the coarsest (31).
  const int32_t q = 31 - (quality * 29 + 5000) / 10000;
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * q;
  // The same frame carries every picture, so its quality and range are set once here.
  c->FPicture->quality = enc->global_quality;
  c->FPicture->color_range = AVCOL_RANGE_JPEG;
  const int rc = AVCodecOpen2(enc, codec, nullptr);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof(text));
    DebugPrintFmt("AVI compressor: Motion JPEG does not take %dx%d pictures (%s)", width, height, text);
    return nullptr;
  }
  return c;
}

// Also runs on a half-built compressor when Create gives up, so members may still be null.
TVqAviPictureCompressor::~TVqAviPictureCompressor() {
  sws_freeContext(FScaler);
  FreeAndUnrefFrame(FPicture);
  av_packet_free(&FPacket);
  if (FEncoder != nullptr) {
    AVCodecClose(FEncoder);
    avcodec_free_context(&FEncoder);
  }
}

TVqAviVideoFormat TVqAviPictureCompressor::Format(int32_t rate) const {
  TVqAviVideoFormat f;
  f.Width = FWidth;
  f.Height = FHeight;
  f.Rate = rate;
  if (FHandler == kAviHandlerMJPEG) {
    f.CodecID = AV_CODEC_ID_MJPEG;
    f.Compression = kAviHandlerMJPEG;
    // JPEG samples are declared as 24 bits whatever depth the bitmaps have.
    f.BitsPerPixel = 24;
  } else {
    f.CodecID = AV_CODEC_ID_RAWVIDEO;
    f.Compression = 0;  // BI_RGB
    f.BitsPerPixel = FBitsPerPixel;
  }
  return f;
}

bool TVqAviPictureCompressor::Stretch(const TVqBitmap& picture) {
  // The scaler runs even when the sizes match, because it also converts the pixel format and row
  // layout. After a failed creation FScaler is null, so the next picture tries again.
  if (FScaler == nullptr || FScalerWidth != picture.Width || FScalerHeight != picture.Height ||
      FScalerBits != picture.BitsPerPixel) {
    sws_freeContext(FScaler);
    FScaler = CreateScaler(picture.Width, picture.Height, PixelFormatOf(picture.BitsPerPixel), FWidth, FHeight,
                           FPicture->format, SWS_BILINEAR);
    FScalerWidth = picture.Width;
    FScalerHeight = picture.Height;
    FScalerBits = picture.BitsPerPixel;
    if (FScaler == nullptr) {
      DebugPrintFmt("AVI compressor: no scaler from %dx%d to %dx%d", picture.Width, picture.Height, FWidth, FHeight);
      return false;
    }
    if (FEncoder != nullptr) {
      // RGB into full-range YUV, as JPEG has it.
      int *inv_table = nullptr, *table = nullptr;
      int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(FScaler, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                                   &saturation) >= 0) {
        // Only the destination range changes, to 1 for full range; the other settings are written
        // back as read. The encoder was opened with AVCOL_RANGE_JPEG, so limited-range output
        // would be shown with the wrong contrast.
        sws_setColorspaceDetails(FScaler, inv_table, src_range, table, 1, brightness, contrast, saturation);
      }
    }
  }
  // The encoder may still hold the last picture's buffers.
  if (av_frame_make_writable(FPicture) < 0) return false;
  const uint8_t* const src[4] = {picture.Pixels.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {picture.Stride(), 0, 0, 0};
  // sws_scale returns the number of rows written; fewer than the full height counts as failure.
  return sws_scale(FScaler, src, src_stride, 0, picture.Height, FPicture->data, FPicture->linesize) == FHeight;
}

bool TVqAviPictureCompressor::Compress(const TVqBitmap& picture, std::vector<uint8_t>& sample) {
  // Cleared first, so a failed call leaves no bytes of an earlier sample.
  sample.clear();
  if (!Stretch(picture)) return false;
  if (FEncoder == nullptr) {
    // Uncompressed: DIB rows, the bottom one first.
    const auto stride = static_cast<size_t>(DibStride(FWidth, FBitsPerPixel));
    const size_t row_bytes = static_cast<size_t>(FWidth) * (FBitsPerPixel / 8);
    // Zero filling sets the padding at the end of each row, which the copy below does not touch.
    sample.assign(stride * static_cast<size_t>(FHeight), 0);
    for (int32_t y = 0; y < FHeight; ++y) {
      // With a height of 3, row 0 goes to place 2 and row 2 to place 0. Rows are copied one by one
      // because the frame's linesize may differ from the DIB stride.
      std::memcpy(sample.data() + static_cast<size_t>(FHeight - 1 - y) * stride,
                  FPicture->data[0] + static_cast<ptrdiff_t>(y) * FPicture->linesize[0], row_bytes);
    }
    return true;
  }
  int rc = avcodec_send_frame(FEncoder, FPicture);
  // One frame in must give one packet out at once, which the single encoder thread ensures; a
  // request for more input is treated as a failure.
  if (rc >= 0) rc = avcodec_receive_packet(FEncoder, FPacket);
  if (rc < 0 || FPacket->size <= 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof(text));
    DebugPrintFmt("AVI compressor: Motion JPEG gave no picture (%s)", rc < 0 ? text : "empty");
    av_packet_unref(FPacket);
    return false;
  }
  sample.assign(FPacket->data, FPacket->data + FPacket->size);
  // The bytes were copied into sample above, so the packet can be released and reused for the next
  // picture.
  av_packet_unref(FPacket);
  return true;
}

}  // namespace vq
