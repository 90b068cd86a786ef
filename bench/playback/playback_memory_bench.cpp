// The gateway's memory per phone playing recorded video, against a budget of 50 MB a phone:
// sitesim records a camera at 1280x720 (5 frames a second, a key frame each second), the
// gateway program (built beside this benchmark) relays its playback, and N phones in this
// process (1, then 8) each log in, open a stream, add the camera at the default display
// (800x480, quality 30) and play it forward from a position a second after the one before, so
// every phone has its own playback engine, server sessions, key-group caches and run of the
// recordings (decoder, scaler and encoder).
//   ours:      (the gateway's peak resident memory while the phones play - its resident
//              memory before the first phone logged in) / N, in MB. Each N gets a fresh
//              gateway, so what one round freed but kept does not hide the next round's cost;
//              the subtracted baseline is the idle program (libraries loaded, its site
//              connection up). So the figure is what a phone costs all told: its login, its
//              site connection, the first use of the codecs' code and tables (shared by all
//              phones, so it weighs less per phone as N grows), and the playback itself;
//   reference: the budget, 50 MB per playing phone.
// The peak is the larger of the kernel's high-water mark of the process (VmHWM, started again
// at the baseline) and the samples taken every 50 ms. Lines "round N: ..." show the steps: idle, logged in, playing.
//
// Usage: playback_playback_memory_bench [seconds of play per round, default 20]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "support/gateway_phone.h"
#include "support/programs.h"
#include "support/rate_report.h"
#include "support/resident_memory.h"

namespace {

using namespace vq;

constexpr double kBudgetMB = 50;
constexpr int kDefaultPlaySeconds = 20;
const char* kCamera = "{CA3E0000-0000-4000-8000-0000000000C1}";

// Counts the "Video" datagrams of a phone's stream.
class VideoCounter : public IVqSessionEvents {
 public:
  void OnRequest(const IVqRequestPtr&) override {}
  void OnDatagram(const IVqDatagramPtr& d) override {
    const IVqDataPtr doc = d->GetData();
    if (doc && doc->ReadString("StreamClass") == "Video") ++frames_;
  }
  void OnDisconnect(const IVqSessionPtr&) override {}
  long Frames() const { return frames_; }

 private:
  std::atomic<long> frames_{0};
};

IVqDataPtr Call(bench::GatewayPhone& phone, const char* proc, const IVqDataPtr& data) {
  IVqDataPtr request = CreateVqData();
  request->WriteString("ComponentID", "PlaybackManager");
  request->WriteString("ProcName", proc);
  request->WriteVqData("Data", data);
  request->WriteInteger("Timeout", 60);
  return phone.session->SendRequest("CallRegisteredProc", request, 60);
}

// A phone logged in through the gateway with its stream bound; Play adds the camera and plays.
class PlayingPhone {
 public:
  explicit PlayingPhone(int port) : phone_(port, "demo", "demo"), counter_(std::make_shared<VideoCounter>()) {
    IVqDataPtr response;
    stream_ = phone_.login->CreateSession("Stream", nullptr, response, "bench stream");
    stream_->Start(counter_);
    stream_id_ = CreateGUID();
    IVqDataPtr bind = CreateVqData();
    bind->WriteGUID("StreamID", stream_id_);
    stream_->SendRequest("CreateTCPStream", bind, 60);
  }
  ~PlayingPhone() { stream_->Disconnect(); }
  PlayingPhone(const PlayingPhone&) = delete;
  PlayingPhone& operator=(const PlayingPhone&) = delete;

  void Play(TUTCTime from) {
    IVqDataPtr add = CreateVqData();
    add->WriteGUID("CameraID", *TryStringToGUID(kCamera));
    add->WriteVqData("ClientFeatures")->AddString("H264");
    if (!Call(phone_, "AddCamera", add)) throw std::runtime_error("the gateway did not add the camera");
    IVqDataPtr start = CreateVqData();
    start->WriteUTCTime("StartDateTime", from);
    start->WriteBoolean("Direction", true);
    start->WriteGUID("StreamID", stream_id_);
    start->WriteInteger("PlaybackID", 1);
    if (!Call(phone_, "StartVideoPlayback", start)) throw std::runtime_error("the gateway did not start the play");
  }
  void Stop() { Call(phone_, "StopVideoPlayback", CreateVqData()); }
  long Frames() const { return counter_->Frames(); }

