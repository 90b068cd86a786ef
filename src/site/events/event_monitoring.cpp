// The engine's locks nest: the item-list lock, then an item's lock; the queues of the three
// workers have their own lock and nothing is called while it is held. Subscriber handlers run
// on the reader with no lock held, on a snapshot of the subscriber list.
//
// The reader, the disconnect handler and the reconnect ticker are pool tasks that run only
// while they have work (queued reads, queued disconnects, items waiting to reconnect), one task
// of each kind at a time: an engine whose streams flow holds no thread between events. A task
// the pool cannot start (no thread can be made) is tried again each second on the
// delayed-procedure thread, which needs no new thread to wait, so its queued work (a reconnect
// included) does not wait for the next event to come.
#include "site/events/event_monitoring.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "core/threads/thread_pool.h"
#include "data/vq_data.h"
#include "site/stream/stream_writer.h"

namespace vq {

uint32_t EventMonitoringBackoffSeconds(int32_t attempts) noexcept {
  const uint32_t n = static_cast<uint32_t>(attempts);
  return n <= 5 ? 5 : n <= 10 ? 60 : 600;
}

namespace {

constexpr size_t kReaderQueueLimit = 1000;

class EventStream final : public IVqEventStream, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(const TGUID& id, TVqEventStreamReadEvent on_read) : id_(id), on_read_(std::move(on_read)) {}
  TGUID GetEventMonitoringID() const override { return id_; }
  void DoRead(const IVqEventPtr& event) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!on_read_ || event == last_) return;
      last_ = event;
    }
    on_read_(shared_from_this(), event);
  }

 private:
  const TGUID id_;
  const TVqEventStreamReadEvent on_read_;
  std::mutex lock_;
  IVqEventPtr last_;
};

struct Item {
  explicit Item(const TGUID& monitoring_id) : id(monitoring_id) {}
  const TGUID id;
  std::recursive_mutex lock;  // ScheduleReconnect runs with it held and takes it again
  std::vector<IVqEventStreamPtr> streams;
  IVqEventPtr last;
  IEventMonitoringSessionPtr session;
  TGUID stream_id;
  bool connected = false;  // the current stream was accepted by the server
  bool removed = false;    // out of the list: a subscriber that raced the removal looks again
  int32_t attempts = 0;
  int32_t wait_s = 0;
};
using ItemPtr = std::shared_ptr<Item>;

void LogError(const char* where, const std::exception& e) {
  DebugPrintFmt("Error in %s: %s", where, e.what());
}

}  // namespace

struct TVqEventMonitoring::Impl {
  TVqEventMonitoring* owner;
  std::mutex list_lock;
  bool started = false;
  std::map<TGUID, ItemPtr> items;
  std::map<TGUID, ItemPtr> by_stream;  // guarded by list_lock too

  std::mutex queue_lock;
  std::condition_variable queue_cv;
  bool terminated = false;
  std::deque<std::function<void()>> reads;
  std::deque<TGUID> disconnects;
  std::set<TGUID> pending;  // one entry per ID: a second queueing does not speed the count
  bool tick_waiting = false;
  uint64_t passes = 0;
  uint64_t last_full_log = 0;
  bool shut = false;

  // One pool task per kind of work, running while that work lasts (under queue_lock).
  struct Worker {
    const char* name;
    void (Impl::*loop)(std::unique_lock<std::mutex>&);
    bool running = false;
    IVqThreadPoolTaskPtr task;  // the latest; Shutdown waits for it
    int32_t failed_starts = 0;  // since the last start that worked
  };
  Worker reader{"TVqEventMonitoring.TReaderThread", &Impl::RunReader, false, nullptr, 0};
  Worker disconnect{"TVqEventMonitoring.OnTCPDisconnect", &Impl::RunDisconnect, false, nullptr, 0};
  Worker reconnect{"TVqEventMonitoring.TReconnectThread", &Impl::RunReconnect, false, nullptr, 0};

  // The retry of failed starts on the delayed-procedure thread. The call holds the guard
  // weakly; Shutdown clears the engine from it (waiting for a retry that runs) before it
  // takes the retry back, so a late call finds nothing.
  struct RetryGuard {
    std::mutex lock;
    Impl* impl = nullptr;
  };
  const std::shared_ptr<RetryGuard> retry_guard = std::make_shared<RetryGuard>();
  const std::shared_ptr<TProc> retry = std::make_shared<TProc>([weak = std::weak_ptr<RetryGuard>(retry_guard)] {
    if (auto guard = weak.lock()) {
      std::lock_guard<std::mutex> g(guard->lock);
      if (guard->impl) guard->impl->RetryStarts();
    }
  });
  static constexpr uint32_t kRetryStartMs = 1000;
  std::atomic<bool> retry_armed{false};  // a retry was ever handed to the thread

