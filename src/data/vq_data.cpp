#include "data/vq_data_impl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/debug_log.h"
#include "data/vq_data_mem.h"
#include "data/vq_data_packed.h"
#include "data/vq_data_pool_impl.h"

namespace vq {

namespace {

std::atomic<bool> g_except_on_type_difference{false};

inline char UpperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string Fmt(const char* format, long long value) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), format, value);
  return buf;
}

}  // namespace

void SetVqDataExceptOnTypeDifference(bool on) noexcept { g_except_on_type_difference.store(on); }
bool GetVqDataExceptOnTypeDifference() noexcept { return g_except_on_type_difference.load(); }

void RaiseIndexError(const VqCaller& caller, int index) {
  throw EVqDataException(ProcName(caller) + ": " + Fmt("List index out of bounds (%lld)", index));
}

void RaiseCountError(int64_t count) {
  throw EVqDataException("TVqData.SetCount: " + Fmt("List count out of bounds (%lld)", count));
}

void ReportTypeMismatch(const VqCaller& caller, TVqDataType actual, TVqDataType expected) {
  std::string text = ProcName(caller) + ": Invalid data type (" + std::string(VqDataTypeText(actual)) +
                     ", the expected type is " + std::string(VqDataTypeText(expected)) + ")";
  if (GetVqDataExceptOnTypeDifference()) throw EVqDataException(text);
  DebugPrint(text);
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

int CompareItemNames(std::string_view a, std::string_view b) noexcept {
  // As zero-terminated strings: a zero byte ends a name.
  size_t la = std::min(a.size(), a.find('\0'));
  size_t lb = std::min(b.size(), b.find('\0'));
  size_t n = std::min(la, lb);
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

void TVqDataItemName::SetSlow(std::string_view name) {
  if (name.size() > kInline) {
    char* p = new char[name.size()];
    std::memcpy(p, name.data(), name.size());
    Free();
    heap_ = p;
  } else {
    Free();
    if (!name.empty()) std::memcpy(inline_, name.data(), name.size());
  }
  len_ = static_cast<uint32_t>(name.size());
}

// ---- TVqData ----------------------------------------------------------------------------

// Items go first: nested documents may return to the pool this document's reference keeps.
TVqData::~TVqData() { items_.clear(); }

IVqDataPoolPtr TVqData::GetPool() const { return pool_; }

IVqDataPtr TVqData::NewDocument() const {
  if (pool_) return pool_->Take();
  return CreateVqData();
}

void TVqData::CheckIndex(int index, const VqCaller& caller) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) RaiseIndexError(caller, index);
}

void TVqData::Unpack() const {
  std::lock_guard<std::recursive_mutex> lock(pack_lock_);
  if (!packed_.load(std::memory_order_relaxed) || packing_) return;
  packing_ = true;
  try {
    auto* self = const_cast<TVqData*>(this);
    IVqMemPtr bytes = std::move(packed_bytes_);
    try {
      // Large raw values (a video frame) become views of the packed buffer instead of copies.
      self->LoadFromVqMem(bytes, /*share_large_raw=*/true);
    } catch (...) {
      // The block stays: the failure is reported again on the next use.
      packed_bytes_ = std::move(bytes);
      packed_.store(true, std::memory_order_release);
      throw;
    }
  } catch (...) {
    packing_ = false;
    throw;
  }
  packed_.store(false, std::memory_order_release);
  packing_ = false;
}

void TVqData::SetPacked(IVqMemPtr bytes) {
  items_.clear();
  packed_bytes_ = std::move(bytes);
  packed_.store(true, std::memory_order_release);
}

