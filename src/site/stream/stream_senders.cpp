#include "site/stream/stream_senders.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/debug_log.h"
#include "platform/process.h"

namespace vq {

namespace {

// A stand-in sender idle this long (process clock) ends.
constexpr uint64_t kStandInIdleMs = 5000;
// The line that the stand-ins' cap bit is written at most this often (process clock).
constexpr uint64_t kStandInCapLogMs = 60000;
// A link that reports room again and again but takes nothing without waiting (a socket with no
// such write) would keep a sender and the room poller going round for ever: after this many
// such rounds in a row its sends wait instead. Another writer holding the link a moment costs
// a round or two.
constexpr int kFruitlessRoomRounds = 100;

size_t DefaultSenderThreads() {
  return std::clamp<size_t>(platform::UsableCpuCount() / 2, 2, 4);
}

}  // namespace

TVqStreamSenders::TVqStreamSenders(TVqStreamBindings& bindings, TVqStreamWriterCounters& counters,
                                   const TVqStreamWriterOptions& options)
    : bindings_(bindings),
      counters_(counters),
      options_(options),
      pool_size_(options.SenderThreads > 0 ? static_cast<size_t>(options.SenderThreads) : DefaultSenderThreads()),
      room_(std::make_unique<TVqRoomPoller>("TVqStreamWriterTCP Room")) {
  std::lock_guard<std::mutex> g(pool_lock_);
  for (size_t i = 0; i < pool_size_; ++i) StartSender();
}

void TVqStreamSenders::Terminate() {
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    terminated_ = true;
  }
  pool_cv_.notify_all();
  supervisor_cv_.notify_all();
}

void TVqStreamSenders::JoinAll() {
  // A sender still waiting for its link would block the join: that session goes now.
  std::unique_lock<std::mutex> l(pool_lock_);
  for (;;) {
    std::vector<IVqSessionPtr> waiting;
    bool all_done = true;
    for (auto& s : senders_) {
      all_done = all_done && s.done;
      if (!s.done && s.waiting) waiting.push_back(s.waiting->session);
    }
    if (all_done) break;
    l.unlock();
    for (auto& session : waiting) session->Disconnect();
    l.lock();
    pool_cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  l.unlock();
  for (auto& s : senders_) s.thread.join();
  // Its calls reach the bindings and the pool: it goes before them.
  room_.reset();
}

void TVqStreamSenders::PushReady(TVqStreamBindingPtr b) {
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    ready_.push_back(std::move(b));
  }
  pool_cv_.notify_one();
}

void TVqStreamSenders::SendOwn(const TVqStreamBindingPtr& b, IVqDataPtr packet, bool data) {
  TVqTryWrite result = TVqTryWrite::kNotSent;
  try {
    result = b->session->TrySendDatagram(kStreamDatagram, packet);
  } catch (const std::exception& e) {
    SendFailed(b, e);
    return;
  }
  Attempted(b, result, std::move(packet), data);
}

// What became of a send that does not wait (the writing thread's own or a sender's), made
// with b->sending set; no lock held. Sent, or the link did not take it whole: the packet
// goes back to the queue's front (kNotSent) or the link holds its rest (kPartial), and the
// binding waits for room.
void TVqStreamSenders::Attempted(const TVqStreamBindingPtr& b, TVqTryWrite result, IVqDataPtr packet, bool data) {
  bool watch = false;
  bool hand_over = false;
  bool give_up_watching = false;
  {
    TVqStreamShard& shard = bindings_.ShardOf(*b);
    std::lock_guard<std::mutex> g(shard.lock);
    b->sending = false;
    if (result != TVqTryWrite::kNotSent) {
      b->fruitless = 0;
    } else if (b->woken && ++b->fruitless == kFruitlessRoomRounds) {
      b->watchable = false;
      give_up_watching = true;
    }
    b->woken = false;
    if (result == TVqTryWrite::kSent) {
      ++shard.sent;
      TVqStreamBindings::Progressed(*b);
    } else if (!b->closed) {
      // Older than anything written meanwhile: it goes first.
      if (result == TVqTryWrite::kPartial) {
        b->finish = true;
      } else {
        b->queue.push_front({std::move(packet), data});
        if (data) ++b->data_queued;
      }
      if (b->stuck_since == 0) b->stuck_since = std::max<uint64_t>(Clock().TickMs(), 1);
      if (b->watchable) b->room_wait = watch = true;
    }
    if (!watch) hand_over = TVqStreamBindings::MarkReady(*b);
  }
  if (give_up_watching) {
    DebugPrintFmt("TVqStreamWriterTCP: the link of stream %s reports room but takes nothing without waiting: its "
                  "sends wait from now on",
                  GUIDToString(b->stream_id).c_str());
  }
  if (watch) hand_over = WaitForRoom(b);
  if (hand_over) PushReady(b);
}

