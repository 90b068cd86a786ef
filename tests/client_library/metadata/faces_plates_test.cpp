// Face tracker, plate recognition, the plate reader and the TCP event receiver: faces and their
// labels, customised texts and colours chosen by any track ID, plate records with their masks,
// texts in UTF-8 or Windows-1252, outlines present but empty, plate cut-outs, and the TCP text's
// columns; drawing on the recording device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/face_tracker.h"
#include "client_library/metadata/plates.h"
#include "client_library/render/resources.h"
#include "support/metadata_records.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::MetadataRecord;
using testing::PanelOf;
using testing::RenderHost;

// Adds one face with a square outline whose corners run clockwise from the top left. Coordinates
// are virtual units, 10000 across the panel width. A null gender leaves the key out, which is how
// the unknown gender is tested. The face's own record is returned so that a test can add age,
// times and flags to it.
IVqDataPtr AddFace(const IVqDataPtr& faces, int32_t id, const char* gender, int32_t x, int32_t y, int32_t size) {
  IVqDataPtr f = faces->AddVqData();
  f->WriteInteger("TrackID", id);
  if (gender) f->WriteString("Gender", gender);
  IVqDataPtr face = f->WriteVqData("Face");
  const int32_t corners[4][2] = {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
  static const char* const kX[4] = {"X1", "X2", "X3", "X4"};
  static const char* const kY[4] = {"Y1", "Y2", "Y3", "Y4"};
  for (int i = 0; i < 4; ++i) {
    face->WriteInteger(kX[i], corners[i][0]);
    face->WriteInteger(kY[i], corners[i][1]);
  }
  return f;
}


class MetadataFacesPlatesTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. They call CreateMetadataMotionInfo straight away,
  // and it needs the metadata types registered.
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
};