IVqMemPtr TVqData::PackedBlock() const {
  if (!packed_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(pack_lock_);
  return packed_.load(std::memory_order_relaxed) && !packing_ ? packed_bytes_ : nullptr;
}

IVqMemPtr GetPackedBlock(const IVqData& doc) { return Impl(doc).PackedBlock(); }

void TVqData::ClearAll() noexcept {
  items_.clear();
  // A pooled document keeps a small item array for its next use; large ones are given back.
  if (items_.capacity() > kRetainedCapacity) std::vector<TVqDataItem>().swap(items_);
  packed_bytes_.reset();
  packed_.store(false, std::memory_order_release);
}

void TVqData::Clear() {
  // Not packed: no packed block to drop and no first read to race with (writers are not
  // concurrent with readers), so the lock is not needed; every load starts here.
  if (!packed_.load(std::memory_order_acquire)) {
    items_.clear();
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(pack_lock_);
  items_.clear();
  if (!packing_) {
    packed_bytes_.reset();
    packed_.store(false, std::memory_order_release);
  }
}

namespace {

// An item's bytes in the stream form: its letter, name and length around the payload.
int64_t ItemStreamSize(const TVqDataItem& item, int64_t payload) {
  return 6 + std::min<int64_t>(item.name.Length(), 255) + payload;
}

}  // namespace

int64_t TVqData::GetStreamSize() const {
  if (packed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> lock(pack_lock_);
    if (packed_.load(std::memory_order_relaxed)) return static_cast<int64_t>(VqMemSize(packed_bytes_));
  }
  int64_t size = 1;
  for (const auto& item : items_) {
    int64_t payload = item.value.GetSize();
    if (payload < 0) continue;
    size += ItemStreamSize(item, payload);
  }
  return size;
}

// GetStreamSize's walk with the left-out values taken off. A walk of its own: every message
// takes GetStreamSize's, which stays as short as it was.
int64_t TVqData::GetStreamSizeLeavingOut(size_t min_size) const {
  if (packed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> lock(pack_lock_);
    if (packed_.load(std::memory_order_relaxed)) return static_cast<int64_t>(VqMemSize(packed_bytes_));
  }
  int64_t size = 1;
  for (const auto& item : items_) {
    const TVqDataValue& v = item.value;
    int64_t payload;
    if (v.Type() == dtVqData) {
      // TVqData is the one document class (the parser nests its own the same way): no cast
      // that walks the class tree for each nested document of every message sent.
      const IVqDataPtr nested = v.VqData();
      payload = !nested ? 1 : Impl(*nested).GetStreamSizeLeavingOut(min_size);
    } else {
      payload = v.GetSize();
      const size_t raw = v.Type() == dtRawData ? VqMemSize(v.RawDataPtr()) : 0;
      if (raw >= min_size && raw > 0) payload -= static_cast<int64_t>(raw);
    }
    if (payload < 0) continue;
    size += ItemStreamSize(item, payload);
  }
  return size;
}

int TVqData::GetCount() const {
  EnsureUnpacked();
  return static_cast<int>(items_.size());
}

std::string TVqData::GetName(int index, VqCaller caller) const {
  EnsureUnpacked();
  CheckIndex(index, caller);
  return std::string(items_[static_cast<size_t>(index)].name.View());
}

std::vector<std::string> TVqData::GetNames() const {
  EnsureUnpacked();
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& item : items_) names.emplace_back(item.name.View());
  return names;
}

int TVqData::IndexOf(std::string_view name) const {
  EnsureUnpacked();
  const size_t n = items_.size();
  if (n == 0) return -1;
  if (n == 1) return SameTextAscii(items_[0].name.View(), name) ? 0 : -1;
  for (size_t i = 0; i < n; ++i) {
    if (items_[i].name.View() == name) return static_cast<int>(i);
  }
  // A key longer than the fold buffer of the original lookup only matches exactly.
  if (name.size() > 256) return -1;
  for (size_t i = 0; i < n; ++i) {
    if (SameTextAscii(items_[i].name.View(), name)) return static_cast<int>(i);
  }
  return -1;
}

void TVqData::IndexOfEach(std::span<const std::string_view> names, std::span<int> out) const {
  EnsureUnpacked();
  const size_t count = std::min(names.size(), out.size());
  std::fill_n(out.begin(), count, -1);
  const size_t n = items_.size();
  if (n == 0) return;
  if (n == 1) {
    for (size_t k = 0; k < count; ++k) out[k] = SameTextAscii(items_[0].name.View(), names[k]) ? 0 : -1;
    return;
  }
  // The names are chained by length, so an item is compared only with the names of its own
  // length (a record's names mostly differ in length). Names beyond the chains (past the
  // 64th, or 64 bytes and longer) are looked up one by one at the end.
  constexpr size_t kChained = 64;
  constexpr uint8_t kEnd = 0xFF;
  uint8_t head[kChained];
  uint8_t next[kChained];
  std::fill_n(head, kChained, kEnd);
  const size_t chained = std::min(count, kChained);
  size_t missing = 0;
  // From the last name to the first, so each chain runs in the caller's order.
  for (size_t k = chained; k-- > 0;) {
    const size_t length = names[k].size();
    if (length >= kChained) continue;
    next[k] = head[length];
    head[length] = static_cast<uint8_t>(k);
    ++missing;
  }
  // The rule of IndexOf for every name at once: the first exact match, failing that the first
  // match with case ignored.
  for (size_t i = 0; i < n && missing > 0; ++i) {
    const std::string_view item = items_[i].name.View();
    if (item.size() >= kChained) continue;
    for (uint8_t k = head[item.size()]; k != kEnd; k = next[k]) {
      if (out[k] < 0 && names[k] == item) {
        out[k] = static_cast<int>(i);
        --missing;
      }
    }
  }
  // A name found exactly keeps its item even when an earlier one matches it with case ignored.
  for (size_t i = 0; i < n && missing > 0; ++i) {
    const std::string_view item = items_[i].name.View();
    if (item.size() >= kChained) continue;
    for (uint8_t k = head[item.size()]; k != kEnd; k = next[k]) {
      if (out[k] < 0 && SameTextAscii(item, names[k])) {
        out[k] = static_cast<int>(i);
        --missing;
      }
    }
  }
  for (size_t k = 0; k < count; ++k) {
    if (k >= chained || names[k].size() >= kChained) out[k] = IndexOf(names[k]);
  }
}

const TVqDataValue* TVqData::FindValue(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)].value;
}

