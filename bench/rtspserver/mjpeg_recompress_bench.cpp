// An MJPEG camera served over RTSP is re-encoded to H.264 by its monitoring item: each JPEG
// decoded at full size and encoded by libx264 through the camera's RTSP transcoder (the stream
// transcoder with a full-size output in the camera's shared video, 512 kbit/s, GOP 30). The reference is the ffmpeg command line on the same JPEGs with the same encoder
// settings: `ffmpeg -threads 1 -i same.mjpeg -threads 1 -c:v libx264 -preset ultrafast -tune
// zerolatency -g 30 -bf 0 -b:v 524288`, its start-up taken out as in decode_bench. Both sides
// in CPU seconds: the recompressing thread, the ffmpeg process. Aim: at least 0.9.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "rtspserver/rtsp_camera_streams.h"
#include "video/sharing/stream_transcoder.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/rate_report.h"
#include "support/video_bench_main.h"
#include "video/frame/video_frame_record.h"
#include "video/imaging/native_frame.h"

namespace {

constexpr int kFrames = 60;
constexpr int kWidth = 1280, kHeight = 720;
constexpr int kBitRate = 512 * 1024;

struct Media {
  std::string file;
  std::vector<vq::IVqDataPtr> records;
};

const Media& Jpegs() {
  static Media media = [] {
    Media m;
    m.file = vq::bench::MakeMediaFile("vq_rtsp_recompress_bench", "same.mjpeg",
                                      "-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                                          std::to_string(kHeight) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                                          " -c:v mjpeg -q:v 4 -pix_fmt yuvj420p -f mjpeg");
    const auto packets = vq::bench::ReadPackets(m.file);
    for (size_t i = 0; i < packets.size(); ++i) {
      vq::TVqNativeHeader header;
      header.Width = kWidth;
      header.Height = kHeight;
      header.Format = vq::vfSTDMJPEG;
      const std::vector<uint8_t> native = vq::BuildNativeFrame(header, packets[i].data(), packets[i].size());
      vq::IVqDataPtr r = vq::CreateVqData();
      r->WriteUTCTime("TimeStamp", 130000000000000 + 40 * int64_t(i));
      r->WriteStringRaw("FrameType", "Image");
      r->WriteBoolean("KeyFrame", true);
      r->WriteVqMem("Frame", vq::CreateVqMemFrom(native.data(), native.size()));
      m.records.push_back(r);
    }
    return m;
  }();
  return media;
}

void BM_MjpegToH264_Ours(benchmark::State& state) {
  const Media& m = Jpegs();
  if (m.records.size() != size_t(kFrames)) {
    state.SkipWithError("no test JPEGs (ffmpeg missing?)");
    return;
  }
  const std::unique_ptr<vq::TVqStreamTranscoder> transcoder =
      vq::CreateRTSPTranscoder(vq::CreateGUID(), vq::CreateGUID(), kBitRate);
  // The camera's frames are numbered and timed, as the site numbers and times them: the shared
  // encode takes each FrameID once and the camera's timeline places a frame by its picture
  // time, so every pass numbers and times its frames on (a pass that began its times again
  // would be other pictures at times the camera showed already, and get none).
  int32_t frame_id = 0;
  auto next_frame = [&](const vq::IVqDataPtr& record) {
    ++frame_id;
    record->WriteInteger("FrameID", frame_id);
    record->WriteUTCTime("TimeStamp", 130000000000000 + 40 * int64_t(frame_id));
    return vq::ReadPlaybackVideoFrameFromStream(record, nullptr);
  };
  // The first picture only starts the frame-rate measure and the second gives the rate (25 fps,
  // as the reference reads the JPEGs): two pictures before the timed loop.
  for (size_t i = m.records.size() - 2; i < m.records.size(); ++i) transcoder->TranscodePicture(next_frame(m.records[i]), false);
  for (auto _ : state) {
    double seconds = 0;
    for (const vq::IVqDataPtr& record : m.records) {
      // Fresh frames each time: a frame keeps the pictures decoded for it.
      const vq::IVqVideoFramePtr frame = next_frame(record);
      const double start = vq::bench::ThreadCpuSeconds();
      const std::optional<vq::TVqStreamPicture> out = transcoder->TranscodePicture(frame, false).Picture;
      seconds += vq::bench::ThreadCpuSeconds() - start;
      if (!out || !out->Data || out->Data->GetSize() == 0) {
        state.SkipWithError("a frame was not re-encoded");
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_MjpegToH264_FFmpegCLI(benchmark::State& state) {
  const Media& m = Jpegs();
  const std::string head = "ffmpeg -v error -nostdin -threads 1 -i '" + m.file +
                           "' -threads 1 -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 -b:v " +
                           std::to_string(kBitRate);
  vq::bench::TimeFFmpegFrames(state, head, kFrames);
}

BENCHMARK(BM_MjpegToH264_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_MjpegToH264_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "RTSP MJPEG 720p camera re-encoded to H.264, one thread (frames per CPU second)",
                                      "BM_MjpegToH264_Ours", "BM_MjpegToH264_FFmpegCLI", "frames/s", kFrames);
  });
}
