// The stream writer. Bindings live in shards by stream ID, each with its own lock: writes to
// different streams rarely meet on one. A session index (its own lock, always taken before a
// shard's) finds a session's binding for the rare calls that name a session; the unbound-session
// list has its own lock, taken before both.
//
// No binding owns a thread. A small pool of senders serves the bindings that have packets
// queued, one packet at a time in turn, so a binding is served by at most one sender and its
// packets stay in order. Every send is a write that never waits, on plain and TLS links alike:
// what the link does not take (the whole packet, back at the queue's front, or the rest of it,
// which the link holds and sends before anything else) waits for the link's room on the
// writer's room poller, which hands the binding back to the pool once the link can take bytes
// again. Meanwhile its packets queue and drop by the rules, and a binding whose link has taken
// no packet for kStoppedReadingMs says once in the log that its peer stopped reading: such a
// peer costs its queue and no thread, and holds up no other stream. Its link stays until its
// own keep-alive, or its peer, ends it.
//
// Only a session whose link cannot be watched is sent to with sends that wait; while a sender
// waits so, the pool starts a stand-in, at most the pool's size of them (the cap is logged, at
// most once a minute; past it the pool is short until a wait ends). Stand-ins end once they
// have been idle for a while. A supervisor thread drops such a session whose send is stuck past
// the deadline (process clock), and joins the senders that have ended.
//
// A packet written while its binding is idle (nothing queued, nothing being sent) is sent by
// the writing thread itself, as far as the link takes it without waiting: handing every frame
// to a sender costs two switches a frame, and a link that keeps up has room for it. What the
// link does not take goes to the pool as a queued packet would (the whole packet back at the
// queue's front, or the rest the link holds, which is finished before anything else), so the
// writing thread is never held up by a slow peer.
#include "site/stream/stream_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm/session/session_intf.h"
#include "comm/transport/room_poller.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/features/stream_common.h"
#include "data/vq_data.h"
#include "platform/process.h"

namespace vq {

int32_t EffectiveFrameBufferSize(int32_t configured) noexcept {
  return configured > 0 ? configured : kDefaultSendFrameBufferSize;
}

IVqDataPtr BuildStreamPacket(const std::string& stream_class, const IVqDataPtr& data) {
  IVqDataPoolPtr pool = data ? data->GetPool() : nullptr;
  IVqDataPtr packet = pool ? CreateVqDataFromPool(pool) : CreateVqData();
  packet->WriteString("StreamClass", stream_class);
  if (data) packet->WriteVqData("Data", data);
  return packet;
}

namespace {

constexpr char kCreateTCPStream[] = "CreateTCPStream";
constexpr char kCloseTCPStream[] = "CloseTCPStream";
constexpr char kStreamDatagram[] = "Stream";
// Every frame written looks its stream up in its shard: with a few hundred phones watching,
// 16 shards had dozens of bindings each to walk on every frame.
constexpr size_t kShardCount = 64;
// A stand-in sender idle this long (process clock) ends.
constexpr uint64_t kStandInIdleMs = 5000;
// A binding whose link has taken no whole packet for this long (process clock) is logged once,
// at its next drop, as one whose peer stopped reading.
constexpr uint64_t kStoppedReadingMs = 5000;
// The line that the stand-ins' cap bit is written at most this often (process clock).
constexpr uint64_t kStandInCapLogMs = 60000;
// A link that reports room again and again but takes nothing without waiting (a socket with no
// such write) would keep a sender and the room poller going round for ever: after this many
// such rounds in a row its sends wait instead. Another writer holding the link a moment costs
// a round or two.
constexpr int kFruitlessRoomRounds = 100;
// What a bound session's link may keep queued in the system unsent. The system's own buffer
// grows to megabytes for a link whose peer has stopped reading (4 MiB each on Linux by
// default): the writer would learn of it only after minutes of a phone's video at quality 30,
// and 200 such phones held 785 MB of the machine's TCP memory, whose pressure mark (past which
// the kernel squeezes every link) was 1.5 GB. Bounded, the writer's queue and its drop rules
// hold the backlog instead, and what is sent and not yet acknowledged still follows the peer's
// window.
constexpr uint32_t kSendBacklogBytes = 128 * 1024;

[[noreturn]] void RaiseConnectionNotAvailable() { throw Exception("Connection not available."); }

struct Binding {
  Binding(const TGUID& id, IVqSessionPtr bound, const void* by, size_t in_shard)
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
using BindingPtr = std::shared_ptr<Binding>;

struct Shard {
  mutable std::mutex lock;
  // Whole packets its bindings' links took, under the lock: a count of the whole writer, which
  // every frame of every stream raised, moved between the CPUs that send with each frame.
  uint64_t sent = 0;
  // In the order bound: the earliest of a stream ID decides. The ID beside each binding: a
  // lookup walks one array instead of every binding's own memory.
  struct Entry {
    TGUID stream_id;
    BindingPtr binding;
  };
  std::vector<Entry> bindings;
};

// One thread of the pool; under the pool's lock.
struct Sender {
  std::thread thread;
  BindingPtr waiting;  // the binding whose send waits for its link, null when none
  uint64_t wait_started = 0;
  bool stalled = false;  // its waiting send passed the deadline (logged once)
  bool done = false;     // the thread has returned; join will not block
};

class StreamWriterImpl;

// The receiver of every "Stream" session; weak, so open sessions never keep the writer alive.
class WriterSessionEvents final : public IVqSessionEvents {
 public:
  explicit WriterSessionEvents(std::weak_ptr<StreamWriterImpl> writer) : writer_(std::move(writer)) {}
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr& datagram) override;
  void OnDisconnect(const IVqSessionPtr& session) override;

