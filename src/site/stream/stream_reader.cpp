// Stream reader sessions and the connect workers that open them.
#include "site/stream/stream_reader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "site/stream/stream_writer.h"

namespace vq {
namespace {

// The connect workers: a FIFO of sessions and up to 32 threads that each run one connect at
// a time, so at most 32 connects are in progress and queuing never blocks.
class ConnectWorkers {
 public:
  ~ConnectWorkers() { Stop(); }

  void Add(const IVqStreamReaderSessionPtr& session) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stopping_) throw CreateVqCommNotConnectedException();
      queue_.push_back(session);
      // Compare with the queue, not with zero: a worker counts as idle until it wakes, so
      // two quick adds would both see the same idle worker and the second would wait behind a
      // connect that may take minutes, with free slots left.
      if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < kStreamReaderMaxConnects)
        threads_.emplace_back([this] { Run(); });
    }
    cv_.notify_one();
  }

  void Stop() {
    std::vector<std::thread> threads;
    std::deque<IVqStreamReaderSessionPtr> left;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping_ = true;
      threads.swap(threads_);
      left.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    for (auto& s : left) s->Disconnect();
  }

 private:
  void Run() {
    SetCurrentThreadName("TStreamReaderConnectThread");
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      IVqStreamReaderSessionPtr session = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      try {
        session->Connect();
      } catch (const std::exception& e) {
        DebugPrintException("Error in ConnectThreadProc: ", e);
      }
      session.reset();
      l.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<IVqStreamReaderSessionPtr> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

// The packet's own document ({Data} of the session's wrapper, then {Data} of the packet; the
// channel puts the command's step before it) stays in its byte form until it is read: a
// receiver that knows those bytes already (the same camera frame through another user's
// stream) takes the document it read then and parses none.
const TVqDataLoadFromStreamPackedFilter& StreamDatagramFilter() {
  static const TVqDataLoadFromStreamPackedFilter filter{"Data", "Data"};
  return filter;
}

std::mutex g_workers_lock;
std::shared_ptr<ConnectWorkers> g_workers;
int g_users = 0;  // uses by owners (UseStreamReader)

class StreamReaderServerTCPSession final : public IVqStreamReaderTCPSession,
                                           public std::enable_shared_from_this<StreamReaderServerTCPSession> {
 public:
  StreamReaderServerTCPSession(const TGUID& stream_id, IVqConnectionManagerPtr connection_manager, const TGUID& site_id,
                               const TGUID& server_id, TVqStreamReaderServerTCPSessionConnectFailed on_failed,
                               std::string thread_name)
      : stream_id_(stream_id),
        connection_manager_(std::move(connection_manager)),
        site_id_(site_id),
        server_id_(server_id),
        on_failed_(std::move(on_failed)),
        thread_name_(std::move(thread_name)) {}
  ~StreamReaderServerTCPSession() override { Disconnect(); }

  TGUID GetStreamID() const override { return stream_id_; }

  void Start(const IVqStreamReaderEventsPtr& events) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_ = events;
    }
    StreamReaderAddConnect(shared_from_this());
  }

  void Connect() override {
    try {
      if (disconnected_.load()) throw CreateVqCommNotConnectedException();
      DoConnect();
      connected_ = true;
      if (disconnected_.load()) throw CreateVqCommNotConnectedException();
      if (IVqStreamReaderEventsPtr events = Events()) {
        try {
          events->OnTCPConnect(stream_id_);
        } catch (const std::exception& e) {
          DebugPrintException("Error in TVqStreamReaderTCPSession.DoConnected: ", e);
        }
      }
      if (disconnected_.load()) throw CreateVqCommNotConnectedException();
    } catch (...) {
      Disconnect();
      throw;
    }
  }

  void Disconnect() override {
    const bool was = disconnected_.exchange(true);
    connected_ = false;
    IVqClientSessionPtr session;
    {
      std::lock_guard<std::mutex> g(lock_);
      session = std::move(session_);
    }
    if (session) {
      try {
        session->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintException("Error in TVqStreamReaderServerTCPSession.DoDisconnect: ", e);
      }
    }
    if (!was) NotifyDisconnected();
  }

  // The "Stream" session's traffic, on its reader task.
  void OnDatagram(const IVqDatagramPtr& datagram) {
    if (datagram->GetCommand() != "Stream") return;
    IVqStreamReaderEventsPtr events = Events();
    if (!events) return;
    IVqDataPtr doc = datagram->GetData();
    TVqStreamData data;
    data.StreamID = stream_id_;
    data.StreamClass = doc ? doc->ReadString("StreamClass") : std::string();
    data.Data = doc ? doc->ReadVqData("Data") : nullptr;
    if (!data.Data) data.Data = CreateVqData();
    data.MessageSize = datagram->GetMessageSize();
    data.Tick = GetTickCount();
    data.FrameTime = Clock().UTCNow();
    events->OnRead(data);
  }
  void OnSessionDisconnect() { NotifyDisconnected(); }

 private:
  IVqStreamReaderEventsPtr Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  void NotifyDisconnected() {
    IVqStreamReaderEventsPtr events;
    {
      std::lock_guard<std::mutex> g(lock_);
      events = std::move(events_);
    }
    if (!events) return;
    try {
      events->OnTCPDisconnect(stream_id_);
    } catch (const std::exception& e) {
      DebugPrintException("Error in TVqStreamReaderTCPSession.DoDisconnected: ", e);
    }
  }

  void DoConnect();

  const TGUID stream_id_;
  const IVqConnectionManagerPtr connection_manager_;
  const TGUID site_id_, server_id_;
  const TVqStreamReaderServerTCPSessionConnectFailed on_failed_;
  const std::string thread_name_;
  std::atomic<bool> connected_{false}, disconnected_{false};
  std::mutex lock_;
  IVqStreamReaderEventsPtr events_;
  IVqClientSessionPtr session_;
};