  explicit Impl(TVqEventMonitoring* o) : owner(o) { retry_guard->impl = this; }

  // queue_lock held: starts the worker's task unless it runs or the engine is shut down.
  void Wake(Worker& worker) {
    if (worker.running || terminated) return;
    worker.running = true;
    Worker* w = &worker;
    worker.task = TVqThreadPool::CreateTask(
        [this, w]() {
          std::unique_lock<std::mutex> l(queue_lock);
          try {
            (this->*(w->loop))(l);
          } catch (const std::exception& e) {
            LogError(w->name, e);
          }
          if (!l.owns_lock()) l.lock();
          w->running = false;
        },
        worker.name);
    try {
      // Its waits (a reconnect tick, a subscriber's handler) must not hold up the pool's short
      // work, nor wait behind it.
      TVqThreadPool::QueueLongRunningTask(worker.task);
    } catch (const std::exception& e) {
      // No thread could be made, or the runtime has ended: the work stays queued and the start
      // is tried again a second later (after the runtime's end there is no delayed-procedure
      // thread, and the work goes with the engine). A run of failures is told once.
      if (++worker.failed_starts == 1) {
        DebugPrintFmt("Error in %s: %s; its queued work waits, the start is tried again each second", worker.name,
                      e.what());
      }
      worker.running = false;
      worker.task = nullptr;
      if (TVqDelayedProcessThread* thread = DelayedProcessThread()) {
        retry_armed = true;
        thread->AddAnonymProc(kRetryStartMs, retry, nullptr, true);
      }
      return;
    }
    if (worker.failed_starts > 0) {
      DebugPrintFmt("%s started after %d failed starts", worker.name, worker.failed_starts);
      worker.failed_starts = 0;
    }
  }

  // The delayed-procedure thread's retry: every worker with queued work that is not running.
  void RetryStarts() {
    std::lock_guard<std::mutex> g(queue_lock);
    if (terminated) return;
    if (!reads.empty()) Wake(reader);
    if (!disconnects.empty()) Wake(disconnect);
    if (!pending.empty()) Wake(reconnect);
  }

  ItemPtr FindByStream(const TGUID& stream_id) {
    std::lock_guard<std::mutex> g(list_lock);
    auto it = by_stream.find(stream_id);
    return it == by_stream.end() ? nullptr : it->second;
  }
  ItemPtr FindItem(const TGUID& id) {
    std::lock_guard<std::mutex> g(list_lock);
    auto it = items.find(id);
    return it == items.end() ? nullptr : it->second;
  }

  void StartItem(const ItemPtr& item) {
    std::lock_guard<std::recursive_mutex> g(item->lock);
    if (item->session || item->streams.empty()) return;
    try {
      const TGUID stream_id = CreateGUID();
      IEventMonitoringSessionPtr session = owner->CreateEventMonitoringSession(item->id, stream_id);
      item->session = session;
      item->stream_id = stream_id;
      item->connected = false;
      {
        std::lock_guard<std::mutex> l(list_lock);
        by_stream[stream_id] = item;
      }
      session->DoStart();
    } catch (const std::exception& e) {
      LogError("TVqEventMonitoring.TEventMonitoringItem.Start", e);
      ScheduleReconnect(item, false);
    }
  }

  void StopItem(const ItemPtr& item) {
    IEventMonitoringSessionPtr session;
    {
      std::lock_guard<std::recursive_mutex> g(item->lock);
      session = std::move(item->session);
      item->session = nullptr;
      item->last = nullptr;
      if (session) {
        std::lock_guard<std::mutex> l(list_lock);
        by_stream.erase(item->stream_id);
      }
      item->stream_id = TGUID{};
    }
    if (!session) return;
    try {
      session->DoStop();
    } catch (const std::exception& e) {
      LogError("TVqEventMonitoring.TEventMonitoringSession.Stop", e);
    }
  }

  // Item lock held.
  void ScheduleReconnect(const ItemPtr& item, bool reset_attempts) {
    StopItem(item);
    if (reset_attempts) {
      item->attempts = 1;
    } else if (item->attempts < INT32_MAX) {
      ++item->attempts;
    }
    item->wait_s = static_cast<int32_t>(EventMonitoringBackoffSeconds(item->attempts));
    std::lock_guard<std::mutex> g(queue_lock);
    pending.insert(item->id);
    Wake(reconnect);
  }

