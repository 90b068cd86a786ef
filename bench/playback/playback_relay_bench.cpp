// The playback relay's work per recorded frame against the live relay's on the same input, one
// thread: a 640x360 H.264 clip (a key frame every 30) re-encoded for a phone's 640x360 display
// at quality 30 with one hidden privacy zone.
//   ours:      the frames read as a recording server sends them (playback items, each chained
//              to the frame before it in its group, as the camera cache keeps them) and handed
//              to the camera's transcoder as the playback relay does for every frame it shows
//              (its per-frame key, codec and re-encode settings, then decode, mask, scale,
//              encode);
//   reference: the frames read as live video arrives and re-encoded by the live relay's
//              transcoder with the same settings.
// Both in frames per CPU second of the thread; the ratio is how much of the live relay's rate
// a playing phone keeps.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/rate_report.h"
#include "support/video_bench_main.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace {

constexpr int kGroup = 30;
constexpr int kFrames = 4 * kGroup;
constexpr int kWidth = 640, kHeight = 360;
constexpr int kQuality = 30;
constexpr vq::TUTCTime kStart = 130000000000000;

struct Media {
  std::vector<vq::IVqDataPtr> live;
  std::vector<vq::IVqDataPtr> recorded;
  vq::IVqVideoStreamPtr stream;
};

const Media& Clip() {
  static Media media = [] {
    Media m;
    const std::string file = vq::bench::MakeMediaFile(
        "vq_playback_relay_bench", "clip.h264",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kFrames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " + std::to_string(kGroup) + " -keyint_min " +
            std::to_string(kGroup) + " -sc_threshold 0 -pix_fmt yuv420p");
    vq::TVqVideoStreamParams params;
    params.SiteID = vq::CreateGUID();
    params.CameraID = vq::CreateGUID();
    m.stream = std::make_shared<vq::TVqVideoStream>(params);
    const vq::TVqCameraDisplaySettings settings;
    const auto packets = vq::bench::ReadPackets(file);
    vq::TUTCTime key_time = kStart;
    for (size_t i = 0; i < packets.size(); ++i) {
      const vq::IVqMemPtr frame =
          vq::CreateCustomVideoFrame(vq::vfCustomVideoH264, kWidth, kHeight, packets[i].data(), packets[i].size());
      const vq::TUTCTime t = kStart + 40 * int64_t(i);
      const bool key = i % kGroup == 0;
      if (key) key_time = t;
      vq::IVqDataPtr r = vq::CreateVqData();
      r->WriteGUID("SiteID", params.SiteID);
      r->WriteGUID("CameraID", params.CameraID);
      r->WriteUTCTime("ImageTime", t);
      r->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
      r->WriteStringRaw("FrameType", "Image");
      if (key) r->WriteBoolean("KeyFrame", true);
      r->WriteBoolean("ReferenceFrame", true);
      r->WriteVqData("DisplaySettings", settings.SaveToVideoFrame());
      r->WriteVqMem("Frame", frame);
      m.live.push_back(r);
      vq::IVqDataPtr item = vq::CreateVqData();
      item->WriteGUID("SubDeviceID", params.CameraID);
      item->WriteUTCTime("TimeStamp", t);
      item->WriteString("StreamClass", "Video");
      item->WriteStringRaw("FrameType", "Image");
      if (key) item->WriteBoolean("KeyFrame", true);
      item->WriteUTCTime("KeyFrameTime", key_time);
      item->WriteBoolean("ReferenceFrame", true);
      if (!key) item->WriteUTCTime("ReferenceFrameTime", t - 40);
      item->WriteVqMem("Frame", frame);
      item->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
      m.recorded.push_back(item);
    }
    return m;
  }();
  return media;
}

const vq::TVqMaskArray kZones = {{{{0, 0}, {5000, 0}, {5000, 2800}, {0, 2800}}}};

void BM_PlaybackRelayFrames_Ours(benchmark::State& state) {
  const Media& m = Clip();
  if (m.recorded.size() != size_t(kFrames)) {
    state.SkipWithError("no test clip (ffmpeg missing?)");
    return;
  }
  for (auto _ : state) {
    vq::TMobileCompression compression(kWidth, kHeight, kQuality, {"H264"});
    compression.SetCodec("h264", false);
    vq::IVqVideoFramePtr previous;
    double seconds = 0;
    for (size_t i = 0; i < m.recorded.size(); ++i) {
      const double start = vq::bench::ThreadCpuSeconds();
      previous = vq::ReadPlaybackVideoFrameFromStream(m.recorded[i], i % kGroup == 0 ? nullptr : previous);
      // What the relay sets for every frame it shows while playing forward.
      compression.SetForceKeyOut(i == 0);
      compression.SetCodec("h264", vq::TPoint{}, true);
      compression.SetForceRecompress(false, false, true);
      int32_t size = -1;
      const vq::IVqDataPtr out = compression.Recompress(m.stream, previous, {}, kZones, i == 0, size);
      seconds += vq::bench::ThreadCpuSeconds() - start;
      if (out == nullptr) {
        state.SkipWithError("a recorded frame was not transcoded");
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_LiveRelayFrames_Reference(benchmark::State& state) {
  const Media& m = Clip();
  if (m.live.size() != size_t(kFrames)) {
    state.SkipWithError("no test clip (ffmpeg missing?)");
    return;
  }
  for (auto _ : state) {
    vq::TMobileCompression compression(kWidth, kHeight, kQuality, {"H264"});
    compression.SetCodec("h264", false);
    vq::TVqLastReferenceFramesForTemporalIDs last;
    vq::IVqVideoFramePtr previous;
    double seconds = 0;
    for (const vq::IVqDataPtr& record : m.live) {
      const double start = vq::bench::ThreadCpuSeconds();
      vq::TVqLiveFrameReadParams read;
      read.LastReferenceFrames = &last;
      read.PreviousFrame = previous;
      previous = vq::ReadVideoFrameFromStream(record, read).Frame;
      last.SetReferenceFrame(previous);
      int32_t size = -1;
      const vq::IVqDataPtr out = compression.Recompress(m.stream, previous, {}, kZones, false, size);
      seconds += vq::bench::ThreadCpuSeconds() - start;
      if (out == nullptr) {
        state.SkipWithError("a live frame was not transcoded");
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_PlaybackRelayFrames_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_LiveRelayFrames_Reference)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "recorded frames relayed to a phone vs live, 640x360 with a zone (frames per CPU second)",
                                      "BM_PlaybackRelayFrames_Ours", "BM_LiveRelayFrames_Reference", "frames/s",
                                      kFrames);
  });
}
