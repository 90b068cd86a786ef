// The camera frame records that the streams of one camera sub-stream brought last, by their
// bytes. Each user's login reads its own stream of a camera from the site, so a gateway with a
// hundred users watching a camera receives each of its frames a hundred times: the first stream
// that brings a record keeps it here, and every other stream that brings the same bytes takes
// that document instead of parsing its own (its packet, and the block its bytes lie in, go at
// once). A document is only ever read once it is shared, and its readers parse it once between
// them. What a stream makes of the record (its frame object, its order, its key-frame waits,
// its times) stays its own; only records of exactly the same bytes are shared.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "core/mem.h"
#include "data/features/stream_common.h"

namespace vq {

// Records kept per camera sub-stream: the streams of one camera are a few frames apart at most
// while they keep up (a reader more than half a second behind drops to its next key frame).
inline constexpr size_t kKnownFrameRecords = 32;

class TVqKnownFrameRecords {
 public:
  // The known document of the same bytes as `record` (a packet's document still in its byte
  // form), or `record` itself, kept from now on for the streams that bring its bytes next. A
  // document already parsed, or made item by item, is returned as it is. Any thread.
  IVqDataPtr Share(const IVqDataPtr& record);

  // Records found known, and records kept, since the start (for tests and logs).
  size_t Hits() const;
  size_t Kept() const;

 private:
  struct Entry {
    IVqMemPtr Bytes;  // the record's byte form, compared with the next ones
    IVqDataPtr Record;
  };
  mutable std::mutex FLock;
  std::array<Entry, kKnownFrameRecords> FEntries;
  size_t FNext = 0;  // the slot the next record kept goes to; the newest is the one before
  size_t FHits = 0, FKept = 0;
};
using TVqKnownFrameRecordsPtr = std::shared_ptr<TVqKnownFrameRecords>;

// The process's records of one camera sub-stream, shared by every stream of it while any holds
// them.
TVqKnownFrameRecordsPtr KnownFrameRecordsOf(const TGUID& site_id, const TGUID& camera_id, TVqStreamUsageType usage);

}  // namespace vq
