// ICriticalSection: the reference-counted reentrant lock behind every locked list and most
// objects that guard a few fields.
#pragma once

#include <memory>
#include <mutex>

namespace vq {

class ICriticalSection {
 public:
  virtual ~ICriticalSection() = default;
  // Waits until the calling thread owns the lock; the owner may enter again.
  virtual void Enter() = 0;
  // Gives up one level of ownership.
  virtual void Leave() = 0;
  // Enters without waiting; false when another thread owns the lock.
  virtual bool TryEnter() = 0;
  // Kept for callers that tune spinning; the Linux lock adapts by itself.
  virtual void SetSpinCount(unsigned spin_count) = 0;
  // The underlying mutex, so hot paths lock without a virtual call and std::lock_guard works.
  virtual std::recursive_mutex& Mutex() = 0;

  // Lockable, so std::lock_guard / std::unique_lock take an ICriticalSection directly.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }
};
using ICriticalSectionPtr = std::shared_ptr<ICriticalSection>;

class TCriticalSection final : public ICriticalSection {
 public:
  void Enter() override { mutex_.lock(); }
  void Leave() override { mutex_.unlock(); }
  bool TryEnter() override { return mutex_.try_lock(); }
  void SetSpinCount(unsigned) override {}
  std::recursive_mutex& Mutex() override { return mutex_; }

 private:
  std::recursive_mutex mutex_;
};

inline ICriticalSectionPtr CreateCriticalSection() { return std::make_shared<TCriticalSection>(); }

// Scoped Enter/Leave for code that holds a raw reference.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(ICriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionGuard() { cs_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  ICriticalSection& cs_;
};

}  // namespace vq
