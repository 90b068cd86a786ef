#include "video/recompress/recompress_encode.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "video/rotate/rotate_image.h"

namespace vq {

bool ReadableAsPackedCopy(const IVqImagePtr& picture) {
  const AVFrame* f = picture != nullptr && picture->GetPixelFormat() == pfYUV420P ? picture->GetAVFrame() : nullptr;
  return f != nullptr && f->data[0] != nullptr && f->data[1] != nullptr && f->data[2] != nullptr && f->width > 0 &&
         f->height > 0 && f->width % 2 == 0 && f->height % 2 == 0;
}

TVqRecompressedPicture TVqPictureEncode::Encode(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
                                                const TVqRecompressSettings& settings, const TVqMaskArray& zones,
                                                TUTCTime image_time, bool build_key) {
  if (picture == nullptr) return {};
  const bool masks = !zones.empty();
  const bool turn = TurnedBeforeEncode(rotation, settings.ClientSupportsRotation);
  auto masked_copy = [&](const IVqImagePtr& source) {
    CopyUYVYPicture(source, FMaskedPicture);
    DrawPrivacyZones(FMaskedPicture, zones);
    return FMaskedPicture;
  };
  IVqImagePtr work = masks && turn ? masked_copy(picture) : picture;
  if (turn) {
    work = RotateUYVYVqImage(work, rotation);
    rotation = rt0;
  }
  if (!FOutput.Prepare(work, rotation, target, settings, image_time)) return {};
  if (masks && !turn) {
    if (FOutput.NeedsResample()) {
      // Only the rows the boxes touch are copied; the scaler reads the rest from the picture.
      FMaskedRows.Draw(work, zones);
      return FOutput.Build(work, image_time, build_key, FMaskedRows.Slices());
    }
    work = masked_copy(work);  // the encoder reads the picture itself
  }
  return FOutput.Build(work, image_time, build_key);
}

}  // namespace vq
