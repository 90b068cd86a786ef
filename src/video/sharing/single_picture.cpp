/*
 * Encodes one frame through a TMobileCompression built for this call and destroyed on return, so
 * its encoder state never carries over between pictures.
 */
#include "video/sharing/single_picture.h"

namespace vq {

TVqRecompressResult EncodeSinglePicture(const TVqClientOutput& output, const IVqVideoStreamPtr& stream,
                                        const IVqVideoFramePtr& frame, std::span<const TGUID> motion_infos,
                                        const TVqMaskArray& privacy_zones) {
  TMobileCompression compression(output);
  return compression.Transcode(stream, frame, motion_infos, privacy_zones, {});
}

}  // namespace vq
