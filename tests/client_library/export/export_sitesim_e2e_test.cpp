// The exporter fed as the export hook feeds it, from a real simulated site: the site item
// plays a 60 s span of sitesim's recording (two servers recording in turn, with gaps) and every
// shown frame goes to the exporter with its key frame, a flush after every step. The MP4 file
// reads back with ffprobe and decodes without an error; the ZKV3 file reads back record by
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/export/video_exporter.h"
#include "playback/site_item.h"
#include "support/child_process.h"
#include "support/export_options.h"
#include "support/ffmpeg_packets.h"
#include "support/recording_site.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::Eventually;

const bool kExportSitesimE2eCatalogue = testing::RegisterSiteCatalogue();
const TGUID kExportSitesimE2eCameraSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
const TGUID kExportSitesimE2eLobby = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");
constexpr TUTCTime kExportSitesimE2eSpan = 60000;

class ExportSitesimE2E : public testing::RecordingSiteFixture {
 protected:
  void SetUp() override {
    RecordingSiteFixture::SetUp();
    dir = testing::ScratchPath("export_e2e");
  }
  void TearDown() override {
    RecordingSiteFixture::TearDown();
    std::filesystem::remove_all(dir);
  }

  // Plays [period, period + kExportSitesimE2eSpan) into the exporter; the image times written, in order.
  std::vector<TUTCTime> Export(TVqVideoExporterBase& exporter) {
    std::mutex lock;
    std::vector<std::pair<IVqVideoFramePtr, IVqVideoFramePtr>> shown;
    bool failed = true;
    TVqPlaybackSiteItem item(&engine, kExportSitesimE2eCameraSite, true, failed);
    EXPECT_FALSE(failed);
    item.AddDevice("Camera", "Camera", kExportSitesimE2eLobby,
                   [&](const TGUID&, const TGUID&, const TVqPlaybackEvent& e) {
                     if (!e.FrameValid || e.Frame.NoData || !e.Frame.VideoFrame) return;
                     std::lock_guard<std::mutex> g(lock);
                     shown.emplace_back(e.Frame.VideoFrame, e.Frame.KeyFrame);
                   },
                   false);
    engine.mode = pmForward;
    engine.settings.SetKeyGroupsInCache(100);  // the whole span stays in the cache (40 groups)
    engine.time = period;
    const TUTCTime end = period + kExportSitesimE2eSpan;
    item.PlayForward(period);
    std::vector<TUTCTime> written;
    TUTCTime t = period;
    bool first = true;
    // The engine's preload of the whole span, then its clock's walk through what was loaded.
    engine.last_loaded = end;
    item.PlaybackStep(end);
    EXPECT_TRUE(Eventually([&] {
      engine.RunPosted();
      return item.IsPreloadDone();
    })) << site->RequestLog();
    for (int guard = 0; guard < 1000 && TimeValid(t) && t < end; ++guard) {
      engine.time = t;
      item.UpdateChannelImages(ntSmallest, t, ccmCheckNone);
      item.ShowNearestCameras(t, ntBigest, utPlayForwad, true, false);
      std::vector<std::pair<IVqVideoFramePtr, IVqVideoFramePtr>> step;
      {
        std::lock_guard<std::mutex> g(lock);
        step.swap(shown);
      }
      for (const auto& [frame, key] : step) {
        // A frame no newer than the last one written is not written again.
        if (!written.empty() && frame->GetImageTime() <= written.back()) continue;
        const IVqVideoFramePtr k = frame->GetIsKeyFrame() ? frame : key;
        const TVqExportResult r = first ? exporter.Initalize(frame, k) : exporter.AddFrame(frame, k, t, false);
        EXPECT_EQ(r, erOk) << frame->GetImageTime();
        first = false;
        written.push_back(frame->GetImageTime());
      }
      EXPECT_EQ(exporter.FlushExportingGroup(), erOk);
      EXPECT_FALSE(exporter.ExceedFileLimit());
      TNoMoreData no_more = nmdHasData;
      t = item.GetNextEventTime(no_more);
    }
    item.Stop(end);
    exporter.Clear();
    return written;
  }

  TVqExportVideoOptions Options(TVqExportType type, const std::string& file) {
    return testing::ExportOptions(type, file, period, period + kExportSitesimE2eSpan, 5);
  }

  TVqExportCamera Lobby() {
    TVqExportCamera c;
    c.SiteID = kExportSitesimE2eCameraSite;
    c.SiteName = "Recording Site";
    c.CameraID = kExportSitesimE2eLobby;
    c.CameraName = "Lobby";
    return c;
  }

