// Whether two frames' compressed data are the same bytes: the test of "the same frame" that the
// camera's timeline makes when it places a stream's frame (camera_timeline.h).
#pragma once

#include "core/mem.h"

namespace vq {

bool SameFrameData(const IVqMemPtr& a, const IVqMemPtr& b);

}  // namespace vq
