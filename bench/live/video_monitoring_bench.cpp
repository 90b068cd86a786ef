// Live video intake, 16 cameras at 1080p25 (H.264, a key frame every 30) served by a sitesim
// process on loopback, in one run and on the same packets:
//   ours:      the client video monitoring engine with 2 subscribers per camera (different
//              target sizes, so one sub-stream each), frames read, chained and handed over;
//   reference: the bare stream reader, one "Stream" session per camera started by hand, whose
//              receiver only counts the packets;
//   holder:    the same reader keeping each camera's payloads back to the last key frame, as
//              the engine's frames must (a newcomer's replay needs the current group; the
//              previous one is held only when it was decoded, for its decoder, which nothing
//              here does), and doing nothing else. It
//              shows how much of the engine's cost over the bare reader is that holding alone,
//              and is printed against both.
// All are timed as this process's CPU seconds per camera frame received (sitesim's own CPU
// is another process's and counts for neither; pinned, as to 12-13, it runs on the caller's
// other CPUs, see SpawnBesideUs), over the same wall time, repeated and
// interleaved; the medians are compared, and so are the runs of each round. The
// latency line is the 99th percentile from sitesim's "ImageTime" stamp (taken as the frame is
// queued for sending) to the subscriber's handler, in milliseconds of the wall clock both
// processes share. Minor page faults and context switches (wake-ups and waits of all the
// process's threads) per frame are printed beside each run: the engine keeps every camera's
// frames back to the last key frame (a newcomer's replay needs them), so its buffers are not
// the reader's few hot ones.
//
// Usage: live_video_monitoring_bench [seconds per run, default 6] [engine|reader|holder: that side
// alone, for a profiler | soak: the engine alone for that many seconds on end, printing its resident
// memory, failing when the second half grew past the first half's peak]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/client_components.h"
#include "client/devices/camera_manager.h"
#include "comm/manager/communication.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "live/client_video_monitoring.h"
#include "site/connection_manager.h"
#include "site/site_connection.h"
#include "site/stream/stream_reader.h"
#include "support/cpu_time.h"
#include "support/percentile.h"
#include "support/quiet_child.h"
#include "support/rate_report.h"
#include "support/resident_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace vq;

constexpr int kCameras = 16;
constexpr int kSubscribersPerCamera = 2;
// The machine's other load swings a side's figure by several times within a minute, so the
// runs are many and short, and the comparison is the median of the ratios of runs taken back
// to back rather than of figures taken minutes apart.
constexpr int kRepetitions = 5;
// Counting starts after three seconds of frames: the engine's pools, reference chains and the
// allocator reach their working size only after a camera's second key frame (every 1.2 s), and
// a count from the first second billed that growth to the engine alone.
constexpr int kWarmUpFrames = kCameras * 25 * 3;
const TGUID kSiteID = StringToGUID("{B3AC0000-0000-4000-8000-000000000001}");
const TGUID kServerID = StringToGUID("{B3AC0000-0000-4000-8000-000000000002}");

TGUID CameraID(int i) {
  TGUID id = StringToGUID("{B3AC0000-0000-4000-8000-000000000100}");
  id.D4[7] = static_cast<uint8_t>(i);
  return id;
}

