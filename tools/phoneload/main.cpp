// phoneload: how many phones one gateway holds, measured end to end. It starts sitesim (C
// cameras of the chosen size and rate) and the gateway program, both from the build's bin
// folder, on 127.0.0.1, then N phones in this process, each its own connection, login and live
// watch through the gateway (plain TCP, or TLS with --tls), asking for the chosen quality. After
// a warm-up it measures for a while and reports each phone's frames a second (10th percentile,
// median, mean, min, max), the gateway's CPU, its memory, threads and descriptors per phone,
// what it still holds once the phones have left, and from its log how often a stream was served
// apart from the shared video and how many frames it received for the phones but did not send.
// Each count, quality and numbering of the site's frames (--frame-ids) is a run of its own, on a
// fresh site and gateway.
//
// --find-max steps N (doubling, then halving the gap) for the most phones whose 10th percentile
// holds 24 frames a second (--min-p10), at most 12 runs a quality. --gateway-cpus starts the
// gateway on some CPUs: a budget of cores that other work on a shared machine cannot take, and a
// way to see the gateway short of CPU without loading the whole machine.
//
// Every run is bounded by its own time plus --slack (five minutes): then its programs are stopped and the
// run counts as one that did not hold. Ctrl-C ends the run under way in order.
//
// Usage: phoneload [--phones 20,60,200] [--quality 0,30] [--cameras 10] [--size 640x360]
//                  [--fps 25] [--seconds 30] [--gateway-cpus 0,1] [--tls CERT_FOLDER] [--find-max]
//                  (--help: all)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <map>
#include <utility>
#include <vector>

#include "comm/manager/communication.h"
#include "core/debug_log.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "comm/session/session_intf.h"
#include "core/runtime.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/messages_handler.h"
#include "diag/diagnostics.h"
#include "phoneload/churn.h"
#include "phoneload/ffmpeg_fleet.h"
#include "phoneload/gateway_log.h"
#include "phoneload/load_options.h"
#include "phoneload/phone_fleet.h"
#include "phoneload/process_probe.h"
#include "phoneload/step_max.h"
#include "platform/process.h"
#include "sitesim/tls_files.h"
#include "support/percentile.h"
#include "support/programs.h"

