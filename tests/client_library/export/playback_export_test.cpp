// The export adapter: frames outside the range or not newer than the last one written are
// dropped, the first usable frame initialises the exporter (a refused one makes TestValid fail
// with "Fail to export the video."), and progress goes to the controller at most once a
// second of the process clock, only when it grew by at least one percent.
#include "client_library/export/playback_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/encoded_frames.h"
#include "support/tool_process.h"

namespace vq {
namespace {

constexpr TUTCTime kPlaybackExportStart = 13441775280000;

class Progress final : public IVqClientExportGUIController {
 public:
  void StateChanged(int32_t, int32_t, int32_t, int32_t) override {}
  void ProgressChanged(TUTCTime time, const TGUID&, float percent, int32_t) override {
    reports.emplace_back(time, percent);
  }
  void ExportFinished(bool, bool, const std::string&) override {}
  std::vector<std::pair<TUTCTime, float>> reports;
};

class PlaybackExportCancellation final : public IVqClientExportCancellation {
 public:
  bool IsCancelled() override { return cancelled; }
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
};

class ExportPlaybackExport : public ::testing::Test {
 protected:
  void SetUp() override {
    real = SetClock(clock);
    dir = testing::ScratchPath("playback_export");
  }
  void TearDown() override {
    SetClock(real);
    std::filesystem::remove_all(dir);
  }
  TVqExportVideoOptions Options(TVqExportType type) {
    TVqExportVideoOptions o;
    o.ExportType = type;
    o.SetSaveTarget(dir + "/clip" + (type == etZKV ? ".zkv3" : ".avi"));
    o.ExportStart = o.GUIExportStart = kPlaybackExportStart + 40;
    o.ExportEnd = kPlaybackExportStart + 40 + 10000;
    return o;
  }
  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  IClockPtr real;
  std::string dir;
};

TEST_F(ExportPlaybackExport, DropsFramesOutsideTheRangeOrNotNewerAndWritesEachOnce) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_clip", false, 160, 120, 6, 25, kPlaybackExportStart);
  std::filesystem::remove(clip.raw_path);
  ASSERT_EQ(clip.frames.size(), 6u);
  TVqVideoExporterBase exporter(TVqExportCamera{}, {}, Options(etZKV), false);
  auto cancellation = std::make_shared<PlaybackExportCancellation>();
  TVqPlaybackExport adapter(&exporter, false, kPlaybackExportStart + 10040, nullptr, nullptr, cancellation);
  EXPECT_FALSE(adapter.GetCancelled());
  const auto feed = [&](size_t i) {
    adapter.ProcessFrame(clip.frames[i], clip.frames[0], clip.frames[i]->GetImageTime(), true);
    exporter.FlushExportingGroup();
  };
  feed(0);  // before the export start
  EXPECT_EQ(adapter.LastExportedImage(), 0);
  feed(2);  // the first: K, R1 decode it
  feed(2);  // shown again at the next step
  feed(1);  // older
  feed(3);
  feed(5);
  feed(4);  // older than the last written
  EXPECT_NO_THROW(adapter.TestValid());
  EXPECT_EQ(adapter.LastExportedImage(), clip.frames[5]->GetImageTime());
  exporter.Clear();
  std::ifstream in(dir + "/clip.zkv3", std::ios::binary);
  const TVqZKV3Contents zkv =
      ReadZKV3(std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  std::vector<TUTCTime> times;
  for (const IVqDataPtr& f : zkv.Frames) times.push_back(f->ReadUTCTime("ImageTime"));
  EXPECT_EQ(times, (std::vector<TUTCTime>{kPlaybackExportStart + 80, kPlaybackExportStart + 120, kPlaybackExportStart + 200}));
  adapter.Cancel();
  EXPECT_TRUE(adapter.GetCancelled());
}

TEST_F(ExportPlaybackExport, ARefusedFirstFrameFailsTheExport) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_clip", false, 160, 120, 3, 25, kPlaybackExportStart);
  std::filesystem::remove(clip.raw_path);
  TVqVideoExporterBase exporter(TVqExportCamera{}, {}, Options(etVideo), false);  // no AVI writer here
  TVqPlaybackExport adapter(&exporter, false, kPlaybackExportStart + 10040, nullptr, nullptr, nullptr);
  EXPECT_FALSE(adapter.GetCancelled());
  adapter.ProcessFrame(clip.frames[1], clip.frames[0], kPlaybackExportStart + 40, true);
  adapter.ProcessFrame(clip.frames[2], clip.frames[0], kPlaybackExportStart + 80, true);
  try {
    adapter.TestValid();
    FAIL() << "a refused first frame";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Fail to export the video.");
  }
}

TEST_F(ExportPlaybackExport, ProgressAtMostOnceASecondAndByWholePercents) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_clip", false, 160, 120, 1, 25, kPlaybackExportStart + 40);
  std::filesystem::remove(clip.raw_path);
  TVqVideoExporterBase exporter(TVqExportCamera{}, {}, Options(etZKV), false);
  auto progress = std::make_shared<Progress>();
  TVqPlaybackExport adapter(&exporter, false, kPlaybackExportStart + 10040, progress, nullptr, nullptr);
  TVqPlaybackExport silent(&exporter, false, kPlaybackExportStart + 10040, nullptr, nullptr, nullptr);
  adapter.ProcessFrame(clip.frames[0], clip.frames[0], kPlaybackExportStart + 40, true);  // a preview frame
  silent.UpdatePreviewFlag();
  silent.UpDateGUI(kPlaybackExportStart + 5040, TGUID{});
  adapter.UpDateGUI(kPlaybackExportStart + 1040, TGUID{});  // 10 %
  adapter.UpDateGUI(kPlaybackExportStart + 2040, TGUID{});  // same frame, still a preview frame: 20 %
  clock->Advance(500);
  adapter.UpdatePreviewFlag();                // within the second: no preview frame
  adapter.UpDateGUI(kPlaybackExportStart + 3040, TGUID{});
  clock->Advance(501);
  adapter.UpdatePreviewFlag();                // a second later
  adapter.UpDateGUI(kPlaybackExportStart + 2090, TGUID{});  // 20.5 %: not a whole percent more
  clock->Advance(1001);
  adapter.UpdatePreviewFlag();
  adapter.UpDateGUI(kPlaybackExportStart + 5040, TGUID{});  // 50 %
  ASSERT_EQ(progress->reports.size(), 3u);
  EXPECT_FLOAT_EQ(progress->reports[0].second, 10.0f);
  EXPECT_FLOAT_EQ(progress->reports[1].second, 20.0f);
  EXPECT_FLOAT_EQ(progress->reports[2].second, 50.0f);
  EXPECT_EQ(progress->reports[2].first, kPlaybackExportStart + 5040);
  exporter.Clear();
}

}  // namespace
}  // namespace vq
