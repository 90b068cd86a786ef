// The small array types that documents and drawing code share, and the operations on arrays
// of GUIDs, the system's usual way of passing lists of identifiers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/guid.h"

namespace vq {

using TInt8Array = std::vector<int8_t>;
using TInt16Array = std::vector<int16_t>;
using TGUIDArray = std::vector<TGUID>;

// Appends g (count + 1).
void GUIDArrayAppend(TGUIDArray& a, const TGUID& g);
// Appends g; returns its index (the former count).
int GUIDArrayAdd(TGUIDArray& a, const TGUID& g);
int GUIDArrayLength(const TGUIDArray& a);
// Index of the first element equal to g (all 16 bytes), -1 when none.
int GUIDArrayIndexOf(const TGUIDArray& a, const TGUID& g);
// Moves one element from `from` to `to`, shifting the ones between. Raises EListError "List
// index out of bounds (%d)" with from, then with to, when outside 0..count-1.
void GUIDArrayMove(TGUIDArray& a, int from, int to);
// Random order, every order equally likely, drawn from the system's cryptographic source.
void GUIDArrayShuffle(TGUIDArray& a);
// Removes up to count elements from index; nothing for a bad index or count <= 0.
void GUIDArrayDelete(TGUIDArray& a, int index, int count);
// Inserts g before the element at index (index == count appends). Raises EListError "List
// index out of bounds (%d)" outside 0..count.
void GUIDArrayInsert(TGUIDArray& a, int index, const TGUID& g);
// The same bytes as a new array.
inline TBytes CopyByteArray(const TBytes& bytes) { return bytes; }

// A uniformly drawn integer in [0, bound) from getrandom (0 for a bound of 0 or 1); any
// thread. Raises Exception when the kernel cannot deliver (never a predictable value).
uint32_t SecureRandomBelow(uint32_t bound);

}  // namespace vq