 private:
  std::weak_ptr<StreamWriterImpl> writer_;
};

size_t DefaultSenderThreads() {
  return std::clamp<size_t>(platform::UsableCpuCount() / 2, 2, 4);
}

class StreamWriterImpl final : public IVqStreamWriterControl,
                           public IVqSessionManager,
                           public std::enable_shared_from_this<StreamWriterImpl> {
 public:
  StreamWriterImpl(IVqCommunicationPtr communication, const TVqStreamWriterOptions& options)
      : communication_(std::move(communication)),
        options_(options),
        pool_size_(options.SenderThreads > 0 ? static_cast<size_t>(options.SenderThreads) : DefaultSenderThreads()),
        room_(std::make_unique<TVqRoomPoller>("TVqStreamWriterTCP Room")) {
    {
      std::lock_guard<std::mutex> g(pool_lock_);
      for (size_t i = 0; i < pool_size_; ++i) StartSender();
    }
    supervisor_ = std::thread([this] { Supervise(); });
  }

  ~StreamWriterImpl() override {
    RetireAll();
    {
      std::lock_guard<std::mutex> g(pool_lock_);
      terminated_ = true;
    }
    pool_cv_.notify_all();
    supervisor_cv_.notify_all();
    supervisor_.join();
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

  // IVqStreamWriter
  void WriteTCPStream(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) override {
    QueueData(stream_id, nullptr, BuildStreamPacket(stream_class, data));
  }

  void WriteTCPFrame(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data,
                     bool key_frame) override {
    QueueFrame(stream_id, nullptr, BuildStreamPacket(stream_class, data), key_frame);
  }

  // What became of one write.
  enum class Outcome { Queued, Dropped, Unbound, Refused };

  // `owner` null: unchecked; else the earliest binding must be owner's.
  bool IsBound(const TGUID& stream_id, const void* owner) {
    Shard& shard = ShardOf(stream_id);
    std::lock_guard<std::mutex> g(shard.lock);
    const BindingPtr b = Find(shard, stream_id);
    return b && (!owner || b->owner == owner);
  }

  Outcome QueueData(const TGUID& stream_id, const void* owner, IVqDataPtr packet) {
    Shard& shard = ShardOf(stream_id);
    uint64_t dropped = 0;
    uint64_t stopped_for = 0;
    BindingPtr b;
    bool own_send = false;
    bool hand_over = false;
    {
      std::lock_guard<std::mutex> g(shard.lock);
      b = Find(shard, stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++refused_writes_;
        return Outcome::Refused;
      }
      if (b->data_queued >= kStreamDataQueueLimit) {
        dropped = ++b->data_dropped;
        ++dropped_data_;
        stopped_for = StopLineDue(*b);
      } else if (!(own_send = TakeIdle(*b))) {
        Queue(*b, std::move(packet), true);
        hand_over = MarkReady(*b);
      }
    }
    if (own_send) {
      SendOwn(b, std::move(packet), true);
      return Outcome::Queued;
    }
    if (!dropped) {
      if (hand_over) PushReady(b);
      return Outcome::Queued;
    }
    DebugPrintFmt("Drop stream data: %s (%llu dropped on this stream)", GUIDToString(stream_id).c_str(),
                  static_cast<unsigned long long>(dropped));
    if (stopped_for) LogStoppedReading(*b, stopped_for);
    return Outcome::Dropped;
  }

  Outcome QueueFrame(const TGUID& stream_id, const void* owner, IVqDataPtr packet, bool key_frame) {
    const size_t limit = static_cast<size_t>(EffectiveFrameBufferSize(options_.FrameBufferSize));
    Shard& shard = ShardOf(stream_id);
    bool queued = false;
    bool hand_over = false;
    uint64_t stopped_for = 0;
    BindingPtr b;
    bool own_send = false;
    {
      std::unique_lock<std::mutex> g(shard.lock);
      b = Find(shard, stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++refused_writes_;
        return Outcome::Refused;
      }
      if (key_frame) b->drop = false;
      if (b->drop) {
        ++dropped_frames_;
        stopped_for = StopLineDue(*b);
        g.unlock();
        if (stopped_for) LogStoppedReading(*b, stopped_for);
        return Outcome::Dropped;
      }
      if (b->queue.size() - b->data_queued < limit) {
        if (!(own_send = TakeIdle(*b))) {
          Queue(*b, std::move(packet), false);
          hand_over = MarkReady(*b);
        }
        queued = true;
      } else {
        b->drop = true;
        ++frame_overflows_;
        ++dropped_frames_;
        stopped_for = StopLineDue(*b);
      }
    }
    if (own_send) {
      SendOwn(b, std::move(packet), false);
      return Outcome::Queued;
    }
    if (queued) {
      if (hand_over) PushReady(b);
      return Outcome::Queued;
    }
    DebugPrintFmt("[WriteFrameAsync] Drop frame / overflow: %s", GUIDToString(stream_id).c_str());
    if (stopped_for) LogStoppedReading(*b, stopped_for);
    return Outcome::Dropped;
  }

  IVqFrameSinkPtr OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr& login) override;

  bool WriteTCPStreamSync(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) override {
    IVqDataPtr packet = BuildStreamPacket(stream_class, data);
    IVqSessionPtr session;
    {
      Shard& shard = ShardOf(stream_id);
      std::lock_guard<std::mutex> g(shard.lock);
      const BindingPtr b = Find(shard, stream_id);
      if (!b) return false;
      session = b->session;
    }
    try {
      session->SendDatagram(kStreamDatagram, packet);
      return true;
    } catch (const std::exception& e) {
      DebugPrintExceptionFmt(e, "Error in TVqStreamWriterTCP.WriteStreamSync(%s): ", stream_class.c_str());
      RemoveSession(session);
      return false;
    }
  }

  void Start() override { communication_->RegisterSessionManager(kStreamSessionKey, shared_from_this()); }

  void Stop() override {
    communication_->UnregisterSessionManager(kStreamSessionKey);
    RetireAll();
  }

  TVqStreamWriterStats GetStats() const override {
    TVqStreamWriterStats s;
    s.Sent = 0;
    s.DroppedData = dropped_data_;
    s.FrameOverflows = frame_overflows_;
    s.DroppedFrames = dropped_frames_;
    s.SendErrors = send_errors_;
    s.StalledSessions = stalled_sessions_;
    s.RefusedBindings = refused_bindings_;
    s.RefusedWrites = refused_writes_;
    s.StoppedReading = stopped_reading_;
    s.StandInsRefused = stand_ins_refused_;
    for (auto& shard : shards_) {
      std::lock_guard<std::mutex> g(shard.lock);
      s.Sent += shard.sent;
      for (auto& e : shard.bindings) {
        s.QueuedNow += e.binding->queue.size();
        if (e.binding->room_wait) ++s.WaitingForRoom;
      }
    }
    return s;
  }
  size_t GetBindingCount() const override {
    std::lock_guard<std::mutex> g(index_lock_);
    return by_session_.size();
  }

  // IVqSessionManager: every "Stream" session is accepted; it is checked when it binds.
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr&) override {
    std::weak_ptr<StreamWriterImpl> self = weak_from_this();
    TVqSessionAdmission admission;
    admission.Events = std::make_shared<WriterSessionEvents>(self);
    admission.OnConnected = [self](const IVqSessionPtr& session) {
      if (auto w = self.lock()) {
        std::lock_guard<std::mutex> g(w->unused_lock_);
        w->unused_.push_back(session);
      }
    };
    return admission;
  }

