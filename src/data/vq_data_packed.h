// The byte form of a document read and not yet parsed.
#pragma once

#include "core/mem.h"
#include "data/vq_data_fwd.h"

namespace vq {

// The block of a document still packed (its byte form as it was read, shared, never written
// again); nullptr once it has been parsed, or for a document made item by item.
IVqMemPtr GetPackedBlock(const IVqData& doc);

}  // namespace vq
