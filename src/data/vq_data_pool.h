// Document pools. Documents are made and dropped on every frame, request and notification,
// so they come from pools of reusable documents: the last IVqDataPtr returns a document to
// its pool (cleared), which keeps it for reuse up to its capacity. A communication session
// may take a private pool through a handle (IVqDataPoolFromPool) from the pool of handles.
//
// Threading: every operation may be called from any thread; a document may be released on
// another thread than the one that took it.
#pragma once

#include <cstddef>
#include <memory>

#include "data/vq_data_fwd.h"

namespace vq {

class IVqDataPool;
using IVqDataPoolPtr = std::shared_ptr<IVqDataPool>;
class IVqDataPoolFromPool;
using IVqDataPoolFromPoolPtr = std::shared_ptr<IVqDataPoolFromPool>;
class IVqDataPoolPool;
using IVqDataPoolPoolPtr = std::shared_ptr<IVqDataPoolPool>;

// Capacities (idle objects kept; live objects are not limited).
inline constexpr int kDefaultVqDataPoolCapacity = 4096;
inline constexpr int kDefaultVqDataPoolPoolCapacity = 1024;
inline constexpr int kSessionVqDataPoolCapacity = 2048;

class IVqDataPool {
 public:
  virtual ~IVqDataPool() = default;
  // An empty document: the most recently returned idle one, or a new one.
  virtual IVqDataPtr GetVqData() = 0;
  // After Shutdown the pool only makes new documents and destroys returned ones.
  virtual void Shutdown() = 0;
  virtual bool IsShutdown() const = 0;
  virtual int MaxCapacity() const = 0;
  // Idle documents held now.
  virtual size_t IdleCount() const = 0;
  // Destroys the idle documents (the pool goes on keeping what is returned); how many went.
  virtual size_t ReleaseIdle() = 0;
};

// A pooled handle owning one private document pool.
class IVqDataPoolFromPool {
 public:
  virtual ~IVqDataPoolFromPool() = default;
  virtual IVqDataPoolPtr GetPool() const = 0;
};

class IVqDataPoolPool {
 public:
  virtual ~IVqDataPoolPool() = default;
  // An idle handle (with its pool and the pool's idle documents), or a new one.
  virtual IVqDataPoolFromPoolPtr GetVqDataPool() = 0;
  virtual void Shutdown() = 0;
  virtual size_t IdleCount() const = 0;
  // Destroys the idle handles with their pools' idle documents; how many handles went.
  virtual size_t ReleaseIdle() = 0;
};

// A new document pool keeping at most max_capacity idle documents.
IVqDataPoolPtr CreateVqDataPool(int max_capacity);
// The process-wide default pool (capacity 4096), made on first use.
IVqDataPoolPtr GetDefaultVqDataPool();
// The process-wide pool of handles (capacity 1024).
IVqDataPoolPoolPtr GetDefaultVqDataPoolPool();
// A handle from the default pool of handles; its pool keeps up to 2048 idle documents.
IVqDataPoolFromPoolPtr CreateVqDataPoolFromPool();
// Empties both process-wide pools of what they keep idle: once a load has gone, thousands of
// idle documents (each with the buffer its largest message left it) would otherwise hold pages
// all over the heap. Returns the documents and handles destroyed.
size_t ReleaseIdleVqDataPools();
// Shuts both process-wide pools down (runtime shut-down); documents released later are
// destroyed instead of kept.
void ShutdownVqDataPools();

}  // namespace vq
