/*
 * Implements the type-dependent parts of a tagged value, where the type tag decides which of the
 * inline bytes, the byte string and the shared pointer carry the content. The pointer is stored
 * untyped, so the getters check the tag before casting it back and return null on a mismatch.
 * Setters write the tag and just the storage they need, so Clear has to run before a setter on a
 * value already in use. GetSize derives the payload length from the same tag and storage.
 */
#include "data/vq_data_value.h"

#include "data/vq_data.h"
#include "data/vq_data_mem.h"
#include "data/vq_data_var_array.h"

namespace vq {

namespace {

// Indexed by TVqDataType, so the order has to match the enum: dtGUID is 10 and finds "GUID".
constexpr std::string_view kTypeTexts[] = {
    "Boolean", "Int8", "Int16", "Integer", "Int64",  "Double", "DateTime", "UTCTime",
    "String",  "Text", "GUID",  "Array",   "VarArray", "RawData", "VqData", "Unknown"};

}  // namespace

std::string_view VqDataTypeText(int ordinal) noexcept {
  if (ordinal < 0 || ordinal > 15) return {};
  return kTypeTexts[ordinal];
}

IVqMemPtr TVqDataValue::RawData() const noexcept {
  if (type_ != dtRawData) return nullptr;
  return std::static_pointer_cast<IVqMem>(ref_);
}

IVqDataPtr TVqDataValue::VqData() const noexcept {
  if (type_ != dtVqData) return nullptr;
  return std::static_pointer_cast<IVqData>(ref_);
}

const TVqVarArray* TVqDataValue::VarArray() const noexcept {
  if (type_ != dtVarArray) return nullptr;
  return static_cast<const TVqVarArray*>(ref_.get());
}

int64_t TVqDataValue::GetSize() const {
  switch (type_) {
    case dtString:
    case dtText:
      return static_cast<int64_t>(bytes_.size());
    case dtArray:
      return 1 + static_cast<int64_t>(bytes_.size());
    case dtVarArray: {
      auto* va = VarArray();
      // A null array counts as 12 bytes, which is what PayloadSize gives for an empty one.
      return va ? va->PayloadSize() : 12;
    }
    case dtRawData: {
      // An empty leading part still counts as one byte, so a 10-byte buffer alone gives 11.
      int64_t lead = bytes_.empty() ? 1 : static_cast<int64_t>(bytes_.size());
      return lead + static_cast<int64_t>(VqMemSize(RawDataPtr()));
    }
    case dtVqData: {
      auto* doc = static_cast<const IVqData*>(ref_.get());
      return doc ? doc->GetStreamSize() : 1;
    }
    case dtUnknown:
      return unknown_flag_ == 0 ? -1 : static_cast<int64_t>(bytes_.size());
    default:
      return VqDataFixedSize(type_);
  }
}

void TVqDataValue::Copy(const TVqDataValue& other) {
  // Clear below would wipe the source if both were the same object.
  if (this == &other) return;
  Clear();
  type_ = other.type_;
  array_type_ = other.array_type_;
  unknown_flag_ = other.unknown_flag_;
  fixed_ = other.fixed_;
  bytes_ = other.bytes_;
  // Unlike buffers and documents, a variant array gets its own copy.
  if (other.type_ == dtVarArray && other.ref_) {
    ref_ = std::make_shared<TVqVarArray>(*other.VarArray());
  } else {
    ref_ = other.ref_;
  }
}

void TVqDataValue::Clear() noexcept {
  fixed_.i64[0] = fixed_.i64[1] = 0;
  array_type_ = dtBoolean;
  unknown_flag_ = 0;
  bytes_.clear();
  ref_.reset();
}

void TVqDataValue::Reset() noexcept {
  Clear();
  // clear() may keep the string's capacity; swapping with a fresh string gives the memory back.
  std::string().swap(bytes_);
  type_ = dtBoolean;
}

void TVqDataValue::SetStringBytes(std::string bytes) noexcept {
  type_ = dtString;
  bytes_ = std::move(bytes);
}

void TVqDataValue::SetTextBytes(std::string utf16le) noexcept {
  type_ = dtText;
  bytes_ = std::move(utf16le);
}

void TVqDataValue::SetArrayBytes(TVqDataType element, std::string bytes) noexcept {
  type_ = dtArray;
  array_type_ = element;
  bytes_ = std::move(bytes);
}

void TVqDataValue::SetUnknown(char letter, std::string bytes) noexcept {
  type_ = dtUnknown;
  unknown_flag_ = static_cast<uint8_t>(letter);
  bytes_ = std::move(bytes);
}

void TVqDataValue::SetVarArray(const TVqVarArray& v) {
  // Allocates before changing type_, so a failed allocation leaves the value as it was.
  ref_ = std::make_shared<TVqVarArray>(v);
  type_ = dtVarArray;
}

void TVqDataValue::SetVarArray(TVqVarArray&& v) {
  ref_ = std::make_shared<TVqVarArray>(std::move(v));
  type_ = dtVarArray;
}

void TVqDataValue::SetRawData(IVqMemPtr mem, std::string leading) noexcept {
  type_ = dtRawData;
  bytes_ = std::move(leading);
  ref_ = std::move(mem);
}

void TVqDataValue::SetVqData(IVqDataPtr doc) noexcept {
  type_ = dtVqData;
  ref_ = std::move(doc);
}

}  // namespace vq
