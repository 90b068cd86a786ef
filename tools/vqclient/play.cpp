/*
 * Plays one camera's recording over two sessions of the same login: requests go out on the site
 * session, while frames arrive on the stream session and are handed to a shared FrameSink. The
 * stream session is bound to a fresh ID first, because the playback request has to name that ID.
 * RunPlay then polls the sink until a signal, a disconnect, the time or the frame limit ends the
 * play, and stops the playback before it prints the totals.
 */
#include "play.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "frame_sink.h"

namespace vq::tools {
namespace {

// The play's number in its "Video" packets; one play a run.
constexpr int32_t kPlaybackID = 1;


// Owns both sessions. Call works only between OpenSessions and Stop, since site_ is null outside
// that span. If a request throws midway, the destructor still closes whatever was opened.
class PhonePlay {
 public:
  PhonePlay(const IVqClientLoginPtr& login, int32_t timeout_s) : login_(login), timeout_s_(timeout_s) {}
  ~PhonePlay() { Close(); }

  void OpenSessions(const std::shared_ptr<FrameSink>& sink) {
    IVqDataPtr site_request = CreateVqData();
    site_request->WriteBoolean("VirtualSiteSupported", true);
    IVqDataPtr site_response;
    site_ = login_->CreateSession("SiteManager", site_request, site_response, "phone");
    site_->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    IVqDataPtr join = CreateVqData();
    join->WriteText("ClientProgramVersion", "vqclient 0.1");
    join->WriteBoolean("Version2", true);
    join->WriteString("ClientType", "Mobile");
    site_->SendRequest("ClientJoinRequest", join, timeout_s_);

    // The stream's handlers hold only a weak reference, so they don't keep the sink alive, and a
    // datagram that comes after it is gone is dropped.
    std::weak_ptr<FrameSink> weak = sink;
    IVqDataPtr stream_response;
    stream_ = login_->CreateSession("Stream", nullptr, stream_response, "phone playback stream");
    stream_->Start(std::make_shared<TVqSessionEventsWrapper>(
        nullptr,
        [weak](const IVqDatagramPtr& d) {
          if (auto s = weak.lock()) s->OnDatagram(d);
        },
        [weak](const IVqSessionPtr&) {
          if (auto s = weak.lock()) s->OnDisconnect();
        }));
    stream_id_ = CreateGUID();
    IVqDataPtr bind = CreateVqData();
    bind->WriteGUID("StreamID", stream_id_);
    stream_->SendRequest("CreateTCPStream", bind, timeout_s_);
  }

  IVqDataPtr Call(const std::string& procedure, const IVqDataPtr& data) {
    IVqDataPtr call = CreateVqData();
    call->WriteString("ComponentID", "PlaybackManager");
    call->WriteString("ProcName", procedure);
    call->WriteVqData("Data", data ? data : CreateVqData());
    call->WriteInteger("Timeout", timeout_s_);
    return site_->SendRequest("CallRegisteredProc", call, timeout_s_);
  }

  // What a phone does at the end; a failed call is told and the sessions close anyway.
  void Stop(const TGUID& camera) {
    // Playback is stopped before its camera is removed. The try sits inside the loop, so a failure
    // of the first call does not skip the second.
    for (const char* procedure : {"StopVideoPlayback", "RemoveCamera"}) {
      IVqDataPtr data = CreateVqData();
      if (std::string(procedure) == "RemoveCamera") data->WriteGUID("CameraID", camera);
      try {
        Call(procedure, data);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vqclient: %s failed: %s\n", procedure, e.what());
      }
    }
    Close();
  }

  const TGUID& StreamID() const { return stream_id_; }

 private:
  void Close() {
    // The member is nulled before Disconnect runs, so the destructor's Close after Stop finds
    // nothing left to do.
    if (stream_) std::exchange(stream_, nullptr)->Disconnect();
    if (site_) std::exchange(site_, nullptr)->Disconnect();
  }

