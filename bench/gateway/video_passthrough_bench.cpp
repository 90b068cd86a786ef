// A phone's stream that passes the camera's own bytes (quality 0, a codec limit the camera
// fits), in one run and on the same frames (a 1080p H.264 clip, a key frame every 30):
//   ours:      the gateway's relay for one phone, fed by a stand-in engine with the camera's
//              frames, writing through the phone's frame sink to the stream writer, which sends
//              them over loopback to a "Stream" reader;
//   reference: the camera's frame records written through a frame sink of the same writer to
//              the same reader.
// Both as this process's CPU seconds per frame the reader received (the reader's share is the
// same on both sides), one second of video (25 frames) at a time so that the writer's queue
// never drops; repeated and interleaved, medians compared. Both paths first run untimed for
// three rounds (750 frames each): over their first thousand frames both cost up to 1.7 times
// their settled figure, falling run by run, so with a short warm-up the first timed runs, and
// with them the medians, measured the warm-up and not the paths.
//
// Usage: gateway_video_passthrough_bench [seconds of video per run, default 10]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/vq_data.h"
#include "gateway/components/gateway_client_video_monitoring.h"
#include "site/stream/stream_writer.h"
#include "support/camera_records.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/one_server_site.h"
#include "support/rate_report.h"
#include "support/video_monitoring_stand_in.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"

namespace {

using namespace vq;

constexpr int kRepetitions = 7, kWarmRounds = 3;
constexpr int kWidth = 1920, kHeight = 1080, kGroup = 30, kFramesPerSecond = 25;
constexpr int kClipFrames = 250;

// Video packets the reader received, waited on a second of video at a time.
class Reader final : public IVqSessionEvents {
 public:
  void OnRequest(const IVqRequestPtr&) override {}
  void OnDatagram(const IVqDatagramPtr&) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++packets_;
    }
    cv_.notify_all();
  }
  void OnDisconnect(const IVqSessionPtr&) override {}
  // False when the packets did not all come within 20 s (the writer dropped some).
  bool WaitFor(int64_t target) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return packets_ >= target; });
  }
  int64_t Packets() {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int64_t packets_ = 0;
};

// The gateway's side of a phone's logins, by name: frame sinks are opened for one.
class LoginsSeen final : public IVqLoginEvents {
 public:
  void OnLogin(const IVqLoginPtr& login) override {
    std::lock_guard<std::mutex> g(lock_);
    login_ = login;
  }
  void OnLogout(const IVqLoginPtr&) override {}
  IVqLoginPtr Get() {
    std::lock_guard<std::mutex> g(lock_);
    return login_;
  }

 private:
  std::mutex lock_;
  IVqLoginPtr login_;
};

// A stream writer with one phone's "Stream" session bound to a stream ID, on loopback.
struct Link {
  IVqCommunicationPtr server, client;
  IVqStreamWriterControlPtr writer;
  IVqClientConnectionPtr connection;
  IVqClientSessionPtr session;
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();
  std::shared_ptr<LoginsSeen> logins = std::make_shared<LoginsSeen>();
  TGUID stream_id = CreateGUID();

  Link() {
    server = CreateCommunication(nullptr, std::make_shared<bench::AcceptAllUsers>(), false);
    server->RegisterLoginEvents(logins);
    writer = CreateStreamWriter(server);
    writer->Start();
    server->StartServer(0);
    client = CreateCommunication(nullptr, nullptr, true);
    connection = client->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
    auto login = connection->CreateLogin("phone", TPasswordWithText::Create("h", "pw", "tok"));
    IVqDataPtr response;
    session = login->CreateSession(kStreamSessionKey, nullptr, response, "bench phone");
    session->Start(reader);
    IVqDataPtr doc = CreateVqData();
    doc->WriteGUID("StreamID", stream_id);
    session->SendRequest("CreateTCPStream", doc, 20);
    if (!logins->Get()) throw std::runtime_error("the phone's login was not seen");
  }
  ~Link() {
    server->UnregisterLoginEvents(logins);
    writer->Stop();
    client->Shutdown();
    server->Shutdown();
  }
  IVqFrameSinkPtr Sink() {
    IVqFrameSinkPtr sink = writer->OpenFrameSink(stream_id, logins->Get());
    if (!sink) throw std::runtime_error("the phone's stream is not bound");
    return sink;
  }
};

struct Clip {
  std::vector<IVqDataPtr> records;
  std::vector<IVqVideoFramePtr> frames;
};