namespace {

using namespace vq;
using namespace vq::tools;
using Seconds = std::chrono::duration<double>;

constexpr int kParallelStarts = 8;
constexpr int kMaxFindSteps = 12;
// A count that failed is run once more (the phones and the ffmpeg reference alike): see
// StepForMax.
constexpr int kFailedCountRetries = 1;
constexpr double kMiB = 1024.0 * 1024.0;

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

// Sleeps up to `seconds`, less when asked to stop.
void Pause(double seconds) {
  const auto end = std::chrono::steady_clock::now() + Seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Stops a run that outlives its bound: its programs are killed, which ends the phones' links, so
// the run comes back and counts as one that did not hold (a count the machine cannot serve in
// time is over its most). Only a run that still does not come back ends the process: a wedged
// tool must not keep the machine's load forever.
class RunDeadline {
 public:
  RunDeadline(std::chrono::steady_clock::duration bound, std::chrono::steady_clock::duration slack,
              std::vector<pid_t> programs)
      : thread_([this, bound, slack, programs] {
          std::unique_lock<std::mutex> lock(lock_);
          if (wake_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fprintf(stderr, "phoneload: the run outlived its bound; stopping its programs\n");
          // A kill without a wait: the owner of the programs reaps them as it always does, and
          // no pid is signalled after it could have been reused.
          for (pid_t pid : programs) kill(pid, SIGKILL);
          outlived_ = true;
          if (wake_.wait_for(lock, slack, [this] { return done_; })) return;
          std::fprintf(stderr, "phoneload: the run did not end after its programs were stopped\n");
          std::_Exit(4);
        }) {}
  ~RunDeadline() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool Outlived() const { return outlived_; }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> outlived_{false};
  std::thread thread_;
};

// The cameras play on their own timelines, as a live camera does for every user watching it: a
// phone that starts watching later gets the pictures the others get at that time, numbered
// camera-wide or from 1 for its own subscription (--frame-ids).
std::string CamerasIni(const LoadOptions& o, const std::string& frame_ids) {
  std::string ini;
  char line[224];
  for (int c = 0; c < o.cameras; ++c) {
    std::snprintf(line, sizeof line,
                  "[camera.Load%d]\nid = {CA3E0000-0000-4000-8000-%012X}\nsize = %dx%d\nfps = %d\nframe_ids = %s\n",
                  c + 1, c + 1, o.width, o.height, o.fps, frame_ids.c_str());
    ini += line;
  }
  return ini;
}

TGUID CameraID(int c) {
  char text[48];
  std::snprintf(text, sizeof text, "{CA3E0000-0000-4000-8000-%012X}", c + 1);
  return StringToGUID(text);
}

// Seconds a new phone takes to connect, log in and log out: how quickly the gateway takes a
// link in (its listener, its handshake, the site's login); -1 when it failed.
double TimeOneLogin(const IVqCommunicationPtr& communication, int port, std::string* failure = nullptr) {
  const auto begin = std::chrono::steady_clock::now();
  try {
    IVqClientConnectionPtr connection = communication->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", port));
    IVqClientLoginPtr login = connection->CreateLogin("demo", TPasswordWithText::Create("", "demo", ""));
    login->Logout();
    connection->Disconnect();
  } catch (const std::exception& e) {
    if (failure) {
      *failure = e.what();
    } else {
      std::fprintf(stderr, "phoneload: a probe login failed: %s\n", e.what());
    }
    return -1;
  }
  return Seconds(std::chrono::steady_clock::now() - begin).count();
}

// A new phone's login once a second, from the phones' join to the end of the measured seconds:
// how long one takes while the gateway is loaded, and what a refused one was told.
class ProbeLogins {
 public:
  ProbeLogins(IVqCommunicationPtr communication, int port)
      : thread_([this, communication = std::move(communication), port] {
          std::unique_lock<std::mutex> l(lock_);
          while (!stop_) {
            l.unlock();
            std::string failure;
            const double s = TimeOneLogin(communication, port, &failure);
            l.lock();
            if (s >= 0) {
              seconds_.push_back(s);
            } else {
              if (failures_++ == 0) first_failure_ = failure;
              ++by_message_[failure];
            }
            wake_.wait_for(l, std::chrono::seconds(1), [this] { return stop_; });
          }
        }) {}
  ~ProbeLogins() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  const std::vector<double>& Times() const { return seconds_; }
  int Failures() const { return failures_; }
  const std::string& FirstFailure() const { return first_failure_; }
  std::vector<std::pair<std::string, int>> FailuresByMessage() const { return MostFirst(by_message_); }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<double> seconds_;
  int failures_ = 0;
  std::string first_failure_;
  std::map<std::string, int> by_message_;
  std::thread thread_;
};

// "N x text; M x text" of the counts, the most first.
std::string CountsText(const std::vector<std::pair<std::string, int>>& counts) {
  std::string text;
  for (const auto& [message, count] : counts) {
    if (!text.empty()) text += "; ";
    text += std::to_string(count) + " x " + message;
  }
  return text;
}

struct RunResult {
  std::string frame_ids;
  int phones = 0, quality = 0, watching = 0, failed = 0, ended = 0;
  int stopped_reading = 0;  // --stop-reading phones that subscribed
  std::string first_failure;
  std::vector<std::pair<std::string, int>> failures_by_message;
  PhoneFleet::FailedSteps failed_steps;
  double start_s = 0, stop_s = 0, measured_s = 0;
  std::vector<double> fps;  // per phone
  std::vector<int> dark_seconds;  // per phone: measured seconds in which no frame came
  std::vector<double> longest_gap_ms;  // per phone: the longest time without a frame while measured
  std::vector<std::vector<PhoneFleet::Gap>> long_gaps;  // per phone: its gaps over a second
  // The monotonic clock's seconds when the gaps' at_s is 0, so that a trace of the gateway taken
  // meanwhile lines up with them.
  double gaps_zero_s = 0;
  double gateway_cores = 0, phones_cores = 0, site_cores = 0;
  double phone_frames = 0;  // frames the watching phones received in the measured seconds
  // The gateway's CPU time in the measured seconds over the frames the phones received then.
  double GatewayUsPerFrame() const { return phone_frames > 0 ? gateway_cores * measured_s * 1e6 / phone_frames : 0; }
  double login_watching_s = 0, login_after_s = 0;  // TimeOneLogin while they watch, after they left
  std::vector<double> probe_logins_s;  // ProbeLogins from the join on, those that got in
  int probe_failures = 0;
  std::string probe_first_failure;
  std::vector<std::pair<std::string, int>> probe_failures_by_message;
  ProcessSample before, during, peak, after;
  GatewayLogCounts log;
  bool interrupted = false;
  bool outlived = false;  // its programs were stopped for outliving the run's bound

  double P10() const { return bench::Percentile(fps, 0.10); }
  double Median() const { return bench::Percentile(fps, 0.5); }
  bool Holds(double min_p10) const {
    return !interrupted && !outlived && failed == 0 && ended == 0 && watching > 0 && P10() >= min_p10;
  }
};

RunResult RunOnce(const LoadOptions& o, const IVqCommunicationPtr& communication, const std::string& frame_ids,
                  int phones, int quality) {
  RunResult r;
  r.frame_ids = frame_ids;
  r.phones = phones;
  r.quality = quality;
  // The gateway on its CPUs from its start, which size its pools.
  bench::SiteAndGateway programs("phoneload", CamerasIni(o, frame_ids), o.tls_folder, PinnedLauncher(o.gateway_cpus));
  const pid_t gateway = programs.gateway();
  const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(o.warmup_seconds + o.seconds + o.settle_seconds + o.slack_seconds));
  const auto slack = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(o.slack_seconds));
  RunDeadline deadline(bound, slack, std::vector<pid_t>{gateway, programs.site()});
  Pause(1);
  r.before = SampleProcess(gateway);

  PhoneFleet::Setup setup;
  setup.port = programs.gateway_port();
  setup.user = setup.password = "demo";
  for (int i = 0; i < phones; ++i) {
    PhoneWatchRequest watch;
    watch.camera = CameraID(i % o.cameras);
    const DisplaySize& display = o.displays[size_t(i / o.cameras) % o.displays.size()];
    watch.display_width = display.width;
    watch.display_height = display.height;
    watch.quality = quality;
    setup.watches.push_back(watch);
  }
  for (int i = 0; i < o.stop_reading; ++i) {
    PhoneWatchRequest watch = setup.watches[size_t(i % phones)];
    setup.watches.push_back(watch);
  }
  setup.stop_reading.assign(size_t(phones), false);
  setup.stop_reading.resize(setup.watches.size(), true);
  PhoneFleet fleet(communication);
  ProbeLogins probes(communication, programs.gateway_port());
  auto t = std::chrono::steady_clock::now();
  if (o.join_over_seconds > 0) {
    // As many phones each second, each second's from the moment it is due.
    const size_t per_second = (setup.watches.size() + size_t(o.join_over_seconds) - 1) / size_t(o.join_over_seconds);
    PhoneFleet::Setup part = setup;
    for (size_t at = 0, second = 0; at < setup.watches.size() && !g_stop; at += per_second, ++second) {
      const size_t end = std::min(at + per_second, setup.watches.size());
      part.watches.assign(setup.watches.begin() + long(at), setup.watches.begin() + long(end));
      // Each part's flags from its own first watch: the fleet reads them by the part's index.
      part.stop_reading.assign(setup.stop_reading.begin() + long(at), setup.stop_reading.begin() + long(end));
      std::this_thread::sleep_until(t + std::chrono::seconds(second));
      fleet.Start(part, kParallelStarts);
    }
  } else {
    fleet.Start(setup, kParallelStarts);
  }
  r.start_s = Seconds(std::chrono::steady_clock::now() - t).count();
  r.failed = fleet.Failed();
  r.first_failure = fleet.FirstFailure();
  r.failures_by_message = fleet.FailuresByMessage();
  r.failed_steps = fleet.FailedByStep();
  Pause(o.warmup_seconds);

  const std::vector<uint64_t> first = fleet.Counts();
  const ProcessSample gateway0 = SampleProcess(gateway), self0 = SampleProcess(getpid());
  const ProcessSample site0 = SampleProcess(programs.site());
  const auto t0 = std::chrono::steady_clock::now();
  fleet.StartGaps();
  r.gaps_zero_s = Seconds(t0.time_since_epoch()).count();
  r.peak = gateway0;
  std::vector<uint64_t> previous = first;
  r.dark_seconds.assign(first.size(), 0);
  for (int s = 0; s < o.seconds && !g_stop; ++s) {
    Pause(1);
    const std::vector<uint64_t> now_counts = fleet.Counts();
    for (size_t i = 0; i < now_counts.size() && i < previous.size(); ++i) {
      if (now_counts[i] == previous[i]) ++r.dark_seconds[i];
    }
    previous = now_counts;
    if (s == o.seconds / 2) r.login_watching_s = TimeOneLogin(communication, programs.gateway_port());
    const ProcessSample now = SampleProcess(gateway);
    r.peak.rss_bytes = std::max(r.peak.rss_bytes, now.rss_bytes);
    r.peak.threads = std::max(r.peak.threads, now.threads);
    r.peak.descriptors = std::max(r.peak.descriptors, now.descriptors);
  }
  const std::vector<uint64_t> last = fleet.Counts();
  r.longest_gap_ms = fleet.LongestGapsMs();
  r.long_gaps = fleet.LongGaps();
  probes.Stop();
  r.probe_logins_s = probes.Times();
  r.probe_failures = probes.Failures();
  r.probe_first_failure = probes.FirstFailure();
  r.probe_failures_by_message = probes.FailuresByMessage();
  r.during = SampleProcess(gateway);
  r.measured_s = Seconds(std::chrono::steady_clock::now() - t0).count();
  r.gateway_cores = (r.during.cpu_seconds - gateway0.cpu_seconds) / r.measured_s;
  r.phones_cores = (SampleProcess(getpid()).cpu_seconds - self0.cpu_seconds) / r.measured_s;
  r.site_cores = (SampleProcess(programs.site()).cpu_seconds - site0.cpu_seconds) / r.measured_s;
  r.watching = static_cast<int>(last.size());
  for (size_t i = 0; i < last.size() && i < first.size(); ++i) {
    r.fps.push_back(static_cast<double>(last[i] - first[i]) / r.measured_s);
    r.phone_frames += static_cast<double>(last[i] - first[i]);
  }
  r.ended = fleet.Ended();
  r.stopped_reading = fleet.StoppedReading();
  r.interrupted = g_stop.load();

  t = std::chrono::steady_clock::now();
  fleet.Stop();
  r.stop_s = Seconds(std::chrono::steady_clock::now() - t).count();
  Pause(o.settle_seconds);
  r.after = SampleProcess(gateway);
  r.login_after_s = TimeOneLogin(communication, programs.gateway_port());
  r.log = ReadGatewayLog(programs.folder());
  r.outlived = deadline.Outlived();
  return r;
}

std::string DisplayText(const LoadOptions& o) {
  std::string text;
  for (const DisplaySize& d : o.displays) {
    if (!text.empty()) text += ',';
    text += std::to_string(d.width) + "x" + std::to_string(d.height);
  }
  return text;
}

double PerPhone(double during, double before, int phones) { return phones > 0 ? (during - before) / phones : 0; }

// What the gaps over a second were: a stream that stood still and went on with its next
// pictures (held up on the way), or one that went on from later pictures (frames dropped or
// left out, then a key frame waited for).
void PrintLongGaps(const LoadOptions& o, const RunResult& r) {
  // Past about one frame and what shedding leaves out (at most half a second of pictures), the
  // stream went on from later pictures.
  constexpr double kStoodStillMs = 600;
  size_t count = 0, still = 0, jumped = 0, jumped_key = 0, lost_records = 0;
  for (const auto& phone : r.long_gaps) {
    for (const PhoneFleet::Gap& g : phone) {
      ++count;
      if (g.index_jump > 1) ++lost_records;
      if (g.advance_ms < kStoodStillMs) {
        ++still;
      } else {
        ++jumped;
        if (g.key) ++jumped_key;
      }
    }
  }
  std::printf("  gaps over 1 s that ended: %zu; the pictures went on where they were (moved under %.0f ms): %zu; went on "
              "from later ones: %zu (%zu of them at a key frame); with records lost on the way: %zu\n",
              count, kStoodStillMs, still, jumped, jumped_key, lost_records);
  if (o.gaps_file.empty()) return;
  std::FILE* f = std::fopen(o.gaps_file.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "phoneload: cannot write %s\n", o.gaps_file.c_str());
    return;
  }
  std::fprintf(f, "# %d phones, quality %d, frame IDs by %s, at_s from the monotonic clock's %.3f s: phone camera display "
                  "at_s gap_ms advance_ms key index_jump delay_before_ms delay_after_ms\n",
               r.phones, r.quality, r.frame_ids.c_str(), r.gaps_zero_s);
  for (size_t i = 0; i < r.long_gaps.size(); ++i) {
    const DisplaySize& d = o.displays[(i / size_t(o.cameras)) % o.displays.size()];
    for (const PhoneFleet::Gap& g : r.long_gaps[i]) {
      std::fprintf(f, "%zu %zu %dx%d %.3f %.0f %.0f %d %lld %lld %lld\n", i, i % size_t(o.cameras), d.width, d.height,
                   g.at_s, g.gap_ms, g.advance_ms, g.key ? 1 : 0, static_cast<long long>(g.index_jump),
                   static_cast<long long>(g.delay_before_ms), static_cast<long long>(g.delay_after_ms));
    }
  }
  std::fclose(f);
}