// Three faces cover the label rules: a frontal man with every detail, a woman with a negative
// track ID and an age outside the groups, and a face without a gender but with its own age group.
// The same tracker is then customised in steps, so the order of the calls matters: options and
// custom data set earlier stay in force later.
TEST_F(MetadataFacesPlatesTest, FacesLabelsAndCustomisation) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlaramDetectorFaceTracker", 0, data);
  IVqDataPtr info = data->WriteVqData("FaceTrackerInfo");
  IVqDataPtr faces = info->WriteVqData("Faces");
  IVqDataPtr male = AddFace(faces, 7, "HQY_GENDER_MALE", 1000, 1000, 2000);
  male->WriteBoolean("IsFrontal", true);
  male->WriteInteger("Age", 25);
  male->WriteInt64("TotalTime", 83456);
  male->WriteInt64("FrontalTime", 5);
  male->WriteString("GlassesPresent", "HQY_GLASS_PRESENT");
  AddFace(faces, -4, "HQY_GENDER_FEMALE", 4000, 1000, 2000)->WriteInteger("Age", 101);
  IVqDataPtr odd = AddFace(faces, 2, nullptr, 1000, 4000, 2000);
  odd->WriteInteger("Age", 40);
  IVqDataPtr group = odd->WriteVqData("AgeGroup");
  group->WriteInteger("Lo", 20);
  group->WriteInteger("Hi", 30);
  auto tracker = std::dynamic_pointer_cast<TVqFaceTrackerInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->GetClassName(), "AlaramDetectorFaceTracker");
  EXPECT_EQ(tracker->GetFaceCount(), 3);
  // The third face belongs to neither gender count, so the two counts need not add up to
  // GetFaceCount().
  EXPECT_EQ(tracker->GetMaleCount(), 1);
  EXPECT_EQ(tracker->GetFemaleCount(), 1);
  // IndexOfFace takes a track ID and returns the position in the list, so ID -4 is found at index
  // 1.
  EXPECT_EQ(tracker->IndexOfFace(-4), 1);
  EXPECT_EQ(tracker->GetStatus(), "Disabled");

  // The pointer is used again after SetCustomizeInfo, so customising must change the existing
  // figures and not replace them.
  TVqFaceFigure* m = tracker->GetFaceByID(7);
  EXPECT_EQ(m->LabelText(), "Male(Frontal, 19-34)");
  m->SetRenderOptions(RenderFigureOptionBit(rfoAdvancedInfo) | RenderFigureOptionBit(rfoGlassTip));
  // The times are milliseconds: 83456 is 1 minute, 23 seconds and 456 milliseconds. The lines of a
  // label are joined by "\n\r", line feed first, unlike the "\r\n" used in the TCP text.
  EXPECT_EQ(m->LabelText(), "Male(Frontal, 19-34)\n\rTotal: 01:23.456\n\rFrontal: 00:00.005\n\rGlasses: Yes");
  EXPECT_EQ(tracker->GetFace(1)->LabelText(), "Female") << "age 101 is in no group";
  EXPECT_EQ(tracker->GetFace(2)->LabelText(), "Unknown(20-30)") << "a given group wins over the age";
  EXPECT_EQ(tracker->GetFace(2)->FGender, 255);
  EXPECT_EQ(FormatFaceTime(83456), "01:23.456");

  uint32_t text = 0, back = 0, border = 0;
  tracker->GetFace(2)->LabelColors(text, back, border);
  EXPECT_EQ(border, 0xFF00FF00u) << "an unknown gender is drawn green";
  EXPECT_EQ(back, 0xA0202020u);

  TVqFaceTrackerCustomizeInfo custom;
  custom.CustomTextList = {"a", "b", "c"};
  custom.RandomSelectColor = true;
  custom.CustomBackColors = {1, 2, 3};
  custom.CustomTextColors = {4, 5, 6};
  custom.ScaleForHead = true;
  tracker->SetCustomizeInfo(custom);
  // The item is the track ID modulo the list length: 7 mod 3 = 1. The custom text takes the place
  // of the gender and the frontal mark, and also of the extra lines whose options were switched on
  // above. The age group remains.
  EXPECT_EQ(m->LabelText(), "b (19-34)") << "track ID 7 picks item 1";
  // In C++ -4 % 3 is -1, so the remainder has to be lifted by the list length to reach 2. This
  // face has no age group, so its label is the bare text.
  EXPECT_EQ(tracker->GetFace(1)->LabelText(), "c") << "track ID -4 picks item 2, never a negative index";
  tracker->GetFace(1)->LabelColors(text, back, border);
  EXPECT_EQ(back, 3u);
  EXPECT_EQ(text, 6u);
  // The random choice stays switched on while two of its lists become empty. A modulo by a length
  // of zero must not be reached: the colour falls back to the fixed one and the label to the
  // gender.
  custom.CustomBackColors.clear();
  custom.CustomTextList.clear();
  tracker->SetCustomizeInfo(custom);
  tracker->GetFace(1)->LabelColors(text, back, border);
  EXPECT_EQ(back, custom.TextBackColor) << "an empty colour list chooses nothing";
  EXPECT_EQ(m->LabelText().substr(0, 4), "Male");

  // A 100 x 100 pixel face grown to the head: 130 wide, 161.5 high.
  TVqMotionInfoRenderingData rd = PanelOf(500, 500);
  // ScaleForHead is still set from the customisation above. On a 500 pixel panel 2000 units are
  // 100 pixels, and the head factors 1.3 and 1.615 give the two sizes. Corners 0, 1 and 3 are top
  // left, top right and bottom left.
  const auto quad = m->FaceQuad(rd);
  EXPECT_FLOAT_EQ(quad[1].x - quad[0].x, 130);
  EXPECT_FLOAT_EQ(quad[3].y - quad[0].y, 161.5f);

  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  tracker->Draw(*host.DirectX, PanelOf());
  EXPECT_GE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 6u) << "quads and label boxes";
  // In Direct3D 9 render state 27 is alpha blending, so the last call of the draw switches
  // blending off again for whatever is drawn next.
  EXPECT_EQ(host.Recorder->Calls().back(), "SetRenderState 27 0");
  custom.DoNotShowFace = true;
  tracker->SetCustomizeInfo(custom);
  host.Recorder->Take();
  tracker->Draw(*host.DirectX, PanelOf());
  EXPECT_TRUE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty()) << "hidden faces draw nothing";
  EXPECT_EQ(tracker->GetFaceCount(), 3) << "but still count";
}

