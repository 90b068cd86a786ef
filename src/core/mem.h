// IVqMem: the pooled, reference-counted memory buffer in which compressed frames, decoded
// pictures, packed documents and file contents travel. A buffer owns a heap block or is a
// view onto a range of another buffer (its root), made without copying.
//
// Buffers have no lock: one holder changes a buffer's size or contents at a time; sharing a
// buffer between threads is safe for reading. References may be taken and dropped on any
// thread; the last one sends the buffer back to its pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/heap.h"
#include "core/pool.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqMem, Exception);
VQ_DECLARE_EXCEPTION(EVqMemOutOfMemory, EVqMem);

// The largest buffer: sizes travel as signed 32-bit values on the wire and in files, so a
// larger request is refused rather than truncated somewhere downstream.
inline constexpr size_t kMaxVqMemSize = 0x7FFFFFFF;

// Data and size of a buffer as handed to the imaging layer.
struct TCVqMemBuffer {
  void* FData = nullptr;
  uint64_t FSize = 0;
};
using PCVqMemBuffer = TCVqMemBuffer*;
using TCVqMemBufferArray = std::vector<PCVqMemBuffer>;

class IVqMem;
class IVqMemPool;
using IVqMemPtr = std::shared_ptr<IVqMem>;
using IVqMemPoolPtr = std::shared_ptr<IVqMemPool>;
using TVqMemArray = std::vector<IVqMemPtr>;

class IVqMem {
 public:
  virtual ~IVqMem() = default;

  // The pool the buffer came from (never nullptr).
  virtual IVqMemPoolPtr GetPool() const = 0;
  // The data: nullptr when the size is 0. A view whose root has since been made smaller than
  // the view's range raises EVqMem instead of pointing past the root's block.
  virtual uint8_t* GetMemory() = 0;
  virtual const uint8_t* GetMemory() const = 0;
  virtual size_t GetSize() const noexcept = 0;
  // GetMemory and GetSize together.
  virtual TCVqMemBuffer GetMemBuffer() = 0;
  // Block-owning: resizes, keeping the contents up to the smaller size (0 frees the block).
  // View: changes only the range's size; past the root raises EVqMem "VqMem mapped SetSize
  // failed: Value is out of range (%d)". Above kMaxVqMemSize or when memory runs out raises
  // EVqMemOutOfMemory "VqMem.SetSize failed (Size=%d)"; the buffer is then unchanged.
  virtual void SetSize(size_t size) = 0;
  // Makes this buffer a view of count bytes at offset in source (a view of a view is
  // re-based on the root). A range outside source raises EVqMem "VqMem.Map failed: Offset and
  // Count are out of range" and leaves the buffer unchanged. The view keeps its root alive.
  virtual void Map(const IVqMemPtr& source, size_t offset, size_t count) = 0;
  // True for a view.
  virtual bool IsMapped() const noexcept = 0;
  // Sets the size to the file's and reads the whole file. Raises EFOpenError / EReadError.
  virtual void LoadFromFile(const std::string& file_name) = 0;
  // Creates or truncates the file and writes the buffer (a view writes its range). Raises
  // EFCreateError / EWriteError.
  virtual void SaveToFile(const std::string& file_name) const = 0;
};

class IVqMemPool : public virtual IVqInterfacePool {
 public:
  // An empty buffer (size 0, no block) of this pool.
  virtual IVqMemPtr GetVqMem() = 0;
  // A buffer of size bytes (contents undefined). Raises as IVqMem::SetSize.
  virtual IVqMemPtr GetVqMem(size_t size) = 0;
};

// Idle buffers of a pool may keep their block for the next user, up to these limits (the
// hot path of video frames then never goes to the allocator); everything else is freed when a
// buffer goes back to its pool. A pool of 64 buffers or more keeps buffers asked for with 1 KiB
// or more apart, with seven eighths of max_total, and lets them go rather than keep them
// without their block; those are kept in eight bands of request size (from 1, 2, 4, 8, 16, 32,
// 64 and 256 KiB) that share that limit.
struct TVqMemRetention {
  size_t max_block = 8u << 20;    // largest block kept by one idle buffer
  size_t max_total = 64u << 20;   // all blocks kept by idle buffers of the pool together
};

// A new pool on heap keeping at most max_capacity idle buffers. In a pool of 64 or more, each
// large band keeps up to as many as its share of max_total holds at the band's smallest
// request, from max_capacity to eight times that, and the views up to eight times
// max_capacity (frames come back a group of pictures at a time). The pool shuts down when the
// last copy of the returned handle goes (buffers still in use keep working).
IVqMemPoolPtr CreateVqMemPool(IVqHeapPtr heap, size_t max_capacity, TVqMemRetention retention = {});
// The process-wide pool's count and idle limits. A camera's key frame lets go of every
// viewer's group of pictures at once (600 phones on 640x360 cameras: about 90 MB), and a pool
// that cannot keep such a burst sends the next group's frames to the allocator one by one for as
// long as the load lasts. So its blocks may together reach a sixteenth of the machine's memory
// (64 MB .. 1 GB); a process that keeps the pool's memory in check calls ReleaseStale at a steady
// period (the gateway's memory return), which gives back what a burst left and the load no
// longer takes.
inline constexpr size_t kDefaultVqMemPoolCount = 8192;
TVqMemRetention DefaultVqMemPoolRetention() noexcept;
// The process-wide pool (default heap, the count and limits above), made on first use and kept
// to the end.
IVqMemPoolPtr GetDefaultVqMemPool();
// GetVqMem of pool, or of the default pool when pool is nullptr.
IVqMemPtr CreateVqMemFromPool(const IVqMemPoolPtr& pool);
// An empty buffer of the default pool.
IVqMemPtr CreateVqMem();
// A buffer of size bytes of the default pool.
IVqMemPtr CreateVqMem(size_t size);
// A view of count bytes at offset in source, from the part of source's own pool that keeps
// views (block-less buffers kept apart, so views never take an idle buffer's kept block).
IVqMemPtr CreateVqMemMap(const IVqMemPtr& source, size_t offset, size_t count);
// A buffer of the default pool holding a copy of the bytes.
IVqMemPtr CreateVqMemFrom(const void* data, size_t size);

// The output callback of the imaging layer: handle is the raw IVqMem* of a buffer the caller
// made; the buffer takes size bytes from data. A null handle is ignored.
void DLL_IVqMemAllocator(void* handle, const void* data, int32_t size);

}  // namespace vq
