// Heaps: the allocator interface behind pooled buffers, a private heap that frees every block
// still in it when it goes, the shared general allocator, and a heap block record with a
// stream over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/stream.h"

namespace vq {

class IVqHeap {
 public:
  virtual ~IVqHeap() = default;
  // A new block of size bytes, contents undefined; 0 gives nullptr. Raises EOutOfMemory
  // "Out of memory". Any thread.
  virtual void* AllocMem(size_t size) = 0;
  // Resizes the block, keeping its contents up to the smaller size; nullptr allocates, 0
  // frees and sets ptr to nullptr. The block may move. On failure raises EOutOfMemory and
  // ptr still holds the old, intact block. Any thread.
  virtual void ReallocMem(void*& ptr, size_t new_size) = 0;
  // Returns the block; nullptr is ignored. Any thread.
  virtual void FreeMem(void* ptr) noexcept = 0;
};
using IVqHeapPtr = std::shared_ptr<IVqHeap>;

// A private heap: blocks are tracked so that destroying the heap frees all of them at once.
IVqHeapPtr CreateHeap(size_t initial_size = 0);
// The shared general allocator (malloc); the same object on every call.
IVqHeapPtr GetDefaultHeap();

// One block on one heap; owns it (move-only).
class TVqHeapMem {
 public:
  explicit TVqHeapMem(IVqHeapPtr heap = GetDefaultHeap()) : heap_(std::move(heap)) {}
  // Binds the heap and, for size > 0, allocates size bytes.
  TVqHeapMem(IVqHeapPtr heap, size_t size);
  ~TVqHeapMem() { FreeMem(); }
  TVqHeapMem(TVqHeapMem&& other) noexcept;
  TVqHeapMem& operator=(TVqHeapMem&& other) noexcept;
  TVqHeapMem(const TVqHeapMem&) = delete;
  TVqHeapMem& operator=(const TVqHeapMem&) = delete;

  // Frees any block, then allocates size bytes and returns the block.
  void* Alloc(size_t size);
  // Resizes (nothing when equal); the size changes only once the heap succeeded.
  void Realloc(size_t new_size);
  // Returns the block; pointer and size become nullptr and 0.
  void FreeMem() noexcept;

  void* Ptr() const { return ptr_; }
  size_t Size() const { return size_; }
  const IVqHeapPtr& Heap() const { return heap_; }

 private:
  IVqHeapPtr heap_;
  void* ptr_ = nullptr;
  size_t size_ = 0;
};

// A stream over one heap block that grows to exactly the size written.
class TVqHeapMemoryStream final : public TStream {
 public:
  // A block of size bytes (contents undefined); the stream's size is size from the start.
  explicit TVqHeapMemoryStream(IVqHeapPtr heap = GetDefaultHeap(), size_t size = 0);

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  int64_t GetSize() override { return static_cast<int64_t>(mem_.Size()); }

  const void* Memory() const { return mem_.Ptr(); }
  // Writes the whole block, whatever the position.
  void SaveToStream(TStream& stream) const;
  // Hands the block to the caller; the stream is left with no block (size 0) on the same
  // heap. The position is not reset.
  TVqHeapMem ReleaseMem();

 private:
  TVqHeapMem mem_;
  size_t position_ = 0;
};

}  // namespace vq