// The session's receiver; weak so the open session does not keep the reader alive.
class ReaderSessionEvents final : public IVqSessionEvents {
 public:
  explicit ReaderSessionEvents(std::weak_ptr<StreamReaderServerTCPSession> reader) : reader_(std::move(reader)) {}
  void OnRequest(const IVqRequestPtr&) override {}  // unanswered: the channel reports it
  void OnDatagram(const IVqDatagramPtr& datagram) override {
    if (auto r = reader_.lock()) r->OnDatagram(datagram);
  }
  void OnDisconnect(const IVqSessionPtr&) override {
    if (auto r = reader_.lock()) r->OnSessionDisconnect();
  }

 private:
  std::weak_ptr<StreamReaderServerTCPSession> reader_;
};

void StreamReaderServerTCPSession::DoConnect() {
  try {
    IVqClientSessionPtr session = connection_manager_->CreateSession(site_id_, server_id_, kStreamSessionKey,
                                                                     thread_name_, nullptr, StreamDatagramFilter());
    if (!session) throw CreateVqCommNotConnectedException();
    {
      std::lock_guard<std::mutex> g(lock_);
      session_ = session;
    }
    try {
      // The site's frames come one way, a record each: acknowledging each of them on its own
      // would cost a segment through the system every frame.
      session->SetDelayedAcks(true);
      session->Start(std::make_shared<ReaderSessionEvents>(weak_from_this()));
      IVqDataPtr doc = CreateVqData();
      doc->WriteGUID("StreamID", stream_id_);
      session->SendRequest("CreateTCPStream", doc, 0);
    } catch (...) {
      IVqClientSessionPtr taken;
      {
        std::lock_guard<std::mutex> g(lock_);
        taken = std::move(session_);
      }
      if (taken) taken->Disconnect();
      throw;
    }
  } catch (const std::exception& e) {
    DebugPrintException("Error in TVqStreamReaderServerTCPSession.DoConnect: ", e);
    if (on_failed_) {
      try {
        on_failed_(stream_id_, site_id_, server_id_);
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace

IVqStreamReaderTCPSessionPtr CreateStreamReaderServerTCPSession(
    const TGUID& stream_id, const IVqConnectionManagerPtr& connection_manager, const TGUID& site_id,
    const TGUID& server_id, TVqStreamReaderServerTCPSessionConnectFailed on_connect_failed,
    const std::string& session_thread_name) {
  return std::make_shared<StreamReaderServerTCPSession>(stream_id, connection_manager, site_id, server_id,
                                                        std::move(on_connect_failed), session_thread_name);
}

class TVqStreamReaderUse {
 public:
  TVqStreamReaderUse() {
    std::lock_guard<std::mutex> g(g_workers_lock);
    if (!g_workers) g_workers = std::make_shared<ConnectWorkers>();
    ++g_users;
  }
  ~TVqStreamReaderUse() {
    {
      std::lock_guard<std::mutex> g(g_workers_lock);
      if (--g_users > 0) return;
    }
    DoneStreamReader();
  }
  TVqStreamReaderUse(const TVqStreamReaderUse&) = delete;
  TVqStreamReaderUse& operator=(const TVqStreamReaderUse&) = delete;
};

TVqStreamReaderUsePtr UseStreamReader() { return std::make_shared<TVqStreamReaderUse>(); }

void InitStreamReader() {
  std::lock_guard<std::mutex> g(g_workers_lock);
  if (!g_workers) g_workers = std::make_shared<ConnectWorkers>();
}

void StopStreamReader() {
  std::shared_ptr<ConnectWorkers> workers;
  {
    std::lock_guard<std::mutex> g(g_workers_lock);
    workers = g_workers;
  }
  if (workers) workers->Stop();
}

void DoneStreamReader() {
  std::shared_ptr<ConnectWorkers> workers;
  {
    std::lock_guard<std::mutex> g(g_workers_lock);
    workers = std::move(g_workers);
  }
  if (workers) workers->Stop();
}

void StreamReaderAddConnect(const IVqStreamReaderSessionPtr& session) {
  std::shared_ptr<ConnectWorkers> workers;
  {
    std::lock_guard<std::mutex> g(g_workers_lock);
    workers = g_workers;
  }
  if (!workers) throw CreateVqCommNotConnectedException();
  workers->Add(session);
}

}  // namespace vq
