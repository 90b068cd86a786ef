// The stream writer's face: the session manager for "Stream" (a session binds with
// "CreateTCPStream", closes with "CloseTCPStream"), the queue rules of each write, and the
// frame sinks of logins. Its parts: the bindings and their queues (stream_bindings), the send
// path and its stand-ins (stream_senders), the supervisor (stream_supervisor).
//
// A packet written while its binding is idle (nothing queued, nothing being sent) is sent by
// the writing thread itself, as far as the link takes it without waiting: handing every frame
// to a sender costs two switches a frame, and a link that keeps up has room for it. What the
// link does not take goes to the pool as a queued packet would (the whole packet back at the
// queue's front, or the rest the link holds, which is finished before anything else), so the
// writing thread is never held up by a slow peer.
#include "site/stream/stream_writer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/features/stream_common.h"
#include "data/vq_data.h"
#include "site/stream/stream_bindings.h"
#include "site/stream/stream_senders.h"
#include "site/stream/stream_supervisor.h"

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
// What a bound session's link may keep queued in the system unsent. The system's own buffer
// grows to megabytes for a link whose peer has stopped reading (4 MiB each on Linux by
// default): the writer would learn of it only after minutes of a phone's video at quality 30,
// and 200 such phones held 785 MB of the machine's TCP memory, whose pressure mark (past which
// the kernel squeezes every link) was 1.5 GB. Bounded, the writer's queue and its drop rules
// hold the backlog instead, and what is sent and not yet acknowledged still follows the peer's
// window.
constexpr uint32_t kSendBacklogBytes = 128 * 1024;

[[noreturn]] void RaiseConnectionNotAvailable() { throw Exception("Connection not available."); }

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