TEST_F(MetadataFacesPlatesTest, PlateRecords) {
  EXPECT_EQ(PlateTextToUtf8("AB\xC3\xA9"), "AB\xC3\xA9") << "valid UTF-8 stays";
  // The bytes E9 80 begin a three-byte UTF-8 sequence that is never finished, so the whole text is
  // read as Windows-1252, where E9 is é and 80 is the euro sign.
  EXPECT_EQ(PlateTextToUtf8("AB\xE9\x80"), "AB\xC3\xA9\xE2\x82\xAC") << "else Windows-1252";
  EXPECT_EQ(PlateTextToUtf8("\xC0\xAF"), "\xC3\x80\xC2\xAF") << "an overlong form is not UTF-8";

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorLicensePlateRecognition", 0, data);
  // The raw write keeps the single byte E9 in the record, so the conversion is tested on the path
  // through the factory too.
  data->WriteStringRaw("Plate", "34\xE9X");
  data->WriteInteger("ProcTime", 40);
  data->WriteInteger("ProcDelay", 25);
  data->WriteString("PlateType", "plArabic");
  data->WriteString("Direction", "lmdAway");
  data->WriteVqData("PlateFrame");  // present but empty
  data->WriteVqData("Mask");        // no items
  IVqDataPtr pre = data->WriteVqData("PreFilterMask");
  pre->WriteInteger("X1", 10);
  pre->WriteInteger("X2", 10);
  pre->WriteInteger("Y2", 10);
  auto plate = std::dynamic_pointer_cast<TVqPlateRecogInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(plate, nullptr);
  const TVqPlateRecogInfoData& d = plate->Data();
  EXPECT_EQ(d.FPlate, "34\xC3\xA9X");
  // The delay is the larger of the two times: 40 against 25 here, and 60 once ProcDelay is raised
  // further down.
  EXPECT_EQ(d.FDelay, 40);
  EXPECT_EQ(d.FDirection, lmdAway);
  EXPECT_FALSE(d.FValidFrameBound) << "an outline without points is none";
  EXPECT_EQ(d.FPlateFrameBound, (TRect{0, 0, 0, 0}));
  EXPECT_FALSE(d.FHasPlateMask);
  EXPECT_FALSE(d.FHasPreFiltereMask) << "X1 = X2 is empty";
  // A figure exists even without an outline, and index 5 is answered with a figure although the
  // count is 1. The plate reader differs: it returns null past its last plate.
  EXPECT_EQ(plate->GetIntelliFigureCount(), 1u);
  EXPECT_EQ(plate->GetIntelliFigureByIndex(5)->FRect, (TRect{0, 0, 0, 0}));
  EXPECT_EQ(plate->GetStandardPlateFormat(), "") << "no format in the custom data";

  // The info made above has already taken its values from the record, so the changes made from
  // here on are checked on a second info built from the same record.
  IVqDataPtr mask = data->WriteVqData("Mask");
  mask->WriteInteger("Left", 1000);
  mask->WriteInteger("Top", 1000);
  mask->WriteInteger("Right", 5000);
  mask->WriteInteger("Bottom", 3000);
  data->WriteInteger("ProcDelay", 60);
  IVqDataPtr frame = data->WriteVqData("PlateFrame");
  for (const auto& [x, y] : {std::pair{10, 20}, std::pair{30, 40}}) {
    IVqDataPtr p = frame->AddVqData();
    p->WriteInteger("X", x);
    p->WriteInteger("Y", y);
  }
  plate = std::dynamic_pointer_cast<TVqPlateRecogInfo>(CreateMetadataMotionInfo(record, nullptr));
  EXPECT_EQ(plate->Data().FDelay, 60);
  EXPECT_TRUE(plate->Data().FHasPlateMask);
  // The bound runs from the smallest to the largest coordinate of the points, so two points are
  // enough to make it valid.
  EXPECT_EQ(plate->Data().FPlateFrameBound, (TRect{10, 20, 30, 40}));
  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  plate->Draw(*host.DirectX, PanelOf());
  EXPECT_TRUE(host.Recorder->Calls().empty()) << "nothing until the settings ask";
  TVqLPRDisplayDetectorSettings settings;
  // Loading from a save of itself checks that default settings survive the round trip. The mask
  // flag is then carried over by a second save into the copy, and it is the copy that reaches the
  // plate.
  settings.LoadFromVqData(settings.SaveToVqData());
  settings.FShowMask = true;
  TVqLPRDisplayDetectorSettings copy;
  copy.LoadFromVqData(settings.SaveToVqData());
  EXPECT_TRUE(copy.FShowMask);
  plate->UpdateDrawStates(&copy);
  plate->Draw(*host.DirectX, PanelOf());
  EXPECT_FALSE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty());
}

