// Deep comparison of documents, on their stored items: a reader that keeps a document it was
// built from can tell whether a new one would build anything different without building it.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "data/vq_data.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"
#include "data/vq_data_var_array.h"

namespace vq {

namespace {

// Names and most values are a few dozen bytes at most: word loads beat the library call, which
// costs more than such a comparison itself.
bool SameBytes(const char* a, const char* b, size_t n) noexcept {
  if (n > 64) return std::memcmp(a, b, n) == 0;
  if (n > 16) {
    // 16-byte steps, the last one overlapping the one before.
    for (size_t at = 0; at + 16 < n; at += 16) {
      if (!SameBytes(a + at, b + at, 16)) return false;
    }
    return SameBytes(a + n - 16, b + n - 16, 16);
  }
  uint64_t x0, y0, x1, y1;
  if (n >= 8) {
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4) {
    uint32_t p0, q0, p1, q1;
    std::memcpy(&p0, a, 4);
    std::memcpy(&q0, b, 4);
    std::memcpy(&p1, a + n - 4, 4);
    std::memcpy(&q1, b + n - 4, 4);
    return ((p0 ^ q0) | (p1 ^ q1)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool SameBytes(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

bool SameBuffer(const IVqMem* a, const IVqMem* b) noexcept {
  if (a == b) return true;
  const size_t n = VqMemSize(a);
  if (n != VqMemSize(b)) return false;
  return n == 0 || std::memcmp(VqMemData(a), VqMemData(b), n) == 0;
}

}  // namespace

bool VqDataValueEqual(const TVqDataValue& a, const TVqDataValue& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case dtString:
    case dtText:
      return SameBytes(a.BytesView(), b.BytesView());
    case dtArray:
      return a.ArrayType() == b.ArrayType() && SameBytes(a.BytesView(), b.BytesView());
    case dtUnknown:
      return a.UnknownTypeFlag() == b.UnknownTypeFlag() && SameBytes(a.BytesView(), b.BytesView());
    case dtVarArray: {
      const TVqVarArray* x = a.VarArray();
      const TVqVarArray* y = b.VarArray();
      if (x == y) return true;
      // A value without an array is written as an empty one.
      static const TVqVarArray kEmpty;
      return (x ? *x : kEmpty) == (y ? *y : kEmpty);
    }
    case dtRawData:
      return SameBytes(a.BytesView(), b.BytesView()) && SameBuffer(a.RawDataPtr(), b.RawDataPtr());
    case dtVqData: {
      const IVqData* x = a.VqDataPtr();
      const IVqData* y = b.VqDataPtr();
      if (x == y) return true;
      // A value without a document is written as an empty one.
      if (!x) return y->GetCount() == 0;
      if (!y) return x->GetCount() == 0;
      return VqDataEqual(*x, *y);
    }
    default:
      // Fixed-size values as stored: a Boolean's raw byte, a Double's bits.
      return SameBytes(reinterpret_cast<const char*>(a.FixedBytes()), reinterpret_cast<const char*>(b.FixedBytes()),
                       static_cast<size_t>(VqDataFixedSize(a.Type())));
  }
}

bool VqDataEqual(const IVqData& a, const IVqData& b) {
  if (&a == &b) return true;
  const TVqData& x = Impl(a);
  const TVqData& y = Impl(b);
  x.EnsureUnpacked();
  y.EnsureUnpacked();
  const std::vector<TVqDataItem>& xs = x.Items();
  const std::vector<TVqDataItem>& ys = y.Items();
  if (xs.size() != ys.size()) return false;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (!SameBytes(xs[i].name.View(), ys[i].name.View())) return false;
    if (!VqDataValueEqual(xs[i].value, ys[i].value)) return false;
  }
  return true;
}

}  // namespace vq
