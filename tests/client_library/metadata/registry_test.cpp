// The metadata registry and factory: class resolution by name and version, what makes the
// factory give nothing, a raising constructor, and the frame cache's guard against a record
// that asks its own frame for itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/motion_info_base.h"
#include "support/log_capture.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_pool.h"

namespace vq {
namespace {

template <int N>
class NamedInfo : public TVqMotionInfo {
 public:
  NamedInfo(const IVqDataPtr& record, IVqVideoFrame* frame) : TVqMotionInfo(record, frame) {}
  void Draw(TVqDirectX&, const TVqMotionInfoRenderingData&) override {}
  std::string GetClassName() const override { return Name; }
  std::string Name;
};

// N only gives each registration a type of its own. The tests tell registrations apart by the text
// set here after construction, which GetClassName returns.
template <int N>
TVqMotionInfoPtr MakeNamed(const IVqDataPtr& record, IVqVideoFrame* frame, const char* name) {
  auto info = std::make_shared<NamedInfo<N>>(record, frame);
  info->Name = name;
  return info;
}

// Only ever grows, so a test has to compare it with a value read beforehand instead of expecting a
// fixed total.
std::atomic<int> g_raising_calls{0};

// Asks its own frame for the detector it was filed under.
TVqMotionInfoPtr MakeSelfAsking(const IVqDataPtr& record, IVqVideoFrame* frame) {
  // When the request came through the frame, this lookup meets the entry that is still being
  // built. It has to come back nil, as otherwise it would call this function again without end.
  TVqMotionInfoPtr inner = GetFrameMotionInfo(frame, TrackerDetectorID);
  auto info = std::make_shared<NamedInfo<9>>(record, frame);
  // The nested answer is kept as text because the test can only look at it once the outer object
  // is finished.
  info->Name = inner ? "inner found" : "inner nil";
  return info;
}

class MetadataRegistryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The names registered here stay in the registry,
  // which is why the name list test at the end passes over those starting with "RegTest".
  static void SetUpTestSuite() {
    InitAnalyticsMetadata();
    RegisterMotionInfoClass("RegTestDetector",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<0>(r, f, "plain"); });
    // A versioned name is the class, a "v", then major and minor in decimal with nothing between
    // them: version 0x20000 has 2 in its high 16 bits and 0 in its low 16 bits, which gives "v20".
    RegisterMotionInfoClass("RegTestDetectorv20",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<1>(r, f, "v20"); });
    // 0x2000A is major 2, minor 10, so its suffix is "v210".
    RegisterMotionInfoClass("RegTestDetectorv210",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<2>(r, f, "v210"); });
    RegisterMotionInfoClass("RegTestDetectorv6553565535",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<3>(r, f, "v-1"); });
    // The same name a second time: this one must lose, so the text "second" is never expected in
    // any table row.
    RegisterMotionInfoClass("RegTestDetector",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<4>(r, f, "second"); });
    RegisterMotionInfoClass("RegTestOnlyv20",
                            [](const IVqDataPtr& r, IVqVideoFrame* f) { return MakeNamed<5>(r, f, "only"); });
    // The return type has to be written out, since a body that only throws would be deduced as
    // returning void and would not fit the registry's function type. The counter goes up before
    // the throw, so failed attempts count too.
    RegisterMotionInfoClass("RegTestRaising", [](const IVqDataPtr&, IVqVideoFrame*) -> TVqMotionInfoPtr {
      ++g_raising_calls;
      throw EVqMotionInfo("bad record");
    });
    RegisterMotionInfoClass("RegTestSelf", &MakeSelfAsking);
  }
};

// Builds a record the factory can accept. An absent version and a version of 0 are separate cases,
// so the item is written only on request.
IVqDataPtr Record(const std::string& cls, bool with_version, int32_t version) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", cls);
  IVqDataPtr data = record->WriteVqData("Data");
  // Keeps Data from being empty when no version is written; with an empty Data the factory gives
  // nothing whatever the class is.
  data->WriteInteger("Something", 1);
  if (with_version) data->WriteInteger("Version", version);
  return record;
}

// Turns a nil result into the text "nil", so one table can hold both the names that resolve and
// those that do not.
std::string ResolvedName(const IVqDataPtr& record) {
  const TVqMotionInfoPtr info = CreateMetadataMotionInfo(record, nullptr);
  return info ? info->GetClassName() : "nil";
}

