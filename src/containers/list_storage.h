// The storage engine shared by the item lists and the keyed lists: a TVqArray of slots
// (its length is the capacity), the count, the growth rule and the block moves of
// insertion and deletion. It takes no lock; the list classes decide what is locked.
//
// Slots from Count on always hold the empty value E{}, for every element kind, so a slot
// that SetCount exposes again never brings back an item that already left the list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "containers/list_types.h"

namespace vq {

template <class E>
class ListStorage {
 public:
  int32_t Count() const noexcept { return count_; }
  int32_t Capacity() const noexcept { return slots_.Length(); }
  E* Data() const noexcept { return slots_.data(); }
  const TVqArray<E>& Slots() const noexcept { return slots_; }

  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= count_) RaiseListIndexError(index);
  }

  // Capacity error below Count or above the limit; items kept, new slots empty. When a
  // caller shares the old storage it keeps its elements (they are copied, not moved).
  void SetCapacity(int32_t capacity) {
    if (capacity < count_ || capacity > kMaxListSize) RaiseListCapacityError(capacity);
    if (capacity == Capacity()) return;
    TVqArray<E> fresh(capacity);
    E* src = slots_.data();
    if (slots_.IsShared()) {
      std::copy(src, src + count_, fresh.data());
    } else {
      std::move(src, src + count_, fresh.data());
    }
    slots_ = std::move(fresh);
  }

  // Growth step from capacity c: c/4 above 64, 16 from 9 to 64, 4 up to 8 (no clamping:
  // passing the limit is a capacity error).
  static int64_t GrownCapacity(int32_t c) noexcept {
    const int64_t step = c > 64 ? c / 4 : (c > 8 ? 16 : 4);
    return static_cast<int64_t>(c) + step;
  }
  void Grow() {
    const int64_t next = GrownCapacity(Capacity());
    if (next > kMaxListSize) RaiseListCapacityError(next);
    SetCapacity(static_cast<int32_t>(next));
  }

  // Count error outside 0..limit. Grows the capacity to exactly count when needed; new
  // slots are empty. Shrinking goes through onRemoved (see DeleteRange).
  template <class OnRemoved>
  void SetCount(int32_t count, OnRemoved&& onRemoved) {
    if (count < 0 || count > kMaxListSize) RaiseListCountError(count);
    if (count > Capacity()) SetCapacity(count);
    if (count < count_) {
      DeleteRange(count, count_ - count, true, onRemoved);
    } else {
      count_ = count;
    }
  }

  // Opens slot index (0..Count) and stores item there. Index error first; grows when full.
  template <class Item>
  void Insert(int32_t index, Item&& item) {
    if (index < 0 || index > count_) RaiseListIndexError(index);
    E value(std::forward<Item>(item));
    if (count_ == Capacity()) Grow();
    E* d = slots_.data();
    if (index < count_) std::move_backward(d + index, d + count_, d + count_ + 1);
    d[index] = std::move(value);
    ++count_;
  }

  // Appends without the index check (used by the appending Add).
  template <class Item>
  int32_t Append(Item&& item) {
    E value(std::forward<Item>(item));
    if (count_ == Capacity()) Grow();
    slots_.data()[count_] = std::move(value);
    return count_++;
  }

  // Removes count items from index. count <= 0 does nothing; a bad range is an index error
  // naming index. With notify the removed items are moved aside and handed to onRemoved in
  // index order once the list is consistent again; when a hook throws, the later removed
  // items skip their hooks and are released all the same. Without notify they are released
  // in place (onRemoved is not called).
  template <class OnRemoved>
  void DeleteRange(int32_t index, int32_t count, bool notify, OnRemoved&& onRemoved) {
    if (count <= 0) return;
    if (index < 0 || static_cast<int64_t>(index) + count > count_) RaiseListIndexError(index);
    E* d = slots_.data();
    if (!notify) {
      CloseUp(d, index, count);
      return;
    }
    if (count == 1) {
      E removed = std::move(d[index]);
      CloseUp(d, index, 1);
      onRemoved(removed);
      return;
    }
    std::vector<E> removed(std::make_move_iterator(d + index), std::make_move_iterator(d + index + count));
    CloseUp(d, index, count);
    for (E& e : removed) onRemoved(e);
  }

  // Hands the storage over, trimmed to Count, and leaves the list empty with capacity 0.
  TVqArray<E> TakeAll() {
    SetCapacity(count_);
    TVqArray<E> all = std::move(slots_);
    slots_ = TVqArray<E>();
    count_ = 0;
    return all;
  }

 private:
  void CloseUp(E* d, int32_t index, int32_t count) {
    std::move(d + index + count, d + count_, d + index);
    count_ -= count;
    std::fill(d + count_, d + count_ + count, E{});
  }

  TVqArray<E> slots_;
  int32_t count_ = 0;
};

}  // namespace vq