void PrintRun(const LoadOptions& o, const RunResult& r) {
  std::string cpus = "any CPU";
  if (!o.gateway_cpus.empty()) cpus = std::string("gateway on CPU ").append(CpuListText(o.gateway_cpus));
  std::printf("== %d phones, quality %d: %d cameras %dx%d at %d fps, frame IDs by %s, display %s, %s, %s, %.0f s "
              "measured%s\n",
              r.phones, r.quality, o.cameras, o.width, o.height, o.fps, r.frame_ids.c_str(), DisplayText(o).c_str(),
              o.tls_folder.empty() ? "plain TCP" : "TLS", cpus.c_str(), r.measured_s,
              r.interrupted ? " (interrupted)" : r.outlived ? " (outlived its bound: the programs were stopped)" : "");
  std::printf("  phones: %d watching, %d failed, %d ended by the server; started in %.1f s, left in %.1f s\n",
              r.watching, r.failed, r.ended, r.start_s, r.stop_s);
  if (r.failed > 0) {
    std::printf("  failed in their connect %d, login %d, watch %d; first failure: %s\n", r.failed_steps.connect,
                r.failed_steps.login, r.failed_steps.watch, r.first_failure.c_str());
    std::printf("  failed phones by step and message: %s\n", CountsText(r.failures_by_message).c_str());
  }
  if (o.stop_reading > 0) {
    std::printf("  beside them %d phones that stopped reading; the gateway logged %llu of them as such and %llu frame "
                "overflows\n",
                r.stopped_reading, (unsigned long long)r.log.stopped_reading, (unsigned long long)r.log.writer_overflows);
  }
  const double mean = r.fps.empty() ? 0 : std::accumulate(r.fps.begin(), r.fps.end(), 0.0) / double(r.fps.size());
  const auto [min, max] = std::minmax_element(r.fps.begin(), r.fps.end());
  std::printf("  frames a second per phone (camera %d): p10 %.1f, median %.1f, mean %.1f, min %.1f, max %.1f\n", o.fps,
              r.P10(), r.Median(), mean, r.fps.empty() ? 0 : *min, r.fps.empty() ? 0 : *max);
  // Fewer frames for every phone is what a gateway short of CPU should give; a phone that gets
  // nothing for seconds while others play is what it should not.
  std::vector<double> dark(r.dark_seconds.begin(), r.dark_seconds.end());
  const double dark_sum = std::accumulate(dark.begin(), dark.end(), 0.0);
  std::printf("  seconds without any frame, of %.0f measured: mean %.1f a phone, p90 %.0f, max %.0f; phones with any: %zu\n",
              r.measured_s, dark.empty() ? 0 : dark_sum / double(dark.size()), bench::Percentile(dark, 0.9),
              dark.empty() ? 0 : *std::max_element(dark.begin(), dark.end()),
              size_t(std::count_if(dark.begin(), dark.end(), [](double d) { return d > 0; })));
  // Dark seconds count whole seconds; the longest gap shows a stall within one, or across two.
  const std::vector<double>& gaps = r.longest_gap_ms;
  std::printf("  longest time without a frame per phone: max %.0f ms, p99 %.0f, p90 %.0f, median %.0f; phones with "
              "one over 1 s: %zu\n",
              gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()), bench::Percentile(gaps, 0.99),
              bench::Percentile(gaps, 0.9), bench::Percentile(gaps, 0.5),
              size_t(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 1000; })));
  PrintLongGaps(o, r);
  if (o.displays.size() > 1) {
    // Phone i asks for display (i / cameras) mod sizes: an uneven share shows which.
    std::string by_size;
    double lowest_mean = 0, highest_mean = 0;
    for (size_t d = 0; d < o.displays.size(); ++d) {
      std::vector<double> fps, size_gaps;
      for (size_t i = 0; i < r.fps.size(); ++i) {
        if ((i / size_t(o.cameras)) % o.displays.size() != d) continue;
        fps.push_back(r.fps[i]);
        if (i < gaps.size()) size_gaps.push_back(gaps[i]);
      }
      const double size_mean = fps.empty() ? 0 : std::accumulate(fps.begin(), fps.end(), 0.0) / double(fps.size());
      if (d == 0 || size_mean < lowest_mean) lowest_mean = size_mean;
      if (d == 0 || size_mean > highest_mean) highest_mean = size_mean;
      char part[160];
      std::snprintf(part, sizeof part, "%s%dx%d p10 %.1f, median %.1f, mean %.1f, longest gap %.0f ms", d ? "; " : "",
                    o.displays[d].width, o.displays[d].height, bench::Percentile(fps, 0.10),
                    bench::Percentile(fps, 0.5), size_mean,
                    size_gaps.empty() ? 0 : *std::max_element(size_gaps.begin(), size_gaps.end()));
      by_size += part;
    }
    std::printf("  by display size: %s; the lowest mean is %.1f %% below the highest\n", by_size.c_str(),
                highest_mean > 0 ? 100.0 * (highest_mean - lowest_mean) / highest_mean : 0);
  }
  if (o.cameras > 1) {
    // Phone i watches camera i mod cameras: a camera whose shared encode sheds deeper than the
    // others shows here, as a size does above.
    std::vector<double> camera_means;
    for (int c = 0; c < o.cameras; ++c) {
      double sum = 0;
      int n = 0;
      for (size_t i = size_t(c); i < r.fps.size(); i += size_t(o.cameras)) {
        sum += r.fps[i];
        ++n;
      }
      if (n > 0) camera_means.push_back(sum / n);
    }
    if (!camera_means.empty()) {
      const auto [lowest, highest] = std::minmax_element(camera_means.begin(), camera_means.end());
      std::string means;
      for (const double m : camera_means) {
        char part[16];
        std::snprintf(part, sizeof part, "%s%.1f", means.empty() ? "" : " ", m);
        means += part;
      }
      std::printf("  by camera, mean frames a second: %s; lowest %.1f, highest %.1f, the lowest %.1f %% below the highest\n",
                  means.c_str(), *lowest, *highest, *highest > 0 ? 100.0 * (*highest - *lowest) / *highest : 0);
    }
  }
  std::printf("  gateway: %.2f cores, %.1f us a phone frame; RSS %.0f MB before, %.0f MB watching (peak %.0f), %.2f MB "
              "a phone; %.1f threads and %.1f descriptors a phone (%d and %d before)\n",
              r.gateway_cores, r.GatewayUsPerFrame(), r.before.rss_bytes / kMiB, r.during.rss_bytes / kMiB, r.peak.rss_bytes / kMiB,
              PerPhone(r.during.rss_bytes, r.before.rss_bytes, r.watching) / kMiB,
              PerPhone(r.during.threads, r.before.threads, r.watching),
              PerPhone(r.during.descriptors, r.before.descriptors, r.watching), r.before.threads,
              r.before.descriptors);
  std::printf("  gateway %d s after the phones left: RSS %.0f MB, %d threads, %d descriptors\n", o.settle_seconds,
              r.after.rss_bytes / kMiB, r.after.threads, r.after.descriptors);
  const uint64_t dropped = r.log.frames_received > r.log.frames_sent ? r.log.frames_received - r.log.frames_sent : 0;
  std::printf("  gateway log: %llu streams served apart from the shared video, %llu by a transcoder of their own; "
              "%llu streams ended: %llu frames received for them, %llu sent (%llu through the shared video, %llu from "
              "its nearest output), %llu not sent (%llu behind their group, %llu waiting for its key frame, %llu passed "
              "over by it, %llu before their place among the camera's frames); %llu listener stall lines; "
              "queues full: %llu of the phones' frames, %llu of the subscriptions'\n",
              (unsigned long long)r.log.apart, (unsigned long long)r.log.fallbacks,
              (unsigned long long)r.log.streams_ended, (unsigned long long)r.log.frames_received,
              (unsigned long long)r.log.frames_sent, (unsigned long long)r.log.frames_shared,
              (unsigned long long)r.log.frames_followed, (unsigned long long)dropped,
              (unsigned long long)r.log.frames_behind, (unsigned long long)r.log.frames_awaiting_key,
              (unsigned long long)r.log.frames_passed_over, (unsigned long long)r.log.frames_unplaced,
              (unsigned long long)r.log.listener_stalls, (unsigned long long)r.log.writer_overflows,
              (unsigned long long)r.log.intake_overflows);
  std::printf("  a new phone's connect, login and logout: %.2f s while they watch, %.2f s after they left "
              "(-1: failed)\n",
              r.login_watching_s, r.login_after_s);
  std::printf("  probe logins once a second from the join on: %zu in, p50 %.2f s, p99 %.2f s, max %.2f s; %d refused%s%s\n",
              r.probe_logins_s.size(), bench::Percentile(r.probe_logins_s, 0.5),
              bench::Percentile(r.probe_logins_s, 0.99),
              r.probe_logins_s.empty() ? 0.0 : *std::max_element(r.probe_logins_s.begin(), r.probe_logins_s.end()),
              r.probe_failures, r.probe_failures ? ", first: " : "", r.probe_first_failure.c_str());
  if (r.probe_failures > 0) {
    std::printf("  refused probes by message: %s\n", CountsText(r.probe_failures_by_message).c_str());
  }
  std::printf("  this process (the phones): %.2f cores; the site: %.2f cores\n", r.phones_cores, r.site_cores);
  std::fflush(stdout);
}

