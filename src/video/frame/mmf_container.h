// IVqMMFContainer: an append-only store of byte blocks in an anonymous shared-memory file
// (memfd), outside the process heap. Reverse playback parks the decoded pictures of a whole
// group in one container per pixel format and scale; a block is written once at the current
// end and read back by its position; nothing is freed inside a container; the memory goes
// with the container's last reference.
//
// Sizes and positions are 64-bit. A block's view starts at its position rounded down to the
// page size; its address is the view's start plus the remainder. The file is sparse: the
// bytes of a block are reserved (fallocate) before its view is mapped, so a store that cannot
// grow fails that write with an error report instead of faulting on the first touch.
//
// Threading: any thread. Reserving a block is one step under the container's lock, so two
// writers never receive the same position; reads take no lock (a block is read only after the
// write that made it has finished). Nothing raises: failures log and return false.
#pragma once

#include <cstdint>
#include <memory>

namespace vq {

class IVqMMFContainer {
 public:
  virtual ~IVqMMFContainer() = default;
  virtual int64_t GetSize() const = 0;
  virtual int64_t GetFreeSize() const = 0;
  virtual int64_t GetUsedSize() const = 0;
  virtual void SetUsedSize(int64_t value) = 0;
  // Maps count bytes at position for reading; false (report logged) when the view cannot be
  // made, or without a store.
  virtual bool MapRead(uint64_t position, uint64_t count, void*& data) = 0;
  // Reserves count bytes at the end and maps them for writing; false (report logged, nothing
  // reserved) when they do not fit or cannot be made.
  virtual bool MapWrite(uint64_t count, uint64_t& position, void*& data) = 0;
  // Releases the view made for data (nullptr: nothing); always true.
  virtual bool UnMap(void* data) = 0;
  virtual bool AddContent(const void* data, uint64_t count, uint64_t& position) = 0;
  virtual bool GetContent(uint64_t position, uint64_t count, void* data) = 0;
};
using IVqMMFContainerPtr = std::shared_ptr<IVqMMFContainer>;

// A container of size bytes. When the store cannot be made (size 0, or the system refuses
// it) one line "MMFContainer create failed with size: <size>" is logged, the container is
// still made and every map fails.
IVqMMFContainerPtr CreateMMFContainer(uint64_t size);

// The system's mapping granularity (the page size).
uint64_t MMFAllocationGranularity();

}  // namespace vq
