// The stream writer. One lock guards the bindings with their queues and drop flags; the
// unbound-session list has its own, always taken before it. Every binding owns a sender
// thread that takes its queue's packets one at a time and sends them with no lock held; a
// supervisor thread watches the sends in progress on the process clock and drops a session
// whose send is stuck past the deadline, and joins the senders of ended bindings.
//
// A packet written while its binding is idle (nothing queued, nothing being sent) is sent by
// the writing thread itself, as far as the link takes it without waiting: waking the sender
// for every frame costs two switches a frame, and a link that keeps up has room for it. What
// the link does not take goes to the sender as a queued packet would (the whole packet back at
// the queue's front, or the rest the link holds, which the sender finishes before anything
// else), so the writing thread is never held up by a slow peer.
#include "site/stream/stream_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/features/stream_common.h"
#include "data/vq_data.h"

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

[[noreturn]] void RaiseConnectionNotAvailable() { throw Exception("Connection not available."); }

struct Binding {
  TGUID stream_id;
  IVqSessionPtr session;
  const void* owner = nullptr;  // the login that bound it
  struct Queued {
    IVqDataPtr packet;
    bool data;  // not a frame
  };
  std::deque<Queued> queue;
  size_t data_queued = 0;     // packets of the queue that are not frames
  uint64_t data_dropped = 0;  // non-frame packets dropped on this binding
  bool drop = false;
  bool closed = false;     // the sender ends after its current send
  bool sending = false;    // the sender's send or a writer's own attempt is under way
  bool finish = false;     // a writer's attempt left the rest of its packet in the link
  bool done = false;       // the sender has returned; join will not block
  bool stalled = false;    // dropped at the send deadline (logged once)
  uint64_t send_started = 0;
  std::condition_variable wake;
  std::thread sender;
};
using BindingPtr = std::shared_ptr<Binding>;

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
      : communication_(std::move(communication)), options_(options) {
    supervisor_ = std::thread([this] { Supervise(); });
  }

  ~StreamWriterImpl() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      terminated_ = true;
      for (auto& b : bindings_) Retire(b);
      bindings_.clear();
    }
    supervisor_cv_.notify_all();
    supervisor_.join();
    // A sender still inside a send would block the join: its session goes now.
    std::vector<BindingPtr> left;
    {
      std::lock_guard<std::mutex> g(lock_);
      left.swap(retired_);
    }
    for (auto& b : left) {
      bool busy;
      {
        std::lock_guard<std::mutex> g(lock_);
        busy = !b->done;
      }
      if (busy && b->session) b->session->Disconnect();
      if (b->sender.joinable()) b->sender.join();
    }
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
    std::lock_guard<std::mutex> g(lock_);
    const BindingPtr b = Find(stream_id);
    return b && (!owner || b->owner == owner);
  }

  Outcome QueueData(const TGUID& stream_id, const void* owner, IVqDataPtr packet) {
    uint64_t dropped = 0;
    BindingPtr b;
    IVqSessionPtr own_send;
    {
      std::lock_guard<std::mutex> g(lock_);
      b = Find(stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++stats_.RefusedWrites;
        return Outcome::Refused;
      }
      if (b->data_queued >= kStreamDataQueueLimit) {
        dropped = ++b->data_dropped;
        ++stats_.DroppedData;
      } else if (!(own_send = TakeIdle(*b))) {
        Queue(*b, std::move(packet), true);
      }
    }
    if (own_send) {
      SendOwn(b, own_send, std::move(packet), true);
      return Outcome::Queued;
    }
    if (!dropped) {
      b->wake.notify_one();
      return Outcome::Queued;
    }
    DebugPrintFmt("Drop stream data: %s (%llu dropped on this stream)", GUIDToString(stream_id).c_str(),
                  static_cast<unsigned long long>(dropped));
    return Outcome::Dropped;
  }

  Outcome QueueFrame(const TGUID& stream_id, const void* owner, IVqDataPtr packet, bool key_frame) {
    const size_t limit = static_cast<size_t>(EffectiveFrameBufferSize(options_.FrameBufferSize));
    bool queued = false;
    BindingPtr b;
    IVqSessionPtr own_send;
    {
      std::lock_guard<std::mutex> g(lock_);
      b = Find(stream_id);
      if (!b) return Outcome::Unbound;
      if (owner && b->owner != owner) {
        ++stats_.RefusedWrites;
        return Outcome::Refused;
      }
      if (key_frame) b->drop = false;
      if (b->drop) {
        ++stats_.DroppedFrames;
        return Outcome::Dropped;
      }
      if (b->queue.size() - b->data_queued < limit) {
        if (!(own_send = TakeIdle(*b))) Queue(*b, std::move(packet), false);
        queued = true;
      } else {
        b->drop = true;
        ++stats_.FrameOverflows;
        ++stats_.DroppedFrames;
      }
    }
    if (own_send) {
      SendOwn(b, own_send, std::move(packet), false);
      return Outcome::Queued;
    }
    if (queued) {
      b->wake.notify_one();
      return Outcome::Queued;
    }
    DebugPrintFmt("[WriteFrameAsync] Drop frame / overflow: %s", GUIDToString(stream_id).c_str());
    return Outcome::Dropped;
  }

  IVqFrameSinkPtr OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr& login) override;

  bool WriteTCPStreamSync(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) override {
    IVqDataPtr packet = BuildStreamPacket(stream_class, data);
    IVqSessionPtr session;
    {
      std::lock_guard<std::mutex> g(lock_);
      const BindingPtr b = Find(stream_id);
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
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& b : bindings_) Retire(b);
      bindings_.clear();
    }
    supervisor_cv_.notify_all();
  }

  TVqStreamWriterStats GetStats() const override {
    std::lock_guard<std::mutex> g(lock_);
    TVqStreamWriterStats s = stats_;
    s.QueuedNow = 0;
    for (auto& b : bindings_) s.QueuedNow += b->queue.size();
    return s;
  }
  size_t GetBindingCount() const override {
    std::lock_guard<std::mutex> g(lock_);
    return bindings_.size();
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
  static const void* OwnerOf(const IVqSessionPtr& session) {
    IVqLoginPtr login = session->GetLogin();
    return login ? static_cast<const void*>(login.get()) : static_cast<const void*>(session.get());
  }

  // Earliest binding of the stream ID; lock_ held.
  BindingPtr Find(const TGUID& stream_id) const {
    for (auto& b : bindings_)
      if (b->stream_id == stream_id) return b;
    return nullptr;
  }

  // lock_ held. The caller wakes the sender once it has let the lock go: a sender woken under
  // it would only block on the lock again, two more switches for every packet.
  void Queue(Binding& b, IVqDataPtr packet, bool data) {
    b.queue.push_back({std::move(packet), data});
    if (data) ++b.data_queued;
  }

  // lock_ held. An idle binding's session, taken for the writing thread's own send (marked
  // as a send under way, so packets written meanwhile queue behind it); null when busy.
  static IVqSessionPtr TakeIdle(Binding& b) {
    if (b.closed || b.sending || b.finish || !b.queue.empty()) return nullptr;
    b.sending = true;
    b.send_started = Clock().TickMs();
    return b.session;
  }

  // The writing thread's send of a packet TakeIdle let through, without waiting for the link.
  void SendOwn(const BindingPtr& b, const IVqSessionPtr& session, IVqDataPtr packet, bool data) {
    TVqTryWrite result = TVqTryWrite::kNotSent;
    bool failed = false;
    try {
      result = session->TrySendDatagram(kStreamDatagram, packet);
    } catch (const std::exception& e) {
      failed = true;
      DebugPrintException("Error in TVqStreamWriterTCP.SendDatagram: ", e);
    }
    bool wake;
    {
      std::lock_guard<std::mutex> g(lock_);
      b->sending = false;
      if (failed) {
        ++stats_.SendErrors;
      } else if (result == TVqTryWrite::kSent) {
        ++stats_.Sent;
      } else if (!b->closed) {
        // Older than anything written meanwhile: it goes first.
        if (result == TVqTryWrite::kPartial) {
          b->finish = true;
        } else {
          b->queue.push_front({std::move(packet), data});
          if (data) ++b->data_queued;
        }
      }
      wake = b->closed || b->finish || !b->queue.empty();
    }
    if (wake) b->wake.notify_one();
  }

  bool IsBound(const IVqSessionPtr& session) const {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& b : bindings_)
      if (b->session == session) return true;
    return false;
  }

  void AddSession(const TGUID& stream_id, const IVqSessionPtr& session) {
    const void* owner = OwnerOf(session);
    {
      std::lock_guard<std::mutex> g(lock_);
      const BindingPtr first = Find(stream_id);
      if (!first || first->owner == owner) {
        auto b = std::make_shared<Binding>();
        b->stream_id = stream_id;
        b->session = session;
        b->owner = owner;
        Binding* raw = b.get();
        b->sender = std::thread([this, raw] { Send(*raw); });
        bindings_.push_back(std::move(b));
        return;
      }
      ++stats_.RefusedBindings;
    }
    DebugPrintFmt("TVqStreamWriter: CreateTCPStream for stream %s refused: the stream belongs to another login",
                  GUIDToString(stream_id).c_str());
    throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
  }

  // Ends the earliest binding of stream_id for a close from `requester`; returns its session.
  IVqSessionPtr CloseStream(const TGUID& stream_id, const IVqSessionPtr& requester) {
    const void* owner = OwnerOf(requester);
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = std::find_if(bindings_.begin(), bindings_.end(),
                             [&](const BindingPtr& b) { return b->stream_id == stream_id; });
      if (it == bindings_.end()) return nullptr;
      if ((*it)->owner == owner) {
        IVqSessionPtr session = (*it)->session;
        Retire(*it);
        bindings_.erase(it);
        supervisor_cv_.notify_all();
        return session;
      }
      ++stats_.RefusedBindings;
    }
    DebugPrintFmt("TVqStreamWriter: CloseTCPStream for stream %s refused: the stream belongs to another login",
                  GUIDToString(stream_id).c_str());
    throw Exception("Stream " + GUIDToString(stream_id) + " belongs to another login.");
  }

  bool RemoveSession(const IVqSessionPtr& session) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const BindingPtr& b) { return b->session == session; });
    if (it == bindings_.end()) return false;
    Retire(*it);
    bindings_.erase(it);
    supervisor_cv_.notify_all();
    return true;
  }

  // Hands an ended binding to the supervisor, which joins its sender; lock_ held.
  void Retire(const BindingPtr& b) {
    b->closed = true;
    b->queue.clear();
    b->data_queued = 0;
    b->wake.notify_one();
    retired_.push_back(b);
  }

  void Send(Binding& b) {
    SetCurrentThreadName("TVqStreamWriterTCP Stream=" + GUIDToString(b.stream_id));
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      b.wake.wait(l, [&] { return b.closed || (!b.sending && (b.finish || !b.queue.empty())); });
      if (b.closed) break;
      const bool finish = b.finish;
      IVqDataPtr packet;
      if (finish) {
        b.finish = false;
      } else {
        packet = std::move(b.queue.front().packet);
        if (b.queue.front().data) --b.data_queued;
        b.queue.pop_front();
      }
      b.sending = true;
      b.send_started = Clock().TickMs();
      IVqSessionPtr session = b.session;
      l.unlock();
      bool ok = true;
      try {
        if (finish) {
          session->FinishSend();
        } else {
          session->SendDatagram(kStreamDatagram, packet);
        }
      } catch (const std::exception& e) {
        ok = false;
        DebugPrintException("Error in TVqStreamWriterTCP.SendDatagram: ", e);
      }
      packet.reset();
      l.lock();
      b.sending = false;
      ++(ok ? stats_.Sent : stats_.SendErrors);
    }
    b.done = true;
    supervisor_cv_.notify_all();
  }

  void Supervise() {
    SetCurrentThreadName("TVqStreamWriterTCP");
    std::unique_lock<std::mutex> l(lock_);
    while (!terminated_) {
      Clock().WaitFor(supervisor_cv_, l, 1000, [&] { return terminated_ || AnyFinished(); });
      const uint64_t now = Clock().TickMs();
      std::vector<BindingPtr> stalled, finished;
      auto check = [&](const BindingPtr& b) {
        if (b->sending && !b->stalled && now - b->send_started > options_.SendDeadlineMs) {
          b->stalled = true;
          stalled.push_back(b);
        }
      };
      for (auto& b : bindings_) check(b);
      for (auto& b : retired_) check(b);
      for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->done) {
          finished.push_back(*it);
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& b : stalled) {
        auto it = std::find(bindings_.begin(), bindings_.end(), b);
        if (it != bindings_.end()) {
          Retire(b);
          bindings_.erase(it);
        }
        ++stats_.StalledSessions;
      }
      l.unlock();
      for (auto& b : stalled) {
        DebugPrintFmt("TVqStreamWriterTCP: a send on stream %s is blocked for more than %u ms, the session is dropped",
                      GUIDToString(b->stream_id).c_str(), options_.SendDeadlineMs);
        b->session->Disconnect();
      }
      for (auto& b : finished) {
        b->sender.join();
        b->session.reset();
      }
      stalled.clear();
      finished.clear();
      l.lock();
    }
  }

  bool AnyFinished() const {
    for (auto& b : retired_)
      if (b->done) return true;
    return false;
  }

  IVqCommunicationPtr communication_;
  TVqStreamWriterOptions options_;
  mutable std::mutex unused_lock_;  // before lock_
  std::vector<IVqSessionPtr> unused_;
  mutable std::mutex lock_;
  std::vector<BindingPtr> bindings_;
  std::vector<BindingPtr> retired_;
  std::condition_variable supervisor_cv_;
  bool terminated_ = false;
  TVqStreamWriterStats stats_;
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
  {
    std::lock_guard<std::mutex> g(lock_);
    if (login) {
      for (auto& b : bindings_) {
        if (b->stream_id != stream_id) continue;
        // The earliest binding decides, as for every write.
        if (b->owner == login.get()) return std::make_shared<LoginFrameSink>(weak_from_this(), stream_id, login);
        break;
      }
    }
    ++stats_.RefusedWrites;
  }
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
