/*
 * Builds and reads a variant array directly in its stored form: a block of slots, a string table,
 * and records whose kind says where the value lives. Adding a value either puts it in the record
 * itself or appends it to the block or table and records the offset or index, so existing entries
 * must not move. The typed readers first ask IsEmpty, which relies on the bounds checks in Slot
 * and String, and so records that came from outside cannot lead them past the stored data.
 */
#include "data/vq_data_var_array.h"

#include <cstring>

#include "core/text.h"

namespace vq {

namespace {

// The slot size an element code uses in the value block (0: not a slot code).
size_t SlotSizeOf(uint8_t code) noexcept {
  switch (code) {
    case vtExtended:
    case vtCurrency:
    case vtInt64:
      return 8;
    case vtString:
      return 256;
    default:
      return 0;
  }
}

}  // namespace

void TVqVarArray::AddInteger(int32_t v) { elements.push_back({vtInteger, 0, vkInline, v}); }
void TVqVarArray::AddBoolean(bool v) { elements.push_back({vtBoolean, 0, vkInline, v ? 1 : 0}); }
void TVqVarArray::AddChar(uint8_t v) { elements.push_back({vtChar, 0, vkInline, v}); }
void TVqVarArray::AddWideChar(char16_t v) { elements.push_back({vtWideChar, 0, vkInline, v}); }

// The offset is the block size before it grows. An Int64 followed by a short string get offsets 0
// and 8, and the block ends up 264 bytes long.
void TVqVarArray::AddSlot(uint8_t code, const void* bytes, size_t size) {
  int32_t offset = static_cast<int32_t>(block.size());
  size_t slot = SlotSizeOf(code);
  block.resize(block.size() + slot, 0);
  std::memcpy(block.data() + offset, bytes, size < slot ? size : slot);
  elements.push_back({code, 0, vkSlot, offset});
}

void TVqVarArray::AddExtended(double v) { AddSlot(vtExtended, &v, 8); }
void TVqVarArray::AddCurrency(int64_t raw) { AddSlot(vtCurrency, &raw, 8); }
void TVqVarArray::AddInt64(int64_t v) { AddSlot(vtInt64, &v, 8); }

void TVqVarArray::AddShortString(std::string_view utf8) {
  std::string ansi = Utf8ToAnsi(utf8);
  if (ansi.size() > 255) ansi.resize(255);
  // The zeroed slot leaves no stray bytes after the text, and the 255-byte cut above lets the
  // length fit in slot[0]; "abc" stores 3 and then its characters.
  uint8_t slot[256] = {};
  slot[0] = static_cast<uint8_t>(ansi.size());
  std::memcpy(slot + 1, ansi.data(), ansi.size());
  AddSlot(vtString, slot, sizeof(slot));
}

void TVqVarArray::AddStringEntry(uint8_t code, std::string bytes) {
  // An empty string takes no table entry. Its inline record still counts as a usable value in
  // IsEmpty, and AsString returns empty text for it.
  if (bytes.empty()) {
    elements.push_back({code, 0, vkInline, 0});
    return;
  }
  strings.push_back(std::move(bytes));
  elements.push_back({code, 0, vkString, static_cast<int32_t>(strings.size() - 1)});
}

void TVqVarArray::AddAnsiString(std::string_view utf8) { AddStringEntry(vtAnsiString, Utf8ToAnsi(utf8)); }

void TVqVarArray::AddWideString(std::string_view utf8) {
  std::u16string w = Utf8ToUtf16(utf8);
  std::string bytes(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) {
    // Low byte first whatever the host's byte order: 'A' (0x0041) is stored as 41 00.
    bytes[2 * i] = static_cast<char>(w[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  AddStringEntry(vtWideString, std::move(bytes));
}

void TVqVarArray::AddEmpty(TVqVarType code) { elements.push_back({code, 0, vkInline, 0}); }

const uint8_t* TVqVarArray::Slot(size_t i, size_t size) const noexcept {
  const TVqVarRec& e = elements[i];
  if (e.kind != vkSlot) return nullptr;
  // Going through uint32_t turns a negative offset into a large one, and the 64-bit sum below
  // cannot wrap. With a 264-byte block, offset 8 and size 256 just fit, while offset 16 would end
  // at 272 and gives null.
  uint64_t offset = static_cast<uint32_t>(e.value);
  if (offset + size > block.size()) return nullptr;
  return block.data() + offset;
}

const std::string* TVqVarArray::String(size_t i) const noexcept {
  const TVqVarRec& e = elements[i];
  if (e.kind != vkString) return nullptr;
  // A negative index becomes a large one here and fails the range check.
  uint64_t index = static_cast<uint32_t>(e.value);
  if (index >= strings.size()) return nullptr;
  return &strings[index];
}

bool TVqVarArray::IsEmpty(size_t i) const noexcept {
  const TVqVarRec& e = elements[i];
  switch (e.code) {
    case vtInteger:
    case vtBoolean:
    case vtChar:
    case vtWideChar:
      return e.kind != vkInline;
    case vtExtended:
    case vtCurrency:
    case vtInt64:
      return Slot(i, 8) == nullptr;
    case vtString:
      return Slot(i, 256) == nullptr;
    case vtAnsiString:
    case vtWideString:
      // Inline means an empty string and is accepted; a string kind needs a valid index, and an
      // unknown kind ends up as empty because String returns null for it.
      return e.kind != vkInline && String(i) == nullptr;
    default:
      // Addresses, variants, interfaces and codes this system does not know carry nothing
      // that may be used outside the process that wrote them.
      return true;
  }
}

int64_t TVqVarArray::AsInt64(size_t i) const noexcept {
  const TVqVarRec& e = elements[i];
  if (IsEmpty(i)) return 0;
  switch (e.code) {
    case vtInteger:
      return e.value;
    // Just the low byte decides, so a stored 0x100 reads as false.
    case vtBoolean:
      return (e.value & 0xFF) != 0 ? 1 : 0;
    case vtChar:
      return e.value & 0xFF;
    case vtWideChar:
      return e.value & 0xFFFF;
    case vtCurrency:
    case vtInt64: {
      int64_t v;
      // Slot cannot be null here because IsEmpty has made the same check. The copy avoids a
      // misaligned read, as a received offset need not be a multiple of 8.
      std::memcpy(&v, Slot(i, 8), 8);
      return v;
    }
    case vtExtended:
      return static_cast<int64_t>(AsDouble(i));
    default:
      return 0;
  }
}

double TVqVarArray::AsDouble(size_t i) const noexcept {
  const TVqVarRec& e = elements[i];
  if (IsEmpty(i)) return 0;
  if (e.code == vtExtended) {
    double v;
    std::memcpy(&v, Slot(i, 8), 8);
    return v;
  }
  // The raw value is scaled by 10000: 12345 reads as 1.2345. AsInt64 reads currency from the slot
  // itself, so the two methods do not call each other in a loop.
  if (e.code == vtCurrency) return static_cast<double>(AsInt64(i)) / 10000.0;
  return static_cast<double>(AsInt64(i));
}

std::string TVqVarArray::AsString(size_t i) const {
  const TVqVarRec& e = elements[i];
  if (IsEmpty(i)) return {};
  switch (e.code) {
    case vtString: {
      const uint8_t* slot = Slot(i, 256);
      // The length byte is at most 255, so the text stays inside the 256-byte slot whatever was
      // received.
      return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(slot + 1), slot[0]));
    }
    case vtAnsiString: {
      const std::string* s = String(i);
      return s ? AnsiToUtf8(*s) : std::string();
    }
    case vtWideString: {
      const std::string* s = String(i);
      if (!s) return {};
      // Halving the size drops an odd last byte, so the loop reads complete pairs.
      std::u16string w(s->size() / 2, u'\0');
      for (size_t k = 0; k < w.size(); ++k) {
        w[k] = static_cast<char16_t>(static_cast<uint8_t>((*s)[2 * k]) |
                                     (static_cast<uint8_t>((*s)[2 * k + 1]) << 8));
      }
      return Utf16ToUtf8(w);
    }
    case vtChar: {
      char c = static_cast<char>(e.value & 0xFF);
      return AnsiToUtf8(std::string_view(&c, 1));
    }
    case vtWideChar: {
      char16_t c = static_cast<char16_t>(e.value & 0xFFFF);
      return Utf16ToUtf8(std::u16string_view(&c, 1));
    }
    default:
      return {};
  }
}

int64_t TVqVarArray::PayloadSize() const noexcept {
  // Each element record takes 8 bytes and each string 4 more than its length. One Int64 plus one
  // 3-byte string come to 12 + 8 + 16 + 7 = 43.
  int64_t size = 12 + static_cast<int64_t>(block.size()) + 8 * static_cast<int64_t>(elements.size());
  for (const auto& s : strings) size += 4 + static_cast<int64_t>(s.size());
  return size;
}

}  // namespace vq
