// The Tarvek OSD: the bounded byte reader, the command stream (the example bytes, each command
// type, bare and skipped types, overruns, counts larger than the bytes left), the node tree and
// layer states, and drawing on the recording and Cairo devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "data/vq_data.h"
#include "client_library/metadata/osd_stream.h"
#include "client_library/metadata/tarvek_osd.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

// A little-endian command stream.
class Stream {
 public:
  // Low byte first. The helpers return the stream itself, so a whole command can be written as one
  // chain in the order the parser reads it.
  Stream& W(uint16_t v) {
    B.push_back(uint8_t(v));
    B.push_back(uint8_t(v >> 8));
    return *this;
  }
  // Low word first, so the four bytes come out in little-endian order: 0xFFFF0000 is written as 00
  // 00 FF FF.
  Stream& C(uint32_t v) {
    W(uint16_t(v));
    return W(uint16_t(v >> 16));
  }
  Stream& Byte(uint8_t v) {
    B.push_back(v);
    return *this;
  }
  // A text is a 16-bit byte count followed by the bytes, without a terminator. A test that needs a
  // false count writes the count with W instead.
  Stream& Text(const std::string& t) {
    W(uint16_t(t.size()));
    B.insert(B.end(), t.begin(), t.end());
    return *this;
  }
  std::vector<uint8_t> B;
};

TEST(MetadataOSDStreamTest, ReaderNeverReadsPastTheEnd) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  TVqByteInputStream s(bytes, sizeof bytes);
  EXPECT_EQ(s.ReadWord(), 0x0201);
  // Four bytes are wanted and three are left. The check comes before any byte is taken, so the
  // position is still 2 and the three bytes can be read later in the test.
  EXPECT_TRUE(testing::Raises<EVqOSDStream>([&] { s.ReadCardinal(); },
                                            [](const EVqOSDStream& e) { EXPECT_EQ(e.Message(), "Read out of bound"); }));
  EXPECT_EQ(s.Position(), 2u) << "a refused read reads nothing";
  EXPECT_TRUE(testing::Raises<EVqOSDStream>([&] { s.SkipBytes(4); }));
  s.SkipBytes(0);
  uint8_t out[3];
  s.ReadBytes(out, 3);
  EXPECT_EQ(out[2], 5);
  EXPECT_TRUE(s.AtEnd());
  EXPECT_TRUE(testing::Raises<EVqOSDStream>([&] { s.ReadByte(); }));
  // A null pointer overrides the stated length of 100, so the reader starts at its end.
  TVqByteInputStream empty(nullptr, 100);
  EXPECT_TRUE(empty.AtEnd()) << "no memory, no bytes";
}

// Builds a layer from raw bytes and parses it at once, without a record or a device. Parse is
// called explicitly because building a layer does not parse it. Callers without pictures get an
// empty set in place of null.
TVqTarvekOSDLayer ParsedLayer(const std::vector<uint8_t>& bytes, IVqDataPtr pictures = nullptr) {
  TVqTarvekOSDLayer layer("L", "L*", true, 640, CreateVqMemFrom(bytes.data(), bytes.size()),
                          pictures ? pictures : CreateVqData());
  layer.Parse();
  return layer;
}

std::vector<int32_t> Types(const TVqTarvekOSDLayer& layer) {
  std::vector<int32_t> r;
  for (const auto& o : layer.FLayerObjects) r.push_back(o->GetCommandType());
  return r;
}

// The bytes are type 3, then the words 100, 50, 10 and 0, then one byte with colour code 5. The
// circle adds 8 to the line count, which sizes the batch, and nothing to the polygon count.
TEST(MetadataOSDStreamTest, ExampleCircleWithAColourCode) {
  const TVqTarvekOSDLayer layer = ParsedLayer({0x03, 0x00, 0x64, 0x00, 0x32, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05});
  EXPECT_EQ(Types(layer), (std::vector<int32_t>{3}));
  EXPECT_EQ(layer.FLineCount, 8);
  EXPECT_EQ(layer.FPolygonCount, 0);
}