TEST_F(MetadataFacesPlatesTest, PlateReaderAndCutOut) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorANPR", 0x20000, data);
  IVqDataPtr plates = data->WriteVqData("PlateData");
  IVqDataPtr first = plates->AddVqData();
  first->WriteString("Text", "AB12");
  first->WriteString("Direction", "lmdAway");
  // Coordinates alternate x and y, so seven values make three points. The bound then takes x from
  // 1000 to 3000 and y from 2000 to 2400.
  const std::vector<int16_t> outline = {1000, 2000, 3000, 2000, 3000, 2400, 99};
  first->WriteVqData("PlateFrame")->AddInt16Array(outline);
  IVqDataPtr second = plates->AddVqData();
  second->WriteVqData("PlateFrame");  // present, no points
  second->WriteVqData("PlateColors")->WriteVqData("BackColor")->WriteInteger("ColorNameRGB", 0x123456);
  auto reader = std::dynamic_pointer_cast<TVqLPReaderInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->Valid());
  ASSERT_EQ(reader->GetPlates().size(), 2u);
  EXPECT_EQ(reader->GetPlates()[0].FDirection, lmdAway);
  EXPECT_EQ(reader->GetPlates()[0].FPlateFrame.size(), 3u) << "a trailing odd value is ignored";
  EXPECT_EQ(reader->GetPlates()[0].FPlateFrameBound, (TRect{1000, 2000, 3000, 2400}));
  EXPECT_FALSE(reader->GetPlates()[1].FValidFrameBound);
  // A bound grown from opposite extremes would stay inside out if no point were added, so a plate
  // without points needs the zero rectangle set explicitly.
  EXPECT_EQ(reader->GetPlates()[1].FPlateFrameBound, (TRect{0, 0, 0, 0})) << "not the inverted bound";
  EXPECT_EQ(reader->GetPlates()[1].FPlateBackColor, 0x123456);
  EXPECT_EQ(reader->GetPlates()[1].FPlateTextColor, 0);
  // The reader fills one shared figure again on each request, so after the second call both
  // pointers show plate 1. A caller must finish with one plate's figure before asking for the
  // next.
  TVqFigure* a = reader->GetIntelliFigureByIndex(0);
  TVqFigure* b = reader->GetIntelliFigureByIndex(1);
  EXPECT_EQ(a, b) << "one figure object for every plate";
  EXPECT_EQ(b->FRect, (TRect{0, 0, 0, 0}));
  EXPECT_EQ(reader->GetIntelliFigureByIndex(2), nullptr);

  // The cut-out of the first plate from a 640 x 480 frame surface.
  RenderHost host({.Width = 96, .Height = 96});
  int32_t source = -1;
  // The call returns a Direct3D result, where zero or above is success, and hands back the surface
  // through its last argument as an index, with -1 standing for none.
  ASSERT_GE(host.DirectX->Resources().CreateSurface(host.DirectX.get(), 640, 480, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, source), 0);
  double aspect = 0;
  EXPECT_EQ(reader->CreatePlateSurface(*host.DirectX, reader->GetPlates()[0], aspect), -1) << "no source surface";
  // The aspect was set to 0 before the call, so the 1.0 shows that it is written even when no
  // surface is made.
  EXPECT_EQ(aspect, 1.0);
  reader->SetSourceSourface(source);
  // Both axes are scaled by the surface width: 2000 x 640 / 10000 = 128 pixels across and 400 x
  // 640 / 10000 = 25.6, rounded to 26, down. Scaling y by the height of 480 would give about 19
  // instead.
  const int32_t cut = reader->CreatePlateSurface(*host.DirectX, reader->GetPlates()[0], aspect);
  ASSERT_GE(cut, 0);
  const TVqDirectXSurface* s = host.DirectX->Resources().GetSurface(cut);
  // 128 x 26 pixels widened by 19 each side, even corners, 6 above and below.
  EXPECT_EQ(s->Width, 166);
  EXPECT_EQ(s->Height, 38);
  EXPECT_DOUBLE_EQ(aspect, 38.0 / 166.0);
  EXPECT_EQ(reader->CreatePlateSurface(*host.DirectX, reader->GetPlates()[1], aspect), -1) << "no width to cut";
  host.Recorder->Take();
  reader->Draw(*host.DirectX, PanelOf());
  EXPECT_TRUE(host.Recorder->Calls().empty()) << "masks only on request";
}

