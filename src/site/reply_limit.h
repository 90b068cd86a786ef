// The largest document a compressed reply may inflate to: the frame limit of a logged-in link,
// so a compressed reply can carry no more than a plain one could.
#pragma once

#include <cstddef>

namespace vq {

size_t CompressedReplyLimit();

}  // namespace vq
