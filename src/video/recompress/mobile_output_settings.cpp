/*
 * Clamps the quality on every write and gives out the output settings as one copy, reading the
 * display size under its lock because another thread may change it meanwhile.
 */
#include "video/recompress/mobile_output_settings.h"

#include <algorithm>

#include "video/recompress/mobile_compression.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {

TVqMobileOutputSettings::TVqMobileOutputSettings(int32_t quality, bool turns_pictures)
    : FQuality(ClampRecompressQuality(quality)), FClientSupportRotation(turns_pictures) {}

TVqClientOutput TVqMobileOutputSettings::GetClientOutput() const {
  TVqClientOutput output;
  const TVqSize size = GetOutputSize();
  output.Width = size.cx;
  output.Height = size.cy;
  output.Quality = FQuality;
  output.TurnsPictures = FClientSupportRotation;
  output.Codec = FCodec;
  output.MaxOutputResolution = FMaxOutputResolution;
  output.PassThroughAllowed = FPassThroughAllowed;
  output.H265MaxOutputResolution = FH265MaxOutputResolution;
  // Copied without negation: the flag being true is itself the sign that a slot is held.
  output.H265SlotHeld = FDisableH265Transcode;
  output.FullSize = FFullSize;
  output.FullSizeBitRate = FFullSizeBitRate;
  return output;
}

void TVqMobileOutputSettings::SetQuality(int32_t quality) { FQuality = ClampRecompressQuality(quality); }

TVqSize TVqMobileOutputSettings::GetOutputSize() const {
  std::lock_guard<std::mutex> lock(FResLock);
  // Both values are read under one lock, so a concurrent resize cannot pair a new width with an
  // old height.
  return {FWidth, FHeight};
}

TVqSize TVqMobileOutputSettings::ForcedTarget(const IVqVideoFramePtr& frame) const {
  // The frame's own size, yet never beyond what the client takes as H.264 or any display.
  TVqSize target{frame->GetOriginalWidth(), frame->GetOriginalHeight()};
  // Each axis is capped separately and 0 means no cap: 2560x1440 under a limit of (1920, 0)
  // becomes 1920x1440 before the display maximum applies.
  if (FMaxOutputResolution.X > 0) target.cx = std::min(target.cx, FMaxOutputResolution.X);
  if (FMaxOutputResolution.Y > 0) target.cy = std::min(target.cy, FMaxOutputResolution.Y);
  return {std::min(target.cx, kMaxDisplayWidth), std::min(target.cy, kMaxDisplayHeight)};
}

}  // namespace vq