 private:
  bench::GatewayPhone phone_;
  std::shared_ptr<VideoCounter> counter_;
  IVqClientSessionPtr stream_;
  TGUID stream_id_;
};

// Starts the process's high-water mark again from its resident memory now (Linux 4.0 on), so a
// peak of its start-up does not count; false when the kernel refused.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// VmHWM of a process in bytes; 0 when it cannot be read.
long PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

double MB(long bytes) { return double(bytes) / (1024.0 * 1024.0); }

// A folder of the site's answers: the user's role, which allows playback.
class Fixtures {
 public:
  Fixtures() : folder_(std::filesystem::temp_directory_path() / ("vq_playback_memory_fixtures_" +
                                                                  std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "SecurityManager.GetOwnUserRole@demo.txt")
        << "# VqData\nGUID \"RoleID\" = {A0000000-0000-4000-8000-0000000000C1}\nText \"Name\" = \"Everything\"\n"
           "VqData \"GlobalRights\" {\n  String \"\" = \"AllAccess\"\n}\n";
  }
  ~Fixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Fixtures(const Fixtures&) = delete;
  Fixtures& operator=(const Fixtures&) = delete;
  std::string Folder() const { return folder_.string(); }

 private:
  std::filesystem::path folder_;
};

// One round: a fresh site and gateway, N phones playing for `seconds`; MB per phone.
double Round(const Fixtures& fixtures, int phones, int seconds) {
  bench::SiteAndGateway programs("vq_playback_memory_bench",
                                 "[site]\nrecording_size = 1280x720\nfixtures = " + fixtures.Folder() +
                                     "\n[camera.Yard]\nid = " + std::string(kCamera) + "\nsize = 1280x720\n");
  const pid_t gateway = programs.gateway();
  // Let the gateway settle on its site connection before the baseline.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = bench::ResidentBytes(gateway);
  const bool peak_reset = ResetPeak(gateway);

  std::vector<std::unique_ptr<PlayingPhone>> list;
  for (int i = 0; i < phones; ++i) list.push_back(std::make_unique<PlayingPhone>(programs.gateway_port()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long logged_in = bench::ResidentBytes(gateway);

  // Well inside the recorded hour; the phones start a few seconds apart in recorded time.
  const TUTCTime now = GetSystemTimeAsUTCTime();
  const TUTCTime from = now - now % 30000 - 40 * 30000;
  for (int i = 0; i < phones; ++i) list[size_t(i)]->Play(from + 1000 * i);
  long sampled = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    sampled = std::max(sampled, bench::ResidentBytes(gateway));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without the reset the high-water mark may be the start-up's: the samples alone then.
  const long peak = peak_reset ? std::max(sampled, PeakResidentBytes(gateway)) : sampled;
  long least = -1, total = 0;
  for (const auto& p : list) {
    least = least < 0 ? p->Frames() : std::min(least, p->Frames());
    total += p->Frames();
  }
  for (const auto& p : list) p->Stop();
  list.clear();
  std::printf("round %d: idle %.1f MB, logged in %.1f MB, playing peak %.1f MB; %ld frames to the phones (the "
              "fewest %ld)\n",
              phones, MB(idle), MB(logged_in), MB(peak), total, least);
  if (least <= 0) throw std::runtime_error("a phone got no recorded frames");
  return MB(peak - idle) / phones;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // scripts/bench passes Google Benchmark's options; only a plain number is ours.
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int seconds = asked > 0 ? std::max(5, asked) : kDefaultPlaySeconds;
  try {
    CreateCommunicationManager(nullptr, nullptr, false);
    const Fixtures fixtures;
    for (int phones : {1, 8}) {
      const double per_phone = Round(fixtures, phones, seconds);
      bench::PrintComparison("gateway memory per phone playing 1280x720 recordings at 800x480, " +
                                 std::to_string(phones) + " phone" + (phones > 1 ? "s" : "") + " (MB)",
                             per_phone, kBudgetMB, false, "%.1f");
    }
    ReleaseCommunicationManager();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "playback_memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