  void QueueRead(std::function<void()> work) {
    bool full_log = false;
    size_t size;
    {
      std::lock_guard<std::mutex> g(queue_lock);
      size = reads.size();
      if (size >= kReaderQueueLimit) {
        const uint64_t now = Clock().TickMs();
        full_log = now - last_full_log >= 2000;
        if (full_log) last_full_log = now;
      } else {
        reads.push_back(std::move(work));
        Wake(reader);
      }
    }
    if (full_log) {
      DebugPrintFmt("TVqEventMonitoring.TReaderThread: Buffer TOTALLY full (%zu), DROP item", size);
    }
  }

  void Dispatch(const ItemPtr& item) {
    std::vector<IVqEventStreamPtr> streams;
    IVqEventPtr last;
    {
      std::lock_guard<std::recursive_mutex> g(item->lock);
      last = item->last;
      streams = item->streams;
    }
    if (!last) return;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      try {
        (*it)->DoRead(last);
      } catch (const std::exception& e) {
        LogError("TVqEventMonitoring.TReaderThread subscriber", e);
      } catch (...) {
        DebugPrint("Error in TVqEventMonitoring.TReaderThread subscriber: unknown exception");
      }
    }
  }

  // The loops: queue_lock held on entry and at return; each returns once its work is done.
  void RunReader(std::unique_lock<std::mutex>& l) {
    while (!terminated && !reads.empty()) {
      std::function<void()> work = std::move(reads.front());
      reads.pop_front();
      l.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        LogError("TVqEventMonitoring.TReaderThread", e);
      }
      work = nullptr;
      l.lock();
    }
  }

  void RunDisconnect(std::unique_lock<std::mutex>& l) {
    while (!terminated && !disconnects.empty()) {
      const TGUID stream_id = disconnects.front();
      disconnects.pop_front();
      l.unlock();
      try {
        if (ItemPtr item = FindByStream(stream_id)) {
          std::lock_guard<std::recursive_mutex> g(item->lock);
          // A stream that never got accepted is one more failed start, not a loss.
          if (item->session && item->stream_id == stream_id) ScheduleReconnect(item, item->connected);
        }
      } catch (const std::exception& e) {
        LogError("TVqEventMonitoring.OnTCPDisconnect", e);
      }
      l.lock();
    }
  }

  // A pass a second while items wait to reconnect; a pass counts each waiting item's seconds
  // down and starts the items whose wait is over.
  void RunReconnect(std::unique_lock<std::mutex>& l) {
    while (!terminated && !pending.empty()) {
      tick_waiting = true;
      Clock().WaitFor(queue_cv, l, 1000, [&] { return terminated; });
      tick_waiting = false;
      if (terminated) return;
      std::set<TGUID> ids;
      ids.swap(pending);
      l.unlock();
      for (const TGUID& id : ids) {
        try {
          ItemPtr item = FindItem(id);
          if (!item) continue;
          std::lock_guard<std::recursive_mutex> g(item->lock);
          if (item->session || item->streams.empty()) continue;
          if (--item->wait_s > 0) {
            std::lock_guard<std::mutex> q(queue_lock);
            pending.insert(id);
          } else {
            StartItem(item);
          }
        } catch (const std::exception& e) {
          LogError("TVqEventMonitoring.TReconnectThread.Execute", e);
        }
      }
      l.lock();
      ++passes;
    }
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> g(retry_guard->lock);
      retry_guard->impl = nullptr;
    }
    if (retry_armed) {
      if (TVqDelayedProcessThread* thread = DelayedProcessThread()) thread->RemoveAnonymProc(retry);
    }
    std::vector<IVqThreadPoolTaskPtr> tasks;
    {
      std::lock_guard<std::mutex> g(queue_lock);
      if (shut) return;
      shut = true;
      terminated = true;
      for (Worker* w : {&reader, &disconnect, &reconnect}) {
        if (w->task) tasks.push_back(w->task);
      }
    }
    queue_cv.notify_all();
    for (const auto& task : tasks) task->WaitFor(0xFFFFFFFFu);
  }
};

TVqEventMonitoring::TVqEventMonitoring() : impl_(std::make_unique<Impl>(this)) {}

TVqEventMonitoring::~TVqEventMonitoring() { Shutdown(); }

void TVqEventMonitoring::Shutdown() {
  Stop();
  impl_->Shutdown();
}

