// The few buffer operations documents need, kept in one place so the document code does not
// depend on the buffer classes' details. Internal to src/data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/vq_data_value.h"

namespace vq {

// Size and bytes of a buffer; 0 / nullptr for nullptr.
size_t VqMemSize(const IVqMemPtr& mem) noexcept;
const uint8_t* VqMemData(const IVqMemPtr& mem) noexcept;
// The same for a buffer a value holds (no reference taken: the writer's path).
size_t VqMemSize(const IVqMem* mem) noexcept;
const uint8_t* VqMemData(const IVqMem* mem) noexcept;
// A new buffer from the default buffer pool holding a copy of the bytes.
IVqMemPtr NewVqMem(const void* data, size_t size);
// A view of `count` bytes at `offset` in `source` (no copy; keeps source alive).
IVqMemPtr NewVqMemView(const IVqMemPtr& source, size_t offset, size_t count);
// A new buffer of `size` bytes (content undefined) and its writable bytes.
IVqMemPtr NewVqMemOfSize(size_t size, uint8_t** bytes);

}  // namespace vq
