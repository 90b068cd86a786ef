// TVqUnlimitedReadExclusiveWriteSynchronizer: reads take no lock at all, writes exclude each
// other through a reentrant mutex. Only for values a reader can load in one machine word while
// a writer replaces them (see the synchronized objects, which give other values a shared lock).
#pragma once

#include <memory>
#include <mutex>

#include "core/sync/read_write_synchronizer.h"
#include "core/sync/thread_method.h"

namespace vq {

// Reads do nothing (readers never wait); writes are exclusive among writers and reentrant on
// one thread.
class IVqUnlimitedReadExclusiveWriteSynchronizer : public IVqReadWriteSynchronizer {
 public:
  // Begins a write without waiting; false while another thread writes.
  virtual bool TryBeginWrite() = 0;
};
using IVqUnlimitedReadExclusiveWriteSynchronizerPtr = std::shared_ptr<IVqUnlimitedReadExclusiveWriteSynchronizer>;

class TVqUnlimitedReadExclusiveWriteSynchronizer final : public IVqUnlimitedReadExclusiveWriteSynchronizer {
 public:
  void BeginRead() override {}
  void EndRead() override {}
  void BeginWrite() override { FLock.lock(); }
  void EndWrite() override { FLock.unlock(); }
  bool TryBeginWrite() override { return FLock.try_lock(); }
  void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                       TThreadMethod& AEndWrite) override {
    ABeginRead = NoOpThreadMethod();
    AEndRead = NoOpThreadMethod();
    ABeginWrite = {&FLock, [](void* m) { static_cast<std::recursive_mutex*>(m)->lock(); }};
    AEndWrite = {&FLock, [](void* m) { static_cast<std::recursive_mutex*>(m)->unlock(); }};
  }

 private:
  std::recursive_mutex FLock;
};

}  // namespace vq