const TVqDataValue& TVqData::GetValue(int index, VqCaller caller) const {
  EnsureUnpacked();
  CheckIndex(index, caller);
  return items_[static_cast<size_t>(index)].value;
}

void TVqData::Grow(size_t needed) {
  if (needed > static_cast<size_t>(kVqDataMaxCount)) RaiseCountError(static_cast<int64_t>(needed));
  size_t cap = items_.capacity();
  if (needed <= cap) return;
  size_t next;
  if (cap <= 64) {
    next = cap + (cap < 9 ? 4 : 16);
  } else {
    next = cap + cap / 4;
  }
  if (next < needed) next = needed;
  if (next > static_cast<size_t>(kVqDataMaxCount)) next = kVqDataMaxCount;
  items_.reserve(next);
}

TVqDataValue& TVqData::SetSlot(int index, VqCaller caller) {
  EnsureUnpacked();
  CheckIndex(index, caller);
  TVqDataValue& v = items_[static_cast<size_t>(index)].value;
  v.Clear();
  return v;
}

TVqDataValue& TVqData::WriteSlot(std::string_view name) {
  int i = IndexOf(name);
  if (i >= 0) {
    TVqDataValue& v = items_[static_cast<size_t>(i)].value;
    v.Clear();
    return v;
  }
  return AddSlot(name);
}

TVqDataValue& TVqData::AddSlot(std::string_view name) {
  EnsureUnpacked();
  TVqDataItem& item = AppendItem();
  if (!name.empty()) item.name.Set(name);
  return item.value;
}

int TVqData::AddSlots(int count) {
  EnsureUnpacked();
  int first = static_cast<int>(items_.size());
  if (count <= 0) return first;
  size_t target = items_.size() + static_cast<size_t>(count);
  if (target > static_cast<size_t>(kVqDataMaxCount)) RaiseCountError(static_cast<int64_t>(target));
  if (items_.capacity() < target) items_.reserve(target);
  items_.resize(target);
  return first;
}

void TVqData::Delete(int index, VqCaller caller) {
  EnsureUnpacked();
  CheckIndex(index, caller);
  items_.erase(items_.begin() + index);
}

void TVqData::Rename(int index, std::string_view new_name, VqCaller caller) {
  EnsureUnpacked();
  CheckIndex(index, caller);
  if (!new_name.empty()) {
    int other = IndexOf(new_name);
    if (other >= 0 && other != index) {
      throw EVqDataException("TVqData.Rename: An entry named " + std::string(new_name) +
                             " already exists");
    }
  }
  items_[static_cast<size_t>(index)].name.Set(new_name);
}