class StreamWriterImpl final : public IVqStreamWriterControl,
                           public IVqSessionManager,
                           public std::enable_shared_from_this<StreamWriterImpl> {
 public:
  StreamWriterImpl(IVqCommunicationPtr communication, const TVqStreamWriterOptions& options)
      : communication_(std::move(communication)),
        options_(options),
        bindings_(counters_),
        senders_(bindings_, counters_, options),
        supervisor_(senders_, bindings_, counters_, options.SendDeadlineMs) {}

  ~StreamWriterImpl() override {
    bindings_.RetireAll();
    senders_.Terminate();
    supervisor_.Join();
    senders_.JoinAll();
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
  bool IsBound(const TGUID& stream_id, const void* owner) { return bindings_.IsBound(stream_id, owner); }

  Outcome QueueData(const TGUID& stream_id, const void* owner, IVqDataPtr packet) {
    TVqStreamShard& shard = bindings_.ShardOf(stream_id);
    uint64_t dropped = 0;
    uint64_t stopped_for = 0;
    TVqStreamBindingPtr b;
    bool own_send = false;
    bool hand_over = false;
    {
      std::lock_guard<std::mutex> g(shard.lock);
      b = TVqStreamBindings::Find(shard, stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++counters_.refused_writes_;
        return Outcome::Refused;
      }
      if (b->data_queued >= kStreamDataQueueLimit) {
        dropped = ++b->data_dropped;
        ++counters_.dropped_data_;
        stopped_for = bindings_.StopLineDue(*b);
      } else if (!(own_send = TVqStreamBindings::TakeIdle(*b))) {
        TVqStreamBindings::Queue(*b, std::move(packet), true);
        hand_over = TVqStreamBindings::MarkReady(*b);
      }
    }
    if (own_send) {
      senders_.SendOwn(b, std::move(packet), true);
      return Outcome::Queued;
    }
    if (!dropped) {
      if (hand_over) senders_.PushReady(b);
      return Outcome::Queued;
    }
    DebugPrintFmt("Drop stream data: %s (%llu dropped on this stream)", GUIDToString(stream_id).c_str(),
                  static_cast<unsigned long long>(dropped));
    if (stopped_for) TVqStreamBindings::LogStoppedReading(*b, stopped_for);
    return Outcome::Dropped;
  }

  Outcome QueueFrame(const TGUID& stream_id, const void* owner, IVqDataPtr packet, bool key_frame) {
    const size_t limit = static_cast<size_t>(EffectiveFrameBufferSize(options_.FrameBufferSize));
    TVqStreamShard& shard = bindings_.ShardOf(stream_id);
    bool queued = false;
    bool hand_over = false;
    uint64_t stopped_for = 0;
    TVqStreamBindingPtr b;
    bool own_send = false;
    {
      std::unique_lock<std::mutex> g(shard.lock);
      b = TVqStreamBindings::Find(shard, stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++counters_.refused_writes_;
        return Outcome::Refused;
      }
      if (key_frame) b->drop = false;
      if (b->drop) {
        ++counters_.dropped_frames_;
        stopped_for = bindings_.StopLineDue(*b);
        g.unlock();
        if (stopped_for) TVqStreamBindings::LogStoppedReading(*b, stopped_for);
        return Outcome::Dropped;
      }
      if (b->queue.size() - b->data_queued < limit) {
        if (!(own_send = TVqStreamBindings::TakeIdle(*b))) {
          TVqStreamBindings::Queue(*b, std::move(packet), false);
          hand_over = TVqStreamBindings::MarkReady(*b);
        }
        queued = true;
      } else {
        b->drop = true;
        ++counters_.frame_overflows_;
        ++counters_.dropped_frames_;
        stopped_for = bindings_.StopLineDue(*b);
      }
    }
    if (own_send) {
      senders_.SendOwn(b, std::move(packet), false);
      return Outcome::Queued;
    }
    if (queued) {
      if (hand_over) senders_.PushReady(b);
      return Outcome::Queued;
    }
    DebugPrintFmt("[WriteFrameAsync] Drop frame / overflow: %s", GUIDToString(stream_id).c_str());
    if (stopped_for) TVqStreamBindings::LogStoppedReading(*b, stopped_for);
    return Outcome::Dropped;
  }

  IVqFrameSinkPtr OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr& login) override;

  bool WriteTCPStreamSync(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) override {
    IVqDataPtr packet = BuildStreamPacket(stream_class, data);
    IVqSessionPtr session;
    {
      TVqStreamShard& shard = bindings_.ShardOf(stream_id);
      std::lock_guard<std::mutex> g(shard.lock);
      const TVqStreamBindingPtr b = TVqStreamBindings::Find(shard, stream_id);
      if (!b) return false;
      session = b->session;
    }
    try {
      session->SendDatagram(kStreamDatagram, packet);
      return true;
    } catch (const std::exception& e) {
      DebugPrintExceptionFmt(e, "Error in TVqStreamWriterTCP.WriteStreamSync(%s): ", stream_class.c_str());
      bindings_.RemoveSession(session);
      return false;
    }
  }

  void Start() override { communication_->RegisterSessionManager(kStreamSessionKey, shared_from_this()); }

  void Stop() override {
    communication_->UnregisterSessionManager(kStreamSessionKey);
    bindings_.RetireAll();
  }

  TVqStreamWriterStats GetStats() const override {
    TVqStreamWriterStats s;
    s.Sent = 0;
    s.DroppedData = counters_.dropped_data_;
    s.FrameOverflows = counters_.frame_overflows_;
    s.DroppedFrames = counters_.dropped_frames_;
    s.SendErrors = counters_.send_errors_;
    s.StalledSessions = counters_.stalled_sessions_;
    s.RefusedBindings = counters_.refused_bindings_;
    s.RefusedWrites = counters_.refused_writes_;
    s.StoppedReading = counters_.stopped_reading_;
    s.StandInsRefused = counters_.stand_ins_refused_;
    bindings_.AddStats(s);
    return s;
  }
  size_t GetBindingCount() const override { return bindings_.Count(); }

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
        bindings_.AddSession(stream_id, session);
        unused_.erase(it);
        request->SendResponse(CreateVqData());
        return;
      }
    }
    if (command == kCloseTCPStream) {
      const TGUID stream_id = StreamIDOf(request);
      IVqSessionPtr closed = bindings_.CloseStream(stream_id, session);
      request->SendResponse(CreateVqData());
      if (closed) closed->Disconnect();
      return;
    }
    if (bindings_.IsBound(session)) RaisePlainUnknownCommand(command);
    RaiseConnectionNotAvailable();
  }

  void HandleDatagram(const IVqDatagramPtr& datagram) {
    IVqSessionPtr session = datagram->GetSession();
    {
      std::lock_guard<std::mutex> g(unused_lock_);
      if (std::find(unused_.begin(), unused_.end(), session) != unused_.end())
        RaisePlainUnknownCommand(datagram->GetCommand());
    }
    if (bindings_.IsBound(session)) RaisePlainUnknownCommand(datagram->GetCommand());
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
    bindings_.RemoveSession(session);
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

  IVqCommunicationPtr communication_;
  TVqStreamWriterOptions options_;
  mutable std::mutex unused_lock_;  // before the bindings' locks
  std::vector<IVqSessionPtr> unused_;
  TVqStreamWriterCounters counters_;
  // In this order: the supervisor goes before the senders, the senders before the bindings.
  TVqStreamBindings bindings_;
  TVqStreamSenders senders_;
  TVqStreamSupervisor supervisor_;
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
  ++counters_.refused_writes_;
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
