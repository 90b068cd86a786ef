// IVqReadWriteSynchronizer: the one read/write interface every lock kind is used through. The
// unlimited-read lock, the multi-reader lock and the universal synchronizer (which wraps the
// exclusive locks too, reading as it writes) all implement it, so a value object takes any of
// them the same way.
#pragma once

#include <memory>

#include "core/sync/thread_method.h"

namespace vq {

class IVqReadWriteSynchronizer {
 public:
  virtual ~IVqReadWriteSynchronizer() = default;
  // EndRead / EndWrite pair a begin of the same thread.
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  // The four operations as method pointers, called without dispatch on hot paths; valid while
  // the synchronizer lives.
  virtual void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                               TThreadMethod& AEndWrite) = 0;
};
using IVqReadWriteSynchronizerPtr = std::shared_ptr<IVqReadWriteSynchronizer>;

}  // namespace vq