// One stream with commands of many types, so a command that takes one byte too many or too few
// would upset all that follow it. In the shapes and texts here, types 2 to 22, an even type
// carries a 32-bit colour and the odd one a single colour code byte.
TEST(MetadataOSDStreamTest, EveryCommandType) {
  Stream s;
  s.W(2).W(1).W(2).W(3).W(0).C(0xFFFF0000u);         // circle
  s.W(5).W(1).W(2).W(3).W(0).Byte(7);                 // filled circle, colour code
  s.W(6).W(1).W(2).C(0xFF00FF00u);                    // point
  s.W(9).W(1).W(2).W(3).W(0).Byte(8);                 // cross
  s.W(10).W(0).W(0).W(10).W(10).C(0xFFFFFFFFu);       // line
  s.W(12).W(5).W(5).C(0xFFFFFFFFu).C(0x80000000u).W(12).Text("hi");  // text
  s.W(13).W(5).W(5).Byte(3).Byte(22).W(12).Text("");  // text, codes, empty
  s.W(14).C(0xFF0000FFu).W(3).W(0).W(0).W(10).W(0).W(10).W(10);      // polygon of 3
  s.W(17).Byte(9).W(0);                               // filled polygon without points
  s.W(18).W(1).W(1).W(5).W(5).C(0xFFFF0000u);         // rectangle
  // A polygon with no points is still kept as an object, as the expected list of types shows.
  s.W(21).W(1).W(1).W(5).W(5).Byte(2);                // filled rectangle
  s.W(22).W(0).W(0).W(5).W(5).C(0xFFFF0000u);         // arrow
  // The word after the type is the Count named in the margin. The number of values is a separate
  // word after the caption, here 3, so a Count of 0 does not stop the values from being read.
  s.W(25).W(0).W(0).W(0).W(30).W(114).Text("cap").W(3).C(0).C(5).C(10);  // histogram, Count 0
  // A Count of 100 does not repeat the fields after it: one rectangle, one byte and one 32-bit
  // value follow, and then the next command begins.
  s.W(26).W(100).W(0).W(0).W(10).W(10).Byte(128).C(77);                // picture, Count 100
  // These types consist of the type word alone. They make no object and must not be taken for
  // unknown types, or the next type word would be read as a length.
  s.W(24).W(0).W(1);                                  // bare types
  // After an unknown type comes a byte count, and the parser steps over that many bytes. Known
  // commands have no such count.
  s.W(30).W(4).C(0xDEADBEEFu);                        // unknown type, skipped
  const TVqTarvekOSDLayer layer = ParsedLayer(s.B);
  EXPECT_EQ(Types(layer), (std::vector<int32_t>{2, 5, 6, 9, 10, 12, 13, 14, 17, 18, 21, 22, 25, 26}));
  EXPECT_EQ(layer.FLineCount, 8 + 2 + 1 + 3 + 4 + 1 + 1);
  EXPECT_EQ(layer.FPolygonCount, 8 + 8 + 2);
}

