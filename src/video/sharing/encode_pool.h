// TVqEncodePool: worker threads for the encodes of a camera's groups, once one reader cannot
// make all of them in a frame time.
//
// Each encode group posts its frames to a strand of its own. A strand's tasks run one at a
// time, in the order posted (a group's encoder takes its frames in order and is never used on
// two threads at once). Strands take turns: after each task a strand with more goes behind
// the others that wait, so a slow group holds at most one worker and never holds back another
// camera's groups while a worker is free. A strand holds at most its bound of queued tasks
// (each holds a frame): a post beyond it is refused and the caller encodes the frame itself.
// Cancelling a strand (its group ended) drops what it has queued; a task running then ends.
//
// Threading: every call from any thread; one lock over the queues, never held while a task
// runs. A task that raises is logged and the strand goes on. Stop (and the destructor) drops
// every queued task and joins the workers; later posts are refused, so a group that outlives
// the stop encodes on its own thread. Stop is not called on a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vq {

class TVqEncodePool {
 public:
  class Strand;
  using StrandPtr = std::shared_ptr<Strand>;
  using TTask = std::function<void()>;

  // threads workers (at least 1); each strand holds at most max_queued tasks (at least 1).
  TVqEncodePool(size_t threads, size_t max_queued);
  ~TVqEncodePool();
  TVqEncodePool(const TVqEncodePool&) = delete;
  TVqEncodePool& operator=(const TVqEncodePool&) = delete;

  StrandPtr CreateStrand();
  // Queues the task behind the strand's earlier ones; false (nothing queued) when the strand
  // is full or cancelled, or the pool is stopping.
  bool Post(const StrandPtr& strand, TTask task);
  // Drops the strand's queued tasks and refuses its later posts; a task running goes on.
  void Cancel(const StrandPtr& strand);
  // Tasks queued and not yet started, over every strand.
  size_t GetQueued() const;
  size_t GetThreadCount() const { return FThreads.size(); }
  // Joins the workers and drops what is queued; the pool stays usable as a refusing one.
  void Stop();

  class Strand {
   private:
    friend class TVqEncodePool;
    std::deque<TTask> Tasks;  // under the pool's lock, as everything here
    bool Running = false;
    bool Waiting = false;  // in the pool's ready list
    bool Cancelled = false;
  };

 private:
  void Work();

  const size_t FMaxQueued;
  mutable std::mutex FLock;  // everything below
  std::condition_variable FReady;
  std::deque<StrandPtr> FWaiting;  // strands with a task to run and none running, in turn order
  size_t FQueued = 0;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};
using TVqEncodePoolPtr = std::shared_ptr<TVqEncodePool>;

// A new pool for every camera's groups to share: one worker per core (2 to 16). The process's
// shared video (shared_video.h) makes it on first use and owns it.
std::unique_ptr<TVqEncodePool> MakeSharedEncodePool();

}  // namespace vq
