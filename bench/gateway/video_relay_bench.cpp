// One phone watching a camera through the running gateway, against the transcoder alone, in one
// run and on the same clip (640x360 H.264 at 25 frames a second, a key frame every 30):
//   ours:      the gateway program (built beside this benchmark) between a sitesim process that
//              plays the clip and a vqclient phone that asks for 640x360 at quality 30: the
//              gateway's CPU seconds (from /proc) per frame the phone received, over the whole
//              watch (login, subscription, intake, re-encoding, sending);
//   reference: the per-client transcoder in this process on the same clip's frames, same size
//              and quality: its thread's CPU seconds per frame. Frames are handed to it at the
//              camera's 25 a second, as the gateway gets them: run back to back, the codecs
//              keep their pictures and tables in the caches from one frame to the next, which
//              no live relay can (on the reserved cores that made the transcoder alone about a
//              third faster per frame than the same transcoder paced: 650 against 490 frames
//              per CPU second). The back-to-back figure is printed beside it for reference.
// Both as frames per CPU second; the ratio is how much of the transcoder's speed the whole
// relay keeps (the gateway's own work besides transcoding is the difference). The clip lasts a
// default watch, so both sides handle about as many frames; each side's figure is CPU time,
// never wall time. The paced transcoder runs on a thread of this process during each watch, so
// both sides see the same spell of the shared machine; the ratio is the median of the
// repetitions' own ratios. Run one after the other, a side's figure moved on its own (the
// transcoder from 420 to 580 frames per CPU second in one run while the gateway stayed within
// 7 %) and the medians of whole runs went from 0.62 to 1.04; paired, from 0.77 to 0.83.
//
// Both sides do the same work per frame: the same clip decoded by one single-threaded decoder,
// to packed 4:2:2, scaled to 640x352 (the encoder's multiple of 16) in one fast-bilinear pass,
// encoded by the same H.264 encoder settings (the transcoder's own code on both sides) at the
// same bit rate, and no privacy zone (the bench site's user sees the whole camera).
//
// Usage: gateway_video_relay_bench [seconds per watch, default 20]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "data/vq_data.h"
#include "support/camera_records.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/programs.h"
#include "support/quiet_child.h"
#include "support/rate_report.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace {

namespace fs = std::filesystem;
using namespace vq;

constexpr int kRepetitions = 5;
constexpr int kWidth = 640, kHeight = 360, kGroup = 30, kQuality = 30, kFramesPerSecond = 25;
constexpr int kDefaultWatchSeconds = 20;
constexpr int kClipFrames = kDefaultWatchSeconds * kFramesPerSecond;
const char* kCamera = "{CA3E0000-0000-4000-8000-0000000000B1}";

// sitesim playing the clip and the gateway in front of it.
class Programs {
 public:
  explicit Programs(const std::string& clip)
      : programs_("vq_relay_bench", "[camera.Gate]\nid = " + std::string(kCamera) + "\nsize = " +
                                        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "\nclip = " + clip +
                                        "\n") {}

  // One phone's watch: frames received per CPU second of the gateway.
  double Watch(int seconds) {
    const std::string command = "VQCLIENT_PASSWORD=demo '" + (bench::ProgramFolder() / "vqclient").string() +
                                "' --host 127.0.0.1:" + std::to_string(programs_.gateway_port()) +
                                " --user demo --tls off --mobile --watch '" + kCamera + "' --display " +
                                std::to_string(kWidth) + "x" + std::to_string(kHeight) + " --quality " +
                                std::to_string(kQuality) + " --seconds " + std::to_string(seconds) + " 2>/dev/null";
    const double cpu0 = bench::ProcessCpuSecondsOf(programs_.gateway());
    FILE* phone = popen(command.c_str(), "r");
    if (phone == nullptr) return 0;
    long frames = 0;
    char line[512];
    while (std::fgets(line, sizeof line, phone) != nullptr) std::sscanf(line, "watch: done: %ld frames", &frames);
    pclose(phone);
    const double cpu = bench::ProcessCpuSecondsOf(programs_.gateway()) - cpu0;
    return cpu > 0 ? double(frames) / cpu : 0;
  }

