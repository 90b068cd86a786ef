// TVqData, the one implementation of IVqData, and its item record. Internal to src/data:
// other code uses IVqData.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "data/vq_data.h"

namespace vq {

class TVqDataPool;

// Copies up to 48 bytes without a library call: names and short payloads are copied once per
// parsed item, where the call and its size dispatch would cost more than the copy itself.
inline void CopyShort(void* dst, const void* src, size_t n) noexcept {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<const char*>(src);
  if (n >= 16) {
    // Overlapping 16-byte moves cover 16..48 bytes.
    std::memcpy(d, s, 16);
    if (n > 32) std::memcpy(d + 16, s + 16, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// An item name: short names (the usual case, and every name parsed from a stream up to the
// inline size) live inside the item, so parsing allocates no string per name.
class TVqDataItemName {
 public:
  static constexpr size_t kInline = 40;

  TVqDataItemName() noexcept { inline_[0] = 0; }
  explicit TVqDataItemName(std::string_view name) : TVqDataItemName() { Set(name); }
  // A name straight from the input: built in place, without looking at a previous one.
  TVqDataItemName(const char* bytes, size_t n) : len_(static_cast<uint32_t>(n)) {
    if (n <= kInline) {
      inline_[0] = 0;
      CopyShort(inline_, bytes, n);
    } else {
      heap_ = new char[n];
      std::memcpy(heap_, bytes, n);
    }
  }
  TVqDataItemName(const TVqDataItemName& other) : TVqDataItemName() { Set(other.View()); }
  TVqDataItemName& operator=(const TVqDataItemName& other) {
    if (this != &other) Set(other.View());
    return *this;
  }
  TVqDataItemName(TVqDataItemName&& other) noexcept : len_(other.len_) {
    std::memcpy(inline_, other.inline_, kInline);
    other.len_ = 0;
  }
  TVqDataItemName& operator=(TVqDataItemName&& other) noexcept {
    if (this != &other) {
      Free();
      len_ = other.len_;
      std::memcpy(inline_, other.inline_, kInline);
      other.len_ = 0;
    }
    return *this;
  }
  ~TVqDataItemName() { Free(); }

  uint32_t Length() const noexcept { return len_; }
  const char* Data() const noexcept { return len_ > kInline ? heap_ : inline_; }
  std::string_view View() const noexcept { return {Data(), len_}; }
  void Set(std::string_view name) {
    if (name.size() <= kInline && len_ <= kInline) {
      CopyShort(inline_, name.data(), name.size());
      len_ = static_cast<uint32_t>(name.size());
      return;
    }
    SetSlow(name);
  }
  void Clear() noexcept {
    Free();
    len_ = 0;
  }

 private:
  void SetSlow(std::string_view name);
  void Free() noexcept {
    if (len_ > kInline) delete[] heap_;
  }
  uint32_t len_ = 0;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

struct TVqDataItem {
  // User-provided so that appending an item builds its members in place instead of first
  // zero-filling the whole record (value-initialisation of an aggregate).
  TVqDataItem() noexcept {}
  // The reader's forms: a name from the input, and for the byte-form types the value's bytes.
  TVqDataItem(const char* name_bytes, size_t name_len) : name(name_bytes, name_len) {}
  TVqDataItem(const char* name_bytes, size_t name_len, TVqDataType type, const char* bytes, size_t n,
              TVqDataType array_type, char unknown_letter)
      : name(name_bytes, name_len), value(type, bytes, n, array_type, unknown_letter) {}
  TVqDataItemName name;
  TVqDataValue value;
};

// True when the names are equal with ASCII letters folded to upper case.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept;
// Ordinal comparison of two names as zero-terminated byte strings.
int CompareItemNames(std::string_view a, std::string_view b) noexcept;

// The list a writer that leaves large raw values out keeps (vq_data_format.cpp).
struct TVqDataLeaveOut;

class TVqData final : public IVqData, public std::enable_shared_from_this<TVqData> {
 public:
  TVqData() = default;
  ~TVqData() override;

  // IVqData
  IVqDataPtr GetSelf() override { return shared_from_this(); }
  IVqDataPoolPtr GetPool() const override;
  int64_t GetStreamSize() const override;
  // The bytes SaveToBufferLeavingOut writes when it leaves out raw values of min_size bytes or
  // more: GetStreamSize less those values (a packed document's block whole).
  int64_t GetStreamSizeLeavingOut(size_t min_size) const;
  int GetCount() const override;
  std::string GetName(int index, VqCaller caller) const override;
  std::vector<std::string> GetNames() const override;
  const TVqDataValue* FindValue(std::string_view name) const override;
  const TVqDataValue& GetValue(int index, VqCaller caller) const override;
  int IndexOf(std::string_view name) const override;
  void IndexOfEach(std::span<const std::string_view> names, std::span<int> out) const override;
  TVqDataValue& SetSlot(int index, VqCaller caller) override;
  TVqDataValue& WriteSlot(std::string_view name) override;
  TVqDataValue& AddSlot(std::string_view name) override;
  int AddSlots(int count) override;
  TVqDataValue& SlotAt(int index) override { return items_[static_cast<size_t>(index)].value; }
  void Rename(int index, std::string_view new_name, VqCaller caller) override;
  bool Rename(std::string_view old_name, std::string_view new_name) override;
  void AppendDataFrom(const IVqDataPtr& data) override;
  void Assign(const IVqDataPtr& data) override;
  IVqDataPtr Clone() const override;
  void Pack() override;
  bool IsPacked() const override { return packed_.load(std::memory_order_acquire); }
  void Clear() override;
  void Sort() override;
  void Delete(int index, VqCaller caller) override;
  size_t LoadFromBuffer(const void* data, size_t size, bool leave_packed,
                        const TVqDataLoadFromStreamPackedFilter& filter, int filter_level) override;
  size_t SaveToBuffer(uint8_t* out) const override;
  // SaveToBuffer with the large raw values `leave` asks for left out, none without it (a
  // packed document's block is written whole).
  size_t SaveToBufferLeavingOut(uint8_t* out, TVqDataLeaveOut* leave) const;

  // ---- Internal ----
  // Item slots a pooled document keeps allocated between uses.
  static constexpr size_t kRetainedCapacity = 32;
  // Makes room for `count` more items in one step (reader's estimate; capped at the limit).
  void Reserve(size_t count) {
    size_t want = std::min(items_.size() + count, static_cast<size_t>(kVqDataMaxCount));
    if (want > items_.capacity()) items_.reserve(want);
  }
  // The pool this document returns to. Set once when the pool makes the document and kept
  // while it is idle in that pool, so handing it out and taking it back touch no count.
  void AttachPool(std::shared_ptr<TVqDataPool> pool) noexcept { pool_ = std::move(pool); }
  TVqDataPool* Pool() const noexcept { return pool_.get(); }
  // A new empty document from this document's pool (or the default pool).
  IVqDataPtr NewDocument() const;

  // The reader/writer work on the items directly.
  std::vector<TVqDataItem>& Items() noexcept { return items_; }
  const std::vector<TVqDataItem>& Items() const noexcept { return items_; }
  // Appends one item built from `args` (count limit checked).
  template <typename... Args>
  TVqDataItem& AppendItem(Args&&... args) {
    if (items_.size() == items_.capacity()) Grow(items_.size() + 1);
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  // Parses a packed document into items (idempotent; thread-safe against other readers).
  void EnsureUnpacked() const {
    if (packed_.load(std::memory_order_acquire)) Unpack();
  }
  // Makes the document packed: `bytes` (a buffer of its own, never written again) is its byte
  // form until the first read parses it; large raw values then share that buffer.
  void SetPacked(IVqMemPtr bytes);
  // The packed block while the document is still packed (GetPackedBlock).
  IVqMemPtr PackedBlock() const;
  // Clears items and packed form without touching the pool link.
  void ClearAll() noexcept;

 private:
  void Unpack() const;
  void Grow(size_t needed);
  void CheckIndex(int index, const VqCaller& caller) const;

  mutable std::vector<TVqDataItem> items_;
  mutable IVqMemPtr packed_bytes_;
  mutable std::atomic<bool> packed_{false};
  mutable std::recursive_mutex pack_lock_;
  mutable bool packing_ = false;
  std::shared_ptr<TVqDataPool> pool_;
};

inline TVqData& Impl(IVqData& d) { return static_cast<TVqData&>(d); }
inline const TVqData& Impl(const IVqData& d) { return static_cast<const TVqData&>(d); }

// Raised texts.
[[noreturn]] void RaiseIndexError(const VqCaller& caller, int index);
[[noreturn]] void RaiseCountError(int64_t count);
// The type-check rule: logs (or raises under the option) "<caller>: Invalid data type (..)".
void ReportTypeMismatch(const VqCaller& caller, TVqDataType actual, TVqDataType expected);

}  // namespace vq
