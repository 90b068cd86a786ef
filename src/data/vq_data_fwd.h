// Forward declarations of the structured-data document, for headers that only pass
// documents around (the runtime's debug data, dumps and persisted values).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vq {

class IVqData;
using IVqDataPtr = std::shared_ptr<IVqData>;

// Path of nested-document names that stay packed when loading ("?" matches any name).
using TVqDataLoadFromStreamPackedFilter = std::vector<std::string>;

}  // namespace vq