// The most phones whose p10 holds (StepForMax), and the run that held them.
struct MaxFound {
  StepResult step;
  RunResult at_most;   // the run of step.held phones
  RunResult at_least;  // the run of step.failed_at phones (none when the ceiling held)
};

// The gateway's descriptor limit: it inherits this process's, raised at the start.
int DescriptorLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? int(limit.rlim_cur) : 0;
}

// The CPUs the phones and the site share: this process's (the site is its child).
unsigned LoadToolCpus() { return platform::UsableCpuCount(); }

// A load tool that fills its own CPUs decides the count itself, and the figure is not the gateway's.
constexpr double kBusyShare = 0.85;

// What ended the search, from the least count that did not hold: the descriptors (a refused
// login or a table nearly full), the gateway's CPUs, or the load tools' own.
std::string DecidedBy(const LoadOptions& o, const MaxFound& max) {
  if (max.step.failed_at == 0) return "the ceiling (--max-phones), which held";
  const RunResult& r = max.at_least;
  const int limit = DescriptorLimit();
  const bool files = r.first_failure.find("open files") != std::string::npos ||
                     (limit > 0 && r.peak.descriptors >= limit * 95 / 100);
  if (files) return "descriptors (the gateway's open-file limit of " + std::to_string(limit) + ")";
  char text[160];
  const double load_share = (r.phones_cores + r.site_cores) / std::max(1u, LoadToolCpus());
  if (!o.gateway_cpus.empty() && r.gateway_cores >= kBusyShare * double(o.gateway_cpus.size())) {
    std::snprintf(text, sizeof text, "CPU (the gateway took %.2f of its %zu cores at %d phones)", r.gateway_cores,
                  o.gateway_cpus.size(), r.phones);
  } else if (load_share >= kBusyShare) {
    std::snprintf(text, sizeof text, "the phones' and site's CPUs (%.0f %% of theirs at %d phones), not the gateway",
                  100 * load_share, r.phones);
  } else if (!o.gateway_cpus.empty()) {
    // Neither side's CPUs were full: what held the phones back is not the gateway's CPU, and
    // saying so keeps a loaded machine's figure from passing for the gateway's.
    std::snprintf(text, sizeof text,
                  "no full CPU (the gateway took %.2f of its %zu cores at %d phones): the machine's other load, or "
                  "a bound of the gateway's own",
                  r.gateway_cores, o.gateway_cpus.size(), r.phones);
  } else {
    std::snprintf(text, sizeof text, "CPU (the gateway took %.2f cores at %d phones)", r.gateway_cores, r.phones);
  }
  return text;
}

