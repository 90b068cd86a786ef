// Event threads: a named worker thread with a bounded first-in-first-out queue. Producers on
// any thread add items; the thread hands each, in arrival order, to a processing hook and then
// to a freeing hook. A full queue refuses (and frees) new items instead of blocking the
// producer: it holds at most the maximum plus one. Warnings are rate limited (queue_warnings.h).
//
// TVqEventThread takes untyped items and virtual hooks that a descendant overrides;
// TVqTypedEventThread<T> (typed_event_thread.h) takes items of type T and procedures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/threads/queue_warnings.h"
#include "core/threads/thread.h"

namespace vq {

class TVqEventThread : public TVqThread {
 public:
  // The thread runs once Start() is called after construction (descendants' constructors
  // included). ATimeOut: ms without items before IdleTimeOut (0xFFFFFFFF: never).
  TVqEventThread(std::string AThreadName, int32_t AMaxItemCount, uint32_t ATimeOut = 0xFFFFFFFFu);
  ~TVqEventThread() override;

  // Queues the item (true) or refuses it (false), in which case it has already been passed to
  // FreeItem on this thread. Any thread; never blocks on a full queue. A null item is a
  // caller error: it is refused.
  bool AddItem(void* Item);
  // Always queues; returns the oldest queued item when the queue was over its limit after the
  // addition (the caller then owns it), otherwise null. No warnings.
  void* AddItemAndRemoveFirstIfFull(void* Item);
  // Terminate, wait for the thread, then free every queued item (front first) with FreeItem.
  // A descendant that overrides FreeItem calls it first in its destructor. Idempotent.
  void Shutdown() noexcept;

  const std::string& ThreadName() const { return FThreadName; }
  int32_t GetCount();

 protected:
  // Handles one item on the event thread.
  virtual void ProcessItem(void* Item) = 0;
  // Releases an item; the default frees a block from malloc. Runs on the event thread, on a
  // producer's thread (refused items) and on the destroying thread: it must be thread-safe and
  // must not add to this queue.
  virtual void FreeItem(void* Item);
  // Called when the wait for items times out.
  virtual void IdleTimeOut() {}

  void Execute() override;
  void TerminatedSet() override;

 private:
  void Drain();

  const std::string FThreadName;
  const int32_t FMaxItemCount;
  const uint32_t FTimeOut;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<void*> FList;
  bool FSignalled = false;  // auto-reset: consumed by the wait that sees it
  bool FShutDown = false;
  threads::QueueWarnings FWarnings;
};

}  // namespace vq