void TVqStreamSenders::SendFailed(const TVqStreamBindingPtr& b, const std::exception& e) {
  DebugPrintException("Error in TVqStreamWriterTCP.SendDatagram: ", e);
  bool hand_over;
  {
    std::lock_guard<std::mutex> g(bindings_.ShardOf(*b).lock);
    b->sending = false;
    ++counters_.send_errors_;
    hand_over = TVqStreamBindings::MarkReady(*b);
  }
  if (hand_over) PushReady(b);
}

// Arms the watch of a binding marked as waiting for room. Its link cannot be watched: its
// sends wait from now on, and it goes back to the pool (true: the caller hands it over).
bool TVqStreamSenders::WaitForRoom(const TVqStreamBindingPtr& b) {
  if (b->session->WatchForRoom(*room_, [this, b] { OnRoom(b); })) return false;
  std::lock_guard<std::mutex> g(bindings_.ShardOf(*b).lock);
  b->room_wait = false;
  b->watchable = false;
  return TVqStreamBindings::MarkReady(*b);
}

// On the room poller's thread: the binding's link can take bytes again (or has failed).
void TVqStreamSenders::OnRoom(const TVqStreamBindingPtr& b) {
  bool hand_over;
  {
    std::lock_guard<std::mutex> g(bindings_.ShardOf(*b).lock);
    b->room_wait = false;
    b->woken = true;
    hand_over = TVqStreamBindings::MarkReady(*b);
  }
  if (hand_over) PushReady(b);
}

// pool_lock_ held.
void TVqStreamSenders::StartSender() {
  Sender& s = senders_.emplace_back();
  try {
    s.thread = std::thread([this, &s] { RunSender(s); });
  } catch (...) {
    senders_.pop_back();
    throw;
  }
  ++free_senders_;
}

void TVqStreamSenders::RunSender(Sender& self) {
  SetCurrentThreadName("TVqStreamWriterTCP Sender");
  std::unique_lock<std::mutex> l(pool_lock_);
  for (;;) {
    // A stand-in (the pool has more free senders than its size) ends after a while idle.
    const bool stand_in = free_senders_ > pool_size_;
    auto has_work = [&] { return terminated_ || !ready_.empty(); };
    if (stand_in) {
      if (!Clock().WaitFor(pool_cv_, l, kStandInIdleMs, has_work) && free_senders_ > pool_size_) break;
    } else {
      pool_cv_.wait(l, has_work);
    }
    if (terminated_) break;
    if (ready_.empty()) continue;
    TVqStreamBindingPtr b = std::move(ready_.front());
    ready_.pop_front();
    l.unlock();
    Serve(b, self);
    l.lock();
  }
  --free_senders_;
  self.done = true;
  l.unlock();
  pool_cv_.notify_all();
  supervisor_cv_.notify_all();
}

