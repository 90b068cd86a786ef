// The re-encoding state of one client stream at one output size: the black-framed output
// picture (planar 4:2:0, the encoder's own format, so scaling and conversion are one pass), the
// scaler that writes the decoded packed 4:2:2 picture into it and the encoder. It is kept from
// frame to frame and rebuilt only when the source size or the encoded size changes (or the
// owner resets it), so an encoder's group of pictures runs on across frames. A full-size
// output (an RTSP player's) whose picture needs no scaling hands the decoded picture, planar
// as the decoder made it, to the encoder as it is.
//
// No lock: the transcoder that owns it uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/mem.h"
#include "video/recompress/frame_rate_meter.h"
#include "video/geometry/geometry_types.h"
#include "video/image.h"
#include "video/recompress/privacy_masks.h"
#include "video/video_codec.h"

struct AVFrame;
struct SwsContext;

namespace vq {

class IVqH26xVideoEncoder;

// Key frames of a re-encoded H.26x stream come every this many pictures (and when asked for).
inline constexpr int32_t kRecompressGOPSize = 30;

// What the output side is asked to make of a picture.
struct TVqRecompressSettings {
  std::string Codec;  // "h264", "h265", "mjpeg", else the imaging layer's mobile MJPEG
  int32_t Quality = 0;
  bool ClientSupportsRotation = false;
  bool HighEncodeQuality = false;
  // A player's output rather than a phone display's: the picture at its own size (sides
  // rounded down to even), never held to a display's limits.
  bool FullSize = false;
  // H.26x bit rate in bit/s; 0: Quality's (RecompressBitRate).
  int32_t BitRate = 0;
  // The encoder is told the camera's measured frame rate (TVqFrameRateMeter) instead of 30.
  bool CameraFrameRate = false;
};

// The size a picture of `source` size (as it is encoded: turned already where it is turned
// here) is encoded at for the target.
TVqSize RecompressEncodeSize(TVqSize source, TVqSize target, TVqRotationType rotation,
                             const TVqRecompressSettings& settings);
// The H.26x encoder's bit rate for the settings at the encoded size.
int32_t RecompressEncoderBitRate(const TVqRecompressSettings& settings, TVqSize encode_size);

struct TVqRecompressedPicture {
  IVqMemPtr Data;  // nullptr when the encoder gave nothing
  TVqSize EncodedSize;
  bool KeyFrame = false;
  // The picture the encoder was given, before scaling (turned, when it was turned here).
  TVqSize SourceSize;
};

// Whether a planar picture is one a display's output reads as its packed 4:2:2 copy at its own
// size (4:2:0 of even sides, its chroma planes present): the copy would be a repacking, no
// sample moved, so the decode hub may hand the picture out in its place.
bool ReadsAsPackedCopy(const AVFrame& picture);

class TVqRecompressOutput {
 public:
  TVqRecompressOutput() = default;
  ~TVqRecompressOutput();
  TVqRecompressOutput(const TVqRecompressOutput&) = delete;
  TVqRecompressOutput& operator=(const TVqRecompressOutput&) = delete;

  // Makes the output ready for a picture (UYVY, or planar as decoded for a full-size output)
  // turned by `rotation` (rt0 once turned here) and the client's target size; false for a
  // missing picture. image_time feeds the frame-rate measure of CameraFrameRate settings.
  // A display's output may also be given the decoder's own planar 4:2:0 picture of even sides
  // in place of its packed copy of the same size (TVqDecodeHub's pictures at scale 1): it is
  // read as that copy would be (each chroma row serving two luma rows), so the encoder gets the
  // same samples without the packed copy being made. Raises what the encoder or the picture
  // allocation raises.
  bool Prepare(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
               const TVqRecompressSettings& settings, TUTCTime image_time = 0);
  // Scales the picture into the output where the sizes differ and encodes it; with build_key
  // the encoder is asked for a key frame. Given slices (only when NeedsResample), the scaler
  // reads the picture's rows from them instead (TVqMaskedRows). Raises on a scaling or
  // encoding failure.
  TVqRecompressedPicture Build(const IVqImagePtr& picture, TUTCTime image_time, bool build_key,
                               std::span<const TVqPictureSlice> slices = {});
  // After Prepare: whether the picture goes through the scaler (else to the encoder as it is).
  bool NeedsResample() const { return FNeedResample; }
  // Drops picture, scaler and encoder: the next Prepare builds new ones.
  void Reset();

  TVqSize GetEncodeSize() const { return FEncodeSize; }
  TRect GetImageRect() const { return FImageRect; }

 private:
  void CreateOutputImage();
  void CreateEncoder(const TVqRecompressSettings& settings);
  void PrepareScaler(TVqSize source);
  // The planes of a planar picture read as its packed copy (ReadsAsPackedCopy): the chroma rows
  // doubled into FPackedChroma.
  void PackedChromaView(const AVFrame& picture, const uint8_t* planes[4], int strides[4]);
  // Whether the encoder is made anew for the rate the picture's time gives.
  bool FollowFrameRate(const TVqRecompressSettings& settings, TUTCTime image_time);

  IVqImagePtr FImage;
  SwsContext* FScaler = nullptr;
  IVqVideoEncoderPtr FEncoder;
  std::shared_ptr<IVqH26xVideoEncoder> FH26xEncoder;  // FEncoder when it is H.264 or H.265
  TVqFrameRateMeter FFrameRate;  // with CameraFrameRate settings; survives Reset
  TRect FImageRect;
  TVqSize FEncodeSize;
  bool FNeedResample = false;
  bool FFullSize = false;  // of the settings last prepared for
  TVqSize FLastInputSize;
  // A display output's planar 4:2:0 picture as its packed 4:2:2 copy reads: the chroma rows
  // twice each, kept across frames (the luma plane is the picture's own).
  struct TPackedChroma {
    std::unique_ptr<uint8_t, void (*)(void*)> Data{nullptr, nullptr};
    int32_t Width = 0, Height = 0, Stride = 0;
  };
  TPackedChroma FPackedChroma;
};

}  // namespace vq
