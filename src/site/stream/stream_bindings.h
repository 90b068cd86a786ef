// The stream writer's bindings: which session each stream ID is bound to, and what is queued
// for it. Bindings live in shards by stream ID, each with its own lock: writes to different
// streams rarely meet on one. A session index (its own lock, always taken before a shard's)
// finds a session's binding for the rare calls that name a session.
//
// A stream ID belongs to the login that bound it first until its last binding ends: a binding
// or a close from another login is refused (counted, logged, raised to the request).
//
// Ownership: the writer holds the bindings; each binding holds its session (fixed for the
// binding's life), the pool's ready list and the room poller's watches hold bindings too, so a
// binding ended while one of them has it stays whole until they let it go.
// Threading: any thread. A binding's state is under its shard's lock; the lock order is the
// writer's unbound-session list, then the index, then a shard, then the sender pool's lock.
// Failures: a refused binding or close raises Exception with the stream named; an ended binding
// (closed) takes nothing more, and whoever holds it finds so under the shard's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "site/stream/stream_writer_options.h"

namespace vq {

inline constexpr char kStreamDatagram[] = "Stream";
// Every frame written looks its stream up in its shard: with a few hundred phones watching,
// 16 shards had dozens of bindings each to walk on every frame.
inline constexpr size_t kStreamShardCount = 64;

// The writer's counts, raised by each of its parts; read by GetStats.
struct TVqStreamWriterCounters {
  std::atomic<uint64_t> dropped_data_{0}, frame_overflows_{0}, dropped_frames_{0}, send_errors_{0},
      stalled_sessions_{0}, refused_bindings_{0}, refused_writes_{0}, stopped_reading_{0}, stand_ins_refused_{0};
};

struct TVqStreamBinding {
  TVqStreamBinding(const TGUID& id, IVqSessionPtr bound, const void* by, size_t in_shard)
      : stream_id(id), session(std::move(bound)), owner(by), shard(in_shard) {}
  // Fixed for the binding's life: whoever holds the binding may use its session without a
  // reference of its own, and a frame's send touches no count of the session's.
  const TGUID stream_id;
  const IVqSessionPtr session;
  const void* const owner;  // the login that bound it
  const size_t shard;
  // The rest under the shard's lock.
  struct Queued {
    IVqDataPtr packet;
    bool data;  // not a frame
  };
  std::deque<Queued> queue;
  size_t data_queued = 0;     // packets of the queue that are not frames
  uint64_t data_dropped = 0;  // non-frame packets dropped on this binding
  bool drop = false;
  bool closed = false;     // ended: nothing more is sent
  bool sending = false;    // a sender's send or a writer's own attempt is under way
  bool finish = false;     // an attempt left the rest of its packet in the link
  bool ready = false;      // waiting in the pool's ready list
  bool room_wait = false;  // waiting on the room poller for its link to take bytes
  bool watchable = true;   // false: its link cannot be watched, and its sends wait
  bool woken = false;      // the room poller handed it back, and no send has been tried since
  int fruitless = 0;       // tries in a row right after a wake that took nothing
  // When a send first found the link without room since the link last took a whole packet
  // (process clock; 0: it takes them), and whether the line saying its peer stopped reading
  // has been written since the binding last had nothing queued.
  uint64_t stuck_since = 0;
  bool stop_logged = false;
};
using TVqStreamBindingPtr = std::shared_ptr<TVqStreamBinding>;

struct TVqStreamShard {
  mutable std::mutex lock;
  // Whole packets its bindings' links took, under the lock: a count of the whole writer, which
  // every frame of every stream raised, moved between the CPUs that send with each frame.
  uint64_t sent = 0;
  // In the order bound: the earliest of a stream ID decides. The ID beside each binding: a
  // lookup walks one array instead of every binding's own memory.
  struct Entry {
    TGUID stream_id;
    TVqStreamBindingPtr binding;
  };
  std::vector<Entry> bindings;
};

class TVqStreamBindings {
 public:
  explicit TVqStreamBindings(TVqStreamWriterCounters& counters) : counters_(counters) {}

  static size_t ShardIndex(const TGUID& stream_id) { return GUIDHash()(stream_id) % kStreamShardCount; }
  TVqStreamShard& ShardOf(const TGUID& stream_id) { return shards_[ShardIndex(stream_id)]; }
  TVqStreamShard& ShardOf(const TVqStreamBinding& b) { return shards_[b.shard]; }

  // Earliest binding of the stream ID; the shard's lock held.
  static TVqStreamBindingPtr Find(const TVqStreamShard& shard, const TGUID& stream_id);

  // The shard's lock held.
  static void Queue(TVqStreamBinding& b, IVqDataPtr packet, bool data);
  // The shard's lock held. Whether the binding has work for the pool that nobody has taken up;
  // if so it is marked, and the caller hands it over to the pool once the lock is let go.
  static bool MarkReady(TVqStreamBinding& b);
  // The shard's lock held. Whether an idle binding is taken for the writing thread's own send
  // (marked as a send under way, so packets written meanwhile queue behind it); false when busy.
  static bool TakeIdle(TVqStreamBinding& b);
  // The shard's lock held: the link took a whole packet. A peer logged as stopped counts as
  // reading again once it has caught up, so a link that takes a packet now and then after it
  // stopped is not logged again and again.
  static void Progressed(TVqStreamBinding& b);
  // The shard's lock held, at a drop: the ms the binding's link has taken no packet for when
  // the line saying its peer stopped reading is due now (once until it reads again), else 0.
  uint64_t StopLineDue(TVqStreamBinding& b);
  static void LogStoppedReading(const TVqStreamBinding& b, uint64_t for_ms);

  // `owner` null: unchecked; else the earliest binding must be owner's.
  bool IsBound(const TGUID& stream_id, const void* owner);
  bool IsBound(const IVqSessionPtr& session) const;
  // Binds the session to stream_id; raises when the stream belongs to another login.
  void AddSession(const TGUID& stream_id, const IVqSessionPtr& session);
  // Ends the earliest binding of stream_id for a close from `requester`; returns its session.
  IVqSessionPtr CloseStream(const TGUID& stream_id, const IVqSessionPtr& requester);
  bool RemoveSession(const IVqSessionPtr& session);
  // Ends the binding unless it has ended already.
  void RetireIfOpen(const TVqStreamBindingPtr& b);
  void RetireAll();

  size_t Count() const;
  // Adds what the shards count (sent, queued, waiting for room) to `stats`.
  void AddStats(TVqStreamWriterStats& stats) const;

 private:
  static const void* OwnerOf(const IVqSessionPtr& session);
  // Ends a binding: nothing more is sent on it, and a send under way is its last. The index's
  // and the shard's locks held.
  void Retire(TVqStreamShard& shard, TVqStreamBindingPtr b);

  TVqStreamWriterCounters& counters_;
  mutable std::mutex index_lock_;  // before any shard's
  std::unordered_map<const IVqSession*, TVqStreamBindingPtr> by_session_;
  std::array<TVqStreamShard, kStreamShardCount> shards_;
};

}  // namespace vq
