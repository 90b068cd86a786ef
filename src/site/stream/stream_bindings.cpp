/*
 * Keeps the stream bindings in two views, by stream ID in the shards and by session in the index,
 * and decides which binding may be sent on. Adding and retiring change both views under the
 * index's lock and then the shard's, so they agree about what is open. The flags of a binding let
 * one party at a time take up its work: a writing thread takes an idle one, and one with work
 * waiting goes to the pool. Retiring empties the queue and marks the binding closed for whoever
 * still holds it.
 */
#include "site/stream/stream_bindings.h"

#include <algorithm>
#include <string>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// A binding whose link has taken no whole packet for this long (process clock) is logged once,
// at its next drop, as one whose peer stopped reading.
constexpr uint64_t kStoppedReadingMs = 5000;

}  // namespace

TVqStreamBindingPtr TVqStreamBindings::Find(const TVqStreamShard& shard, const TGUID& stream_id) {
  for (auto& e : shard.bindings)
    if (e.stream_id == stream_id) return e.binding;
  return nullptr;
}

void TVqStreamBindings::Queue(TVqStreamBinding& b, IVqDataPtr packet, bool data) {
  b.queue.push_back({std::move(packet), data});
  if (data) ++b.data_queued;
}

bool TVqStreamBindings::MarkReady(TVqStreamBinding& b) {
  // An empty queue still counts as work while finish is set, because the rest of a packet is
  // waiting in the link. The other flags mean that somebody already has the binding or that it
  // waits for room.
  if (b.closed || b.sending || b.ready || b.room_wait || (!b.finish && b.queue.empty())) return false;
  b.ready = true;
  return true;
}

bool TVqStreamBindings::TakeIdle(TVqStreamBinding& b) {
  // Anything queued or unfinished must go out first, so a direct send is allowed only when nothing
  // is ahead of it; otherwise packets would overtake each other.
  if (b.closed || b.sending || b.finish || b.ready || b.room_wait || !b.queue.empty()) return false;
  b.sending = true;
  return true;
}

void TVqStreamBindings::Progressed(TVqStreamBinding& b) {
  b.stuck_since = 0;
  // A packet taken while others still wait resets the clock but not the logged mark, so a slow
  // link does not earn a new line each time.
  if (b.queue.empty()) b.stop_logged = false;
}

uint64_t TVqStreamBindings::StopLineDue(TVqStreamBinding& b) {
  if (b.stuck_since == 0 || b.stop_logged) return 0;
  const uint64_t now = Clock().TickMs();
  // With stuck_since at 1000, a drop at 5999 gives 4999 and returns 0; one at 6000 returns 5000
  // and marks the line as logged.
  if (now - b.stuck_since < kStoppedReadingMs) return 0;
  b.stop_logged = true;
  ++counters_.stopped_reading_;
  return std::max<uint64_t>(now - b.stuck_since, 1);
}

void TVqStreamBindings::LogStoppedReading(const TVqStreamBinding& b, uint64_t for_ms) {
  const IVqLoginPtr login = b.session->GetLogin();
  DebugPrintFmt("TVqStreamWriterTCP: the peer of stream %s (%s, login %s) stopped reading: its link has taken "
                "nothing for %llu ms; the stream's frames are dropped until it reads again",
                GUIDToString(b.stream_id).c_str(), b.session->GetPeerHost().NetworkAddress.ToString().c_str(),
                login ? login->GetLoginName().c_str() : "(none)", static_cast<unsigned long long>(for_ms));
}

bool TVqStreamBindings::IsBound(const TGUID& stream_id, const void* owner) {
  TVqStreamShard& shard = ShardOf(stream_id);
  std::lock_guard<std::mutex> g(shard.lock);
  const TVqStreamBindingPtr b = Find(shard, stream_id);
  return b && (!owner || b->owner == owner);
}

bool TVqStreamBindings::IsBound(const IVqSessionPtr& session) const {
  std::lock_guard<std::mutex> g(index_lock_);
  return by_session_.count(session.get()) != 0;
}

// Sessions that share a login object count as one owner; a session without a login is its own
// owner. The pointer serves only for comparison.
const void* TVqStreamBindings::OwnerOf(const IVqSessionPtr& session) {
  IVqLoginPtr login = session->GetLogin();
  return login ? static_cast<const void*>(login.get()) : static_cast<const void*>(session.get());
}

