// The in-place sort of the list family: a quicksort with the middle element as pivot that
// only ever swaps elements, so a comparison that throws leaves the same items in some
// order (none lost or doubled), and a comparison that is not a consistent order still ends
// and stays inside the range. Not stable.
#pragma once

#include <cstdint>
#include <utility>

namespace vq::list_detail {

template <class E, class Cmp>
void InsertionSortBySwaps(E* v, int32_t lo, int32_t hi, Cmp& cmp) {
  using std::swap;
  for (int32_t i = lo + 1; i <= hi; ++i) {
    for (int32_t j = i; j > lo && cmp(v[j - 1], v[j]) > 0; --j) swap(v[j - 1], v[j]);
  }
}

template <class E, class Cmp>
void QuickSort(E* v, int32_t lo, int32_t hi, Cmp& cmp) {
  using std::swap;
  while (lo < hi) {
    if (hi - lo < 16) {
      InsertionSortBySwaps(v, lo, hi, cmp);
      return;
    }
    int32_t i = lo;
    int32_t j = hi;
    const E pivot = v[lo + (hi - lo) / 2];
    do {
      while (i <= hi && cmp(v[i], pivot) < 0) ++i;
      while (j >= lo && cmp(v[j], pivot) > 0) --j;
      if (i <= j) {
        if (i != j) swap(v[i], v[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (i <= lo || j >= hi) {
      // No progress: only an inconsistent comparison gets here.
      InsertionSortBySwaps(v, lo, hi, cmp);
      return;
    }
    // Recurse into the smaller part, loop on the larger: the stack stays O(log n).
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(v, lo, j, cmp);
      lo = i;
    } else {
      if (i < hi) QuickSort(v, i, hi, cmp);
      hi = j;
    }
  }
}

// Sorts v[0..count-1] by cmp (three-way, negative = first sorts before second).
template <class E, class Cmp>
void SortRange(E* v, int32_t count, Cmp&& cmp) {
  if (count < 2) return;
  QuickSort(v, 0, count - 1, cmp);
}

}  // namespace vq::list_detail
