// The layer map and the polygon-path rasterisers: stored form round trip (the "Map" bytes are a
// zlib stream of the layer), refusal of maps whose sizes or streams do not add up, the sums,
// and exact cell counts of the counting and marking rasterisers, clipped to the map.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_library/drawing/mem_image.h"
#include "client_library/drawing/polygon_path.h"

#define VQ_ALLOCATION_PROBE_DEFINE_NEW
#include "support/allocation_probe.h"

namespace vq {
namespace {

// Writes one cell straight into the layer's memory, row by scan line and column by cell size.
// Nothing is range-checked, so x, y and layer must lie inside the map. On a one-byte map only the
// low byte of v is stored, given little-endian order.
void SetCell(TVqMemImage& m, int32_t layer, int32_t x, int32_t y, uint32_t v) {
  std::memcpy(m.Layer(layer) + y * m.FScanLine + x * m.FPixelSizeInByte, &v, size_t(m.FPixelSizeInByte));
}

// Looks at layer 0 only; each comparison adds 0 or 1.
int64_t CountCells(const TVqMemImage& m, uint32_t value) {
  int64_t n = 0;
  for (int32_t y = 0; y < m.FHeight; ++y) {
    for (int32_t x = 0; x < m.FWidth; ++x) n += m.GetValue(x, y, 0) == value;
  }
  return n;
}

TEST(DrawingLayerMap, StoredFormRoundTripsAndInflatesWithZlib) {
  TVqMemImage m;
  // Width, height, bytes per cell and layer count; the last argument is true for the one-byte maps
  // in these tests.
  m.Allocate(7, 5, 4, 3, false);
  SetCell(m, 0, 6, 4, 0xDEADBEEFu);
  SetCell(m, 2, 1, 1, 42);
  IVqDataPtr d = m.SaveToVqData();
  // Layer 0 is stored in "Map" and the others under "Layers", so three layers give two entries.
  ASSERT_EQ(d->ReadVqData("Layers")->GetCount(), 2);
  const std::vector<uint8_t> z = d->ReadRawData("Map");
  // Exactly one layer, 7 * 5 * 4 = 140 bytes without row padding. A longer stream makes uncompress
  // fail, and a shorter one shows up in the size check.
  std::vector<uint8_t> raw(7 * 5 * 4);
  uLongf size = static_cast<uLongf>(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size())), Z_OK);
  EXPECT_EQ(size, raw.size());
  EXPECT_EQ(0, std::memcmp(raw.data(), m.Layer(0), raw.size()));

  TVqMemImage back;
  back.LoadFromVqData(d);
  EXPECT_EQ(back.LayerCount(), 3);
  EXPECT_EQ(back.GetValue(6, 4, 0), 0xDEADBEEFu);
  EXPECT_EQ(back.GetValue(1, 1, 2), 42u);
  EXPECT_EQ(back.GetValue(0, 0, 3), 1u);  // past the layers
  EXPECT_EQ(back.GetMaxValue(3), 0u);
  EXPECT_EQ(back.GetMaxValue(0), 0xDEADBEEFu);

  TVqMemImage single;
  single.Allocate(2, 2, 1, 1, true);
  // A map with one layer stores no "Layers" item at all.
  EXPECT_LT(single.SaveToVqData()->IndexOf("Layers"), 0);
}

// Damage edits the stored form of a sound map in place, before it is loaded.
struct BadMapCase {
  const char* Name;
  std::function<void(IVqDataPtr&)> Damage;
};

// Each row breaks one thing in a 10 x 10 map of 4-byte cells and two layers, whose scan line is 40
// and whose layers take 400 bytes. In the first row 70000 * 70000 = 4,900,000,000, which would
// wrap to 605,032,704 in 32 bits and look like a plausible size.
const BadMapCase kBadMaps[] = {
    {"width x height overflows 32 bits", [](IVqDataPtr& d) { d->WriteInteger("Width", 70000); d->WriteInteger("Height", 70000); }},
    {"negative width", [](IVqDataPtr& d) { d->WriteInteger("Width", -4); }},
    {"cell size of 3", [](IVqDataPtr& d) { d->WriteInteger("PixelSizeInByte", 3); }},
    {"scan line wider than the row", [](IVqDataPtr& d) { d->WriteInteger("ScanLine", 400); }},
    {"layer count past the cap", [](IVqDataPtr& d) { d->WriteInteger("LayerCount", 100000); }},
    {"layer count of 0", [](IVqDataPtr& d) { d->WriteInteger("LayerCount", 0); }},
    {"short stream", [](IVqDataPtr& d) {
       // A well-formed stream that inflates to 10 bytes where 400 are needed, so only its length
       // is wrong.
       const std::vector<uint8_t> small(10, 0);
       uLongf n = compressBound(10);
       std::vector<uint8_t> z(n);
       compress2(z.data(), &n, small.data(), 10, 9);
       d->WriteRawData("Map", z.data(), n);
     }},
    {"damaged stream", [](IVqDataPtr& d) {
       // Changes the compressed data in the middle and also the last byte, which belongs to the
       // checksum that ends a zlib stream.
       std::vector<uint8_t> z = d->ReadRawData("Map");
       z[z.size() / 2] ^= 0x55;
       z.back() ^= 0x55;
       d->WriteRawData("Map", z.data(), z.size());
     }},
    {"more stored layers than counted", [](IVqDataPtr& d) { d->WriteInteger("LayerCount", 1); }},
};

