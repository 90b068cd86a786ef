/*
 * Provides two heaps behind one interface and, on top of them, a block record and a memory stream.
 * The shared heap passes calls straight to malloc, while the private heap puts a list header in
 * front of each block and guards the list with a mutex, so its destructor can free whatever is
 * left. A block must go back to the heap that made it, because the private heap steps back from
 * the pointer to find its header. The record holds its heap by shared pointer, which keeps the
 * heap alive as long as the block, and the stream reads and writes through such a record.
 */
#include "core/heap.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/debug_log.h"

namespace vq {
namespace {

[[noreturn]] void RaiseOutOfMemory() { throw EOutOfMemory("Out of memory"); }

class TVqDefaultHeap final : public IVqHeap {
 public:
  void* AllocMem(size_t size) override {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (!p) {
      DebugPrintFmt("HeapAlloc(%zu bytes) failed. Error code: %d", size, errno);
      RaiseOutOfMemory();
    }
    return p;
  }
  void ReallocMem(void*& ptr, size_t new_size) override {
    if (!ptr) {
      ptr = AllocMem(new_size);
      return;
    }
    if (new_size == 0) {
      std::free(ptr);
      ptr = nullptr;
      return;
    }
    // The result goes to a local first: a failed realloc returns nullptr but leaves the old block
    // valid, so ptr must still point to it when the exception leaves.
    void* p = std::realloc(ptr, new_size);
    if (!p) {
      DebugPrintFmt("HeapReAlloc(%p, %zu bytes) failed. Error code: %d", ptr, new_size, errno);
      RaiseOutOfMemory();
    }
    ptr = p;
  }
  void FreeMem(void* ptr) noexcept override { std::free(ptr); }
};

// A private heap: every block carries a small header linking it into the heap's list, so the
// heap can free what is left when it goes.
class TVqHeap final : public IVqHeap {
 public:
  // Takes no lock, so no other thread may still be using the heap; pointers to blocks left in it
  // dangle afterwards.
  ~TVqHeap() override {
    Header* h = head_.next;
    while (h != &head_) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  void* AllocMem(size_t size) override {
    if (size == 0) return nullptr;
    // Without this test the sum below could wrap: with a 16-byte header, a size of SIZE_MAX - 15
    // would ask malloc for 0 bytes.
    if (size > SIZE_MAX - sizeof(Header)) Fail("HeapAlloc", nullptr, size);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) Fail("HeapAlloc", nullptr, size);
    std::lock_guard<std::mutex> guard(mutex_);
    Link(h);
    return h + 1;
  }

  void ReallocMem(void*& ptr, size_t new_size) override {
    if (!ptr) {
      ptr = AllocMem(new_size);
      return;
    }
    if (new_size == 0) {
      FreeMem(ptr);
      ptr = nullptr;
      return;
    }
    if (new_size > SIZE_MAX - sizeof(Header)) Fail("HeapReAlloc", ptr, new_size);
    Header* old = static_cast<Header*>(ptr) - 1;
    std::lock_guard<std::mutex> guard(mutex_);
    // Must leave the list before realloc, which may move the block and leave its neighbours
    // pointing at freed memory.
    Unlink(old);
    auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + new_size));
    if (!h) {
      // The failed realloc left the old block intact, so it is linked again and stays tracked.
      Link(old);
      Fail("HeapReAlloc", ptr, new_size);
    }
    Link(h);
    ptr = h + 1;
  }

  void FreeMem(void* ptr) noexcept override {
    if (!ptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Unlink(h);
    }
    std::free(h);
  }

 private:
  // The alignment makes the header's size a multiple of 16, so the caller's memory behind it is as
  // aligned as the header itself.
  struct alignas(16) Header {
    Header* prev;
    Header* next;
  };

  [[noreturn]] static void Fail(const char* what, void* ptr, size_t size) {
    // Read before logging, which may change errno.
    const int error = errno;
    if (ptr) {
      DebugPrintFmt("%s(%p, %zu bytes) failed. Error code: %d", what, ptr, size, error);
    } else {
      DebugPrintFmt("%s(%zu bytes) failed. Error code: %d", what, size, error);
    }
    RaiseOutOfMemory();
  }
  // Puts h right behind the sentinel; the caller holds mutex_.
  void Link(Header* h) {
    h->prev = &head_;
    h->next = head_.next;
    head_.next->prev = h;
    head_.next = h;
  }
  static void Unlink(Header* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
  }