MaxFound FindMax(const LoadOptions& o, const IVqCommunicationPtr& communication, const std::string& frame_ids,
                 int quality) {
  const auto begin = std::chrono::steady_clock::now();
  MaxFound found;
  found.step = StepForMax(
      o.phones.front(), o.max_phones, kMaxFindSteps,
      [&](int n) {
        RunResult r = RunOnce(o, communication, frame_ids, n, quality);
        PrintRun(o, r);
        const bool holds = r.Holds(o.min_p10_fps);
        if (holds && n > found.at_most.phones) {
          found.at_most = std::move(r);
        } else if (!holds && (found.at_least.phones == 0 || n <= found.at_least.phones)) {
          found.at_least = std::move(r);
        }
        return holds;
      },
      [] { return g_stop.load(); }, kFailedCountRetries);
  std::printf("== quality %d, frame IDs by %s: at most %d phones with every phone's p10 at %.0f frames a second or "
              "more%s (found in %.0f s)\n",
              quality, frame_ids.c_str(), found.step.held, o.min_p10_fps,
              found.step.failed_at == 0 ? " (the ceiling, --max-phones, held)" : "",
              Seconds(std::chrono::steady_clock::now() - begin).count());
  std::fflush(stdout);
  return found;
}

// The most `ffmpeg -threads 1` transcodes whose p10 holds, stepped as the phones are.
int FindMaxFfmpeg(const LoadOptions& o) {
  const auto begin = std::chrono::steady_clock::now();
  const std::string clip = MakeReferenceClip(o);
  const StepResult step = StepForMax(
      std::max(1, o.phones.front() / 4), o.max_ffmpeg, kMaxFindSteps,
      [&](int n) {
        const FfmpegRun r = RunFfmpegFleet(o, clip, n);
        const double p10 = bench::Percentile(r.fps, 0.10);
        std::printf("== %d ffmpeg -threads 1 transcodes of a %dx%d %d fps camera to display %s: %d running, frames "
                    "a second p10 %.1f, median %.1f; %.2f cores\n",
                    n, o.width, o.height, o.fps, DisplayText(o).c_str(), r.running, p10,
                    bench::Percentile(r.fps, 0.5), r.cores);
        std::fflush(stdout);
        return r.running == n && p10 >= o.min_p10_fps;
      },
      [] { return g_stop.load(); }, kFailedCountRetries);
  std::printf("== at most %d ffmpeg transcodes with every one's p10 at %.0f frames a second or more%s (found in "
              "%.0f s)\n",
              step.held, o.min_p10_fps, step.failed_at == 0 ? " (the ceiling, --max-ffmpeg, held)" : "",
              Seconds(std::chrono::steady_clock::now() - begin).count());
  std::fflush(stdout);
  return step.held;
}

