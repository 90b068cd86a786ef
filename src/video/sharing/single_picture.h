// A single picture for a client outside any stream: a camera's snapshot, a playback's picture
// of a time. It is made as the first record of a stream of its own would be, by an encoder of
// its own, so it decodes alone and no stream's encoder, frame index or shared group moves for
// it. A stream's own output is TVqStreamTranscoder::SinglePicture.
//
// Threading: any thread; nothing is shared. Failures: a frame that cannot be decoded or encoded
// is logged and gives nothing.
#pragma once

#include <span>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/areas/areas.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace vq {

// The frame's record for the output, with the privacy zones burnt in; no record: nothing can be
// sent for it.
TVqRecompressResult EncodeSinglePicture(const TVqClientOutput& output, const IVqVideoStreamPtr& stream,
                                        const IVqVideoFramePtr& frame, std::span<const TGUID> motion_infos,
                                        const TVqMaskArray& privacy_zones);

}  // namespace vq
