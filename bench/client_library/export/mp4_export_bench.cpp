// MP4 export of recorded frames: the MP4 writer taking 60 s of H.264 frames (640x480, 25 fps,
// a key frame a second) into a file, against the ffmpeg command line copying the same
// elementary stream into an MP4 file on one thread:
//   ffmpeg -threads 1 -f h264 -r 25 -i same.h264 -c copy -f mp4 out.mp4
// and the AVI writer taking the same frames as the system's own frame records (built before the
// timing as the exporter builds them: the frame's bytes, site, camera, key flag and times) against
//   ffmpeg -threads 1 -f h264 -r 25 -i same.h264 -c copy -f avi out.avi
// ffmpeg's start-up is measured with a one-frame stream and taken out. Both sides in CPU
// seconds; the rate is frames per CPU second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/export/avi_writer.h"
#include "client_library/export/mp4_writer.h"
#include "support/cpu_time.h"
#include "support/encoded_frames.h"
#include "support/video_bench_main.h"

namespace {

constexpr int kFrames = 1500;

struct Media {
  std::string dir, long_file, short_file;
  std::vector<vq::IVqVideoFramePtr> frames;
};

const Media& Clip() {
  static Media media = [] {
    Media m;
    m.dir = (std::filesystem::temp_directory_path() / "vq_mp4_export_bench").string();
    std::filesystem::create_directories(m.dir);
    vq::testing::EncodedClip clip =
        vq::testing::EncodeClip(m.dir + "/same", false, 640, 480, kFrames, 25, 13441775280000);
    m.long_file = clip.raw_path;
    m.frames = std::move(clip.frames);
    // The first access unit alone: ffmpeg's start-up and one frame.
    m.short_file = m.dir + "/one_frame.h264";
    vq::IVqMemPtr first = vq::ElementaryStreamOf(m.frames.front());
    std::ofstream(m.short_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(first->GetMemory()), static_cast<std::streamsize>(first->GetSize()));
    return m;
  }();
  return media;
}

void BM_Mp4Export_Ours(benchmark::State& state) {
  const Media& m = Clip();
  if (m.frames.size() != kFrames) {
    state.SkipWithError("ffmpeg did not make the clip");
    return;
  }
  const std::string out = m.dir + "/ours.mp4";
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    {
      vq::TVqMp4Writer writer(out, 25, 0);
      for (const vq::IVqVideoFramePtr& f : m.frames) benchmark::DoNotOptimize(writer.AddFrame(f, {}));
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// ffmpeg copying the clip's raw stream into a container, its start-up taken out.
void TimeFFmpegCopy(benchmark::State& state, const std::string& format) {
  const Media& m = Clip();
  const std::string head = "ffmpeg -v error -nostdin -y -threads 1 -f h264 -r 25 -i '";
  const std::string tail = "' -c copy -f " + format + " '" + m.dir + "/reference." + format + "' >/dev/null 2>&1";
  vq::bench::TimeCommandBenchmark(state, head + m.long_file + tail, head + m.short_file + tail, kFrames);
}

void BM_Mp4Export_FFmpegCLI(benchmark::State& state) { TimeFFmpegCopy(state, "mp4"); }

// The frame records as the exporter builds them (the frame's bytes, site, camera, key flag and
// times): made once, before the timing, so both sides time the same work, putting frames into
// a container.
const std::vector<vq::IVqDataPtr>& Records() {
  static const std::vector<vq::IVqDataPtr> records = [] {
    std::vector<vq::IVqDataPtr> out;
    for (const vq::IVqVideoFramePtr& f : Clip().frames) {
      vq::IVqDataPtr record = vq::CreateVqData();
      record->WriteVqMem("Frame", f->GetFrame());
      record->WriteText("SiteName", "Site");
      record->WriteText("CameraName", "Camera");
      record->WriteString("FrameType", "Image");
      record->WriteBoolean("KeyFrame", f->GetIsKeyFrame());
      record->WriteUTCTime("ImageTime", f->GetImageTime());
      record->WriteBoolean("ReferenceFrame", f->GetIsReferenceFrame());
      record->WriteUTCTime("ReferenceFrameTime", f->GetReferenceFrameTime());
      out.push_back(std::move(record));
    }
    return out;
  }();
  return records;
}

void BM_AviExport_Ours(benchmark::State& state) {
  const Media& m = Clip();
  if (m.frames.size() != kFrames) {
    state.SkipWithError("ffmpeg did not make the clip");
    return;
  }
  const std::vector<vq::IVqDataPtr>& records = Records();
  const std::string out = m.dir + "/ours.avi";
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    {
      vq::TVqAviWriter writer(out, 25, 0);
      for (size_t i = 0; i < records.size(); ++i) {
        const bool key = m.frames[i]->GetIsKeyFrame();
        benchmark::DoNotOptimize(writer.AddFrame(records[i], 640, 480, key));
      }
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_AviExport_FFmpegCLI(benchmark::State& state) { TimeFFmpegCopy(state, "avi"); }

BENCHMARK(BM_Mp4Export_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_Mp4Export_FFmpegCLI)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_AviExport_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_AviExport_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  const int rc = vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "MP4 export of 60 s of H.264 640x480 (frames per CPU second)",
                                      "BM_Mp4Export_Ours", "BM_Mp4Export_FFmpegCLI", "frames/s", kFrames);
    vq::bench::PrintCpuRateComparison(c, "AVI export of 60 s of H.264 640x480 as frame records (frames per CPU second)",
                                      "BM_AviExport_Ours", "BM_AviExport_FFmpegCLI", "frames/s", kFrames);
  });
  std::filesystem::remove_all(Clip().dir);
  return rc;
}
