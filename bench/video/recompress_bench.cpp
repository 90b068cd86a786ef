// The per-client transcoder on one thread: a 1080p H.264 camera stream re-encoded for the
// relay's default phone (800x480 display, quality 30, so 30 x 1024 bit/s) with one privacy
// zone. Per frame it decodes at the scale-down that still covers the display (half size),
// burns the zone in, scales to 800x448 (the display's width at the picture's aspect) and
// encodes with libx264. The reference is the ffmpeg command line doing the same decode, scale
// (fast bilinear) and libx264 encode with the same settings, without the zone:
// `ffmpeg -threads 1 -i same.h264 -filter_threads 1 -vf scale=800:448:flags=fast_bilinear
// -threads 1 -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -keyint_min 30 -bf 0
// -b:v 30720 -profile:v main -coder cabac`. The ffmpeg process's start is taken out as in
// decode_bench. Both sides in CPU seconds: our transcoding thread, the ffmpeg process.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "data/vq_data.h"
#include "support/camera_records.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/rate_report.h"
#include "support/video_bench_main.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace {

constexpr int kGroup = 30;
constexpr int kFrames = 4 * kGroup;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 30;

struct Media {
  std::string file;
  std::vector<vq::IVqDataPtr> records;
  vq::IVqVideoStreamPtr stream;
};

const Media& Stream() {
  static Media media = [] {
    Media m;
    m.file = vq::bench::MakeMediaFile(
        "vq_recompress_bench", "same.h264",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(kFrames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " + std::to_string(kGroup) + " -keyint_min " +
            std::to_string(kGroup) + " -sc_threshold 0 -pix_fmt yuv420p");
    vq::TVqVideoStreamParams params;
    params.SiteID = vq::CreateGUID();
    params.CameraID = vq::CreateGUID();
    m.stream = std::make_shared<vq::TVqVideoStream>(params);
    m.records = vq::bench::CameraFrameRecords(m.file, kWidth, kHeight, kGroup, params.SiteID, params.CameraID);
    return m;
  }();
  return media;
}

void BM_Recompress1080pTo800x480_Ours(benchmark::State& state) {
  const Media& m = Stream();
  if (m.records.size() != size_t(kFrames)) {
    state.SkipWithError("no test stream (ffmpeg missing?)");
    return;
  }
  const vq::TVqMaskArray zones = {{{{1000, 1000}, {3000, 1000}, {3000, 2500}, {1000, 2500}}}};
  double bytes = 0;
  for (auto _ : state) {
    // Fresh frames each time, read as they arrive: a frame keeps the pictures decoded for it.
    vq::TMobileCompression compression(800, 480, kQuality, {});
    compression.SetCodec("h264", false);
    vq::TVqLastReferenceFramesForTemporalIDs last;
    vq::IVqVideoFramePtr previous;
    double seconds = 0;
    bytes = 0;
    for (const vq::IVqDataPtr& record : m.records) {
      vq::TVqLiveFrameReadParams read;
      read.LastReferenceFrames = &last;
      read.PreviousFrame = previous;
      previous = vq::ReadVideoFrameFromStream(record, read).Frame;
      last.SetReferenceFrame(previous);
      int32_t size = -1;
      const double start = vq::bench::ThreadCpuSeconds();
      const vq::IVqDataPtr out = compression.Recompress(m.stream, previous, {}, zones, false, size);
      seconds += vq::bench::ThreadCpuSeconds() - start;
      if (out == nullptr) {
        state.SkipWithError("a frame was not transcoded");
        return;
      }
      bytes += size;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["kbit/s"] = bytes * 8 / 1000 / (kFrames / 25.0);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Recompress1080pTo800x480_FFmpegCLI(benchmark::State& state) {
  const Media& m = Stream();
  const std::string head = "ffmpeg -v error -nostdin -threads 1 -i '" + m.file +
                           "' -filter_threads 1 -vf scale=800:448:flags=fast_bilinear -threads 1 -c:v libx264 "
                           "-preset ultrafast -tune zerolatency -g 30 -keyint_min 30 -bf 0 -b:v " +
                           std::to_string(kQuality * 1024) + " -profile:v main -coder cabac";
  vq::bench::TimeFFmpegFrames(state, head, kFrames);
}

BENCHMARK(BM_Recompress1080pTo800x480_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Recompress1080pTo800x480_FFmpegCLI)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Seven rounds: either side's CPU time per frame swings by a sixth from one round to the next
  // on a shared machine, and the two sides are close, so three medians could fall either way.
  return vq::bench::RunVideoBenchmarks(argc, argv, 7, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "1080p H.264 to 800x480 H.264 for a phone, one thread (frames per CPU second)",
                                      "BM_Recompress1080pTo800x480_Ours", "BM_Recompress1080pTo800x480_FFmpegCLI",
                                      "frames/s", kFrames);
  });
}