TEST(MetadataOSDStreamTest, OverrunsKeepTheObjectsBefore) {
  testing::LogCapture log;
  Stream s;
  s.W(10).W(0).W(0).W(10).W(10).C(0xFFFFFFFFu);
  s.W(30).W(4).Byte(1).Byte(2).Byte(3);  // a skip of 4 with 3 bytes left
  const TVqTarvekOSDLayer layer = ParsedLayer(s.B);
  EXPECT_EQ(Types(layer), (std::vector<int32_t>{10}));
  // The failure is caught inside Parse and logged once. The line read before it stays in the
  // layer, and nothing is thrown at the caller.
  EXPECT_EQ(testing::LogCapture::Count("Error parsing OSD. Msg: Read out of bound"), 1);

  struct Case {
    const char* Name;
    Stream Bytes;
  };
  // Each case is a single command that ends too early, so no finished object comes before it. A
  // list left empty shows that the half read object was dropped.
  std::vector<Case> cases;
  cases.push_back({"polygon claiming 65535 points", Stream().W(14).C(0).W(65535).W(1).W(2)});
  cases.push_back({"text longer than the bytes", Stream().W(12).W(0).W(0).C(0).C(0).W(8).W(1000)});
  cases.push_back({"histogram with more values than bytes", Stream().W(25).W(0).W(0).W(0).W(1).W(1).W(0).W(40000)});
  cases.push_back({"picture cut short", Stream().W(26).W(0).W(0).W(0).W(1).W(1).Byte(1)});
  cases.push_back({"odd byte at the end", Stream().Byte(2)});
  for (const Case& c : cases) {
    const TVqTarvekOSDLayer cut = ParsedLayer(c.Bytes.B);
    EXPECT_TRUE(cut.FLayerObjects.empty()) << c.Name;
    // A layer counts as parsed even after a failure, so the flag says that parsing was tried, not
    // that the stream was complete.
    EXPECT_TRUE(cut.FParsed) << c.Name;
  }
}

// One OSD node: its name, and under "D" the frame width, the command bytes and the caption. An
// empty caption leaves "Str" out. Children are not added here: the tests put them under "Cdn"
// themselves.
IVqDataPtr Node(const std::string& name, const std::vector<uint8_t>& buf, int32_t dx, const std::string& caption) {
  IVqDataPtr n = CreateVqData();
  n->WriteString("Name", name);
  IVqDataPtr d = n->WriteVqData("D");
  d->WriteInteger("Dx", dx);
  d->WriteRawData("Buf", buf.data(), buf.size());
  if (!caption.empty()) d->WriteString("Str", caption);
  return n;
}

IVqDataPtr OSDRecord(const IVqDataPtr& root) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", "TarvekOSD");
  record->WriteVqData("Data")->WriteVqData("FrameInfo")->WriteVqData("Osd", root);
  return record;
}

// The tree becomes a flat list with each parent before its children. A layer's ID is its parent's
// ID, its own name and a star, so C below A below R is "R*A*C*". The ID, not the name, ties states
// to layers.
TEST(MetadataOSDTest, NodeTreeLayersAndStates) {
  IVqDataPtr root = Node("R", {}, 0, "a\nb");
  IVqDataPtr children = root->WriteVqData("Cdn");
  IVqDataPtr a = Node("A", {}, 0, "");
  a->WriteVqData("Cdn")->AddVqData(Node("C", {}, 0, ""));
  children->AddVqData(a);
  children->AddVqData(Node("B", {}, 0, ""));
  InitAnalyticsMetadata();
  const auto osd = std::dynamic_pointer_cast<TVqTarvekOSDInfo>(CreateMetadataMotionInfo(OSDRecord(root), nullptr));
  ASSERT_NE(osd, nullptr);
  std::vector<std::string> ids;
  for (const auto& layer : osd->GetLayerList()) ids.push_back(layer->FID);
  EXPECT_EQ(ids, (std::vector<std::string>{"R*", "R*A*", "R*A*C*", "R*B*"}));
  // The lone line feed of the caption is widened to a carriage return and line feed.
  EXPECT_EQ(osd->GetLayerList()[0]->FTextData, "a\r\nb");
  EXPECT_EQ(osd->GetOSDNodes()->GetChildByIndex(0)->GetChildByIndex(0)->FID, "R*A*C*");
  EXPECT_EQ(osd->GetOSDNodes()->GetChildByIndex(2), nullptr);

  TVqTarvekOSDNode shown("R*A*", "A", true);
  shown.FVisible = true;
  // Layers start hidden, and the states change just the layers they name. This differs from the
  // custom-render OSD states, where each call replaces the earlier ones.
  osd->SetLayerStates({&shown});
  EXPECT_TRUE(osd->GetLayerList()[1]->FVisible);
  EXPECT_FALSE(osd->GetLayerList()[0]->FVisible);
  TVqTarvekOSDNode other("R*B*", "B", true);
  osd->SetLayerStates({&other});
  EXPECT_TRUE(osd->GetLayerList()[1]->FVisible) << "a layer not named keeps its state";

  const TVqTarvekOSDNode copy(shown.SaveToVqData());
  EXPECT_EQ(copy.FID, "R*A*");
  EXPECT_EQ(copy.FName, "A");
  EXPECT_TRUE(copy.FPublic);
  EXPECT_TRUE(copy.FVisible);

  IVqDataPtr empty = CreateVqData();
  empty->WriteString("Class", "TarvekOSD");
  empty->WriteVqData("Data")->WriteInteger("x", 1);
  const auto bare = std::dynamic_pointer_cast<TVqTarvekOSDInfo>(CreateMetadataMotionInfo(empty, nullptr));
  ASSERT_NE(bare, nullptr);
  ASSERT_EQ(bare->GetLayerList().size(), 1u) << "no Osd: one empty root layer";
  // The root has an empty name here, so its ID is the star alone.
  EXPECT_EQ(bare->GetLayerList()[0]->FID, "*");
}

