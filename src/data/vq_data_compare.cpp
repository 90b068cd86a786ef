// A document against a byte form, without writing the document: a reader that keeps the bytes
// of the document it was built from can tell whether a new one would build anything different,
// at the cost of one walk of the new document and a sequential read of the kept bytes.
//
// The walk follows the writer (WriteItem in vq_data_format.cpp) item for item; the test runs
// every item type through both.
#include <cstdint>
#include <cstring>
#include <span>

#include "data/vq_data.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"
#include "data/vq_data_var_array.h"

namespace vq {

namespace {

// The first and the last word of n bytes (sizeof(W) <= n <= 2 * sizeof(W)): together they cover
// all n.
template <class W>
bool SameEnds(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  W x0, y0, x1, y1;
  std::memcpy(&x0, a, sizeof(W));
  std::memcpy(&y0, b, sizeof(W));
  std::memcpy(&x1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&y1, b + n - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Names and most values are a few dozen bytes at most: word loads beat the library call, which
// costs more than such a comparison itself.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  if (n > 64) return std::memcmp(a, b, n) == 0;
  if (n > 16) {
    // 16-byte steps, the last one overlapping the one before.
    for (size_t at = 0; at + 16 < n; at += 16) {
      if (!SameEnds<uint64_t>(a + at, b + at, 16)) return false;
    }
    return SameEnds<uint64_t>(a + n - 16, b + n - 16, 16);
  }
  if (n >= 8) return SameEnds<uint64_t>(a, b, n);
  if (n >= 4) return SameEnds<uint32_t>(a, b, n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The bytes still to match; every step checks what remains first.
struct ByteCursor {
  const uint8_t* at;
  const uint8_t* end;

  bool Bytes(const void* data, size_t n) noexcept {
    if (static_cast<size_t>(end - at) < n) return false;
    if (!SameBytes(at, static_cast<const uint8_t*>(data), n)) return false;
    at += n;
    return true;
  }
  bool Byte(uint8_t b) noexcept {
    if (at == end || *at != b) return false;
    ++at;
    return true;
  }
  bool I32(int32_t v) noexcept { return Bytes(&v, 4); }
};

bool MatchVarArray(const TVqVarArray& va, ByteCursor& c) {
  if (!c.I32(static_cast<int32_t>(va.block.size())) || !c.Bytes(va.block.data(), va.block.size())) return false;
  if (!c.I32(static_cast<int32_t>(va.strings.size()))) return false;
  for (const auto& s : va.strings) {
    if (!c.I32(static_cast<int32_t>(s.size())) || !c.Bytes(s.data(), s.size())) return false;
  }
  if (!c.I32(static_cast<int32_t>(va.elements.size()))) return false;
  for (const auto& e : va.elements) {
    if (!c.Byte(e.code) || !c.Byte(e.reserved) || !c.Bytes(&e.kind, 2) || !c.I32(e.value)) return false;
  }
  return true;
}

bool MatchDocument(const IVqData& doc, ByteCursor& c);

bool MatchItem(const TVqDataItem& item, ByteCursor& c) {
  const TVqDataValue& v = item.value;
  const TVqDataType type = v.Type();
  const uint8_t letter = type == dtUnknown ? static_cast<uint8_t>(v.UnknownTypeFlag())
                                           : static_cast<uint8_t>(VqDataTypeLetter(type));
  if (letter == 0) return true;  // never written
  const size_t n = std::min<size_t>(item.name.Length(), 255);
  if (!c.Byte(letter) || !c.Byte(static_cast<uint8_t>(n)) || !c.Bytes(item.name.Data(), n)) return false;
  const int fixed = VqDataFixedSize(type);
  if (fixed != 0) return c.I32(fixed) && c.Bytes(v.FixedBytes(), static_cast<size_t>(fixed));
  if (c.end - c.at < 4) return false;
  int32_t len;
  std::memcpy(&len, c.at, 4);
  c.at += 4;
  const uint8_t* payload = c.at;
  bool same = true;
  switch (type) {
    case dtString:
    case dtText:
    case dtUnknown:
      same = c.Bytes(v.Bytes().data(), v.Bytes().size());
      break;
    case dtArray:
      same = c.Byte(v.ArrayType() == dtInt16 ? '2' : '1') && c.Bytes(v.Bytes().data(), v.Bytes().size());
      break;
    case dtVarArray:
      same = MatchVarArray(v.VarArray() ? *v.VarArray() : TVqVarArray{}, c);
      break;
    case dtRawData: {
      same = v.Bytes().empty() ? c.Byte(0) : c.Bytes(v.Bytes().data(), v.Bytes().size());
      const IVqMem* mem = v.RawDataPtr();
      same = same && c.Bytes(VqMemData(mem), VqMemSize(mem));
      break;
    }
    case dtVqData: {
      const IVqData* nested = v.VqDataPtr();
      same = nested ? MatchDocument(*nested, c) : c.Byte(0);
      break;
    }
    default:
      break;
  }
  return same && len == c.at - payload;
}

bool MatchDocument(const IVqData& doc, ByteCursor& c) {
  const TVqData& d = Impl(doc);
  d.EnsureUnpacked();
  for (const TVqDataItem& item : d.Items()) {
    if (!MatchItem(item, c)) return false;
  }
  return c.Byte(0);
}

}  // namespace

bool VqDataWritesBytes(const IVqData& doc, std::span<const uint8_t> bytes) {
  ByteCursor c{bytes.data(), bytes.data() + bytes.size()};
  return MatchDocument(doc, c) && c.at == c.end;
}

}  // namespace vq
