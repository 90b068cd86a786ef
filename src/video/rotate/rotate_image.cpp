/*
 * Turns packed 4:2:2 pictures a quarter turn by transposing them through tables of row pointers.
 * RotateTiled sizes and creates the result, fills a source and a destination table, and hands both
 * to a kernel that knows nothing of direction, stride or rotation. Reversing the source table
 * gives rt90, reversing the destination table rt270. RotateChoosingTiles picks the tile size that
 * loses the fewest edge pixels and marks the result.
 */
#include "video/rotate/rotate_image.h"

#include <cstring>
#include <vector>

#include "video/video_codec.h"

namespace vq {

namespace {

enum class Layout { YUYV, UYVY };

// Going through memcpy keeps the word access valid for row pointers of any alignment.
inline uint32_t Load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Two vertically neighbouring source pairs a (upper table row) and b become two pairs of
// neighbouring destination rows: the left pixels with a's chroma, the right ones with b's.
// Bytes are little-endian in the words: YUYV is Y0 U Y1 V, UYVY is U Y0 V Y1.
template <Layout L>
inline void Exchange(uint32_t a, uint32_t b, uint32_t& left, uint32_t& right) {
  // For example a = 10 100 20 200 and b = 30 110 40 210 give left = 10 100 30 200 and right = 20
  // 110 40 210: each luma column becomes a row, and each chroma pair stays whole.
  if constexpr (L == Layout::YUYV) {
    left = (a & 0xFF00FFFFu) | ((b & 0xFFu) << 16);
    right = (b & 0xFFFFFF00u) | ((a >> 16) & 0xFFu);
  } else {
    // The same exchange with luma in the odd bytes, hence the masks and shifts one byte further
    // up.
    left = (a & 0x00FFFFFFu) | ((b & 0xFF00u) << 16);
    right = (b & 0xFFFF00FFu) | ((a >> 16) & 0xFF00u);
  }
}

// Needs 2 * n * T destination rows of at least 2 * m * T bytes and m * T source rows of at least 4
// * n * T bytes; nothing is checked here. T must be even, as source rows are taken in twos.
template <Layout L, int T>
void Kernel(TScanLine dest, TScanLine source, int32_t n, int32_t m) {
  // Last tile to first; source and destination never overlap, so the order is free.
  for (int32_t ty = m - 1; ty >= 0; --ty) {
    for (int32_t tx = n - 1; tx >= 0; --tx) {
      const int32_t k0 = tx * T, j0 = ty * T;
      for (int32_t k = k0 + T - 1; k >= k0; --k) {
        // Pair column k holds pixel columns 2k and 2k + 1, which become the destination rows of
        // those numbers.
        uint8_t* out_left = dest[2 * k];
        uint8_t* out_right = dest[2 * k + 1];
        const size_t in_offset = static_cast<size_t>(k) * 4;
        for (int32_t j = j0 + T - 2; j >= j0; j -= 2) {
          uint32_t left, right;
          Exchange<L>(Load(source[j] + in_offset), Load(source[j + 1] + in_offset), left, right);
          // Source rows j and j + 1 fill destination pair j / 2, so rows 6 and 7 land at byte 12.
          const size_t out_offset = static_cast<size_t>(j / 2) * 4;
          Store(out_left + out_offset, left);
          Store(out_right + out_offset, right);
        }
      }
    }
  }
}

using KernelFn = void (*)(TScanLine, TScanLine, int32_t, int32_t);

// Answers nullptr where there is nothing to turn, but throws EVqVideoDecoder when the result
// cannot be created, so callers can tell the two apart.
IVqImagePtr RotateTiled(const IVqImagePtr& source, TVqRotationType rotation, int32_t tile, KernelFn kernel) {
  if (source == nullptr || (rotation != rt90 && rotation != rt270)) return nullptr;
  const int32_t w = source->GetWidth(), h = source->GetHeight();
  // 1920 x 1080 with tile 16 gives n = 60 and m = 67, so a result of 1072 x 1920; with tile 8, m =
  // 135 and all 1080 rows are kept.
  const int32_t n = w / (2 * tile);  // double tiles across: T pixel pairs each
  const int32_t m = h / tile;
  if (n == 0 || m == 0 || source->GetPtr() == nullptr) return nullptr;
  // Sized to what the kernel writes (2T destination rows per tile column), so no row of
  // the result is left as the allocator gave it.
  const int32_t dest_w = m * tile, dest_h = n * 2 * tile;
  IVqImagePtr dest = CreateVqImageBySizeInPixels(source->GetPixelFormat(), dest_w, dest_h);
  if (dest == nullptr || dest->GetPtr() == nullptr) throw EVqVideoDecoder("Cannot create the turned picture");

  const int32_t src_rows = m * tile;
  std::vector<uint8_t*> src_table(static_cast<size_t>(src_rows));
  std::vector<uint8_t*> dest_table(static_cast<size_t>(dest_h));
  for (int32_t i = 0; i < src_rows; ++i) {
    // Counted from h, not src_rows: for rt90 the leftover rows dropped are the topmost ones, for
    // rt270 the bottom ones. Either way the result loses them at its right edge.
    src_table[static_cast<size_t>(i)] = source->GetPtrOfPixelRow(rotation == rt90 ? h - 1 - i : i);
  }
  for (int32_t i = 0; i < dest_h; ++i) {
    dest_table[static_cast<size_t>(i)] = dest->GetPtrOfPixelRow(rotation == rt90 ? i : dest_h - 1 - i);
  }
  kernel(dest_table.data(), src_table.data(), n, m);
  return dest;
}

IVqImagePtr RotateChoosingTiles(const IVqImagePtr& source, TVqRotationType rotation, KernelFn small, KernelFn large) {
  if (source == nullptr) return source;
  const int32_t w = source->GetWidth(), h = source->GetHeight();
  IVqImagePtr result;
  // The large tile is taken when it covers the picture exactly, the small one when only that does,
  // as for 1920 x 1080. When neither fits, the large tile trims the edges: 1000 x 600 becomes 592
  // x 992.
  if (w % 32 == 0 && h % 16 == 0) {
    result = RotateTiled(source, rotation, 16, large);
  } else if (w % 16 == 0 && h % 8 == 0) {
    result = RotateTiled(source, rotation, 8, small);
    if (result == nullptr) result = RotateTiled(source, rotation, 16, large);
  } else {
    result = RotateTiled(source, rotation, 16, large);
  }
  if (result == nullptr) return source;
  // Set only here: the fixed-tile functions below return RotateTiled's picture without this call.
  result->SetRotateType(rotation);
  return result;
}

}  // namespace

void DoRotate8x8YUYV(TScanLine dest, TScanLine source, int32_t n, int32_t m) {
  Kernel<Layout::YUYV, 8>(dest, source, n, m);
}
void DoRotate8x8UYVY(TScanLine dest, TScanLine source, int32_t n, int32_t m) {
  Kernel<Layout::UYVY, 8>(dest, source, n, m);
}
void DoRotate16x16YUYV(TScanLine dest, TScanLine source, int32_t n, int32_t m) {
  Kernel<Layout::YUYV, 16>(dest, source, n, m);
}
void DoRotate16x16UYVY(TScanLine dest, TScanLine source, int32_t n, int32_t m) {
  Kernel<Layout::UYVY, 16>(dest, source, n, m);
}

IVqImagePtr RotateYUYVImage8x8(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateTiled(source, rotation, 8, DoRotate8x8YUYV);
}
IVqImagePtr RotateUYVYImage8x8(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateTiled(source, rotation, 8, DoRotate8x8UYVY);
}
IVqImagePtr RotateYUYVImage16x16(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateTiled(source, rotation, 16, DoRotate16x16YUYV);
}
IVqImagePtr RotateUYVYImage16x16(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateTiled(source, rotation, 16, DoRotate16x16UYVY);
}

IVqImagePtr RotateYUYVVqImage(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateChoosingTiles(source, rotation, DoRotate8x8YUYV, DoRotate16x16YUYV);
}
IVqImagePtr RotateUYVYVqImage(const IVqImagePtr& source, TVqRotationType rotation) {
  return RotateChoosingTiles(source, rotation, DoRotate8x8UYVY, DoRotate16x16UYVY);
}

}  // namespace vq