// Layers start hidden, so the root layer is switched on by its ID "R*" before the info is
// returned. The node is a local variable and is gone when the caller draws, so SetLayerStates has
// to take its state over during the call.
std::shared_ptr<TVqTarvekOSDInfo> VisibleOSD(const std::vector<uint8_t>& buf, int32_t dx, const std::string& caption) {
  InitAnalyticsMetadata();
  auto osd = std::dynamic_pointer_cast<TVqTarvekOSDInfo>(CreateMetadataMotionInfo(OSDRecord(Node("R", buf, dx, caption)), nullptr));
  TVqTarvekOSDNode node("R*", "R", true);
  node.FVisible = true;
  osd->SetLayerStates({&node});
  return osd;
}

TEST(MetadataOSDTest, DrawingPasses) {
  RenderHost host({.Width = 96, .Height = 96});
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  rd.FImageSize = {96, 96};

  InitAnalyticsMetadata();
  const auto hidden = std::dynamic_pointer_cast<TVqTarvekOSDInfo>(
      CreateMetadataMotionInfo(OSDRecord(Node("R", Stream().W(10).W(0).W(0).W(10).W(10).C(0xFFFFFFFFu).B, 96, "")), nullptr));
  host.Recorder->Take();
  hidden->Draw(*host.DirectX, rd);
  EXPECT_TRUE(host.Recorder->Calls().empty()) << "no visible layer: no device call";
  EXPECT_FALSE(hidden->GetLayerList()[0]->FParsed) << "hidden layers are never parsed";

  // A red line across the top and a green filled rectangle, frame width 48 on a 96 panel.
  Stream s;
  // The panel is 96 wide and the frame 48, so positions double: the line from (0,5) to (47,5)
  // lands at y = 10.
  s.W(10).W(0).W(5).W(47).W(5).C(0xFFFF0000u);
  // The fields are left, top, width and height: (10,20) with 10 x 10 covers pixels 20 to 40 across
  // and 40 to 60 down. That holds (30,50) and leaves out (60,50).
  s.W(20).W(10).W(20).W(10).W(10).C(0xFF00FF00u);
  const auto osd = VisibleOSD(s.B, 48, "");
  host.DirectX->ClearTarget(0xFF000000u);
  host.Recorder->Take();
  osd->Draw(*host.DirectX, rd);
  EXPECT_EQ(host.Recorder->CallsStartingWith("DrawPrimitiveUP 2 1").size(), 1u) << "one line batch of one segment";
  // Direct3D primitive type 4 is a triangle list, and the rectangle is split into two triangles.
  EXPECT_EQ(host.Recorder->CallsStartingWith("DrawPrimitiveUP 4 2").size(), 1u) << "one triangle batch";
  EXPECT_EQ(host.Pixel(40, 10), 0xFFFF0000u);
  EXPECT_EQ(host.Pixel(30, 50), 0xFF00FF00u);
  EXPECT_EQ(host.Pixel(60, 50), 0xFF000000u);
  EXPECT_EQ(host.DirectX->WriteFont(), host.DirectX->DefaultFont()) << "the default font is current again";

  // A layer without a frame width has no scale: nothing of it is drawn.
  const auto no_width = VisibleOSD(s.B, 0, "caption");
  // The same commands with a frame width of 0, plus a caption. The scale would be a division by
  // zero, so both the shapes and the caption must be left out.
  host.Recorder->Take();
  no_width->Draw(*host.DirectX, rd);
  EXPECT_TRUE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty());
}

