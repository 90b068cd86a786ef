// The re-encoding of one decoded picture for one output: the privacy zones burnt in (into
// private copies, never into the picture, which is shared), the quarter turn for clients that
// cannot turn pictures, then scaling and encoding (TVqRecompressOutput). The per-client
// transcoder and the shared encode groups both run it, so a group's output is made exactly as
// each of its clients' own transcoders would make it.
//
// No lock: its owner uses it from one thread at a time. Failures raise (the owner logs them).
#pragma once

#include "core/clock.h"
#include "video/areas/areas.h"
#include "video/image.h"
#include "video/recompress/privacy_masks.h"
#include "video/recompress/recompress_output.h"

namespace vq {

class TVqPictureEncode {
 public:
  // picture: packed 4:2:2 as decoded (not turned), or the decoded picture itself where
  // EncodesDecodedPicture (turned already: rotation rt0) or ReadsDecodedPlanes (read as its
  // packed copy); rotation: the camera's; zones: in
  // virtual coordinates of the picture as shown. nullptr data when there is no picture or the encoder
  // gave nothing.
  TVqRecompressedPicture Encode(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
                                const TVqRecompressSettings& settings, const TVqMaskArray& zones, TUTCTime image_time,
                                bool build_key);
  // The next picture starts a new encoder (and group of pictures).
  void Reset() { FOutput.Reset(); }
  // The encoded size after the last Encode.
  TVqSize GetEncodeSize() const { return FOutput.GetEncodeSize(); }

 private:
  TVqRecompressOutput FOutput;
  IVqImagePtr FMaskedPicture;  // a whole private copy the zones are drawn into, kept across frames
  TVqMaskedRows FMaskedRows;   // or only the rows they touch, when the picture is scaled next
};

// Whether a picture of this camera rotation is turned here before it is encoded.
inline bool TurnedBeforeEncode(TVqRotationType rotation, bool client_turns) {
  return !client_turns && (rotation == rt90 || rotation == rt270);
}

// Whether an output encodes the picture as the decoder made it (planar, full size, no copy,
// turned by the decoder as the camera is marked, a half turn too): a full-size output with no
// zone to burn in. Every other output reads the packed 4:2:2 picture unturned, scales from it
// and makes its quarter turns itself (TurnedBeforeEncode).
inline bool EncodesDecodedPicture(const TVqRecompressSettings& settings, bool masked) {
  return settings.FullSize && !masked;
}

// Whether a display's output may read the decoder's own planar picture in place of its packed
// copy at the decoded size (TVqRecompressOutput reads the planes as that copy reads, so the
// encoder gets the same samples): no zone to burn in, no scale-down, an unturned camera (the
// packed road's copy, rotation and zones work on packed pictures only).
inline bool ReadsDecodedPlanes(const TVqRecompressSettings& settings, bool masked, int32_t scale_down,
                               TVqRotationType rotation) {
  return !settings.FullSize && !masked && scale_down == 1 && rotation == rt0;
}

}  // namespace vq
