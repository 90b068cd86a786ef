// The audio player's hot path: 8 kHz G.711 mu-law in 20 ms frames decoded and resampled to the
// player's 32 kHz mono 16-bit, one frame at a time as the player takes them, against the ffmpeg
// command line doing the same conversion on one thread:
//   ffmpeg -threads 1 -f mulaw -ar 8000 -ac 1 -i same.ul -ar 32000 -f s16le -
// over the same ten minutes of sound. ffmpeg's start-up is measured with a one-frame file and
// taken out. Both sides in CPU seconds; the rate is seconds of sound per CPU second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_resampler.h"
#include "support/audio_packets.h"
#include "support/cpu_time.h"
#include "support/video_bench_main.h"

namespace {

constexpr int kSeconds = 600;
constexpr int kFrameSamples = 160;

struct Media {
  std::string long_file, short_file;
  std::string mulaw;  // every byte of the long file
};

const Media& Sound() {
  static Media media = [] {
    Media m;
    const vq::testing::EncodedAudio enc =
        vq::testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000 * kSeconds, kFrameSamples);
    for (const auto& p : enc.packets) m.mulaw += p;
    const auto dir = std::filesystem::temp_directory_path() / "vq_audio_decode_bench";
    std::filesystem::create_directories(dir);
    m.long_file = (dir / "same.ul").string();
    m.short_file = (dir / "one_frame.ul").string();
    std::ofstream(m.long_file, std::ios::binary) << m.mulaw;
    std::ofstream(m.short_file, std::ios::binary) << m.mulaw.substr(0, kFrameSamples);
    return m;
  }();
  return media;
}

void BM_G711To32kHz_Ours(benchmark::State& state) {
  const Media& m = Sound();
  const vq::TVqAudioFormat format = vq::TVqAudioFormat::Create(vq::TVqAudioCodec::acG711_PCMU, 8000, 64000);
  std::vector<vq::IVqAudioFramePtr> frames;
  for (size_t at = 0; at + kFrameSamples <= m.mulaw.size(); at += kFrameSamples) {
    frames.push_back(vq::CreateAudioFrame(static_cast<vq::TUTCTime>(at / 8), 1, format, m.mulaw.data() + at, kFrameSamples));
  }
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    vq::IVqAudioDecoderPtr decoder;
    for (const auto& f : frames) {
      const std::string pcm = vq::TVqAudioResampler::ResampleFrame(f->DecodeFrame(decoder), 8000, 32000);
      benchmark::DoNotOptimize(pcm.data());
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kSeconds);
}

void BM_G711To32kHz_FFmpegCLI(benchmark::State& state) {
  const Media& m = Sound();
  const std::string head = "ffmpeg -v error -nostdin -threads 1 -f mulaw -ar 8000 -ac 1 -i '";
  const std::string tail = "' -ar 32000 -f s16le - >/dev/null 2>&1";
  vq::bench::TimeCommandBenchmark(state, head + m.long_file + tail, head + m.short_file + tail, kSeconds);
}

BENCHMARK(BM_G711To32kHz_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_G711To32kHz_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "G.711 8 kHz decode + resample to 32 kHz (seconds of sound per CPU second)",
                                      "BM_G711To32kHz_Ours", "BM_G711To32kHz_FFmpegCLI", "s/s", kSeconds);
  });
}