// The clip's frames as the site sends them, and as the engine hands them on.
Clip ReadClip(const std::string& file, const TVqVideoStreamParams& camera) {
  Clip clip;
  clip.records = bench::CameraFrameRecords(file, kWidth, kHeight, kGroup, camera.SiteID, camera.CameraID);
  TVqLastReferenceFramesForTemporalIDs last;
  IVqVideoFramePtr previous;
  for (const IVqDataPtr& r : clip.records) {
    TVqLiveFrameReadParams read;
    read.LastReferenceFrames = &last;
    read.PreviousFrame = previous;
    previous = ReadVideoFrameFromStream(r, read).Frame;
    if (previous->GetIsKeyFrame()) last.Clear();
    last.SetReferenceFrame(previous);
    clip.frames.push_back(previous);
  }
  return clip;
}

// Sends `seconds` of video a second at a time with `send`(frame index); CPU microseconds of
// this process per frame received.
template <typename Send>
double Run(Link& link, int seconds, size_t clip_frames, Send send) {
  const int64_t first = link.reader->Packets();
  const double cpu0 = bench::ProcessCpuSeconds();
  int64_t sent = 0;
  for (int s = 0; s < seconds; ++s) {
    for (int f = 0; f < kFramesPerSecond; ++f, ++sent) send(static_cast<size_t>(sent) % clip_frames);
    if (!link.reader->WaitFor(first + sent)) throw std::runtime_error("the reader missed frames");
  }
  const double cpu = bench::ProcessCpuSeconds() - cpu0;
  return cpu * 1e6 / static_cast<double>(sent);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  // scripts/bench passes Google Benchmark's options; only a plain number is ours.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) seconds = 10;
  try {
    const std::string file = bench::MakeMediaFile(
        "vq_passthrough_bench", "camera.h264",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(kClipFrames) +
            " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 "
            "-pix_fmt yuv420p -f h264");
    if (file.empty()) throw std::runtime_error("ffmpeg could not make the clip");
    TVqVideoStreamParams camera;
    camera.SiteID = CreateGUID();
    camera.CameraID = CreateGUID();
    const Clip clip = ReadClip(file, camera);
    // Whole groups only, so that the clip's loop starts at a key frame.
    const size_t frames = clip.frames.size() - clip.frames.size() % kGroup;
    if (frames == 0) throw std::runtime_error("the clip is too short");

    Link link;
    auto engine = std::make_shared<testing::VideoMonitoringStandIn>();
    IVqGatewayClientVideoMonitoringPtr relay = CreateGatewayClientVideoMonitoring(engine);
    TVqRelayStreamParams phone;
    phone.SiteID = camera.SiteID;
    phone.CameraID = camera.CameraID;
    phone.StreamID = link.stream_id;
    phone.DisplayWidth = kWidth;
    phone.DisplayHeight = kHeight;
    phone.Quality = 0;
    phone.ClientFeatures = {"H264-1-" + std::to_string(kWidth) + "-" + std::to_string(kHeight)};
    phone.Sink = link.Sink();
    relay->SubscribeVideoStream(phone);
    const std::shared_ptr<TVqVideoStream> subscription = engine->Stream(0);
    const IVqFrameSinkPtr sink = link.Sink();

    auto relayed = [&](size_t i) { subscription->DeliverFrame(clip.frames[i], false); };
    auto written = [&](size_t i) { sink->WriteFrame(kStreamClassVideo, clip.records[i], i % kGroup == 0); };
    // Untimed: the buffers of both paths grow to their working size.
    for (int round = 0; round < kWarmRounds; ++round) {
      Run(link, seconds, frames, relayed);
      Run(link, seconds, frames, written);
    }
    std::vector<double> ours, reference;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      for (int side = 0; side < 2; ++side) {
        const bool relay_side = (side + rep) % 2 == 0;
        const double us = relay_side ? Run(link, seconds, frames, relayed) : Run(link, seconds, frames, written);
        std::printf("%-8s run %d: %.1f us CPU per frame\n", relay_side ? "relay" : "writer", rep + 1, us);
        (relay_side ? ours : reference).push_back(us);
      }
    }
    relay->Stop();
    bench::PrintUnitComparison("pass-through CPU per 1080p frame, relay vs stream writer alone",
                               bench::MedianOf(ours), bench::MedianOf(reference), "us", false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_video_passthrough_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