TEST_F(MetadataRegistryTest, ResolvesClassByNameAndVersion) {
  struct Case {
    const char* Class;
    bool WithVersion;
    int32_t Version;
    const char* Expected;
  };
  // Version 0x10000 would be "v10", which is not registered, and the plain class is expected.
  // "RegTestOnly" without a version shows the opposite does not hold: a plain request never picks
  // up a versioned class.
  const Case cases[] = {
      {"RegTestDetector", false, 0, "plain"},  // the first registration of a name wins
      {"RegTestDetector", true, 0x10000, "plain"},
      {"RegTestDetector", true, 0, "plain"},
      {"RegTestDetector", true, 0x20000, "v20"},
      {"RegTestDetector", true, 0x2000A, "v210"},
      {"RegTestDetector", true, -1, "v-1"},     // unsigned: major and minor 65535
      {"regtestdetector", false, 0, "nil"},     // names are case-sensitive
      {"RegTestOnly", false, 0, "nil"},         // registered only in versioned form
      {"RegTestOnly", true, 0x20000, "only"},
      {"NoSuchDetector", true, 0x20000, "nil"},
      {"", false, 0, "nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvedName(Record(c.Class, c.WithVersion, c.Version)), c.Expected)
        << c.Class << " version " << c.Version << (c.WithVersion ? "" : " (absent)");
  }
}

TEST_F(MetadataRegistryTest, EmptyOrMissingDataGivesNothingAndLeavesTheRecordAlone) {
  IVqDataPtr no_data = CreateVqData();
  no_data->WriteString("Class", "RegTestDetector");
  // Taken before the factory runs, so the byte compare afterwards shows any item that reading
  // might have added.
  const auto before = no_data->SaveToBytes();
  EXPECT_EQ(CreateMetadataMotionInfo(no_data, nullptr), nullptr);
  EXPECT_EQ(no_data->SaveToBytes(), before) << "reading adds no empty Data item to a shared frame record";

  IVqDataPtr empty_data = CreateVqData();
  empty_data->WriteString("Class", "RegTestDetector");
  // Creates the Data item but puts nothing in it, which is a different case from the missing item
  // above.
  empty_data->WriteVqData("Data");
  EXPECT_EQ(CreateMetadataMotionInfo(empty_data, nullptr), nullptr);
  EXPECT_EQ(CreateMetadataMotionInfo(nullptr, nullptr), nullptr);
}

TEST_F(MetadataRegistryTest, RaisingConstructorIsLoggedAndRetriedOnTheNextRequest) {
  testing::LogCapture log;
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  const TGUID id = CreateGUID();
  frame->AddMotionInfo(id, GUIDToString(id), Record("RegTestRaising", false, 0), false);
  // Read after the record is filed and before the first request, so the difference below covers
  // just the two requests.
  const int before = g_raising_calls.load();
  // The exception must not reach the caller; it shows only as a nil result and a log line.
  EXPECT_EQ(frame->GetMotionInfos().GetMotionInfo(id), nullptr);
  EXPECT_EQ(testing::LogCapture::Count("bad record"), 1);
  EXPECT_EQ(frame->GetMotionInfos().GetMotionInfo(id), nullptr);
  EXPECT_EQ(g_raising_calls.load() - before, 2) << "a nil result is not remembered";
}

TEST_F(MetadataRegistryTest, FrameDecodesOnceAndASelfReferenceGivesNothing) {
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  const TGUID plain = CreateGUID();
  frame->AddMotionInfo(plain, GUIDToString(plain), Record("RegTestDetector", false, 0), false);
  const IVqMotionInfoPtr first = frame->GetMotionInfos().GetMotionInfo(plain);
  ASSERT_NE(first, nullptr);
  // Comparing pointers, not contents: the same object means the record was not decoded a second
  // time.
  EXPECT_EQ(frame->GetMotionInfos().GetMotionInfo(plain), first) << "kept by the frame";

  // A record that asks its frame for the tracker, filed under the tracker's own ID: the nested
  // request finds the entry under construction and gets nothing instead of recursing.
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), Record("RegTestSelf", false, 0), false);
  const TVqMotionInfoPtr self = GetFrameMotionInfo(frame.get(), TrackerDetectorID);
  // The guard stops only the nested request; the outer one still has to finish with an object.
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetClassName(), "inner nil");
  EXPECT_EQ(GetFrameMotionInfo(frame.get(), TrackerDetectorID), self) << "the outer result is kept";
}

