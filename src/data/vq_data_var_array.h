// TVqVarArray: the variant array a "VarArray" item carries. It is kept in its stored form
// (value block, string table, element records) so that what was read is written back byte
// for byte; the accessors give the program values and never follow anything from the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Element type codes of a variant array.
enum TVqVarType : uint8_t {
  vtInteger = 0,
  vtBoolean = 1,
  vtChar = 2,
  vtExtended = 3,
  vtString = 4,  // short string: 256-byte slot, length byte first
  vtPointer = 5,
  vtPChar = 6,
  vtObject = 7,
  vtClass = 8,
  vtWideChar = 9,
  vtPWideChar = 10,
  vtAnsiString = 11,
  vtCurrency = 12,
  vtVariant = 13,
  vtInterface = 14,
  vtWideString = 15,
  vtInt64 = 16,
  vtUnicodeString = 17,
};

// Where an element's value lives.
enum TVqVarKind : uint16_t { vkInline = 0, vkSlot = 1, vkString = 2 };

// One element record as it travels: code, a zero byte, kind, 32-bit value.
struct TVqVarRec {
  uint8_t code = 0;
  uint8_t reserved = 0;
  uint16_t kind = 0;
  int32_t value = 0;
  friend bool operator==(const TVqVarRec&, const TVqVarRec&) = default;
};

class TVqVarArray {
 public:
  // Building (program values; strings are UTF-8 and are stored in the system's forms).
  void AddInteger(int32_t v);
  void AddBoolean(bool v);
  void AddChar(uint8_t v);         // one 8-bit character
  void AddWideChar(char16_t v);    // one UTF-16 code unit
  void AddExtended(double v);
  void AddCurrency(int64_t raw);   // fixed point, four decimals (value * 10000)
  void AddInt64(int64_t v);
  void AddShortString(std::string_view utf8);  // cut to 255 bytes of the code page
  void AddAnsiString(std::string_view utf8);   // code-page bytes
  void AddWideString(std::string_view utf8);   // UTF-16LE bytes
  // An element that carries no value (codes 5, 7, 8, 13, 14): addresses never travel.
  void AddEmpty(TVqVarType code);

  // Reading. Index must be below Count() (not checked beyond a debug assert).
  size_t Count() const noexcept { return elements.size(); }
  uint8_t Code(size_t i) const noexcept { return elements[i].code; }
  // True when the element has no usable value: pointer kinds, variants, interfaces, unknown
  // codes or kinds. Such elements read as 0 / empty.
  bool IsEmpty(size_t i) const noexcept;
  // Integers, Booleans, characters, 64-bit integers and the raw currency value.
  int64_t AsInt64(size_t i) const noexcept;
  // Extended floats, and currency as its decimal value; integers converted.
  double AsDouble(size_t i) const noexcept;
  // Strings (short, 8-bit, 16-bit) and characters as UTF-8 text.
  std::string AsString(size_t i) const;

  // Bytes this array takes in the stream form.
  int64_t PayloadSize() const noexcept;

  friend bool operator==(const TVqVarArray&, const TVqVarArray&) = default;

  // The stored form, in the order it travels.
  std::vector<uint8_t> block;          // 8-byte and 256-byte slots
  std::vector<std::string> strings;    // string table (8-bit bytes or UTF-16LE bytes)
  std::vector<TVqVarRec> elements;

 private:
  const uint8_t* Slot(size_t i, size_t size) const noexcept;
  const std::string* String(size_t i) const noexcept;
  void AddSlot(uint8_t code, const void* bytes, size_t size);
  void AddStringEntry(uint8_t code, std::string bytes);
};

}  // namespace vq
