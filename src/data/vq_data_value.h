// TVqDataValue: the typed value of one document item, kept in its wire form so that a
// document read from a peer is written back byte for byte (8-bit strings as their code-page
// bytes, 16-bit strings as UTF-16LE, arrays as their element bytes, unknown types as
// received). TVqDataType lists the item types in their fixed order.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

class IVqMem;
using IVqMemPtr = std::shared_ptr<IVqMem>;
class TVqVarArray;

enum TVqDataType : uint8_t {
  dtBoolean = 0,
  dtInt8 = 1,
  dtInt16 = 2,
  dtInteger = 3,
  dtInt64 = 4,
  dtDouble = 5,
  dtDateTime = 6,
  dtUTCTime = 7,
  dtString = 8,
  dtText = 9,
  dtGUID = 10,
  dtArray = 11,
  dtVarArray = 12,
  dtRawData = 13,
  dtVqData = 14,
  dtUnknown = 15,
};

// "Boolean", "Int8", ... "Unknown"; empty for an ordinal outside 0..15.
std::string_view VqDataTypeText(int ordinal) noexcept;
// The payload size of a fixed-size type, 0 for the others.
inline int VqDataFixedSize(TVqDataType type) noexcept {
  static constexpr int kSizes[16] = {1, 1, 2, 4, 8, 8, 8, 8, 0, 0, 16, 0, 0, 0, 0, 0};
  return type <= dtUnknown ? kSizes[type] : 0;
}
// The wire letter of a type ('B', '1', ... '@'); 0 for dtUnknown.
inline char VqDataTypeLetter(TVqDataType type) noexcept {
  static constexpr char kLetters[16] = {'B', '1', '2', 'I', 'Q', 'F', 'D', 'T', 'S', 'W', 'G', '*', 'A', 'X', '@', 0};
  return type <= dtUnknown ? kLetters[type] : 0;
}

class TVqDataValue {
 public:
  TVqDataValue() noexcept { fixed_.i64[0] = fixed_.i64[1] = 0; }
  // A byte-form value (String, Text, Array, Unknown) straight from the input.
  TVqDataValue(TVqDataType type, const char* bytes, size_t n, TVqDataType array_type, char unknown_letter)
      : type_(type), array_type_(array_type), unknown_flag_(static_cast<uint8_t>(unknown_letter)), bytes_(bytes, n) {
    fixed_.i64[0] = fixed_.i64[1] = 0;
  }
  TVqDataValue(const TVqDataValue& other) : TVqDataValue() { Copy(other); }
  TVqDataValue& operator=(const TVqDataValue& other) {
    if (this != &other) Copy(other);
    return *this;
  }
  TVqDataValue(TVqDataValue&&) noexcept = default;
  TVqDataValue& operator=(TVqDataValue&&) noexcept = default;
  ~TVqDataValue() = default;

  TVqDataType Type() const noexcept { return type_; }
  // dtArray: dtInt8 or dtInt16. dtUnknown: 0.
  TVqDataType ArrayType() const noexcept { return array_type_; }
  // dtUnknown: the item's wire letter (0 means the value is never written).
  char UnknownTypeFlag() const noexcept { return static_cast<char>(unknown_flag_); }

  // Fixed-size values, read as stored (callers check Type() first).
  bool AsBoolean() const noexcept { return fixed_.u8[0] != 0; }
  uint8_t BooleanByte() const noexcept { return fixed_.u8[0]; }
  int8_t AsInt8() const noexcept { return static_cast<int8_t>(fixed_.u8[0]); }
  int16_t AsInt16() const noexcept { return Load<int16_t>(); }
  int32_t AsInteger() const noexcept { return Load<int32_t>(); }
  int64_t AsInt64() const noexcept { return Load<int64_t>(); }
  double AsDouble() const noexcept { return Load<double>(); }
  TGUID AsGUID() const noexcept { return Load<TGUID>(); }
  // The first VqDataFixedSize(Type()) bytes are the little-endian payload.
  const uint8_t* FixedBytes() const noexcept { return fixed_.u8; }

  // dtString: code-page bytes. dtText: UTF-16LE bytes. dtArray: the element bytes (LE).
  // dtUnknown: the payload. dtRawData: the leading document when it was not empty.
  const std::string& Bytes() const noexcept { return bytes_; }
  std::string_view BytesView() const noexcept { return bytes_; }

