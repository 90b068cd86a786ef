// TVqMobileOutputSettings: what one client's frames are made for, as a transcoder
// (TMobileCompression, mobile_compression.h) holds it: the output codec and quality, the display
// size after the clamps, the client's abilities, the limits the gateway holds it to (its H.264
// limit, one waiting for the next key frame, its H.265 limit and slot) and the output modes
// (full size at a bit rate, forced re-encoding, forced key frames). The transcoder's setters
// that must also restart its encoder (a new codec, display, mode) live with the encoder there;
// here is what is read and set without touching it.
//
// Ownership: the settings part of its transcoder, with the transcoder's one owner.
// Threading: the display size has its own lock, so it may be read and set beside a frame's
//   transcode; everything else belongs to the caller that feeds the frames.
// Failures: nothing here raises; values out of range are clamped (the quality, the display).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "video/geometry/geometry_types.h"
#include "video/frame/video_frame.h"

namespace vq {

struct TVqClientOutput;

class TVqMobileOutputSettings {
 public:
  bool GetClientSupportsRotation() const { return FClientSupportRotation; }
  void SetForceKeyOut(bool set) { FForceKeyOut = set; }
  const std::string& GetCodec() const { return FCodec; }
  int32_t GetQuality() const { return FQuality; }
  // Clamped; applies to the pass decision at once, to the bit rate when the encoder is rebuilt.
  void SetQuality(int32_t quality);
  bool GetDisableH265Transcode() const { return FDisableH265Transcode; }
  // Set by the owner while the client holds an H.265 slot: H.265 frames within the H.265
  // limit then pass unchanged.
  void SetDisableH265Transcode(bool disable) { FDisableH265Transcode = disable; }
  TPoint GetMaxOutputResolution() const { return FMaxOutputResolution; }
  // The largest H.265 picture the client takes as it is while it holds a slot; (0, 0) none.
  TPoint GetH265MaxOutputResolution() const { return FH265MaxOutputResolution; }
  void SetH265MaxOutputResolution(TPoint resolution) { FH265MaxOutputResolution = resolution; }
  // False when the client's limits could not be read: every frame is then re-encoded for the
  // display, as with a quality above 0, since nothing says what size the client takes.
  void SetPassThroughAllowed(bool allowed) { FPassThroughAllowed = allowed; }
  bool GetPassThroughAllowed() const { return FPassThroughAllowed; }
  // The output size for the display (after the clamps); locks.
  TVqSize GetOutputSize() const;
  // What the frames are made for now: the display as clamped, the limit in force (not one that
  // waits for a key frame), the slot as held.
  TVqClientOutput GetClientOutput() const;

 protected:
  // quality as the client sent it (clamped here); turns_pictures: the client turns quarter-turned
  // pictures itself.
  TVqMobileOutputSettings(int32_t quality, bool turns_pictures);

  // The target of a re-encoding forced on a frame that could pass.
  TVqSize ForcedTarget(const IVqVideoFramePtr& frame) const;

  std::string FCodec;
  int32_t FQuality = 0;
  mutable std::mutex FResLock;
  bool FForceKeyOut = false;
  int32_t FWidth = 0;   // FResLock
  int32_t FHeight = 0;  // FResLock
  bool FForceRecompress = false;
  bool FHighEncodeQuality = false;
  TPoint FMaxOutputResolution;
  TPoint FPendingMaxOutputResolution;  // a changed limit for the next key frame
  bool FLimitPending = false;
  TPoint FH265MaxOutputResolution;
  bool FDisableH265Transcode = false;
  bool FPassThroughAllowed = true;
  bool FClientSupportRotation = false;
  bool FFullSize = false;
  int32_t FFullSizeBitRate = 0;
};

}  // namespace vq
