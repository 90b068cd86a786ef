/*
 * Switches on the frame's stored format, and only for native H.264 parses the data through
 * GetFrameInfo and builds a new custom frame from it.
 */
#include "video/frame/h26x_frame.h"

#include "video/custom_frame.h"
#include "video/frame_info.h"

namespace vq {

IVqMemPtr GetH26xFrame(const IVqVideoFramePtr& frame) {
  const TVqVideoFormat format = frame->GetVideoFormat();
  switch (format) {
    case vfH264_: {
      const TVqFrameInfoResult info = GetFrameInfo(frame->GetFrame());
      // The parsed data must name the same format and hold a non-empty payload before its memory
      // is wrapped.
      if (info.Info.VideoFormat != format || info.ElementaryFrame == nullptr ||
          info.ElementaryFrame->GetSize() == 0) {
        return nullptr;
      }
      return CreateCustomVideoFrame(vfCustomVideoH264, info.Info.Width, info.Info.Height,
                                    info.ElementaryFrame->GetMemory(), info.ElementaryFrame->GetSize());
    }
    case vfCustomVideoH264:
    case vfCustomVideoH265:
      return frame->GetFrame();
    default:
      return nullptr;
  }
}

}  // namespace vq