  void HandleRequest(const IVqRequestPtr& request) {
    IVqSessionPtr session = request->GetSession();
    const std::string command = request->GetCommand();
    {
      std::lock_guard<std::mutex> g(unused_lock_);
      auto it = std::find(unused_.begin(), unused_.end(), session);
      if (it != unused_.end()) {
        if (command != kCreateTCPStream) RaisePlainUnknownCommand(command);
        const TGUID stream_id = StreamIDOf(request);
        LimitBacklog(*session);
        AddSession(stream_id, session);
        unused_.erase(it);
        request->SendResponse(CreateVqData());
        return;
      }
    }
    if (command == kCloseTCPStream) {
      const TGUID stream_id = StreamIDOf(request);
      IVqSessionPtr closed = CloseStream(stream_id, session);
      request->SendResponse(CreateVqData());
      if (closed) closed->Disconnect();
      return;
    }
    if (IsBound(session)) RaisePlainUnknownCommand(command);
    RaiseConnectionNotAvailable();
  }

  void HandleDatagram(const IVqDatagramPtr& datagram) {
    IVqSessionPtr session = datagram->GetSession();
    {
      std::lock_guard<std::mutex> g(unused_lock_);
      if (std::find(unused_.begin(), unused_.end(), session) != unused_.end())
        RaisePlainUnknownCommand(datagram->GetCommand());
    }
    if (IsBound(session)) RaisePlainUnknownCommand(datagram->GetCommand());
    RaiseConnectionNotAvailable();
  }