TEST(DrawingLayerMap, RefusesMapsThatDoNotAddUp) {
  for (const BadMapCase& c : kBadMaps) {
    SCOPED_TRACE(c.Name);
    TVqMemImage m;
    m.Allocate(10, 10, 4, 2, false);
    IVqDataPtr d = m.SaveToVqData();
    c.Damage(d);
    TVqMemImage target;
    // The target already holds a map with a marked cell, so the checks after the throw can tell an
    // untouched map from one that was partly overwritten or cleared.
    target.Allocate(3, 3, 4, 1, false);
    SetCell(target, 0, 2, 2, 9);
    EXPECT_THROW(target.LoadFromVqData(d), EVqLayerMap);
    EXPECT_EQ(target.FWidth, 3);  // left as it was
    EXPECT_EQ(target.GetValue(2, 2, 0), 9u);
  }
}

// 121 bytes that declare 64 layers of 4096 x 4096 counters (4 GiB): refused before a layer is
// allocated, not after zeroing them all.
TEST(DrawingLayerMap, RefusesDeclaredSizesItsStreamsCannotHoldBeforeAllocating) {
  IVqDataPtr d = CreateVqData();
  // Deflate expands by roughly 1000 to 1 at best, so eight bytes can't yield the 4096 * 4096 * 4 =
  // 64 MiB of even one layer.
  const std::vector<uint8_t> junk = {0x78, 0xDA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  d->WriteRawData("Map", junk.data(), junk.size());
  d->WriteInteger("Width", 4096);
  d->WriteInteger("Height", 4096);
  d->WriteInteger("ScanLine", 4096 * 4);
  d->WriteInteger("PixelSizeInByte", 4);
  d->WriteInteger("LayerCount", 64);
  ASSERT_LE(d->SaveToBytes().size(), 200u);
  {
    // Checks the probe itself first: 1024 * 512 * 4 is exactly 2 MiB. Without this, a probe that
    // saw nothing would let the real check pass. The scope ends this probe before the next one
    // starts.
    testing::AllocationProbe sanity;
    TVqMemImage seen;
    seen.Allocate(1024, 512, 4, 1, false);
    ASSERT_GE(sanity.Largest(), size_t{2} << 20) << "the probe sees the layers' allocations";
  }
  TVqMemImage m;
  testing::AllocationProbe probe;
  EXPECT_THROW(m.LoadFromVqData(d), EVqLayerMap);
  // The limit of 1 MiB leaves room for small bookkeeping but is far below a single 64 MiB layer.
  EXPECT_LT(probe.Largest(), size_t{1} << 20) << "a layer was allocated before the map was refused";
  EXPECT_EQ(m.LayerCount(), 0);

  // An empty layer compresses as far as zlib goes, and still loads.
  TVqMemImage empty;
  // Each layer is 16 MiB of zeros, so the size check must allow for zlib's best ratio and not
  // refuse honest maps that compress well.
  empty.Allocate(2048, 2048, 4, 2, false);
  TVqMemImage back;
  back.LoadFromVqData(empty.SaveToVqData());
  EXPECT_EQ(back.LayerCount(), 2);
  EXPECT_EQ(back.GetMaxValue(1), 0u);
}

TEST(DrawingLayerMap, MissingItemsGiveEmptyZeroedLayers) {
  IVqDataPtr d = CreateVqData();
  // Only gives compress2 a valid pointer; the source length is 0, so the byte is never read.
  uint8_t none = 0;
  uLongf n = compressBound(0);
  std::vector<uint8_t> z(n);
  compress2(z.data(), &n, &none, 0, 9);
  d->WriteRawData("Map", z.data(), n);
  TVqMemImage m;
  m.LoadFromVqData(d);
  // With no "LayerCount" the map gets one layer, and with no sizes that layer has zero bytes,
  // which matches the empty stream.
  EXPECT_EQ(m.LayerCount(), 1);
  EXPECT_EQ(m.LayerBytes(), 0u);
  // Fewer stored layers than counted: the rest stay zero.
  TVqMemImage two;
  two.Allocate(4, 4, 4, 1, false);
  SetCell(two, 0, 3, 3, 5);
  IVqDataPtr d2 = two.SaveToVqData();
  d2->WriteInteger("LayerCount", 3);
  // Loads back into the map the data came from; the layers beyond the stored one must come up as
  // zeros.
  two.LoadFromVqData(d2);
  EXPECT_EQ(two.LayerCount(), 3);
  EXPECT_EQ(two.GetMaxValue(2), 0u);
  EXPECT_EQ(two.GetValue(3, 3, 0), 5u);
}

TEST(DrawingLayerMap, SumsAndScaling) {
  TVqMemImage a, b, marks, other;
  a.Allocate(4, 3, 4, 1, false);
  b.Allocate(4, 3, 4, 2, false);
  marks.Allocate(4, 3, 1, 1, true);
  other.Allocate(4, 3, 4, 1, false);
  // Changes only the field, not the storage: width, height and cell size still match a, and the
  // scan line of 20 against 16 is the one difference.
  other.FScanLine = 20;
  SetCell(a, 0, 1, 1, 3);
  SetCell(b, 0, 1, 1, 4);
  SetCell(b, 1, 0, 0, 7);
  SetCell(marks, 0, 3, 2, 1);
  // The single layer of a grows to two: cell (1,1) becomes 3 + 4 = 7, and the new layer takes over
  // b's 7 at (0,0).
  a.Add(b);
  EXPECT_EQ(a.LayerCount(), 2);
  EXPECT_EQ(a.GetValue(1, 1, 0), 7u);
  EXPECT_EQ(a.GetValue(0, 0, 1), 7u);
  a.AddBinary(marks);
  EXPECT_EQ(a.GetValue(3, 2, 0), 1u);
  a.AddBinaryToLayer(marks, 1);
  EXPECT_EQ(a.GetValue(3, 2, 1), 1u);
  a.Add(other);  // another scan line: unchanged
  marks.AddBinary(a);  // onto a mark map: unchanged
  EXPECT_EQ(marks.GetValue(3, 2, 0), 1u);
  // Integer division: 7 / 2 = 3. The divisor of 0 in the next call must leave the values alone.
  a.DownScale(2, 0);
  EXPECT_EQ(a.GetValue(1, 1, 0), 3u);
  a.DownScale(0, 0);
  EXPECT_EQ(a.GetValue(1, 1, 0), 3u);
  // Red and blue trade places and alpha becomes opaque.
  EXPECT_EQ(ColorToGDI(0x000000FFu), 0xFFFF0000u);
  EXPECT_EQ(ColorToGDI(0x00FF0000u), 0xFF0000FFu);
}

// ---- Rasterisers ------------------------------------------------------------------------------

TVqScreenVertexList Path(std::initializer_list<D3DXVECTOR2> points) {
  TVqScreenVertexList v;
  for (const D3DXVECTOR2& p : points) v.push_back(CreateVertex(p, {}, 0));
  return v;
}

TEST(DrawingPolygonPath, TwoPointBandIsOneRectangle) {
  const TVqPolygonPath t = CreatePolygonPathFromPoints({{10, 20}, {50, 20}}, 3, {0xFF00FF00u}, 0xFF000000u);
  // Two triangles of three vertices each make up the rectangle.
  EXPECT_EQ(t.Triangles.size(), 6u);
  EXPECT_EQ(t.Borders.size(), 2u * 4);  // start cap, two sides, end cap
  TVqMemImage counts;
  counts.Allocate(64, 64, 4, 1, false);
  // The null first argument leaves the map as the only target. A half width of 3 around row 20
  // covers rows 17 to 23.
  RenderPolygonPath(nullptr, 3, false, Path({{10, 20}, {50, 20}}), 0xFF00FF00u, &counts, 0, false);
  // Rows 17..23, columns 10..50; the shared diagonal row counts twice where both triangles meet.
  for (int32_t y = 17; y <= 23; ++y) {
    for (int32_t x = 10; x <= 50; ++x) EXPECT_GE(counts.GetValue(x, y, 0), 1u) << x << "," << y;
  }
  EXPECT_EQ(counts.GetValue(9, 20, 0), 0u);
  EXPECT_EQ(counts.GetValue(30, 16, 0), 0u);
  EXPECT_EQ(counts.GetValue(30, 24, 0), 0u);
  // Counters add up per triangle, so cells on the shared diagonal reach 2, and none go higher.
  EXPECT_EQ(counts.GetMaxValue(0), 2u);

  TVqMemImage marks;
  marks.Allocate(64, 64, 1, 1, true);
  RenderPolygonPath(nullptr, 3, false, Path({{10, 20}, {50, 20}}), 0xFF00FF00u, &marks, 0, false);
  // Seven rows of 41 columns, since both end columns 10 and 50 are included. Marks are set rather
  // than added, so the diagonal isn't counted twice.
  EXPECT_EQ(CountCells(marks, 1), 7 * 41);
  EXPECT_EQ(marks.GetMaxValue(0), 1u);
}

TEST(DrawingPolygonPath, RasterisersClipToTheMap) {
  TVqMemImage marks;
  marks.Allocate(16, 16, 1, 1, true);
  RenderPolygonPath(nullptr, 4, false, Path({{-100, 8}, {500, 8}}), 1, &marks, 0, false);
  // A half width of 4 around row 8 gives rows 4 to 12, nine in all, each cut to the map's 16
  // columns.
  EXPECT_EQ(CountCells(marks, 1), 9 * 16);
  TVqMemImage counts;
  counts.Allocate(16, 16, 4, 1, false);
  // The corners lie 4,000,000,000 apart, more than 32 bits can hold signed, so edge arithmetic in
  // int32_t would overflow here.
  AddTriangleToBackground(-2000000000, -2000000000, 2000000000, 0, 0, 2000000000, counts, 0);
  EXPECT_EQ(counts.GetValue(8, 8, 0), 1u);
  AddTriangleToBackground(0, 0, 5, 5, 0, 5, counts, 7);  // no such layer: nothing
}

TEST(DrawingPolygonPath, DegenerateAndSplinePaths) {
  TVqMemImage marks;
  marks.Allocate(32, 32, 1, 1, true);
  // Three equal points give no direction to widen the path along, so nothing may be drawn.
  RenderPolygonPath(nullptr, 2, false, Path({{5, 5}, {5, 5}, {5, 5}}), 1, &marks, 0, false);
  EXPECT_EQ(CountCells(marks, 1), 0);
  const TVqVectorArray q = PolygonPathPoints(Path({{0, 0}, {10, 0}, {40, 0}, {50, 0}}), true);
  // Inner segment 10..40 sampled (3 steps), outer segments straight.
  EXPECT_EQ(q.front(), (D3DXVECTOR2{0, 0}));
  EXPECT_EQ(q.back(), (D3DXVECTOR2{50, 0}));
  // The four given points plus two samples: three steps from 10 to 40 add two points between the
  // ends.
  EXPECT_EQ(q.size(), 6u);
  // A U-turn joins the crossed edges and keeps every triangle the rasteriser takes.
  const TVqPolygonPath u = CreatePolygonPathFromPoints({{0, 0}, {20, 0}, {0, 4}}, 1, {1, 2}, 0);
  // Two segments of six vertices each, so index 6 is the first vertex of the second segment.
  EXPECT_EQ(u.Triangles.size(), 12u);
  EXPECT_EQ(u.Triangles[6].Color, 2u);  // the second segment takes the second colour
}

TEST(DrawingPolygonPath, ArrowOutlines) {
  TVqVectorArray six(6);
  EXPECT_FALSE(CreateDirection({0, 0}, {100, 0}, 10, six));
  TVqScreenVertexList v;
  // Start and end coincide, so there is no direction to point the arrow in.
  EXPECT_FALSE(CreateTriDirection({1, 1}, {1, 1}, 0.65, 0x00112233u, v));
  ASSERT_TRUE(CreateTriDirection({0, 0}, {16, 0}, 0.65, 0x00112233u, v));
  EXPECT_EQ(v[0].Color, 0xFF112233u);
  // Half of 0.65 times the length of 16: 10.4 / 2 = 5.2 to one side of the axis.
  EXPECT_FLOAT_EQ(v[0].Position.y, -5.2f);
}

}  // namespace
}  // namespace vq
