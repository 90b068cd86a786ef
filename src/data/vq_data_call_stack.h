// The current call stack as a document, for dumps and lock diagnostics.
#pragma once

#include "data/vq_data_fwd.h"

namespace vq {

// A new document describing the calling thread's stack: first a Text item "Time|TID|TName"
// holding "hh:nn:ss.zzz|[<thread id>]|<thread name>" (local time), then one Text item per
// frame named by its 1-based number, "[<address hex>] <routine> (ln: <line>) {ofpn: <offset
// from routine>} [ofln: <offset from line>]", or "Invalid proc location" for a frame without
// a symbol. Lines are 0: the binary carries no line table we read. With no stack at all the
// document is one unnamed String item "Unknown proc location".
IVqDataPtr DumpSimpleCallStackToVqData();

}  // namespace vq
