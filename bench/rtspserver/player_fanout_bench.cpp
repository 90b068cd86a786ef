// 8 RTSP players (processes of this program running rtspsrc over TCP into a fakesink, the
// pipeline gst-launch-1.0 would run) on one 1080p25 H.264 camera, in one run and on the same
// packets (an FFmpeg-made clip, fed at 25 frames per second):
//   ours:      the RTSP server library (digest login, the router, the shared appsrc pipeline,
//              units handed over one by one with BroadcastData);
//   reference: a plain gst-rtsp-server in this process, one shared media factory with the same
//              pipeline "appsrc ! h264parse ! rtph264pay config-interval=-1", fed the same
//              access units into its appsrc, no login.
// Both as this process's CPU seconds per second of video over the same wall time (the players
// are other processes), repeated and interleaved; the medians are compared. Aim: at most 1.3.
// A run starts measuring once every player has said it received its first buffers, however long
// a busy or an idle machine takes to get them there (a gst-launch-1.0 probe judged by its exit
// status failed on an idle machine: its teardown races the server's close).
//
// Usage: rtspserver_player_fanout_bench [seconds per run, default 8]
//        rtspserver_player_fanout_bench --player <url> [<user> <password>]   (one player, as the
//        benchmark starts them)
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_library.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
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

// A player (the benchmark's own program in its player mode) writes this line once it has
// received this many buffers (RTP packets, some 40 a frame): it is being served, past its setup.
constexpr char kServedLine[] = "served\n";
constexpr int kServedBuffers = 100;

// Player mode: rtspsrc over TCP into a fakesink, as gst-launch-1.0 would run it, with a count
// of the sink's buffers. Says kServedLine on stdout at kServedBuffers, then plays until killed;
// a failure before that is told on stderr and ends the process with 1.
int RunPlayer(const std::string& url, const std::string& user, const std::string& password) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch("rtspsrc name=src protocols=tcp ! fakesink name=sink", &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "player: %s\n", error ? error->message : "no pipeline");
    return 1;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "location", url.c_str(), nullptr);
  if (!user.empty()) g_object_set(src, "user-id", user.c_str(), "user-pw", password.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  static std::atomic<int> buffers{0};
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer) {
        if (buffers.fetch_add(1) + 1 == kServedBuffers) {
          if (write(1, kServedLine, sizeof(kServedLine) - 1) < 0) _exit(1);
        }
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  // After it was served, the end of the stream is the benchmark's doing (its server went).
  const bool served = buffers.load() >= kServedBuffers;
  if (!served && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    std::fprintf(stderr, "player: %s\n", e ? e->message : "error");
    g_clear_error(&e);
  } else if (!served) {
    std::fprintf(stderr, "player: the stream ended after %d buffers\n", buffers.load());
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  _exit(served ? 0 : 1);  // the pipeline's threads are not waited for
}

// The players, as child processes of this program in its player mode, each with its stdout on a
// pipe; ended with SIGTERM.
class Players {
 public:
  explicit Players(const std::vector<std::string>& player_args) {
    std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--player"};
    args.insert(args.end(), player_args.begin(), player_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (int i = 0; i < kPlayers; ++i) {
      int out[2];
      if (pipe(out) != 0) continue;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      posix_spawn_file_actions_addclose(&actions, out[1]);
      pid_t pid = 0;
      const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      if (!started) {
        close(out[0]);
        continue;
      }
      players_.push_back({pid, out[0]});
    }
  }
  ~Players() {
    for (const Player& p : players_) kill(p.pid, SIGTERM);
    for (const Player& p : players_) {
      waitpid(p.pid, nullptr, 0);
      close(p.out);
    }
  }

  // Waits until every player has said it is served: true, or false when one ended first, or
  // when `limit` (a bound for a hang, far beyond what a loaded machine takes) passed.
  bool AllServed(std::chrono::seconds limit) {
    if (players_.size() != size_t(kPlayers)) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> said(players_.size());
    size_t served = 0;
    while (served < players_.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::vector<pollfd> fds;
      for (const Player& p : players_) fds.push_back({p.out, POLLIN, 0});
      if (poll(fds.data(), fds.size(), int(left.count())) < 0 && errno != EINTR) return false;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || said[i] == kServedLine) continue;
        char c = 0;
        if (read(fds[i].fd, &c, 1) != 1) return false;  // ended before it was served
        said[i] += c;
        if (said[i] == kServedLine) ++served;
      }
    }
    return true;
  }

 private:
  struct Player {
    pid_t pid;
    int out;
  };
  std::vector<Player> players_;
};

// Process CPU seconds per second of video, measured over `seconds` once every player is served;
// a negative value when one is not.
double Measure(int seconds, Players& players) {
  if (!players.AllServed(std::chrono::seconds(300))) return -1;
  const double cpu0 = vq::bench::ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (vq::bench::ProcessCpuSeconds() - cpu0) / seconds;
}

// The arguments of a player of the stream on `port`: its address, and the login when asked.
std::vector<std::string> PlayerArgs(int port, bool login) {
  std::vector<std::string> args = {"rtsp://127.0.0.1:" + std::to_string(port) + "/cam"};
  if (login) args.insert(args.end(), {"viewer", "bench-pw"});
  return args;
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
    Players players(PlayerArgs(GetRTSPServerPorts(server).Rtsp, true));
    cpu = Measure(seconds, players);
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
    Players players(PlayerArgs(plain.port, false));
    cpu = Measure(seconds, players);
  }
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "--player") == 0) {
    return RunPlayer(argv[2], argc >= 5 ? argv[3] : "", argc >= 5 ? argv[4] : "");
  }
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
        std::fprintf(stderr, "rtspserver_player_fanout_bench: the %s server did not serve its %d players\n",
                     library ? "library" : "plain", kPlayers);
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