// Three descriptors a phone here; the soft limit is often 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The quality's line in the benchmarks' form, and what the programs beside the gateway took of
// the machine at the most phones.
void PrintComparison(const LoadOptions& o, int ffmpeg, const std::string& frame_ids, int quality, const MaxFound& max) {
  const unsigned cores = LoadToolCpus();
  const RunResult& r = max.at_most;
  const double load_share = (r.phones_cores + r.site_cores) / std::max(1u, cores);
  std::printf("  at %d phones, quality %d, frame IDs by %s: gateway %.2f cores (%.1f us a phone frame), the phones "
              "%.2f and the site %.2f (%.0f %% of the %u CPUs they run on%s)\n",
              r.phones, quality, frame_ids.c_str(), r.gateway_cores, r.GatewayUsPerFrame(), r.phones_cores,
              r.site_cores, 100.0 * load_share, cores, o.gateway_cpus.empty() ? ", the gateway's among them" : "");
  std::printf("  decided by: %s\n", DecidedBy(o, max).c_str());
  if (load_share >= kBusyShare) {
    std::printf("  warning: the phones and the site took %.0f %% of their CPUs: they, not the gateway, may have "
                "decided the count\n",
                100.0 * load_share);
  }
  // The benchmarks' comparison line (scripts/bench picks these out).
  std::string holder = "one machine";
  if (!o.gateway_cpus.empty()) {
    holder = "the gateway on " + std::to_string(o.gateway_cpus.size()) + " CPUs of its own";
  }
  std::printf("phones %s holds at quality %d, frame IDs by %s, every phone's p10 at %.0f fps, %d cameras at "
              "%zu display sizes, vs ffmpeg -threads 1 per phone%s: ours %d, reference %d, ratio %.2f (higher is "
              "better)\n",
              holder.c_str(), quality, frame_ids.c_str(), o.min_p10_fps, o.cameras, o.displays.size(),
              o.ffmpeg_cpus.empty() ? "" : " on the same CPUs", max.step.held, ffmpeg,
              ffmpeg > 0 ? double(max.step.held) / ffmpeg : 0.0);
  std::fflush(stdout);
}