  void HandleDisconnect(const IVqSessionPtr& session) {
    {
      std::lock_guard<std::mutex> g(unused_lock_);
      auto it = std::find(unused_.begin(), unused_.end(), session);
      if (it != unused_.end()) {
        unused_.erase(it);
        return;
      }
    }
    RemoveSession(session);
  }

 private:
  static TGUID StreamIDOf(const IVqRequestPtr& request) {
    IVqDataPtr doc = request->GetData();
    return doc ? doc->ReadGUID("StreamID") : TGUID{};
  }
  // A link whose limit cannot be set only buffers more in the system; its stream goes on.
  static void LimitBacklog(IVqSession& session) {
    try {
      session.SetSendBacklogLimit(kSendBacklogBytes);
    } catch (const std::exception& e) {
      DebugPrintException("TVqStreamWriter: the send backlog limit of a stream's link cannot be set: ", e);
    }
  }
  static const void* OwnerOf(const IVqSessionPtr& session) {
    IVqLoginPtr login = session->GetLogin();
    return login ? static_cast<const void*>(login.get()) : static_cast<const void*>(session.get());
  }

  static size_t ShardIndex(const TGUID& stream_id) { return GUIDHash()(stream_id) % kShardCount; }
  Shard& ShardOf(const TGUID& stream_id) { return shards_[ShardIndex(stream_id)]; }