  std::mutex mutex_;
  // Sentinel of a circular list, pointing to itself when empty, so linking and unlinking need no
  // case for the first or last block.
  Header head_{&head_, &head_};
};

}  // namespace

IVqHeapPtr CreateHeap(size_t /*initial_size*/) {
  // The system allocator commits on demand; an initial size has nothing to reserve.
  return std::make_shared<TVqHeap>();
}

IVqHeapPtr GetDefaultHeap() {
  // Never destroyed, so blocks freed by other static objects at exit still find it.
  static const IVqHeapPtr* const heap = new IVqHeapPtr(std::make_shared<TVqDefaultHeap>());
  return *heap;
}

// ---- TVqHeapMem ----

TVqHeapMem::TVqHeapMem(IVqHeapPtr heap, size_t size) : heap_(std::move(heap)) {
  if (size > 0) Alloc(size);
}

TVqHeapMem::TVqHeapMem(TVqHeapMem&& other) noexcept
    : heap_(other.heap_), ptr_(std::exchange(other.ptr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

TVqHeapMem& TVqHeapMem::operator=(TVqHeapMem&& other) noexcept {
  if (this != &other) {
    // Has to run while heap_ is still the old heap, which owns the old block.
    FreeMem();
    heap_ = other.heap_;
    ptr_ = std::exchange(other.ptr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void* TVqHeapMem::Alloc(size_t size) {
  // Freed first, so old contents are lost and the record is empty if the allocation throws.
  FreeMem();
  ptr_ = heap_->AllocMem(size);
  size_ = ptr_ ? size : 0;
  return ptr_;
}

void TVqHeapMem::Realloc(size_t new_size) {
  if (new_size == size_) return;
  void* p = ptr_;
  heap_->ReallocMem(p, new_size);
  ptr_ = p;
  size_ = new_size;
}

void TVqHeapMem::FreeMem() noexcept {
  if (ptr_ && heap_) heap_->FreeMem(ptr_);
  ptr_ = nullptr;
  size_ = 0;
}

// ---- TVqHeapMemoryStream ----

TVqHeapMemoryStream::TVqHeapMemoryStream(IVqHeapPtr heap, size_t size) : mem_(std::move(heap), size) {}

size_t TVqHeapMemoryStream::Read(void* buffer, size_t count) {
  // The position can lie beyond the end, for example after ReleaseMem; returning here keeps the
  // subtraction below from wrapping.
  if (position_ >= mem_.Size()) return 0;
  const size_t n = std::min(count, mem_.Size() - position_);
  if (n > 0) {
    std::memcpy(buffer, static_cast<const uint8_t*>(mem_.Ptr()) + position_, n);
    position_ += n;
  }
  return n;
}

size_t TVqHeapMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // Keeps the end within int64_t, the type Seek and GetSize report in, and rules out overflow in
  // the sum.
  if (count > static_cast<size_t>(INT64_MAX) - position_) throw EWriteError("Stream write error");
  const size_t end = position_ + count;
  // With size 10 and position 8, writing 5 bytes grows the block to 13; writing 2 leaves it as it
  // is.
  if (end > mem_.Size()) mem_.Realloc(end);
  std::memcpy(static_cast<uint8_t*>(mem_.Ptr()) + position_, buffer, count);
  position_ = end;
  return count;
}

int64_t TVqHeapMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<size_t>(
      ClampedSeek(static_cast<int64_t>(position_), static_cast<int64_t>(mem_.Size()), offset, origin));
  return static_cast<int64_t>(position_);
}

void TVqHeapMemoryStream::SetSize(int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size (" + std::to_string(new_size) + ")");
  mem_.Realloc(static_cast<size_t>(new_size));
  // Shrinking from 100 to 40 bytes pulls a position of 70 back to 40; growing leaves it alone.
  position_ = std::min(position_, mem_.Size());
}

void TVqHeapMemoryStream::SaveToStream(TStream& stream) const {
  if (mem_.Size() > 0) stream.WriteBuffer(mem_.Ptr(), mem_.Size());
}

TVqHeapMem TVqHeapMemoryStream::ReleaseMem() {
  TVqHeapMem out(std::move(mem_));
  mem_ = TVqHeapMem(out.Heap());
  return out;
}

}  // namespace vq
