/*
 * Gives document code a thin layer over creating and reading buffers, in which a buffer that
 * cannot give its bytes reads as null and empty.
 */
#include "data/vq_data_mem.h"

#include <cstring>

#include "core/mem.h"

namespace vq {

size_t VqMemSize(const IVqMem* mem) noexcept {
  // A view whose root shrank below its range has no bytes to give.
  return VqMemData(mem) ? mem->GetSize() : 0;
}

const uint8_t* VqMemData(const IVqMem* mem) noexcept {
  if (!mem) return nullptr;
  // An exception from GetMemory must end here: leaving a noexcept function, it would terminate the
  // process.
  try {
    return mem->GetMemory();
  } catch (...) {
    return nullptr;
  }
}

size_t VqMemSize(const IVqMemPtr& mem) noexcept { return VqMemSize(mem.get()); }

const uint8_t* VqMemData(const IVqMemPtr& mem) noexcept { return VqMemData(mem.get()); }

IVqMemPtr NewVqMem(const void* data, size_t size) {
  if (size == 0) return CreateVqMem();
  return CreateVqMemFrom(data, size);
}

IVqMemPtr NewVqMemView(const IVqMemPtr& source, size_t offset, size_t count) {
  return CreateVqMemMap(source, offset, count);
}

// The byte pointer does not keep the buffer alive; the caller must hold the returned reference
// while writing.
IVqMemPtr NewVqMemOfSize(size_t size, uint8_t** bytes) {
  IVqMemPtr mem = CreateVqMem(size);
  *bytes = mem->GetMemory();
  return mem;
}

}  // namespace vq
