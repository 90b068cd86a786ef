/*
 * Lets the streams of one camera sub-stream reuse a record's document by comparing packed bytes
 * against a fixed ring. A stream gets its table from KnownFrameRecordsOf and then passes each
 * record through Share, which searches before it stores. The map of tables has a lock of its own,
 * so streams of different sub-streams contend only while fetching a table.
 */
#include "live/known_frame_records.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "data/vq_data.h"
#include "data/vq_data_packed.h"

namespace vq {

namespace {

bool SameBytes(const IVqMem& a, const uint8_t* b, size_t size) {
  return a.GetSize() == size && std::memcmp(a.GetMemory(), b, size) == 0;
}

struct Key {
  TGUID Site, Camera;
  TVqStreamUsageType Usage;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    return GUIDHash{}(k.Camera) ^ (GUIDHash{}(k.Site) * 31) ^ static_cast<size_t>(k.Usage);
  }
};

std::mutex g_tables_lock;
// Weak: a camera nobody watches any more keeps nothing. Swept of the ended ones as it grows.
std::unordered_map<Key, std::weak_ptr<TVqKnownFrameRecords>, KeyHash> g_tables;
size_t g_sweep_at = 64;

}  // namespace

IVqDataPtr TVqKnownFrameRecords::Share(const IVqDataPtr& record) {
  if (!record) return record;
  IVqMemPtr bytes = GetPackedBlock(*record);
  if (!bytes || bytes->GetSize() == 0) return record;
  const uint8_t* data = bytes->GetMemory();
  const size_t size = bytes->GetSize();
  std::lock_guard<std::mutex> g(FLock);
  // Newest first: the streams of a camera mostly bring what another brought a moment ago.
  for (size_t i = 1; i <= kKnownFrameRecords; ++i) {
    // Adding the ring size first keeps the unsigned index from wrapping: with FNext 0 and i 1 this
    // reads slot 31.
    const Entry& e = FEntries[(FNext + kKnownFrameRecords - i) % kKnownFrameRecords];
    // Slots fill in order and are never cleared, so an empty one means nothing older follows.
    if (!e.Record) break;
    if (SameBytes(*e.Bytes, data, size)) {
      ++FHits;
      return e.Record;
    }
  }
  // Once the ring is full, this slot holds the oldest entry, which is replaced.
  FEntries[FNext] = Entry{std::move(bytes), record};
  FNext = (FNext + 1) % kKnownFrameRecords;
  ++FKept;
  return record;
}

size_t TVqKnownFrameRecords::Hits() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHits;
}

size_t TVqKnownFrameRecords::Kept() const {
  std::lock_guard<std::mutex> g(FLock);
  return FKept;
}

TVqKnownFrameRecordsPtr KnownFrameRecordsOf(const TGUID& site_id, const TGUID& camera_id, TVqStreamUsageType usage) {
  std::lock_guard<std::mutex> g(g_tables_lock);
  std::weak_ptr<TVqKnownFrameRecords>& slot = g_tables[Key{site_id, camera_id, usage}];
  TVqKnownFrameRecordsPtr table = slot.lock();
  if (!table) {
    table = std::make_shared<TVqKnownFrameRecords>();
    slot = table;
  }
  if (g_tables.size() >= g_sweep_at) {
    std::erase_if(g_tables, [](const auto& entry) { return entry.second.expired(); });
    // With 40 entries left the next sweep waits for 80, so its cost stays spread over many
    // insertions.
    g_sweep_at = std::max<size_t>(64, g_tables.size() * 2);
  }
  return table;
}

}  // namespace vq
