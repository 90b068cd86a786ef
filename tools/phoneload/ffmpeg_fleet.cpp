#include "phoneload/ffmpeg_fleet.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "phoneload/process_probe.h"
#include "support/quiet_child.h"

namespace vq::tools {

namespace {

using Seconds = std::chrono::duration<double>;

// The last frame count a progress file shows (ffmpeg appends a block every stats period).
long LastFrameCount(const std::filesystem::path& file) {
  std::ifstream in(file);
  long frames = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
  }
  return frames;
}

// The phone's picture: the display size, never larger than the camera's, as the phone gets it.
std::string ScaleFor(const LoadOptions& o, const DisplaySize& d) {
  const double shrink = std::min({1.0, double(d.width) / o.width, double(d.height) / o.height});
  const int w = std::max(16, int(o.width * shrink) / 2 * 2), h = std::max(16, int(o.height * shrink) / 2 * 2);
  return "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=fast_bilinear";
}

}  // namespace

std::string MakeReferenceClip(const LoadOptions& o) {
  const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
  // As long as a run: a looped raw stream's second pass ends ffmpeg at once.
  const int seconds = o.warmup_seconds + o.seconds + 75;
  const auto folder = std::filesystem::temp_directory_path() / "phoneload_reference";
  std::filesystem::create_directories(folder);
  const std::string clip =
      (folder / ("camera-" + size + "-" + std::to_string(o.fps) + "-" + std::to_string(seconds) + ".h264")).string();
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(o.fps) +
                           " -frames:v " + std::to_string(seconds * o.fps) +
                           " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -keyint_min 30 "
                           "-sc_threshold 0 -pix_fmt yuv420p -f h264 '" + clip + "'";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the reference clip " + clip);
  return clip;
}

FfmpegRun RunFfmpegFleet(const LoadOptions& o, const std::string& clip, int n) {
  FfmpegRun r;
  r.processes = n;
  const auto folder = std::filesystem::temp_directory_path() / ("phoneload_ffmpeg_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // The phone's bit rate for the quality, as the sharing bench weighs it.
  const int quality = o.qualities.empty() ? 30 : std::max(1, o.qualities.front());
  const int total_s = o.warmup_seconds + o.seconds + 70;
  std::vector<pid_t> pids;
  std::vector<std::filesystem::path> progress_files;
  for (int i = 0; i < n; ++i) {
    const DisplaySize& d = o.displays[size_t(i) % o.displays.size()];
    const std::string progress = (folder / std::to_string(i)).string();
    progress_files.push_back(progress);
    std::filesystem::remove(progress);
    std::vector<std::string> args = PinnedLauncher(o.ffmpeg_cpus);
    args.insert(args.end(), {"ffmpeg", "-v", "error", "-nostdin", "-stats_period", "0.1", "-progress", progress, "-threads", "1", "-re", "-r", std::to_string(o.fps), "-i", clip, "-t", std::to_string(total_s), "-threads", "1",
         "-filter_threads", "1", "-vf", ScaleFor(o, d), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
         "zerolatency", "-g", "30", "-keyint_min", "30", "-bf", "0", "-b:v", std::to_string(quality * 1024), "-f",
         "null", "-"});
    pids.push_back(bench::SpawnQuiet(args));
  }
  // Many processes starting at once on a busy machine take a while: the warm-up runs from the
  // first frame of the last one (a minute at most), as the phones' runs from their last start.
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (bool all = false; !all && std::chrono::steady_clock::now() < started_by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    all = true;
    for (int i = 0; all && i < n; ++i) all = LastFrameCount(progress_files[size_t(i)]) > 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_seconds));
  auto read_all = [&](std::vector<long>& frames, double& cpu) {
    cpu = 0;
    for (int i = 0; i < n; ++i) {
      frames.push_back(LastFrameCount(progress_files[size_t(i)]));
      cpu += SampleProcess(pids[size_t(i)]).cpu_seconds;
    }
  };
  std::vector<long> first, last;
  double cpu0 = 0, cpu1 = 0;
  const auto t0 = std::chrono::steady_clock::now();
  read_all(first, cpu0);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  read_all(last, cpu1);
  r.measured_s = Seconds(std::chrono::steady_clock::now() - t0).count();
  r.cores = (cpu1 - cpu0) / r.measured_s;
  for (int i = 0; i < n; ++i) {
    pid_t& pid = pids[size_t(i)];
    const bool ran = pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    if (!ran) pid = 0;  // ended (and reaped) already
    if (ran) ++r.running;
    r.fps.push_back(ran && first[size_t(i)] >= 0 ? double(last[size_t(i)] - first[size_t(i)]) / r.measured_s : 0);
  }
  for (pid_t pid : pids) bench::StopQuiet(pid);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return r;
}

}  // namespace vq::tools