void TVqStreamBindings::AddSession(const TGUID& stream_id, const IVqSessionPtr& session) {
  const void* owner = OwnerOf(session);
  {
    // The block ends before the refusal is logged and raised, so neither happens under the locks.
    std::lock_guard<std::mutex> gi(index_lock_);
    TVqStreamShard& shard = ShardOf(stream_id);
    std::lock_guard<std::mutex> g(shard.lock);
    const TVqStreamBindingPtr first = Find(shard, stream_id);
    // The same owner may bind a stream more than once. New bindings go to the back, so the
    // earliest stays the one Find returns.
    if (!first || first->owner == owner) {
      auto b = std::make_shared<TVqStreamBinding>(stream_id, session, owner, ShardIndex(stream_id));
      shard.bindings.push_back({stream_id, b});
      by_session_[session.get()] = std::move(b);
      return;
    }
    ++counters_.refused_bindings_;
  }
  DebugPrintFmt("TVqStreamWriter: CreateTCPStream for stream %s refused: the stream belongs to another login",
                GUIDToString(stream_id).c_str());
  throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
}

IVqSessionPtr TVqStreamBindings::CloseStream(const TGUID& stream_id, const IVqSessionPtr& requester) {
  const void* owner = OwnerOf(requester);
  {
    std::lock_guard<std::mutex> gi(index_lock_);
    TVqStreamShard& shard = ShardOf(stream_id);
    std::lock_guard<std::mutex> g(shard.lock);
    const TVqStreamBindingPtr b = Find(shard, stream_id);
    // Closing an unknown stream is no error; the caller gets null.
    if (!b) return nullptr;
    if (b->owner == owner) {
      // Only the earliest binding ends. If the stream has another, that one is now found first,
      // and a further close ends it.
      Retire(shard, b);
      return b->session;
    }
    ++counters_.refused_bindings_;
  }
  DebugPrintFmt("TVqStreamWriter: CloseTCPStream for stream %s refused: the stream belongs to another login",
                GUIDToString(stream_id).c_str());
  throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
}

bool TVqStreamBindings::RemoveSession(const IVqSessionPtr& session) {
  std::lock_guard<std::mutex> gi(index_lock_);
  auto it = by_session_.find(session.get());
  if (it == by_session_.end()) return false;
  // A copy, since Retire erases the index entry that the iterator points to.
  const TVqStreamBindingPtr b = it->second;
  TVqStreamShard& shard = shards_[b->shard];
  std::lock_guard<std::mutex> g(shard.lock);
  Retire(shard, b);
  return true;
}

void TVqStreamBindings::RetireIfOpen(const TVqStreamBindingPtr& b) {
  std::lock_guard<std::mutex> gi(index_lock_);
  TVqStreamShard& shard = shards_[b->shard];
  std::lock_guard<std::mutex> g(shard.lock);
  // Closed is tested under the locks, as another thread may have retired the binding meanwhile,
  // and Retire must not run twice for one binding.
  if (!b->closed) Retire(shard, b);
}

// The binding is taken by value because RetireAll passes the very entry that is erased here; a
// reference would dangle before the index is updated.
void TVqStreamBindings::Retire(TVqStreamShard& shard, TVqStreamBindingPtr b) {
  b->closed = true;
  b->queue.clear();
  b->data_queued = 0;
  // The binding must still be in this shard: erasing the end iterator, when nothing is found, is
  // undefined.
  shard.bindings.erase(std::find_if(shard.bindings.begin(), shard.bindings.end(),
                                    [&](const TVqStreamShard::Entry& e) { return e.binding == b; }));
  by_session_.erase(b->session.get());
}

void TVqStreamBindings::RetireAll() {
  std::lock_guard<std::mutex> gi(index_lock_);
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard.lock);
    while (!shard.bindings.empty()) Retire(shard, shard.bindings.front().binding);
  }
}

size_t TVqStreamBindings::Count() const {
  std::lock_guard<std::mutex> g(index_lock_);
  return by_session_.size();
}

// Shards are locked one after another, so the sums are not a picture of a single moment. The
// values are added to what the caller's stats already hold.
void TVqStreamBindings::AddStats(TVqStreamWriterStats& s) const {
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard.lock);
    s.Sent += shard.sent;
    for (auto& e : shard.bindings) {
      s.QueuedNow += e.binding->queue.size();
      if (e.binding->room_wait) ++s.WaitingForRoom;
    }
  }
}

}  // namespace vq
