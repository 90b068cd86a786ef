// Shared vocabulary of the locked list family: the size limit, the list errors, the
// ownership switch of object lists, comparison types and TVqArray, the shared array that
// list operations hand out ("array of T").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/owns_objects.h"

namespace vq {

// Largest count and capacity of any list: 2^27 - 1 items.
inline constexpr int32_t kMaxListSize = 0x7FFFFFF;

// A negative length where the run time asks for a length ("Range check error").
VQ_DECLARE_EXCEPTION(ERangeError, Exception);

// "List index out of bounds (%d)", "List count out of bounds (%d)",
// "List capacity out of bounds (%d)", all raised as EListError.
[[noreturn]] void RaiseListIndexError(int64_t index);
[[noreturn]] void RaiseListCountError(int64_t count);
[[noreturn]] void RaiseListCapacityError(int64_t capacity);
// "List does not allow duplicates", a plain vq::Exception.
[[noreturn]] void RaiseListDuplicateError();
// "Range check error" (ERangeError).
[[noreturn]] void RaiseRangeError();

// Three-way ordering of two values: negative, zero or positive. Empty means "the default".
template <class T>
using TVqComparison = std::function<int(const T&, const T&)>;
// Equality of two values. Empty means "the default".
template <class T>
using TVqEqualityComparison = std::function<bool(const T&, const T&)>;

// A reference-counted ordering comparer (the object form of TVqComparison).
template <class T>
class IVqComparer {
 public:
  virtual ~IVqComparer() = default;
  // Negative when left sorts first, 0 when equal, positive when right sorts first.
  // Must be callable from any thread; exceptions pass through the list operation.
  virtual int Compare(const T& left, const T& right) const = 0;
};
template <class T>
using IVqComparerPtr = std::shared_ptr<const IVqComparer<T>>;

// Wraps a comparison function into a comparer; an empty function gives nullptr.
template <class T>
IVqComparerPtr<T> MakeComparer(TVqComparison<T> comparison) {
  class FunctionComparer final : public IVqComparer<T> {
   public:
    explicit FunctionComparer(TVqComparison<T> f) : f_(std::move(f)) {}
    int Compare(const T& a, const T& b) const override { return f_(a, b); }

   private:
    TVqComparison<T> f_;
  };
  if (!comparison) return nullptr;
  return std::make_shared<FunctionComparer>(std::move(comparison));
}

// A reference-counted array of fixed length, the form in which lists hand out and take
// over their storage. Copying a TVqArray shares the elements (no element is copied);
// writes through one holder are seen by all. The elements live as long as any holder.
template <class T>
class TVqArray {
 public:
  TVqArray() = default;
  explicit TVqArray(int32_t length)
      : data_(length > 0 ? std::shared_ptr<T[]>(new T[static_cast<size_t>(length)]()) : nullptr),
        length_(length > 0 ? length : 0) {}
  TVqArray(std::initializer_list<T> items) : TVqArray(static_cast<int32_t>(items.size())) {
    int32_t i = 0;
    for (const T& item : items) data_[i++] = item;
  }
  explicit TVqArray(std::vector<T> items) : TVqArray(static_cast<int32_t>(items.size())) {
    for (int32_t i = 0; i < length_; ++i) data_[i] = std::move(items[static_cast<size_t>(i)]);
  }

  int32_t Length() const noexcept { return length_; }
  size_t size() const noexcept { return static_cast<size_t>(length_); }
  bool empty() const noexcept { return length_ == 0; }
  T* data() const noexcept { return data_.get(); }
  T& operator[](int32_t i) const noexcept { return data_[i]; }
  T* begin() const noexcept { return data_.get(); }
  T* end() const noexcept { return data_.get() + length_; }
  // True while another holder shares the elements.
  bool IsShared() const noexcept { return data_.use_count() > 1; }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

 private:
  std::shared_ptr<T[]> data_;
  int32_t length_ = 0;
};

}  // namespace vq
