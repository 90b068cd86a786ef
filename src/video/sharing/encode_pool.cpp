#include "video/sharing/encode_pool.h"

#include <algorithm>
#include <exception>

#include "core/debug_log.h"
#include "platform/process.h"

namespace vq {

// Frames queued per group: a group's reader is at most this far ahead of its encodes before
// it encodes on its own thread again.
constexpr size_t kSharedPoolQueuedFrames = 4;

TVqEncodePool::TVqEncodePool(size_t threads, size_t max_queued) : FMaxQueued(std::max<size_t>(max_queued, 1)) {
  threads = std::max<size_t>(threads, 1);
  FThreads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) FThreads.emplace_back([this] { Work(); });
}

TVqEncodePool::~TVqEncodePool() { Stop(); }

void TVqEncodePool::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FReady.notify_all();
  for (std::thread& t : FThreads) {
    if (t.joinable()) t.join();
  }
  // Released without the lock: a task may hold the last of a group, which cancels its strand.
  std::deque<StrandPtr> waiting;
  {
    std::lock_guard<std::mutex> g(FLock);
    waiting.swap(FWaiting);
  }
  std::vector<TTask> dropped;
  for (const StrandPtr& s : waiting) {
    std::lock_guard<std::mutex> g(FLock);
    s->Waiting = false;
    FQueued -= s->Tasks.size();
    for (TTask& t : s->Tasks) dropped.push_back(std::move(t));
    s->Tasks.clear();
  }
}

TVqEncodePool::StrandPtr TVqEncodePool::CreateStrand() { return std::make_shared<Strand>(); }

bool TVqEncodePool::Post(const StrandPtr& strand, TTask task) {
  if (!strand || !task) return false;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStopping || strand->Cancelled || strand->Tasks.size() >= FMaxQueued) return false;
    strand->Tasks.push_back(std::move(task));
    ++FQueued;
    if (strand->Running || strand->Waiting) return true;
    strand->Waiting = true;
    FWaiting.push_back(strand);
  }
  FReady.notify_one();
  return true;
}

void TVqEncodePool::Cancel(const StrandPtr& strand) {
  if (!strand) return;
  std::deque<TTask> dropped;  // released outside the lock: a task may hold the last of a group
  {
    std::lock_guard<std::mutex> g(FLock);
    strand->Cancelled = true;
    FQueued -= strand->Tasks.size();
    dropped.swap(strand->Tasks);
    if (strand->Waiting) {
      std::erase(FWaiting, strand);
      strand->Waiting = false;
    }
  }
}

size_t TVqEncodePool::GetQueued() const {
  std::lock_guard<std::mutex> g(FLock);
  return FQueued;
}

void TVqEncodePool::Work() {
  SetCurrentThreadName("encode pool");
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FReady.wait(g, [&] { return FStopping || !FWaiting.empty(); });
    if (FStopping) return;
    StrandPtr strand = std::move(FWaiting.front());
    FWaiting.pop_front();
    strand->Waiting = false;
    TTask task = std::move(strand->Tasks.front());
    strand->Tasks.pop_front();
    --FQueued;
    strand->Running = true;
    g.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      DebugPrintFmt("Encode pool: a task failed (%s)", e.what());
    }
    task = nullptr;  // what it holds goes before the next task runs
    g.lock();
    strand->Running = false;
    if (!strand->Tasks.empty() && !strand->Cancelled && !FStopping) {
      // Behind every strand that waits: the others get their turn first.
      strand->Waiting = true;
      FWaiting.push_back(std::move(strand));
      FReady.notify_one();
    }
  }
}

std::unique_ptr<TVqEncodePool> MakeSharedEncodePool() {
  return std::make_unique<TVqEncodePool>(std::clamp<size_t>(platform::UsableCpuCount(), 2, 16), kSharedPoolQueuedFrames);
}

}  // namespace vq
