// The compressors of the AVI writer's pictures: a picture stretched to the stream's size and
// turned into one sample of the video stream. The user chooses one by the handler FOURCC of
// the compression options, as with the Video for Windows compressors:
// - uncompressed ("DIB ", or no handler at all): DIB rows of the stream's first picture's
//   pixel size (24 or 32 bits), bottom-up, each padded to 4 bytes, BI_RGB;
// - Motion JPEG ("MJPG"): every picture a JPEG of its own (every sample a key frame), through
//   FFmpeg's encoder at the options' quality.
// Any other handler is refused. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/export/avi_file.h"
#include "video/pixel_format.h"  // MakeFourCC

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace vq {

struct TVqBitmap;

constexpr uint32_t kAviHandlerUncompressed = MakeFourCC('D', 'I', 'B', ' ');
constexpr uint32_t kAviHandlerMJPEG = MakeFourCC('M', 'J', 'P', 'G');

// What the user chose (AVICOMPRESSOPTIONS's members that apply here); all zero when nothing
// was chosen, which is uncompressed.
struct TVqAviCompressOptions {
  uint32_t Handler = 0;
  int32_t Quality = -1;  // 0 (smallest) .. 10000 (best); outside that the compressor's default
};

struct TVqAviCompressorInfo {
  uint32_t Handler;
  std::string Name;
};
// The compressors offered, for the user to choose from.
std::vector<TVqAviCompressorInfo> GetAviCompressors();

// The FOURCC as text ("MJPG"), unprintable bytes as '?', for log lines.
std::string FourCCToText(uint32_t fourcc);

class TVqAviPictureCompressor {
 public:
  // The compressor of the options for width x height pictures whose first one has
  // bits_per_pixel bits (24 or 32); nullptr (logged) for a handler not offered or a
  // compressor that cannot take that size.
  static std::unique_ptr<TVqAviPictureCompressor> Create(const TVqAviCompressOptions& options, int32_t width,
                                                         int32_t height, int32_t bits_per_pixel);
  ~TVqAviPictureCompressor();
  TVqAviPictureCompressor(const TVqAviPictureCompressor&) = delete;
  TVqAviPictureCompressor& operator=(const TVqAviPictureCompressor&) = delete;

  // The video stream's format, at rate frames per second.
  TVqAviVideoFormat Format(int32_t rate) const;
  // The picture (a valid bitmap of any size) stretched to the stream's size and compressed into
  // sample; false (logged) when that failed.
  bool Compress(const TVqBitmap& picture, std::vector<uint8_t>& sample);

 private:
  TVqAviPictureCompressor() = default;
  bool Stretch(const TVqBitmap& picture);

  uint32_t FHandler = 0;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FBitsPerPixel = 32;  // of an uncompressed stream
  AVCodecContext* FEncoder = nullptr;
  AVFrame* FPicture = nullptr;  // the stretched picture, in the encoder's (or the DIB's) pixel format
  AVPacket* FPacket = nullptr;
  SwsContext* FScaler = nullptr;
  int32_t FScalerWidth = 0, FScalerHeight = 0, FScalerBits = 0;  // the pictures it was made for
};

}  // namespace vq