  std::string dir;
};

// Both recorded stretches of the span, 5 frames a second: 2 x 20 s.
std::vector<TUTCTime> ExportSitesimE2eRecordedTimes(TUTCTime period, TUTCTime recording_period) {
  std::vector<TUTCTime> want;
  for (TUTCTime start : {period, period + recording_period}) {
    for (TUTCTime t = start; t < start + 20000; t += 200) want.push_back(t);
  }
  return want;
}

TEST_F(ExportSitesimE2E, SixtySecondsToMp4) {
  const std::string file = dir + "/lobby.mp4";
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, file), false);
  const std::vector<TUTCTime> written = Export(exporter);
  EXPECT_EQ(written, ExportSitesimE2eRecordedTimes(period, kPeriod));
  const testing::ProcessResult probe = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
       "stream=codec_name,time_base,nb_read_packets:stream_tags=:format=duration", "-of", "csv=p=0", file});
  std::istringstream lines(probe.out);
  std::string stream_line, format_line;
  std::getline(lines, stream_line);
  std::getline(lines, format_line);
  EXPECT_EQ(stream_line, "h264,1/1000,200") << probe.out << probe.err;
  // The gap between the two recorded stretches stays a gap in time: 30 s + 19.8 s.
  EXPECT_NEAR(std::stod(format_line.empty() ? "0" : format_line), 49.8, 0.3) << probe.out;
  const testing::ProcessResult decode = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                            {"-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
}

TEST_F(ExportSitesimE2E, SixtySecondsToZKV3) {
  const std::string file = dir + "/lobby.zkv3";
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etZKV, file), false);
  const std::vector<TUTCTime> written = Export(exporter);
  EXPECT_EQ(written, ExportSitesimE2eRecordedTimes(period, kPeriod));
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const TVqZKV3Contents zkv = ReadZKV3(bytes);
  EXPECT_GT(zkv.Header->ReadInteger("Width"), 0);
  EXPECT_EQ(zkv.Header->ReadInteger("PlayingFPS"), 15);
  ASSERT_EQ(zkv.Frames.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(zkv.Frames[i]->ReadUTCTime("ImageTime"), written[i]) << i;
    EXPECT_EQ(zkv.Frames[i]->ReadText("CameraName"), "Lobby") << i;
    EXPECT_GT(zkv.Frames[i]->ReadVqMem("Frame")->GetSize(), 16u) << i;
  }
  EXPECT_GE(zkv.Frames[0]->IndexOf("Configs"), 0);
}

// The system's own frame records in an AVI file: a record per frame, and an empty-frame sample
// for each whole second of the gap between the two recorded stretches.
TEST_F(ExportSitesimE2E, SixtySecondsToAvi) {
  const std::string file = dir + "/lobby.avi";
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etVideo, file), true);
  const std::vector<TUTCTime> written = Export(exporter);
  EXPECT_EQ(written, ExportSitesimE2eRecordedTimes(period, kPeriod));
  std::vector<TUTCTime> records, empty;
  std::vector<int64_t> positions;
  for (const testing::StreamPacket& p : testing::ReadStreamPackets(file)) {
    ASSERT_GT(p.bytes.size(), 8u);
    IVqDataPtr doc = CreateVqDataFromBytes(std::span<const uint8_t>(p.bytes.data() + 8, p.bytes.size() - 8));
    if (doc->Exists("ImageTime")) {
      records.push_back(doc->ReadUTCTime("ImageTime"));
      EXPECT_EQ(doc->ReadText("CameraName"), "Lobby");
    } else {
      empty.push_back(doc->ReadUTCTime(0));
    }
    positions.push_back(p.pts);
  }
  EXPECT_EQ(records, written);
  // 19.8 s to 30 s: the seconds 20.8 ... 29.8.
  ASSERT_EQ(empty.size(), 10u);
  EXPECT_EQ(empty.front(), period + 20800);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(positions.back(), (kPeriod + 19800) / 200) << "positions follow the times at 5 fps";
  const testing::ProcessResult demux = testing::RunProcess(
      testing::FindOnPath("ffmpeg").value_or("ffmpeg"), {"-v", "error", "-i", file, "-c", "copy", "-f", "null", "-"});
  EXPECT_EQ(demux.exit_code, 0);
  EXPECT_EQ(demux.err, "");
}

}  // namespace
}  // namespace vq
