// TVqNonRecursiveCriticalSection: the smallest exclusive lock, one integer spun on with a yield
// per failed attempt. Not reentrant and owner-blind: the holder must not enter again, and any
// thread's Leave frees it. For very short regions only.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/sync/thread_method.h"

namespace vq {

class IVqNonRecursiveCriticalSection {
 public:
  virtual ~IVqNonRecursiveCriticalSection() = default;
  // Takes the lock without waiting; false while any thread (the caller too) holds it.
  virtual bool TryEnter() = 0;
  // Spins (yielding) until the lock is taken. Never call while holding it.
  virtual void Enter() = 0;
  // Frees the lock (release store).
  virtual void Leave() = 0;
  // Enter and Leave as direct method pointers; the caller keeps a reference to the lock.
  virtual void GetSynchMethods(TThreadMethod& AEnter, TThreadMethod& ALeave) = 0;
};
using IVqNonRecursiveCriticalSectionPtr = std::shared_ptr<IVqNonRecursiveCriticalSection>;

class TVqNonRecursiveCriticalSection final : public IVqNonRecursiveCriticalSection {
 public:
  bool TryEnter() override { return FLocking.exchange(1, std::memory_order_acquire) == 0; }
  void Enter() override { EnterImpl(); }
  void Leave() override { FLocking.store(0, std::memory_order_release); }
  void GetSynchMethods(TThreadMethod& AEnter, TThreadMethod& ALeave) override {
    AEnter = {this, [](void* o) { static_cast<TVqNonRecursiveCriticalSection*>(o)->EnterImpl(); }};
    ALeave = {this, [](void* o) {
                static_cast<TVqNonRecursiveCriticalSection*>(o)->FLocking.store(0, std::memory_order_release);
              }};
  }

 private:
  void EnterImpl() {
    while (FLocking.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  std::atomic<int> FLocking{0};
};

}  // namespace vq