// sitesim with the bench's cameras, on a free port; stopped with SIGTERM.
class SiteSimChild {
 public:
  explicit SiteSimChild(const fs::path& program) {
    folder_ = fs::temp_directory_path() / ("vq_live_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    const fs::path config = folder_ / "site.ini";
    const fs::path ports = folder_ / "ports";
    std::ofstream ini(config);
    ini << "[site]\nid = " << GUIDToString(kSiteID) << "\nserver_id = " << GUIDToString(kServerID)
        << "\nname = Bench Site\nservers = 1\n\n[users]\nadmin = plain:bench-secret\n";
    for (int i = 0; i < kCameras; ++i) {
      ini << "\n[camera.Cam" << i << "]\nid = " << GUIDToString(CameraID(i)) << "\nsize = 1920x1080\nfps = 25\ngop = 30\n";
    }
    ini.close();
    pid_ = SpawnBesideUs({program.string(), "--config", config.string(), "--port", "0", "--port-file",
                          ports.string()});
    if (pid_ == 0) throw std::runtime_error("cannot start " + program.string());
    // The first run makes the clip with ffmpeg; later runs find it in the cache.
    for (int waited = 0; !fs::exists(ports) || fs::file_size(ports) == 0; waited += 50) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error("sitesim ended before it served");
      }
      if (waited > 180000) throw std::runtime_error("sitesim did not serve within 3 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(ports);
    in >> port_;
  }
  ~SiteSimChild() {
    bench::StopQuiet(pid_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  int Port() const { return port_; }

 private:
  // Started on the CPUs the bench's caller may use and the bench may not, when it was pinned
  // to some of them: the site's servers are other machines, and a sender on the reader's own
  // cores leaves each packet in the caches the reader copies it from, which made the bare reader
  // cheap and the ratios swing with where the scheduler put sitesim. Run as scripts/bench runs
  // it, with its caller's CPUs, nothing is left over and the scheduler places both as before.
  static pid_t SpawnBesideUs(std::vector<std::string> args) {
    cpu_set_t own, caller;
    CPU_ZERO(&own);
    CPU_ZERO(&caller);
    if (sched_getaffinity(0, sizeof own, &own) != 0 || sched_getaffinity(getppid(), sizeof caller, &caller) != 0) {
      return bench::SpawnQuiet(std::move(args));
    }
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &caller) && !CPU_ISSET(cpu, &own)) CPU_SET(cpu, &others);
    }
    // The child takes the affinity of the thread that starts it; no other thread runs yet.
    if (CPU_COUNT(&others) == 0 || sched_setaffinity(0, sizeof others, &others) != 0) {
      return bench::SpawnQuiet(std::move(args));
    }
    const pid_t pid = bench::SpawnQuiet(std::move(args));
    sched_setaffinity(0, sizeof own, &own);
    return pid;
  }

