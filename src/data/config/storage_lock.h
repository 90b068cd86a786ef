// The multi-read/exclusive-write lock of one storage: a thread that holds the write lock may
// take it (or the read lock) again. Readers are not made to wait for queued writers, so a
// reader that locks again never dead-locks against one. Lock and unlock on the same thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vq {

class TStorageLock {
 public:
  void BeginRead() {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FWriter == std::this_thread::get_id()) {
      ++FWriteDepth;  // a writer reading its own data
      return;
    }
    FCond.wait(lock, [&] { return FWriteDepth == 0; });
    ++FReaders;
  }
  void EndRead() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FWriter == std::this_thread::get_id()) {
      ReleaseWriteLocked();
      return;
    }
    if (FReaders > 0 && --FReaders == 0) FCond.notify_all();
  }
  void BeginWrite() {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FWriter == std::this_thread::get_id()) {
      ++FWriteDepth;
      return;
    }
    FCond.wait(lock, [&] { return FWriteDepth == 0 && FReaders == 0; });
    FWriter = std::this_thread::get_id();
    FWriteDepth = 1;
  }
  void EndWrite() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FWriter == std::this_thread::get_id()) ReleaseWriteLocked();
  }

 private:
  void ReleaseWriteLocked() {
    if (--FWriteDepth == 0) {
      FWriter = std::thread::id();
      FCond.notify_all();
    }
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  std::thread::id FWriter;
  int FWriteDepth = 0;
  int FReaders = 0;
};

}  // namespace vq