bool TVqData::Rename(std::string_view old_name, std::string_view new_name) {
  if (old_name == new_name) return false;
  int index = IndexOf(old_name);
  if (index < 0) return false;
  if (!new_name.empty()) {
    int other = IndexOf(new_name);
    if (other >= 0 && other != index) {
      items_.erase(items_.begin() + other);
      if (other < index) --index;
    }
  }
  items_[static_cast<size_t>(index)].name.Set(new_name);
  return true;
}

namespace {

// A deep copy of a nested document into a new document of `target`'s pool.
IVqDataPtr DeepCopy(const TVqData& target, const IVqDataPtr& source) {
  IVqDataPtr copy = target.NewDocument();
  copy->Assign(source);
  return copy;
}

}  // namespace

void TVqData::Assign(const IVqDataPtr& data) {
  if (data.get() == this) return;
  Clear();
  if (!data) return;
  auto* src = dynamic_cast<const TVqData*>(data.get());
  if (!src) throw std::bad_cast();
  src->EnsureUnpacked();
  const auto& from = src->items_;
  if (from.size() > static_cast<size_t>(kVqDataMaxCount)) RaiseCountError(static_cast<int64_t>(from.size()));
  items_.reserve(from.size());
  for (const auto& item : from) {
    TVqDataItem& copy = items_.emplace_back();
    copy.name = item.name;
    if (item.value.Type() == dtVqData) {
      copy.value.SetVqData(DeepCopy(*this, item.value.VqData()));
    } else {
      copy.value.Copy(item.value);
    }
  }
}

IVqDataPtr TVqData::Clone() const {
  IVqDataPtr copy = NewDocument();
  copy->Assign(std::const_pointer_cast<TVqData>(shared_from_this()));
  return copy;
}

void TVqData::AppendDataFrom(const IVqDataPtr& data) {
  if (!data) return;
  auto* src = dynamic_cast<const TVqData*>(data.get());
  if (!src) throw std::bad_cast();
  EnsureUnpacked();
  src->EnsureUnpacked();
  // Appending a document to itself walks a snapshot of its items.
  std::vector<TVqDataItem> snapshot;
  const std::vector<TVqDataItem>* from = &src->items_;
  if (src == this) {
    snapshot = items_;
    from = &snapshot;
  }
  for (const auto& item : *from) {
    std::string_view name = item.name.View();
    if (item.value.Type() == dtVqData) {
      IVqDataPtr copy = DeepCopy(*this, item.value.VqData());
      if (name.empty()) {
        AddSlot({}).SetVqData(std::move(copy));
      } else {
        WriteSlot(name).SetVqData(std::move(copy));
      }
      continue;
    }
    int index = name.empty() ? -1 : IndexOf(name);
    if (index >= 0) {
      items_[static_cast<size_t>(index)].value.Copy(item.value);
    } else {
      AddSlot(name).Copy(item.value);
    }
  }
}

void TVqData::Sort() {
  EnsureUnpacked();
  std::sort(items_.begin(), items_.end(), [](const TVqDataItem& a, const TVqDataItem& b) {
    return CompareItemNames(a.name.View(), b.name.View()) < 0;
  });
}

void TVqData::Pack() {
  if (IsPacked()) return;
  std::lock_guard<std::recursive_mutex> lock(pack_lock_);
  if (packed_.load(std::memory_order_relaxed)) return;
  IVqMemPtr bytes = SaveToVqMem();
  packing_ = true;
  items_.clear();
  packed_bytes_ = std::move(bytes);
  packed_.store(true, std::memory_order_release);
  packing_ = false;
}

// ---- GUID names --------------------------------------------------------------------------

std::string GUIDToName(const TGUID& guid) { return GUIDToString(guid); }

TGUID NameToGUID(std::string_view name) { return StringToGUID(name); }

bool TryNameToGUID(std::string_view name, TGUID& guid) {
  auto g = TryStringToGUID(name);
  if (!g) return false;
  guid = *g;
  return true;
}

}  // namespace vq
