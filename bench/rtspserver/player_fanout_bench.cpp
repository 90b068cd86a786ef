// 8 RTSP players (gst-launch-1.0 rtspsrc over TCP, into fakesink) on one 1080p25 H.264 camera,
// in one run and on the same packets (an FFmpeg-made clip, fed at 25 frames per second):
//   ours:      the RTSP server library (digest login, the router, the shared appsrc pipeline,
//              units handed over one by one with BroadcastData);
//   reference: a plain gst-rtsp-server in this process, one shared media factory with the same
//              pipeline "appsrc ! h264parse ! rtph264pay config-interval=-1", fed the same
//              access units into its appsrc, no login.
// Both as this process's CPU seconds per second of video over the same wall time (the players
// are other processes), repeated and interleaved; the medians are compared. Aim: at most 1.3.
//
// Usage: rtspserver_player_fanout_bench [seconds per run, default 8]
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_library.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/quiet_child.h"
#include "support/rate_report.h"

namespace {

constexpr int kPlayers = 8;
constexpr int kRepetitions = 3;

// Access units of the clip, Annex B, and the NAL units inside each (without start codes).
struct Clip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<std::vector<std::pair<size_t, size_t>>> nals;  // offset, length per unit
};

const Clip& TheClip() {
  static Clip clip = [] {
    Clip c;
    const std::string file = vq::bench::MakeMediaFile(
        "vq_rtsp_fanout_bench", "camera.h264",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 250 -c:v libx264 -preset veryfast -tune zerolatency "
        "-bf 0 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p");
    for (auto& packet : vq::bench::ReadPackets(file)) {
      std::vector<std::pair<size_t, size_t>> nals;
      size_t start = SIZE_MAX;
      for (size_t i = 0; i + 3 <= packet.size(); ++i) {
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
          if (start != SIZE_MAX) {
            size_t end = i;
            while (end > start && packet[end - 1] == 0) --end;
            nals.emplace_back(start, end - start);
          }
          start = i + 3;
          i += 2;
        }
      }
      if (start != SIZE_MAX && start < packet.size()) nals.emplace_back(start, packet.size() - start);
      c.units.push_back(std::move(packet));
      c.nals.push_back(std::move(nals));
    }
    return c;
  }();
  return clip;
}