  // Earliest binding of the stream ID; the shard's lock held.
  static BindingPtr Find(const Shard& shard, const TGUID& stream_id) {
    for (auto& e : shard.bindings)
      if (e.stream_id == stream_id) return e.binding;
    return nullptr;
  }

  // The shard's lock held.
  static void Queue(Binding& b, IVqDataPtr packet, bool data) {
    b.queue.push_back({std::move(packet), data});
    if (data) ++b.data_queued;
  }

  // The shard's lock held. Whether the binding has work for the pool that nobody has taken up;
  // if so it is marked, and the caller hands it over with PushReady once the lock is let go.
  static bool MarkReady(Binding& b) {
    if (b.closed || b.sending || b.ready || b.room_wait || (!b.finish && b.queue.empty())) return false;
    b.ready = true;
    return true;
  }

  void PushReady(BindingPtr b) {
    {
      std::lock_guard<std::mutex> g(pool_lock_);
      ready_.push_back(std::move(b));
    }
    pool_cv_.notify_one();
  }

  // The shard's lock held. Whether an idle binding is taken for the writing thread's own send
  // (marked as a send under way, so packets written meanwhile queue behind it); false when busy.
  static bool TakeIdle(Binding& b) {
    if (b.closed || b.sending || b.finish || b.ready || b.room_wait || !b.queue.empty()) return false;
    b.sending = true;
    return true;
  }