TEST_F(MetadataRegistryTest, RenderingDataAndBaseDefaults) {
  TVqMotionInfoRenderingData rd;
  // With no image size set the aspect falls back to 4:3.
  EXPECT_DOUBLE_EQ(rd.GetImageAspect(), 4.0 / 3.0);
  rd.FImageSize = {1920, 1080};
  EXPECT_DOUBLE_EQ(rd.GetImageAspect(), 1920.0 / 1080.0);
  rd.FPanel = TVqDXRect::Create(0, 0, 800, 600);
  // 1440 is the image height 1080 times the panel's 800 / 600, neither the panel width nor the
  // image width.
  EXPECT_EQ(rd.GetDestWidthForCorrection(), 1440);

  // The test class overrides only drawing and the class name, so the values checked below come
  // from the base class.
  const TVqMotionInfoPtr info = CreateMetadataMotionInfo(Record("RegTestDetector", false, 0), nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetAlpha(), 1.0);
  EXPECT_EQ(info->GetSourceSurface(), -1);
  EXPECT_EQ(info->GetMaskBound(), TVqDXRect::Create(0, 0, 0, 0));
  EXPECT_EQ(info->GetIntelliFigureByIndex(0), nullptr);
  info->SetRenderFigureOption(rfoColors, true);
  // Compares the whole option set, so a stray second bit would fail as well.
  EXPECT_EQ(info->GetRenderFigureOptions(), RenderFigureOptionBit(rfoColors));
  info->SetRenderFigureOption(rfoColors, false);
  EXPECT_EQ(info->GetRenderFigureOptions(), 0);
  EXPECT_TRUE(info->CanShow());
  // The flags are shared by the whole process. They are saved here and put back at the end, and
  // the check between is an EXPECT, which does not leave the test early and skip the restore.
  const uint16_t flags = GetDisplayFeatureFlags();
  SetDisplayFeatureFlags(flags & ~kDisplayFeatureAnalytics);
  EXPECT_FALSE(info->CanShow());
  SetDisplayFeatureFlags(flags);
}

// Every detector class a site's analytics can name has a member; a name missing here would
// make every record of that detector decode to nothing, silently.
TEST_F(MetadataRegistryTest, EveryDetectorClassOfTheFamilyIsRegisteredOnce) {
  const char* const kFamily[] = {
      "Trackerv20", "Tracker", "AlarmDetectorTripwire", "TarvekOSD", "FrameInfo", "AlaramDetectorFaceTracker",
      "AlarmDetectorMotion", "AlarmDetectorTurn", "AlarmDetectorEntry", "AlarmDetectorDisappear",
      "AlarmDetectorDirection", "AlarmDetectorCrowd", "AlarmDetectorAppear", "AlarmDetectorLicensePlateRecognition",
      "AlarmDetectorSpeedAndCount", "AlarmDetectorSpeeding", "AlarmDetectorTraffic", "AlarmDetectorPrivacyMask",
      "AlarmDetectorIntelligentMotion", "AlarmDetectorPeopleCounter", "AlarmDetectorUnstopping",
      "AlarmDetectorObjectCounter", "AlarmDetectorMotionv20", "AlarmDetectorCoverv20", "AlarmDetectorRotationv20",
      "AlarmDetectorStolenObjectv20", "HikvisionTrackerv20", "SmartMetaData", "AlarmDetectorEntryv20",
      "AlarmDetectorDirectionv20", "AlarmDetectorIntelligentMotionv20", "AlarmDetectorTripwirev20",
      "AlarmDetectorAbandonedObjectv20", "AlarmDetectorPeopleCounterv20", "AlarmDetectorTCPEventReceiver",
      "AlarmDetectorANPRv20", "AlarmDetectorMultiTripwirev20", "AlarmDetectorRedStopv20",
      "AlarmDetectorEmergencyLanev20", "AlarmDetectorForbiddenZonev20", "AlarmDetectorStopViolationv20",
      "AlarmDetectorUTurnv20", "AlarmDetectorWhiteLineViolationv20", "AlarmDetectorWrongTurnv20",
      "AlarmDetectorWrongWayv20", "AlarmDetectorStoppedObjectv20", "AlarmDetectorLanev20",
      "AlarmDetectorTrafficLinev20", "AlarmDetectorCongestionv20", "AlarmDetectorTrafficFlowv20", "SmartLiveLine",
      "SmartLiveArea", "SmartLiveMotion", "SmartLiveDirection"};
  // Pins the length of the list itself, so a name dropped from it by accident is noticed.
  ASSERT_EQ(std::size(kFamily), 54u);
  const std::vector<std::string> names = GetMotionInfoClassNames();
  for (const char* name : kFamily) {
    EXPECT_NE(GetMotionInfoClass(name), nullptr) << name;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  // Every name the family registers is one of the list (the test's own classes aside).
  for (const std::string& name : names) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    if (name.rfind("RegTest", 0) == 0) continue;
    // With the loop above this makes both sets equal: a newly registered class fails here until it
    // is added to the list.
    EXPECT_NE(std::find(std::begin(kFamily), std::end(kFamily), name), std::end(kFamily)) << name;
  }
}

}  // namespace
}  // namespace vq
