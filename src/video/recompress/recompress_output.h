// The re-encoding state of one client stream at one output size: the black-framed output
// picture (planar 4:2:0, the encoder's own format, so scaling and conversion are one pass), the
// scaler that writes the decoded packed 4:2:2 picture into it and the encoder. It is kept from
// frame to frame and rebuilt only when the source size or the encoded size changes (or the
// owner resets it), so an encoder's group of pictures runs on across frames.
//
// No lock: the transcoder that owns it uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/mem.h"
#include "video/geometry/geometry_types.h"
#include "video/image.h"
#include "video/recompress/privacy_masks.h"
#include "video/video_codec.h"

struct SwsContext;

namespace vq {

// What the output side is asked to make of a picture.
struct TVqRecompressSettings {
  std::string Codec;  // "h264", "h265", "mjpeg", else the imaging layer's mobile MJPEG
  int32_t Quality = 0;
  bool ClientSupportsRotation = false;
  bool HighEncodeQuality = false;
};

struct TVqRecompressedPicture {
  IVqMemPtr Data;  // nullptr when the encoder gave nothing
  TVqSize EncodedSize;
  bool KeyFrame = false;
};

class TVqRecompressOutput {
 public:
  TVqRecompressOutput() = default;
  ~TVqRecompressOutput();
  TVqRecompressOutput(const TVqRecompressOutput&) = delete;
  TVqRecompressOutput& operator=(const TVqRecompressOutput&) = delete;

  // Makes the output ready for a UYVY picture turned by `rotation` (rt0 once turned here) and
  // the client's target size; false for a missing picture. Raises what the encoder or the
  // picture allocation raises.
  bool Prepare(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
               const TVqRecompressSettings& settings);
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

  IVqImagePtr FImage;
  SwsContext* FScaler = nullptr;
  IVqVideoEncoderPtr FEncoder;
  TRect FImageRect;
  TVqSize FEncodeSize;
  bool FNeedResample = false;
  TVqSize FLastInputSize;
};

}  // namespace vq