constexpr double kChurnSpanSeconds = 300;

// Phones that come and go (--churn) on a fresh site and gateway: the gateway's memory as the
// watches end, and once every phone has left.
void RunChurnOnce(const LoadOptions& o, const IVqCommunicationPtr& communication, const std::string& frame_ids,
                  int quality) {
  bench::SiteAndGateway programs("phoneload", CamerasIni(o, frame_ids), o.tls_folder, PinnedLauncher(o.gateway_cpus));
  const pid_t gateway = programs.gateway();
  Pause(1);
  const ProcessSample before = SampleProcess(gateway);
  ChurnSetup setup;
  setup.port = programs.gateway_port();
  setup.user = setup.password = "demo";
  for (int c = 0; c < o.cameras; ++c) setup.cameras.push_back(CameraID(c));
  setup.users = o.churn;
  setup.min_watch_s = o.churn_min_s;
  setup.max_watch_s = o.churn_max_s;
  setup.seconds = o.seconds;
  setup.display_width = o.displays.front().width;
  setup.display_height = o.displays.front().height;
  setup.quality = quality;
  std::printf("== %d phones coming and going for %d s, each watch %d-%d s, quality %d, frame IDs by %s, %s\n", o.churn,
              o.seconds, o.churn_min_s, o.churn_max_s, quality, frame_ids.c_str(),
              o.gateway_cpus.empty() ? "gateway on any CPU" : ("gateway on CPU " + CpuListText(o.gateway_cpus)).c_str());
  std::fflush(stdout);
  const ChurnResult r = RunChurn(communication, setup, gateway, g_stop);
  Pause(o.settle_seconds);
  const ProcessSample after = SampleProcess(gateway);
  const GatewayLogCounts log = ReadGatewayLog(programs.folder());
  // The slopes leave out the sample taken once the phones had left.
  const double half = r.seconds / 2;
  std::printf("  %llu watches in %.0f s (%llu failed%s%s), %llu frames, %llu watches with a second without a picture; "
              "%llu streams served apart from the shared video\n",
              (unsigned long long)r.watches, r.seconds, (unsigned long long)r.failed,
              r.failed ? ", first: " : "", r.first_failure.c_str(), (unsigned long long)r.frames,
              (unsigned long long)r.dark_watches, (unsigned long long)log.apart);
  std::printf("  gateway RSS: %.0f MB before, %.0f MB at the end, rising %.2f MB a minute over the last half; %.0f MB "
              "%d s after the phones left (%d threads, %d descriptors)\n",
              before.rss_bytes / kMiB, r.rss.empty() ? 0.0 : r.rss.back().second / kMiB, RssSlopeMiBPerMinute(r, half, o.seconds),
              after.rss_bytes / kMiB, o.settle_seconds, after.threads, after.descriptors);
  // A long run's slope over its last half hides whether it flattens: each 5-minute span's own.
  if (r.seconds >= 2 * kChurnSpanSeconds) {
    std::printf("  RSS slope by span:");
    for (double from = 0; from + kChurnSpanSeconds <= r.seconds + 1; from += kChurnSpanSeconds) {
      std::printf(" %.0f-%.0f s %.2f;", from, from + kChurnSpanSeconds,
                  RssSlopeMiBPerMinute(r, from, from + kChurnSpanSeconds));
    }
    std::printf(" MB a minute\n");
  }
  std::fflush(stdout);
}

