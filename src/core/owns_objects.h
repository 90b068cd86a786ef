// Whether a holder of objects (an object list, a delayed call) frees the objects it is handed
// when they leave it.
#pragma once

#include <cstdint>

namespace vq {

enum TVqListOwnsObjectsType : uint8_t { otNotOwner, otOwner };

}  // namespace vq