IVqEventStreamPtr TVqEventMonitoring::SubscribeEventStream(const TGUID& monitoring_id, TVqEventStreamReadEvent on_read) {
  auto stream = std::make_shared<EventStream>(monitoring_id, std::move(on_read));
  ItemPtr item;
  DebugPrintFmt("Subscribe %s", GUIDToString(monitoring_id).c_str());
  // An item's lock is always taken before the list's (StartItem holds the one and takes the
  // other), so the item is looked up first and locked after; one removed in between is looked
  // up again, a new one made in its place.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(impl_->list_lock);
      if (!impl_->started) return stream;
      ItemPtr& slot = impl_->items[monitoring_id];
      if (!slot) slot = std::make_shared<Item>(monitoring_id);
      item = slot;
    }
    std::lock_guard<std::recursive_mutex> g(item->lock);
    if (item->removed) continue;
    item->streams.push_back(stream);
    impl_->StartItem(item);
    break;
  }
  std::weak_ptr<Item> weak = item;
  impl_->QueueRead([this, weak] {
    if (ItemPtr i = weak.lock()) impl_->Dispatch(i);
  });
  return stream;
}

void TVqEventMonitoring::UnsubscribeEventStream(const IVqEventStreamPtr& stream) {
  if (!stream) return;
  ItemPtr item = impl_->FindItem(stream->GetEventMonitoringID());
  if (!item) return;
  {
    std::lock_guard<std::recursive_mutex> l(item->lock);
    if (item->removed) return;
    auto& streams = item->streams;
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
    if (!streams.empty()) return;
    item->last = nullptr;
    item->removed = true;
    std::lock_guard<std::mutex> g(impl_->list_lock);
    auto it = impl_->items.find(item->id);
    if (it != impl_->items.end() && it->second == item) impl_->items.erase(it);
  }
  DebugPrintFmt("Unsubscribe %s", GUIDToString(item->id).c_str());
  impl_->StopItem(item);
}

void TVqEventMonitoring::Start() {
  std::lock_guard<std::mutex> g(impl_->list_lock);
  impl_->started = true;
}

void TVqEventMonitoring::Stop() {
  std::map<TGUID, ItemPtr> items;
  {
    std::lock_guard<std::mutex> g(impl_->list_lock);
    impl_->started = false;
    items.swap(impl_->items);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    {
      std::lock_guard<std::recursive_mutex> g(it->second->lock);
      it->second->removed = true;
    }
    impl_->StopItem(it->second);
  }
}

void TVqEventMonitoring::OnRead(const TVqStreamData& stream_data) {
  {
    std::lock_guard<std::mutex> g(impl_->list_lock);
    if (!impl_->started) return;
  }
  if (stream_data.StreamClass != kStreamClassEvent) return;
  const TGUID stream_id = stream_data.StreamID;
  IVqDataPtr data = stream_data.Data;
  impl_->QueueRead([this, stream_id, data] {
    ItemPtr item = impl_->FindByStream(stream_id);
    if (!item) return;
    IVqEventPtr event = ReadEventFromStream(data);
    {
      std::lock_guard<std::recursive_mutex> g(item->lock);
      if (item->streams.empty() || item->stream_id != stream_id) return;
      item->last = event;
    }
    impl_->Dispatch(item);
  });
}

void TVqEventMonitoring::OnTCPConnect(const TGUID& stream_id) {
  {
    std::lock_guard<std::mutex> g(impl_->list_lock);
    if (!impl_->started) return;
  }
  ItemPtr item = impl_->FindByStream(stream_id);
  if (!item) return;
  DebugPrintFmt("TVqEventMonitoring.OnTCPConnect %s", GUIDToString(item->id).c_str());
  IEventMonitoringSessionPtr session;
  {
    std::lock_guard<std::recursive_mutex> g(item->lock);
    if (item->stream_id == stream_id) session = item->session;
  }
  if (!session) return;
  try {
    session->DoStreamConnected();
    std::lock_guard<std::recursive_mutex> g(item->lock);
    if (item->session == session) item->connected = true;
  } catch (const std::exception& e) {
    LogError("TVqEventMonitoring.OnTCPConnect", e);
    std::lock_guard<std::recursive_mutex> g(item->lock);
    if (item->session == session) impl_->ScheduleReconnect(item, false);
  }
}

void TVqEventMonitoring::OnTCPDisconnect(const TGUID& stream_id) {
  std::lock_guard<std::mutex> g(impl_->queue_lock);
  if (impl_->terminated) return;
  impl_->disconnects.push_back(stream_id);
  impl_->Wake(impl_->disconnect);
}

uint64_t TVqEventMonitoring::GetReconnectPasses() const {
  std::lock_guard<std::mutex> g(impl_->queue_lock);
  return impl_->tick_waiting ? impl_->passes * 2 + 1 : impl_->passes * 2;
}

}  // namespace vq
