// The parameterless procedure reference that work items, pools and delayed calls take.
#pragma once

#include <functional>

namespace vq {

using TProc = std::function<void()>;

}  // namespace vq