  // The writing thread's send of a packet TakeIdle let through, without waiting for the link.
  void SendOwn(const BindingPtr& b, IVqDataPtr packet, bool data) {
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
  void Attempted(const BindingPtr& b, TVqTryWrite result, IVqDataPtr packet, bool data) {
    bool watch = false;
    bool hand_over = false;
    bool give_up_watching = false;
    {
      Shard& shard = shards_[b->shard];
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
        Progressed(*b);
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
      if (!watch) hand_over = MarkReady(*b);
    }
    if (give_up_watching) {
      DebugPrintFmt("TVqStreamWriterTCP: the link of stream %s reports room but takes nothing without waiting: its "
                    "sends wait from now on",
                    GUIDToString(b->stream_id).c_str());
    }
    if (watch) hand_over = WaitForRoom(b);
    if (hand_over) PushReady(b);
  }

  void SendFailed(const BindingPtr& b, const std::exception& e) {
    DebugPrintException("Error in TVqStreamWriterTCP.SendDatagram: ", e);
    bool hand_over;
    {
      std::lock_guard<std::mutex> g(shards_[b->shard].lock);
      b->sending = false;
      ++send_errors_;
      hand_over = MarkReady(*b);
    }
    if (hand_over) PushReady(b);
  }

  // Arms the watch of a binding marked as waiting for room. Its link cannot be watched: its
  // sends wait from now on, and it goes back to the pool (true: the caller hands it over).
  bool WaitForRoom(const BindingPtr& b) {
    if (b->session->WatchForRoom(*room_, [this, b] { OnRoom(b); })) return false;
    std::lock_guard<std::mutex> g(shards_[b->shard].lock);
    b->room_wait = false;
    b->watchable = false;
    return MarkReady(*b);
  }

  // On the room poller's thread: the binding's link can take bytes again (or has failed).
  void OnRoom(const BindingPtr& b) {
    bool hand_over;
    {
      std::lock_guard<std::mutex> g(shards_[b->shard].lock);
      b->room_wait = false;
      b->woken = true;
      hand_over = MarkReady(*b);
    }
    if (hand_over) PushReady(b);
  }

  // The shard's lock held: the link took a whole packet. A peer logged as stopped counts as
  // reading again once it has caught up, so a link that takes a packet now and then after it
  // stopped is not logged again and again.
  static void Progressed(Binding& b) {
    b.stuck_since = 0;
    if (b.queue.empty()) b.stop_logged = false;
  }

  // The shard's lock held, at a drop: the ms the binding's link has taken no packet for when
  // the line saying its peer stopped reading is due now (once until it reads again), else 0.
  uint64_t StopLineDue(Binding& b) {
    if (b.stuck_since == 0 || b.stop_logged) return 0;
    const uint64_t now = Clock().TickMs();
    if (now - b.stuck_since < kStoppedReadingMs) return 0;
    b.stop_logged = true;
    ++stopped_reading_;
    return std::max<uint64_t>(now - b.stuck_since, 1);
  }

  static void LogStoppedReading(const Binding& b, uint64_t for_ms) {
    const IVqLoginPtr login = b.session->GetLogin();
    DebugPrintFmt("TVqStreamWriterTCP: the peer of stream %s (%s, login %s) stopped reading: its link has taken "
                  "nothing for %llu ms; the stream's frames are dropped until it reads again",
                  GUIDToString(b.stream_id).c_str(), b.session->GetPeerHost().NetworkAddress.ToString().c_str(),
                  login ? login->GetLoginName().c_str() : "(none)", static_cast<unsigned long long>(for_ms));
  }

  bool IsBound(const IVqSessionPtr& session) const {
    std::lock_guard<std::mutex> g(index_lock_);
    return by_session_.count(session.get()) != 0;
  }

  void AddSession(const TGUID& stream_id, const IVqSessionPtr& session) {
    const void* owner = OwnerOf(session);
    {
      std::lock_guard<std::mutex> gi(index_lock_);
      Shard& shard = ShardOf(stream_id);
      std::lock_guard<std::mutex> g(shard.lock);
      const BindingPtr first = Find(shard, stream_id);
      if (!first || first->owner == owner) {
        auto b = std::make_shared<Binding>(stream_id, session, owner, ShardIndex(stream_id));
        shard.bindings.push_back({stream_id, b});
        by_session_[session.get()] = std::move(b);
        return;
      }
      ++refused_bindings_;
    }
    DebugPrintFmt("TVqStreamWriter: CreateTCPStream for stream %s refused: the stream belongs to another login",
                  GUIDToString(stream_id).c_str());
    throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
  }

  // Ends the earliest binding of stream_id for a close from `requester`; returns its session.
  IVqSessionPtr CloseStream(const TGUID& stream_id, const IVqSessionPtr& requester) {
    const void* owner = OwnerOf(requester);
    {
      std::lock_guard<std::mutex> gi(index_lock_);
      Shard& shard = ShardOf(stream_id);
      std::lock_guard<std::mutex> g(shard.lock);
      const BindingPtr b = Find(shard, stream_id);
      if (!b) return nullptr;
      if (b->owner == owner) {
        Retire(shard, b);
        return b->session;
      }
      ++refused_bindings_;
    }
    DebugPrintFmt("TVqStreamWriter: CloseTCPStream for stream %s refused: the stream belongs to another login",
                  GUIDToString(stream_id).c_str());
    throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
  }

  bool RemoveSession(const IVqSessionPtr& session) {
    std::lock_guard<std::mutex> gi(index_lock_);
    auto it = by_session_.find(session.get());
    if (it == by_session_.end()) return false;
    const BindingPtr b = it->second;
    Shard& shard = shards_[b->shard];
    std::lock_guard<std::mutex> g(shard.lock);
    Retire(shard, b);
    return true;
  }

  // Ends a binding: nothing more is sent on it, and a send under way is its last. The index's
  // and the shard's locks held.
  void Retire(Shard& shard, BindingPtr b) {
    b->closed = true;
    b->queue.clear();
    b->data_queued = 0;
    shard.bindings.erase(std::find_if(shard.bindings.begin(), shard.bindings.end(),
                                      [&](const Shard::Entry& e) { return e.binding == b; }));
    by_session_.erase(b->session.get());
  }

  void RetireAll() {
    std::lock_guard<std::mutex> gi(index_lock_);
    for (auto& shard : shards_) {
      std::lock_guard<std::mutex> g(shard.lock);
      while (!shard.bindings.empty()) Retire(shard, shard.bindings.front().binding);
    }
  }

  // pool_lock_ held.
  void StartSender() {
    Sender& s = senders_.emplace_back();
    try {
      s.thread = std::thread([this, &s] { RunSender(s); });
    } catch (...) {
      senders_.pop_back();
      throw;
    }
    ++free_senders_;
  }

  void RunSender(Sender& self) {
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
      BindingPtr b = std::move(ready_.front());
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
  void Serve(const BindingPtr& b, Sender& self) {
    Shard& shard = shards_[b->shard];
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
        Progressed(*b);
      } else {
        ++send_errors_;
      }
      hand_over = MarkReady(*b);
    }
    if (hand_over) PushReady(b);
  }