  const IVqClientLoginPtr login_;
  const int32_t timeout_s_;
  IVqClientSessionPtr site_;
  IVqClientSessionPtr stream_;
  TGUID stream_id_{};
};

}  // namespace

int RunPlay(const IVqCommunicationPtr&, const IVqClientLoginPtr& login, const PlayOptions& options, int32_t timeout_s) {
  const std::optional<TGUID> camera = TryStringToGUID(options.camera);
  if (!camera) throw std::runtime_error("--play needs a braced camera GUID");
  // Declared before the sink and the play, so it is destroyed after them: the sessions close while
  // what the sink was given still exists.
  const FrameFiles files(options.output, options.times);
  auto sink = std::make_shared<FrameSink>("play", files.Output(), files.Times(), kPlaybackID);

  PhonePlay play(login, timeout_s);
  play.OpenSessions(sink);
  IVqDataPtr add = CreateVqData();
  add->WriteGUID("CameraID", *camera);
  if (options.display) {
    add->WriteInteger("DisplayWidth", options.display->first);
    add->WriteInteger("DisplayHeight", options.display->second);
  }
  if (options.quality) add->WriteInteger("Quality", *options.quality);
  IVqDataPtr features = add->WriteVqData("ClientFeatures");
  if (options.features.empty()) {
    features->AddString("H264");
  } else {
    for (const std::string& f : options.features) features->AddString(f);
  }
  play.Call("AddCamera", add);

  // ago_s is in seconds and the clock value in milliseconds: the default 600 moves the start back
  // by 600,000 ms.
  const TUTCTime from = GetSystemTimeAsUTCTime() - options.ago_s * 1000;
  IVqDataPtr start = CreateVqData();
  start->WriteUTCTime("StartDateTime", from);
  // True plays forward in time, so the option is inverted.
  start->WriteBoolean("Direction", !options.backward);
  start->WriteGUID("StreamID", play.StreamID());
  start->WriteInteger("PlaybackID", kPlaybackID);
  play.Call("StartVideoPlayback", start);
  std::printf("play: camera %s from %s on stream %s\n", GUIDToString(*camera).c_str(), UTCTimeToStrEx(from).c_str(),
              GUIDToString(play.StreamID()).c_str());
  std::fflush(stdout);

  StopOnSignals();
  const auto begin = std::chrono::steady_clock::now();
  auto next = begin + std::chrono::seconds(1);
  while (!StopAsked() && !sink->Disconnected()) {
    // Zero does not mean "no limit" here: it ends the loop on the first pass.
    if (std::chrono::steady_clock::now() - begin >= std::chrono::seconds(options.seconds)) break;
    if (options.frames > 0 && sink->Frames() >= uint64_t(options.frames)) break;
    // Sleeps at most 100 ms so the stop conditions are seen soon, but less when a tick is due: 950
    // ms in, it wakes at 1000 ms. Advancing next by a fixed second keeps the ticks from drifting.
    std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    if (std::chrono::steady_clock::now() >= next) {
      sink->Tick();
      next += std::chrono::seconds(1);
    }
  }
  sink->Closing();
  play.Stop(*camera);
  // Read after Stop, so frames that came during the stop requests count too, and the total may
  // exceed options.frames.
  const uint64_t frames = sink->Frames();
  std::printf("play: longest gap %lld ms\n", sink->LongestGapMs());
  std::printf("play: done: %llu frames\n", (unsigned long long)frames);
  std::fflush(stdout);
  if (sink->WriteFailed()) {
    std::fprintf(stderr, "vqclient: writing %s failed\n", (options.output + " " + options.times).c_str());
    return 1;
  }
  if (frames == 0) {
    std::fprintf(stderr,
                 "vqclient: no recorded frame came (is the camera recorded %lld s ago, and may the user play it "
                 "back?)\n",
                 static_cast<long long>(options.ago_s));
    return 1;
  }
  return 0;
}

}  // namespace vq::tools