TEST_F(MetadataFacesPlatesTest, TCPEventTextColumns) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorTCPEventReceiver", 0, data);
  IVqDataPtr overlay = data->WriteVqData("Overlay");
  std::string text;
  // Each line ends with a break, including the last, yet the count below must be 20: the break at
  // the end does not open another line.
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\r\n";
  overlay->WriteString("Text", text);
  overlay->WriteBoolean("UTF8", true);
  auto tcp = std::dynamic_pointer_cast<TVqTCPEventReceiverInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->LineCount(), 20);
  // Starts at 0, so the -1 expected after the first call shows that Columns reports the missing
  // font and does not leave the variable alone.
  int32_t font = 0;
  EXPECT_EQ(tcp->Columns({}, 100, font).size(), 1u) << "no font set: one column";
  EXPECT_EQ(font, -1);
  const TFontSet fonts{1, 2, 3, 4};
  const std::vector<std::string> columns = tcp->Columns(fonts, 100, font);
  EXPECT_EQ(font, 2) << "34 < 20 x 22: the small font";
  ASSERT_EQ(columns.size(), 10u) << "34 div 14 = 2 lines a column";
  EXPECT_EQ(columns[0], "line 0\r\nline 1\r\n");
  // The lower height would leave less than two lines a column. The minimum of two holds, so 20
  // lines still give ten columns.
  EXPECT_EQ(tcp->Columns(fonts, 20, font).size(), 10u) << "at least two lines a column";

  // The flag still claims UTF-8, but a lone E9 is not valid UTF-8. The bytes decide, not the flag.
  overlay->WriteStringRaw("Text", "a\xE9");
  overlay->WriteBoolean("UTF8", true);
  tcp = std::dynamic_pointer_cast<TVqTCPEventReceiverInfo>(CreateMetadataMotionInfo(record, nullptr));
  EXPECT_EQ(tcp->Data().FOverlayText, "a\xC3\xA9") << "bytes that are not UTF-8 fall back to Windows-1252";
  RenderHost host({.Width = 96, .Height = 96});
  const int32_t default_font = host.DirectX->WriteFont();
  host.Recorder->Take();
  // All four sizes get the device's own font, so whichever size is chosen can be drawn with.
  tcp->Draw(*host.DirectX, PanelOf(), TFontSet{default_font, default_font, default_font, default_font});
  EXPECT_EQ(host.DirectX->WriteFont(), host.DirectX->DefaultFont()) << "the write font is put back";
}

}  // namespace
}  // namespace vq