  // The sender is about to wait for the binding's link: it is watched against the deadline,
  // and a stand-in takes its place among the free senders while the cap allows.
  void WaitingFor(Sender& self, const BindingPtr& b) {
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
        ++stand_ins_refused_;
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

  size_t MaxStandIns() const {
    return options_.MaxStandIns > 0 ? static_cast<size_t>(options_.MaxStandIns) : pool_size_;
  }

  void DoneWaiting(Sender& self) {
    std::lock_guard<std::mutex> g(pool_lock_);
    if (!self.waiting) return;
    self.waiting.reset();
    ++free_senders_;
  }

  void Supervise() {
    SetCurrentThreadName("TVqStreamWriterTCP");
    std::unique_lock<std::mutex> l(pool_lock_);
    while (!terminated_) {
      Clock().WaitFor(supervisor_cv_, l, 1000, [&] { return terminated_ || AnyDone(); });
      const uint64_t now = Clock().TickMs();
      std::vector<BindingPtr> stalled;
      std::vector<std::thread> finished;
      for (auto& s : senders_) {
        if (s.waiting && !s.stalled && now - s.wait_started > options_.SendDeadlineMs) {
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
      l.unlock();
      for (auto& b : stalled) {
        {
          std::lock_guard<std::mutex> gi(index_lock_);
          Shard& shard = shards_[b->shard];
          std::lock_guard<std::mutex> g(shard.lock);
          if (!b->closed) Retire(shard, b);
        }
        ++stalled_sessions_;
        DebugPrintFmt("TVqStreamWriterTCP: a send on stream %s is blocked for more than %u ms, the session is dropped",
                      GUIDToString(b->stream_id).c_str(), options_.SendDeadlineMs);
        b->session->Disconnect();
      }
      for (auto& t : finished) t.join();
      stalled.clear();
      l.lock();
    }
  }

  // pool_lock_ held.
  bool AnyDone() const {
    for (auto& s : senders_)
      if (s.done) return true;
    return false;
  }

  IVqCommunicationPtr communication_;
  TVqStreamWriterOptions options_;
  const size_t pool_size_;
  // Waits for room on the bindings' links; destroyed first (its calls reach what follows).
  std::unique_ptr<TVqRoomPoller> room_;
  mutable std::mutex unused_lock_;  // before index_lock_
  std::vector<IVqSessionPtr> unused_;
  mutable std::mutex index_lock_;  // before any shard's
  std::unordered_map<const IVqSession*, BindingPtr> by_session_;
  std::array<Shard, kShardCount> shards_;
  std::mutex pool_lock_;  // after any other; guards what follows
  std::condition_variable pool_cv_;
  std::condition_variable supervisor_cv_;
  std::deque<BindingPtr> ready_;
  std::list<Sender> senders_;
  size_t free_senders_ = 0;  // senders not waiting for a link
  bool terminated_ = false;
  uint64_t cap_logged_ms_ = 0;  // when the stand-ins' cap was last logged (0: never)
  std::atomic<uint64_t> dropped_data_{0}, frame_overflows_{0}, dropped_frames_{0}, send_errors_{0},
      stalled_sessions_{0}, refused_bindings_{0}, refused_writes_{0}, stopped_reading_{0}, stand_ins_refused_{0};
  std::thread supervisor_;
};

void WriterSessionEvents::OnRequest(const IVqRequestPtr& request) {
  auto w = writer_.lock();
  if (!w) RaiseConnectionNotAvailable();
  w->HandleRequest(request);
}
void WriterSessionEvents::OnDatagram(const IVqDatagramPtr& datagram) {
  auto w = writer_.lock();
  if (!w) RaiseConnectionNotAvailable();
  w->HandleDatagram(datagram);
}
void WriterSessionEvents::OnDisconnect(const IVqSessionPtr& session) {
  if (auto w = writer_.lock()) w->HandleDisconnect(session);
}

// A stream of one login. It holds the login, so the address the bindings know it by stays its own.
class LoginFrameSink final : public IVqFrameSink {
 public:
  LoginFrameSink(std::weak_ptr<StreamWriterImpl> writer, const TGUID& stream_id, IVqLoginPtr login)
      : writer_(std::move(writer)), stream_id_(stream_id), login_(std::move(login)) {}

  TGUID GetStreamID() const override { return stream_id_; }

  bool WriteFrame(const std::string& stream_class, const IVqDataPtr& data, bool key_frame) override {
    auto w = writer_.lock();
    if (!w) return false;
    return Done(w->QueueFrame(stream_id_, login_.get(), BuildStreamPacket(stream_class, data), key_frame));
  }

  bool WriteData(const std::string& stream_class, const IVqDataPtr& data) override {
    auto w = writer_.lock();
    if (!w) return false;
    return Done(w->QueueData(stream_id_, login_.get(), BuildStreamPacket(stream_class, data)));
  }

  bool IsBound() override {
    auto w = writer_.lock();
    return w && w->IsBound(stream_id_, login_.get());
  }

 private:
  bool Done(StreamWriterImpl::Outcome outcome) {
    if (outcome == StreamWriterImpl::Outcome::Refused && !refusal_logged_.exchange(true)) {
      DebugPrintFmt("TVqStreamWriter: a write to stream %s refused: the stream belongs to another login (%s)",
                    GUIDToString(stream_id_).c_str(), login_->GetLoginName().c_str());
    }
    return outcome == StreamWriterImpl::Outcome::Queued;
  }

  const std::weak_ptr<StreamWriterImpl> writer_;
  const TGUID stream_id_;
  const IVqLoginPtr login_;
  std::atomic<bool> refusal_logged_{false};
};

IVqFrameSinkPtr StreamWriterImpl::OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr& login) {
  // The earliest binding decides, as for every write.
  if (login && IsBound(stream_id, login.get()))
    return std::make_shared<LoginFrameSink>(weak_from_this(), stream_id, login);
  ++refused_writes_;
  DebugPrintFmt("TVqStreamWriter: stream %s is not bound by login %s: refused", GUIDToString(stream_id).c_str(),
                login ? login->GetLoginName().c_str() : "(none)");
  return nullptr;
}

}  // namespace

IVqStreamWriterControlPtr CreateStreamWriter(const IVqCommunicationPtr& communication,
                                             const TVqStreamWriterOptions& options) {
  return std::make_shared<StreamWriterImpl>(communication, options);
}

}  // namespace vq