// Sends the binding's next packet (or the rest of its last) without waiting, then hands it
// back to the pool when more is queued: bindings take turns packet by packet. A link that
// cannot be watched for room gets a send that waits instead.
void TVqStreamSenders::Serve(const TVqStreamBindingPtr& b, Sender& self) {
  TVqStreamShard& shard = bindings_.ShardOf(*b);
  bool finish = false;
  bool data = false;
  bool watchable = true;
  IVqDataPtr packet;
  {
    std::lock_guard<std::mutex> g(shard.lock);
    b->ready = false;
    // A writer's own attempt under way, or a wait for room, hands the binding back when it ends.
    if (b->closed || b->sending || b->room_wait) return;
    finish = b->finish;
    if (finish) {
      b->finish = false;
    } else if (!b->queue.empty()) {
      packet = std::move(b->queue.front().packet);
      data = b->queue.front().data;
      if (data) --b->data_queued;
      b->queue.pop_front();
    } else {
      return;
    }
    b->sending = true;
    watchable = b->watchable;
  }
  IVqSession& session = *b->session;
  TVqTryWrite result = TVqTryWrite::kSent;
  try {
    result = finish ? session.TryFinishSend() : session.TrySendDatagram(kStreamDatagram, packet);
  } catch (const std::exception& e) {
    SendFailed(b, e);
    return;
  }
  if (watchable || result == TVqTryWrite::kSent) {
    Attempted(b, result, std::move(packet), data);
    return;
  }
  bool ok = true;
  try {
    WaitingFor(self, b);
    if (result == TVqTryWrite::kPartial) {
      session.FinishSend();
    } else {
      session.SendDatagram(kStreamDatagram, packet);
    }
  } catch (const std::exception& e) {
    ok = false;
    DebugPrintException("Error in TVqStreamWriterTCP.SendDatagram: ", e);
  }
  DoneWaiting(self);
  packet.reset();
  bool hand_over;
  {
    std::lock_guard<std::mutex> g(shard.lock);
    b->sending = false;
    if (ok) {
      ++shard.sent;
      TVqStreamBindings::Progressed(*b);
    } else {
      ++counters_.send_errors_;
    }
    hand_over = TVqStreamBindings::MarkReady(*b);
  }
  if (hand_over) PushReady(b);
}

// The sender is about to wait for the binding's link: it is watched against the deadline,
// and a stand-in takes its place among the free senders while the cap allows.
void TVqStreamSenders::WaitingFor(Sender& self, const TVqStreamBindingPtr& b) {
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    self.waiting = b;
    self.wait_started = Clock().TickMs();
    self.stalled = false;
    --free_senders_;
    if (free_senders_ >= pool_size_ || terminated_) return;
    const size_t running = static_cast<size_t>(
        std::count_if(senders_.begin(), senders_.end(), [](const Sender& s) { return !s.done; }));
    if (running >= pool_size_ + MaxStandIns()) {
      ++counters_.stand_ins_refused_;
      const uint64_t now = Clock().TickMs();
      if (cap_logged_ms_ != 0 && now - cap_logged_ms_ < kStandInCapLogMs) return;
      cap_logged_ms_ = std::max<uint64_t>(now, 1);
      waiting = running - free_senders_;
    } else {
      try {
        StartSender();
      } catch (const std::exception& e) {
        // The pool goes on one short until a wait ends; the send itself is not given up.
        DebugPrintException("TVqStreamWriterTCP: no stand-in sender: ", e);
      }
      return;
    }
  }
  DebugPrintFmt("TVqStreamWriterTCP: %zu senders wait on links that cannot be watched for room, and the %zu "
                "stand-ins allowed are running: other streams wait for a sender until a wait ends",
                waiting, MaxStandIns());
}

size_t TVqStreamSenders::MaxStandIns() const {
  return options_.MaxStandIns > 0 ? static_cast<size_t>(options_.MaxStandIns) : pool_size_;
}

void TVqStreamSenders::DoneWaiting(Sender& self) {
  std::lock_guard<std::mutex> g(pool_lock_);
  if (!self.waiting) return;
  self.waiting.reset();
  ++free_senders_;
}

bool TVqStreamSenders::Sweep(uint64_t wait_ms, uint64_t deadline_ms, std::vector<TVqStreamBindingPtr>& stalled,
                             std::vector<std::thread>& finished) {
  std::unique_lock<std::mutex> l(pool_lock_);
  if (terminated_) return false;
  Clock().WaitFor(supervisor_cv_, l, wait_ms, [&] { return terminated_ || AnyDone(); });
  const uint64_t now = Clock().TickMs();
  for (auto& s : senders_) {
    if (s.waiting && !s.stalled && now - s.wait_started > deadline_ms) {
      s.stalled = true;
      stalled.push_back(s.waiting);
    }
  }
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (it->done && !terminated_) {
      finished.push_back(std::move(it->thread));
      it = senders_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

// pool_lock_ held.
bool TVqStreamSenders::AnyDone() const {
  for (auto& s : senders_)
    if (s.done) return true;
  return false;
}

}  // namespace vq
