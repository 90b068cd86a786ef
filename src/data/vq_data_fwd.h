// Forward declarations of the structured-data document, for headers that only pass
// documents around (the runtime's debug data, dumps and persisted values).
#pragma once

#include <memory>

namespace vq {

class IVqData;
using IVqDataPtr = std::shared_ptr<IVqData>;

}  // namespace vq