  // The held buffer, document or variant array (nullptr for other types).
  IVqMemPtr RawData() const noexcept;
  // The held buffer without taking a reference (valid while the value holds it).
  const IVqMem* RawDataPtr() const noexcept {
    return type_ == dtRawData ? static_cast<const IVqMem*>(ref_.get()) : nullptr;
  }
  IVqDataPtr VqData() const noexcept;
  // The held document without taking a reference (valid while the value holds it).
  const IVqData* VqDataPtr() const noexcept {
    return type_ == dtVqData ? static_cast<const IVqData*>(ref_.get()) : nullptr;
  }
  const TVqVarArray* VarArray() const noexcept;

  // The payload size in the stream form; -1 for a value that is never written.
  int64_t GetSize() const;

  // Clears this value and takes the other's type and a copy of its value; buffers and
  // nested documents are shared, not copied.
  void Copy(const TVqDataValue& other);
  // Releases what the value holds; keeps the type (as a fresh value of it).
  void Clear() noexcept;
  // Releases everything and becomes a fresh Boolean False.
  void Reset() noexcept;

  // Setters assume a cleared value (the document's own operations clear first).
  void SetBoolean(bool v) noexcept { SetFixed(dtBoolean, v ? uint8_t{0xFF} : uint8_t{0}); }
  void SetBooleanByte(uint8_t raw) noexcept { SetFixed(dtBoolean, raw); }
  void SetInt8(int8_t v) noexcept { SetFixed(dtInt8, v); }
  void SetInt16(int16_t v) noexcept { SetFixed(dtInt16, v); }
  void SetInteger(int32_t v) noexcept { SetFixed(dtInteger, v); }
  void SetInt64(int64_t v) noexcept { SetFixed(dtInt64, v); }
  void SetDouble(double v) noexcept { SetFixed(dtDouble, v); }
  void SetDateTime(double v) noexcept { SetFixed(dtDateTime, v); }
  void SetUTCTime(int64_t v) noexcept { SetFixed(dtUTCTime, v); }
  void SetGUID(const TGUID& v) noexcept { SetFixed(dtGUID, v); }
  // Raw setters in wire form.
  void SetStringBytes(std::string bytes) noexcept;   // code-page bytes
  void SetTextBytes(std::string utf16le) noexcept;   // even length
  void SetArrayBytes(TVqDataType element, std::string bytes) noexcept;
  void SetUnknown(char letter, std::string bytes) noexcept;
  void SetVarArray(const TVqVarArray& v);
  void SetVarArray(TVqVarArray&& v);
  void SetRawData(IVqMemPtr mem, std::string leading = {}) noexcept;
  void SetVqData(IVqDataPtr doc) noexcept;
  // Fixed payload straight from the wire (size is that of the type). Constant-size copies:
  // the reader sets one per item, and a sized library call costs more than the copy.
  void SetFixedBytes(TVqDataType type, const uint8_t* bytes) noexcept {
    type_ = type;
    switch (VqDataFixedSize(type)) {
      case 1: fixed_.u8[0] = bytes[0]; break;
      case 2: std::memcpy(fixed_.u8, bytes, 2); break;
      case 4: std::memcpy(fixed_.u8, bytes, 4); break;
      case 8: std::memcpy(fixed_.u8, bytes, 8); break;
      case 16: std::memcpy(fixed_.u8, bytes, 16); break;
      default: break;
    }
  }
  // The same from input that has at least 16 readable bytes at `bytes`: two loads and a mask
  // instead of a branch on the size (bytes past the type's size are not kept).
  void SetFixedBytesFrom16(TVqDataType type, const uint8_t* bytes) noexcept {
    uint64_t lo, hi;
    std::memcpy(&lo, bytes, 8);
    std::memcpy(&hi, bytes + 8, 8);
    const int n = VqDataFixedSize(type);  // 1, 2, 4, 8 or 16; little-endian, as the wire
    lo &= n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    hi &= n == 16 ? ~uint64_t{0} : uint64_t{0};
    type_ = type;
    std::memcpy(fixed_.u8, &lo, 8);
    std::memcpy(fixed_.u8 + 8, &hi, 8);
  }


 private:
  template <typename T>
  T Load() const noexcept {
    T v;
    std::memcpy(&v, fixed_.u8, sizeof(T));
    return v;
  }
  template <typename T>
  void SetFixed(TVqDataType type, const T& v) noexcept {
    type_ = type;
    std::memcpy(fixed_.u8, &v, sizeof(T));
  }

  TVqDataType type_ = dtBoolean;
  TVqDataType array_type_ = dtBoolean;
  uint8_t unknown_flag_ = 0;
  union {
    uint8_t u8[16];
    int64_t i64[2];
  } fixed_;
  std::string bytes_;
  // IVqMemPtr, IVqDataPtr or a TVqVarArray by type; one slot keeps items small.
  std::shared_ptr<void> ref_;
};

}  // namespace vq