 private:
  bench::SiteAndGateway programs_;
};

// The clip's frames as the site sends them.
std::vector<IVqDataPtr> Records(const std::string& clip, const IVqVideoStreamPtr& stream) {
  return bench::CameraFrameRecords(clip, kWidth, kHeight, kGroup, stream->GetSiteID(), stream->GetCameraID());
}

// The transcoder alone on the clip: frames per CPU second of its thread. paced: each frame at
// the camera's rate (the waits are not CPU time), else back to back.
double Transcode(const std::vector<IVqDataPtr>& records, const IVqVideoStreamPtr& stream, bool paced) {
  TMobileCompression compression(kWidth, kHeight, kQuality, {});
  compression.SetCodec("h264", false);
  TVqLastReferenceFramesForTemporalIDs last;
  IVqVideoFramePtr previous;
  double seconds = 0;
  int frames = 0;
  auto due = std::chrono::steady_clock::now();
  for (const IVqDataPtr& record : records) {
    if (paced) {
      due += std::chrono::milliseconds(1000 / kFramesPerSecond);
      std::this_thread::sleep_until(due);
    }
    TVqLiveFrameReadParams read;
    read.LastReferenceFrames = &last;
    read.PreviousFrame = previous;
    previous = ReadVideoFrameFromStream(record, read).Frame;
    last.SetReferenceFrame(previous);
    int32_t size = -1;
    const double start = bench::ThreadCpuSeconds();
    if (compression.Recompress(stream, previous, {}, {}, false, size) != nullptr) ++frames;
    seconds += bench::ThreadCpuSeconds() - start;
  }
  return seconds > 0 ? frames / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  // scripts/bench passes Google Benchmark's options; only a plain number is ours.
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int seconds = asked > 0 ? std::max(2, asked) : kDefaultWatchSeconds;
  try {
    const std::string clip = bench::MakeMediaFile(
        "vq_relay_bench", "gate.h264",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kClipFrames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 "
            "-pix_fmt yuv420p -f h264");
    if (clip.empty()) throw std::runtime_error("ffmpeg could not make the clip");
    TVqVideoStreamParams params;
    params.SiteID = CreateGUID();
    params.CameraID = CreateGUID();
    const IVqVideoStreamPtr stream = std::make_shared<TVqVideoStream>(params);
    const std::vector<IVqDataPtr> records = Records(clip, stream);
    Programs programs(clip);
    programs.Watch(2);  // warm: the site's camera list, the phone's first login
    std::vector<double> ours, reference, ratios;
    Transcode(records, stream, false);  // warm: the codecs' first open
    for (int i = 0; i < kRepetitions; ++i) {
      // The transcoder stays on this thread, as when it ran alone: its codecs reuse the memory
      // of the warm-up's instead of a new thread's fresh pages.
      double watched = 0;
      std::thread watch([&] { watched = programs.Watch(seconds); });
      reference.push_back(Transcode(records, stream, true));
      watch.join();
      ours.push_back(watched);
      ratios.push_back(reference.back() > 0 ? watched / reference.back() : 0);
      const double back_to_back = Transcode(records, stream, false);
      std::printf("run %d: gateway %.1f frames per CPU second, transcoder paced %.1f (back to back %.1f), ratio %.2f\n",
                  i + 1, ours.back(), reference.back(), back_to_back, ratios.back());
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("ratios from %.2f to %.2f\n", *lowest, *highest);
    bench::PrintPairedComparison(
        "one phone at 640x360 through the gateway vs the transcoder alone at the camera's rate (frames per CPU second)",
        ours, reference, true, "%.1f");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_video_relay_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
