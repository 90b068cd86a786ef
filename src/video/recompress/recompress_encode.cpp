/*
 * Picks where the zones are burnt in: a whole copy before a quarter turn, copies of the touched
 * rows when the scaler reads next, or a whole copy when the encoder reads the picture directly.
 * Prepare has to run before the last two can be told apart, since it settles whether the picture
 * is scaled.
 */
#include "video/recompress/recompress_encode.h"

#include "video/rotate/rotate_image.h"

namespace vq {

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
    // The turn is in the pixels now, so Prepare must see an unrotated picture.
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
