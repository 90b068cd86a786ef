// AVI export of pictures through Motion JPEG: the AVI writer's picture form taking 250 pictures
// of 640x480 (32-bit, a moving pattern) at the default quality, against the ffmpeg command line
// compressing the same pixels at the quantiser that quality gives (9), on one thread:
//   ffmpeg -threads 1 -f rawvideo -pix_fmt bgra -s 640x480 -r 25 -i same.bgra
//          -c:v mjpeg -q:v 9 -pix_fmt yuvj420p -f avi out.avi
// Both convert BGRA to full-range 4:2:0 and encode every picture on its own. ffmpeg's start-up
// is measured with a one-picture file and taken out. Both sides in CPU seconds; the rate is
// pictures per CPU second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_library/export/avi_writer.h"
#include "client_library/render/bitmap.h"
#include "support/cpu_time.h"
#include "support/video_bench_main.h"

namespace {

constexpr int kPictures = 250;
constexpr int kWidth = 640, kHeight = 480;
constexpr vq::TUTCTime kStart = 1765800000000;

struct Media {
  std::string dir, long_file, short_file;
  std::vector<vq::TVqBitmap> pictures;
};

const Media& Pictures() {
  static Media media = [] {
    Media m;
    m.dir = (std::filesystem::temp_directory_path() / "vq_avi_picture_bench").string();
    std::filesystem::create_directories(m.dir);
    m.long_file = m.dir + "/same.bgra";
    m.short_file = m.dir + "/one.bgra";
    std::ofstream all(m.long_file, std::ios::binary), one(m.short_file, std::ios::binary);
    for (int i = 0; i < kPictures; ++i) {
      vq::TVqBitmap b(kWidth, kHeight, 32);
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = b.Row(y);
        for (int x = 0; x < kWidth; ++x) {
          row[x * 4 + 0] = static_cast<uint8_t>(x + i * 3);
          row[x * 4 + 1] = static_cast<uint8_t>(y + i);
          row[x * 4 + 2] = static_cast<uint8_t>((x ^ y) + i * 5);
          row[x * 4 + 3] = 255;
        }
      }
      all.write(reinterpret_cast<const char*>(b.Pixels.data()), static_cast<std::streamsize>(b.Pixels.size()));
      if (i == 0) one.write(reinterpret_cast<const char*>(b.Pixels.data()), static_cast<std::streamsize>(b.Pixels.size()));
      m.pictures.push_back(std::move(b));
    }
    return m;
  }();
  return media;
}

void BM_AviPictures_Ours(benchmark::State& state) {
  const Media& m = Pictures();
  const std::string out = m.dir + "/ours.avi";
  const vq::TVqAviCompressOptions mjpeg{vq::kAviHandlerMJPEG, -1};
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    {
      vq::TVqAviWriter writer(out, 25, 0, &mjpeg);
      for (size_t i = 0; i < m.pictures.size(); ++i) {
        if (writer.AddFrame(&m.pictures[i], kStart + static_cast<vq::TUTCTime>(i) * 40) != vq::erOk) {
          state.SkipWithError("the writer refused a picture");
          return;
        }
      }
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}

void BM_AviPictures_FFmpegCLI(benchmark::State& state) {
  const Media& m = Pictures();
  const std::string head = "ffmpeg -v error -nostdin -y -threads 1 -f rawvideo -pix_fmt bgra -s 640x480 -r 25 -i '";
  const std::string tail = "' -c:v mjpeg -q:v 9 -pix_fmt yuvj420p -f avi '" + m.dir + "/reference.avi' >/dev/null 2>&1";
  vq::bench::TimeCommandBenchmark(state, head + m.long_file + tail, head + m.short_file + tail, kPictures);
}

BENCHMARK(BM_AviPictures_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_AviPictures_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  const int rc = vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "AVI export of 250 pictures 640x480 through Motion JPEG (pictures per CPU second)",
                                      "BM_AviPictures_Ours", "BM_AviPictures_FFmpegCLI", "pictures/s", kPictures);
  });
  std::filesystem::remove_all(Pictures().dir);
  return rc;
}