int Run(const LoadOptions& o) {
  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, true);
  struct ShutdownAtExit {
    IVqCommunicationPtr c;
    ~ShutdownAtExit() { c->Shutdown(); }
  } shutdown_at_exit{communication};
  if (!o.tls_folder.empty()) {
    TlsFiles files{o.tls_folder + "/ca.pem", o.tls_folder + "/client.pem", o.tls_folder + "/client.key"};
    ConfigureTls(*communication, files, TVqCommunicationSSLSupport::csSSLRequired);
  }
  if (o.churn > 0) {
    for (const std::string& frame_ids : o.frame_ids) {
      for (int quality : o.qualities) {
        if (!g_stop) RunChurnOnce(o, communication, frame_ids, quality);
      }
    }
    return g_stop ? 130 : 0;
  }
  const int ffmpeg = o.find_max && o.ffmpeg_max ? FindMaxFfmpeg(o) : 0;
  for (const std::string& frame_ids : o.frame_ids) {
    for (int quality : o.qualities) {
      if (o.find_max) {
        const MaxFound max = FindMax(o, communication, frame_ids, quality);
        if (o.ffmpeg_max && !g_stop) PrintComparison(o, ffmpeg, frame_ids, quality, max);
        continue;
      }
      for (int phones : o.phones) {
        if (g_stop) return 130;
        PrintRun(o, RunOnce(o, communication, frame_ids, phones, quality));
      }
    }
  }
  return g_stop ? 130 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  LoadOptions options;
  try {
    options = ParseLoadOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phoneload: %s\n%s", e.what(), LoadUsage().c_str());
    return 2;
  }
  if (options.help) {
    std::printf("%s", LoadUsage().c_str());
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  RaiseDescriptorLimit();
  SetProgramVersionInfo("Phone load tool", "0.1.0.0");
  SysUtilsInit(ptClient);
  InitDiagnostics();
  InitMessages();
  int rc = 1;
  try {
    rc = Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phoneload: %s\n", e.what());
  }
  SysUtilsDone();
  StopRuntimeThreads();
  return rc;
}