// Feeds the clip at 25 frames per second until stopped.
class Feeder {
 public:
  explicit Feeder(std::function<void(size_t unit)> send) : send_(std::move(send)) {
    thread_ = std::thread([this] {
      auto due = std::chrono::steady_clock::now();
      for (size_t i = 0; !stop_; ++i) {
        send_(i % TheClip().units.size());
        due += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(due);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void(size_t)> send_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The players, as child processes; ended with SIGTERM.
class Players {
 public:
  explicit Players(const std::vector<std::string>& command) {
    for (int i = 0; i < kPlayers; ++i) {
      if (pid_t pid = vq::bench::SpawnQuiet(command)) pids_.push_back(pid);
    }
  }
  ~Players() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Whether a player of the same command gets 50 buffers: the run measures serving, not refusing.
bool Served(std::vector<std::string> command) {
  command.back() = "fakesink num-buffers=50";
  std::string line = "timeout 60";
  for (const std::string& a : command) line += " " + a;
  return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

// Process CPU seconds per second of video, measured over `seconds` after a warm-up; a negative
// value when a player is not served.
double Measure(int seconds, const std::vector<std::string>& command) {
  if (!Served(command)) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = vq::bench::ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (vq::bench::ProcessCpuSeconds() - cpu0) / seconds;
}

std::vector<std::string> PlayerCommand(int port, bool login) {
  std::vector<std::string> command = {"gst-launch-1.0", "-q", "rtspsrc",
                                      "location=rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "protocols=tcp"};
  if (login) {
    command.push_back("user-id=viewer");
    command.push_back("user-pw=bench-pw");
  }
  command.insert(command.end(), {"!", "fakesink"});
  return command;
}

double Ours(int seconds) {
  using namespace vq;
  TRTSPServerHandle server;
  TRTSPMediaSessionHandle media;
  TRTSPSubSessionHandle sub;
  auto handler = [](TRTSPServerEvent& event) {
    if (event.EventType == TRTSPEventType::PasswordRequest) {
      std::snprintf(event.PasswordBuffer, size_t(event.PasswordBufferSize), "%s", "bench-pw");
      event.CameraID = StringToGUID("{CA3E0000-0000-4000-8000-0000000000B1}");
    }
    if (event.EventType == TRTSPEventType::Connect) event.MediaName = "cam";
    return true;
  };
  TRTSPServerOptions options;
  options.Address = "127.0.0.1";
  if (CreateRTSPServer(kRTSPAnyPort, 0, handler, server, options) != TRTSPStatus::Ok) return 0;
  CreateMediaSession(server, "cam", media);
  AddH264SubSession(server, media, "h264", sub);
  AddMediaSession(server, media);
  std::thread serving([&] { StartRTSPServer(server); });
  double cpu = 0;
  {
    Feeder feeder([&](size_t i) {
      const Clip& c = TheClip();
      const timeval now{};
      for (auto [offset, length] : c.nals[i])
        BroadcastData(server, sub, c.units[i].data() + offset, static_cast<int32_t>(length), now);
    });
    const std::vector<std::string> command = PlayerCommand(GetRTSPServerPorts(server).Rtsp, true);
    Players players(command);
    cpu = Measure(seconds, command);
  }
  DestroyMediaSession(server, media);
  DestroyRTSPServer(server);
  serving.join();
  return cpu;
}

struct PlainServer {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  std::atomic<GstAppSrc*> src{nullptr};
  std::vector<GstAppSrc*> srcs;
  std::mutex lock;
  std::thread thread;
  int port = 0;

  static void OnConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
    auto* s = static_cast<PlainServer*>(self);
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* app = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    gst_object_unref(element);
    std::lock_guard g(s->lock);
    if (app) s->srcs.push_back(GST_APP_SRC(app));
  }

  PlainServer() {
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, "0");
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory,
                                      "( appsrc name=src is-live=true do-timestamp=true format=time "
                                      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
                                      "rtph264pay name=pay0 pt=96 config-interval=-1 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(&OnConfigure), this);
    gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
    g_object_unref(mounts);
    gst_rtsp_server_attach(server, context);
    port = gst_rtsp_server_get_bound_port(server);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  ~PlainServer() {
    {
      std::lock_guard g(lock);
      for (GstAppSrc* s : srcs) gst_object_unref(s);
      srcs.clear();
    }
    g_main_loop_quit(loop);
    thread.join();
    g_object_unref(server);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  void Push(const std::vector<uint8_t>& unit) {
    std::lock_guard g(lock);
    for (GstAppSrc* s : srcs) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, unit.size(), nullptr);
      gst_buffer_fill(buffer, 0, unit.data(), unit.size());
      gst_app_src_push_buffer(s, buffer);
    }
  }
};

double Reference(int seconds) {
  PlainServer plain;
  double cpu = 0;
  {
    Feeder feeder([&](size_t i) { plain.Push(TheClip().units[i]); });
    const std::vector<std::string> command = PlayerCommand(plain.port, false);
    Players players(command);
    cpu = Measure(seconds, command);
  }
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  // scripts/bench passes Google Benchmark's options; only a plain number is ours.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) seconds = 8;
  if (TheClip().units.size() < 30) {
    std::fprintf(stderr, "rtspserver_player_fanout_bench: no clip (ffmpeg missing?)\n");
    return 1;
  }
  std::vector<double> ours, reference;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (int side = 0; side < 2; ++side) {
      const bool library = (side + rep) % 2 == 0;
      const double cpu = library ? Ours(seconds) : Reference(seconds);
      if (cpu < 0) {
        std::fprintf(stderr, "rtspserver_player_fanout_bench: the %s server did not serve a player\n",
                     library ? "library" : "plain");
        return 1;
      }
      std::printf("%-9s run %d: %.3f CPU seconds per second of video\n", library ? "library" : "plain", rep + 1, cpu);
      (library ? ours : reference).push_back(cpu);
    }
  }
  vq::bench::PrintUnitComparison("RTSP 8 players on one 1080p25 camera, our library vs plain gst-rtsp-server (CPU)",
                                 vq::bench::MedianOf(ours) * 1000, vq::bench::MedianOf(reference) * 1000,
                                 "ms CPU/s", false);
  return 0;
}