  fs::path folder_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// What one run counted: camera frames received and send-to-delivery latencies.
struct Tally {
  std::mutex lock;
  int64_t frames = 0;
  std::vector<double> latency_ms;
  bool counting = false;
  void Add(TUTCTime image_time, bool count_frame) {
    const TUTCTime now = Clock().UTCNow();
    std::lock_guard<std::mutex> g(lock);
    if (!counting) return;
    if (count_frame) ++frames;
    if (latency_ms.size() < 2'000'000) latency_ms.push_back(static_cast<double>(now - image_time));
  }
};

struct RunResult {
  double cpu_per_frame_us = 0;
  double faults_per_frame = 0;
  double switches_per_frame = 0;  // the process's context switches (each a wake-up or a wait)
  double p99_ms = 0;
  int64_t frames = 0;
  double resident_mib = 0;  // the process's resident memory at the end of the run
};

// Counts for `seconds` once frames have flowed for kWarmUpFrames; CPU of the whole process over
// that time.
RunResult Measure(Tally& tally, int seconds, const std::function<int64_t()>& received_so_far) {
  for (int i = 0; i < 800 && received_so_far() < kWarmUpFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> g(tally.lock);
    tally.counting = true;
  }
  const double cpu0 = bench::ProcessCpuSeconds();
  rusage usage0{};
  getrusage(RUSAGE_SELF, &usage0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = bench::ProcessCpuSeconds() - cpu0;
  rusage usage1{};
  getrusage(RUSAGE_SELF, &usage1);
  std::lock_guard<std::mutex> g(tally.lock);
  tally.counting = false;
  RunResult r;
  r.frames = tally.frames;
  r.cpu_per_frame_us = tally.frames ? cpu * 1e6 / static_cast<double>(tally.frames) : 0;
  r.p99_ms = bench::Percentile(tally.latency_ms, 0.99);
  r.faults_per_frame =
      tally.frames ? static_cast<double>(usage1.ru_minflt - usage0.ru_minflt) / static_cast<double>(tally.frames) : 0;
  const long switches = (usage1.ru_nvcsw - usage0.ru_nvcsw) + (usage1.ru_nivcsw - usage0.ru_nivcsw);
  r.switches_per_frame = tally.frames ? static_cast<double>(switches) / static_cast<double>(tally.frames) : 0;
  r.resident_mib = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
  return r;
}

class Client {
 public:
  explicit Client(int port) {
    CreateCommunicationManager(nullptr, nullptr, false);
    RegisterClientComponents();
    InitStreamReader();
    manager_ = CreateConnectionManager();
    TVqSiteConnectionParams params;
    params.NetworkAddress = TVqNetworkAddress("127.0.0.1", port);
    params.LoginName = "admin";
    params.Password = TPasswordWithText::Create("", "bench-secret", "");
    params.ClientType = ctGateway;
    params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager_);
    connection_ = CreateSiteConnection(std::move(params));
    manager_->AddNewSiteConnectionToList(connection_, true);
    for (int i = 0; i < 600; ++i) {
      IVqSiteConnectionPtr site = manager_->GetSiteConnection(kSiteID);
      auto cameras = site ? site->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager) : nullptr;
      if (cameras && cameras->GetCamera(CameraID(kCameras - 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the site's camera list did not arrive");
  }
  ~Client() {
    manager_.reset();
    connection_.reset();
    StopStreamReader();
    DoneStreamReader();
    ReleaseCommunicationManager();
  }

  RunResult Engine(int seconds) {
    Tally tally;
    std::atomic<int64_t> received{0};
    RunResult r;
    WithEngine(tally, received, [&] { r = Measure(tally, seconds, [&] { return received.load(); }); });
    return r;
  }

  // The engine streaming for `seconds` on end, as a gateway's does: the resident memory every
  // 10 s, and whether the second half stayed within the first half's peak (plus a margin for
  // the allocator's rounding); false when it grew past it.
  bool Soak(int seconds) {
    Tally tally;
    std::atomic<int64_t> received{0};
    double first_half_peak = 0, second_half_peak = 0;
    WithEngine(tally, received, [&] {
      for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double mib = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
        double& peak = s <= seconds / 2 ? first_half_peak : second_half_peak;
        peak = std::max(peak, mib);
        if (s % 10 == 0) std::printf("soak %4d s: %lld camera frames, resident %.0f MiB\n", s, static_cast<long long>(received.load()), mib);
      }
    });
    const bool bounded = second_half_peak <= first_half_peak + kSoakMarginMiB;
    std::printf("live intake resident memory over %d s of 16 cameras: peak %.0f MiB in the first half, %.0f MiB in the "
                "second (%s)\n",
                seconds, first_half_peak, second_half_peak, bounded ? "bounded" : "GROWING");
    return bounded;
  }

  // One "Stream" session per camera, started with the server as the engine does, whose
  // receiver only counts; with `hold_groups` it also keeps each camera's payloads back to the
  // last key frame, as the engine's frames hold them when nothing decodes them, and does
  // nothing else with them.
  RunResult BareReader(int seconds, bool hold_groups = false) {
    Tally tally;
    std::atomic<int64_t> received{0};
    std::vector<TGUID> ids;
    for (int i = 0; i < kCameras; ++i) ids.push_back(CreateGUID());
    auto counter = std::make_shared<Counter>(tally, received, hold_groups ? ids : std::vector<TGUID>{});
    std::vector<IVqStreamReaderTCPSessionPtr> readers;
    for (int i = 0; i < kCameras; ++i) {
      readers.push_back(CreateStreamReaderServerTCPSession(ids[static_cast<size_t>(i)], manager_, kSiteID, kServerID,
                                                           [](const TGUID&, const TGUID&, const TGUID&) {},
                                                           "bench reader " + std::to_string(i)));
      readers.back()->Start(counter);
    }
    for (int i = 0; i < 400 && counter->connected < kCameras; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const TGUID host = CreateGUID();
    for (int i = 0; i < kCameras; ++i) {
      IVqDataPtr doc = CreateVqData();
      doc->WriteGUID("SiteID", kSiteID);
      doc->WriteGUID("CameraID", CameraID(i));
      doc->WriteGUID("StreamID", ids[static_cast<size_t>(i)]);
      doc->WriteGUID("HostID", host);
      doc->WriteBoolean("LowQuality", false);
      doc->WriteDouble("Compression", 0.0);
      doc->WriteDouble("CompressionRatio", std::numeric_limits<double>::infinity());
      manager_->CallRegisteredProc(kSiteID, kServerID, "VideoMonitoringManager", "StartVideoMonitoringTCP", doc, 10);
    }
    RunResult r = Measure(tally, seconds, [&] { return received.load(); });
    for (int i = 0; i < kCameras; ++i) {
      IVqDataPtr doc = CreateVqData();
      doc->WriteGUID("SiteID", kSiteID);
      doc->WriteGUID("CameraID", CameraID(i));
      doc->WriteGUID("StreamID", ids[static_cast<size_t>(i)]);
      doc->WriteBoolean("LowQuality", false);
      try {
        manager_->CallRegisteredProc(kSiteID, kServerID, "VideoMonitoringManager", "StopVideoMonitoringTCP", doc, 10);
      } catch (const std::exception&) {
      }
      readers[static_cast<size_t>(i)]->Disconnect();
    }
    counter->ReleaseHeld();
    return r;
  }

 private:
  static constexpr double kSoakMarginMiB = 8;

  // Runs `body` while an engine serves every camera to its subscribers, which count into
  // `tally` and `received`.
  template <class Body>
  void WithEngine(Tally& tally, std::atomic<int64_t>& received, Body body) {
    auto engine = CreateClientVideoMonitoring(manager_, CreateGUID());
    engine->SetBandwidthInKbps(-1);
    std::vector<IVqVideoStreamPtr> streams;
    for (int i = 0; i < kCameras; ++i) {
      for (int s = 0; s < kSubscribersPerCamera; ++s) {
        const bool first = s == 0;
        streams.push_back(engine->SubscribeVideoStream(
            kSiteID, CameraID(i), 0, first ? 1920 : 640, first ? 1080 : 360,
            [&tally, &received, first](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame) {
              if (frame->GetFrameType() != vftImage) return;
              if (first) ++received;
              tally.Add(frame->GetImageTime(), first);
            },
            suMonitoring, 0, false, false));
      }
    }
    body();
    for (const IVqVideoStreamPtr& s : streams) engine->UnsubscribeVideoStream(s);
    engine->Stop();
  }

  struct Counter final : IVqStreamReaderEvents {
    Counter(Tally& t, std::atomic<int64_t>& r, const std::vector<TGUID>& held_streams) : tally(t), received(r) {
      for (const TGUID& id : held_streams) held[id];
    }
    void OnRead(const TVqStreamData& data) override {
      if (data.StreamClass != "Video" || !data.Data) return;
      ++received;
      tally.Add(data.Data->ReadUTCTime("ImageTime"), true);
      if (held.empty()) return;
      const auto it = held.find(data.StreamID);
      if (it == held.end()) return;
      Groups& groups = it->second;
      std::lock_guard<std::mutex> g(groups.lock);
      if (data.Data->ReadBoolean("KeyFrame")) groups.current.clear();
      groups.current.push_back(data.Data->ReadVqMem("Frame"));
    }
    // A session may still deliver while it ends: its camera's lock keeps the lists whole.
    void ReleaseHeld() {
      for (auto& [id, groups] : held) {
        std::lock_guard<std::mutex> g(groups.lock);
        groups.current.clear();
      }
    }
    void OnTCPConnect(const TGUID&) override { ++connected; }
    void OnTCPDisconnect(const TGUID&) override {}
    struct Groups {
      std::mutex lock;
      std::vector<IVqMemPtr> current;
    };
    Tally& tally;
    std::atomic<int64_t>& received;
    std::atomic<int> connected{0};
    // Filled before the sessions start and not changed after, so it is read without a lock.
    std::unordered_map<TGUID, Groups, GUIDHash> held;
  };

  IVqConnectionManagerPtr manager_;
  IVqSiteConnectionPtr connection_;
};

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench passes Google Benchmark's options; only a plain number is ours.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) seconds = 6;
  // scripts/bench passes Google Benchmark's options here too; those run every side.
  std::string only = argc > 2 ? argv[2] : "";
  if (only != "engine" && only != "reader" && only != "holder" && only != "soak") only.clear();
  const fs::path sitesim = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "sitesim";
  try {
    SiteSimChild site(sitesim);
    Client client(site.Port());
    if (only == "soak") return client.Soak(seconds) ? 0 : 1;
    // Three sides: the engine, the bare reader, and the bare reader holding what the engine's
    // frames must hold, which shows how much of the engine's cost is that holding.
    enum Side { kEngine, kReader, kHolder, kSides };
    const char* const names[kSides] = {"engine", "reader", "holder"};
    std::vector<double> cpu[kSides], p99[kSides];
    // The three comparisons, each by the medians of its sides and by the ratios of each round;
    // the first is the engine's aim.
    struct Comparison {
      Side ours, reference;
      const char* short_name;
      const char* name;
      std::vector<double> rounds;
    } comparisons[] = {
        {kEngine, kReader, "engine / reader",
         "live intake CPU per camera frame, engine (16 cameras x 2 subscribers) vs bare stream reader", {}},
        {kHolder, kReader, "holder / reader",
         "live intake CPU per camera frame, bare stream reader holding each camera's current group vs bare stream "
         "reader", {}},
        {kEngine, kHolder, "engine / holder",
         "live intake CPU per camera frame, engine vs bare stream reader holding each camera's current group", {}},
    };
    auto run = [&](Side side, int s) {
      return side == kEngine ? client.Engine(s) : client.BareReader(s, side == kHolder);
    };
    auto wanted = [&](Side side) { return only.empty() || only == names[side]; };
    // One untimed round first: the buffer pools and the allocator's arenas grow to their
    // working size, which the first side would otherwise pay for alone.
    for (int side = 0; side < kSides; ++side) {
      if (wanted(Side(side))) run(Side(side), 1);
    }
    for (int rep = 0; rep < kRepetitions; ++rep) {
      // Rotate which side goes first, so a slow spell of the machine weighs on all of them.
      for (int k = 0; k < kSides; ++k) {
        const auto side = Side((rep + k) % kSides);
        if (!wanted(side)) continue;
        const RunResult r = run(side, seconds);
        std::printf(
            "%-10s run %d: %lld camera frames, %.1f us CPU, %.1f page faults and %.1f context switches per frame, "
            "p99 %.0f ms, resident %.0f MiB\n",
            names[side], rep + 1, static_cast<long long>(r.frames), r.cpu_per_frame_us, r.faults_per_frame,
            r.switches_per_frame, r.p99_ms, r.resident_mib);
        cpu[side].push_back(r.cpu_per_frame_us);
        p99[side].push_back(r.p99_ms);
      }
      if (only.empty() && cpu[kEngine].back() > 0 && cpu[kReader].back() > 0 && cpu[kHolder].back() > 0) {
        std::printf("round %d: CPU per frame", rep + 1);
        for (Comparison& c : comparisons) {
          c.rounds.push_back(cpu[c.ours].back() / cpu[c.reference].back());
          std::printf(", %s %.2f", c.short_name, c.rounds.back());
        }
        std::printf("\n");
      }
    }
    for (const Comparison& c : comparisons) {
      if (!c.rounds.empty()) {
        std::printf("%s, median of %zu rounds: %.2f (spread %.2f-%.2f)\n", c.short_name, c.rounds.size(),
                    bench::MedianOf(c.rounds), *std::min_element(c.rounds.begin(), c.rounds.end()),
                    *std::max_element(c.rounds.begin(), c.rounds.end()));
      }
    }
    for (const Comparison& c : comparisons) {
      if (!cpu[c.ours].empty() && !cpu[c.reference].empty()) {
        bench::PrintUnitComparison(c.name, bench::MedianOf(cpu[c.ours]), bench::MedianOf(cpu[c.reference]), "us",
                                   false);
      }
    }
    // Whole milliseconds: a reader's p99 of 0 ms counts as 1.
    if (!p99[kEngine].empty() && !p99[kReader].empty()) {
      bench::PrintUnitComparison("live send-to-delivery p99, engine vs bare stream reader", bench::MedianOf(p99[kEngine]),
                                 std::max(1.0, bench::MedianOf(p99[kReader])), "ms", false);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_video_monitoring_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