// An L whose first point is the inner corner: filled as a fan from that point, the triangle to
// its neighbours would cover the notch; filled by the even-odd rule the notch stays empty.
TEST(MetadataOSDTest, ConcaveFilledPolygonLeavesItsNotchEmpty) {
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  rd.FImageSize = {96, 96};
  Stream s;
  s.W(16).C(0xFF00FF00u).W(6);
  // Doubled by the scale, the points begin (50,30), (30,30), (30,70). That triangle, the first of
  // a fan, contains both notch pixels read below, (36,40) and (44,34).
  for (const auto& [x, y] : {std::pair{25, 15}, {15, 15}, {15, 35}, {5, 35}, {5, 5}, {25, 5}}) s.W(x).W(y);
  host.DirectX->ClearTarget(0xFF000000u);
  VisibleOSD(s.B, 48, "")->Draw(*host.DirectX, rd);
  EXPECT_EQ(host.Pixel(20, 50), 0xFF00FF00u) << "the L's upright";
  EXPECT_EQ(host.Pixel(40, 20), 0xFF00FF00u) << "the L's top bar";
  EXPECT_EQ(host.Pixel(36, 40), 0xFF000000u) << "the notch";
  EXPECT_EQ(host.Pixel(44, 34), 0xFF000000u);
}

TEST(MetadataOSDTest, HistogramScalesACopyOfItsValues) {
  // Values 0, 5, 10 over a 30 x 114 frame rectangle. Drawn first on a panel 15 pixels high
  // (columns 0, 0, 1), then on the full panel: the middle column must reach 50 pixels again.
  Stream s;
  s.W(25).W(0).W(0).W(0).W(30).W(114).Text("").W(3).C(0).C(5).C(10);
  const auto osd = VisibleOSD(s.B, 30, "");
  RenderHost host({.Width = 30, .Height = 114, .Record = false});
  TVqMotionInfoRenderingData rd;
  rd.FImageSize = {30, 114};
  rd.FPanel = TVqDXRect::Create(0, 0, 30, 15);
  // The small draw comes first on purpose. Its column for 5 rounds to 0, so if the scaled heights
  // were written back over the values, the full draw after it would have nothing left for that
  // column.
  osd->Draw(*host.DirectX, rd);
  host.DirectX->ClearTarget(0xFF000000u);
  rd.FPanel = TVqDXRect::Create(0, 0, 30, 114);
  osd->Draw(*host.DirectX, rd);
  // Tests the green channel against a threshold, so the check depends on whether a column is there
  // and not on its exact colour. Columns are 10 pixels wide, which puts x = 5, 15 and 25 in their
  // middles.
  const auto lit = [&](int32_t x, int32_t y) { return ((host.Pixel(x, y) >> 8) & 0xFF) > 0x40; };
  EXPECT_TRUE(lit(25, 20)) << "column 2 reaches 100 pixels";
  // Heights count up from the bottom at 114, so 50 pixels reach y = 64: 70 is inside the column
  // and 40 is above it.
  EXPECT_TRUE(lit(15, 70)) << "column 1 reaches 50 pixels after a draw at a smaller height";
  EXPECT_FALSE(lit(15, 40));
  EXPECT_FALSE(lit(5, 100)) << "column 0 stays empty";
}

}  // namespace
}  // namespace vq
