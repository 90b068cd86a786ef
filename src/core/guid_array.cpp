/*
 * Edits arrays of GUIDs by int index and shuffles them with random numbers from the kernel. Move
 * and Insert raise EListError on a bad index, whereas Delete ignores one.
 */
#include "core/guid_array.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/exception.h"

namespace vq {
namespace {
[[noreturn]] void IndexError(int index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace

void GUIDArrayAppend(TGUIDArray& a, const TGUID& g) { a.push_back(g); }

int GUIDArrayAdd(TGUIDArray& a, const TGUID& g) {
  a.push_back(g);
  return static_cast<int>(a.size()) - 1;
}

int GUIDArrayLength(const TGUIDArray& a) { return static_cast<int>(a.size()); }

int GUIDArrayIndexOf(const TGUIDArray& a, const TGUID& g) {
  const auto it = std::find(a.begin(), a.end(), g);
  return it == a.end() ? -1 : static_cast<int>(it - a.begin());
}

// to is the index in the finished array: moving 0 to 2 in A B C D gives B C A D. The element is
// copied out first because erase shifts the others over it.
void GUIDArrayMove(TGUIDArray& a, int from, int to) {
  const int count = static_cast<int>(a.size());
  if (from < 0 || from >= count) IndexError(from);
  if (to < 0 || to >= count) IndexError(to);
  if (from == to) return;
  const TGUID g = a[static_cast<size_t>(from)];
  a.erase(a.begin() + from);
  a.insert(a.begin() + to, g);
}

uint32_t SecureRandomBelow(uint32_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling: values in the incomplete last block would favour small results.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v;
    const ssize_t got = getrandom(&v, sizeof v, 0);
    if (got < 0 && errno != EINTR) {
      // Never a predictable value: without the kernel's source there is no draw at all.
      throw Exception("Random source failed (errno " + std::to_string(errno) + ")");
    }
    // An interrupted or short read is drawn again in full.
    if (got != static_cast<ssize_t>(sizeof v)) continue;
    // For bound 10 the limit is 4294967290, a multiple of 10, so each remainder is equally likely;
    // the six values from there up are redrawn.
    if (v < limit) return v % bound;
  }
}

void GUIDArrayShuffle(TGUIDArray& a) {
  const int count = static_cast<int>(a.size());
  for (int i = 0; i + 1 < count; ++i) {
    // j is drawn from i to the last index, so each element not yet placed has the same chance of
    // landing at i.
    const int j = i + static_cast<int>(SecureRandomBelow(static_cast<uint32_t>(count - i)));
    GUIDArrayMove(a, j, i);
  }
}

void GUIDArrayDelete(TGUIDArray& a, int index, int count) {
  const int length = static_cast<int>(a.size());
  if (length == 0 || index < 0 || index >= length || count <= 0) return;
  // Capped by subtraction, as index + count could overflow: length 5, index 3 and count 10 remove
  // 2.
  const int n = std::min(count, length - index);
  a.erase(a.begin() + index, a.begin() + index + n);
}

void GUIDArrayInsert(TGUIDArray& a, int index, const TGUID& g) {
  // An index equal to the size is allowed and appends.
  if (index < 0 || index > static_cast<int>(a.size())) IndexError(index);
  a.insert(a.begin() + index, g);
}

}  // namespace vq
