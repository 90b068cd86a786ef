#include "gateway/components/gateway_client_playback.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "gateway/gateway_component.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "gateway/components/gateway_shared_video_data.h"
#include "playback/playback_engine.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {

// Transcoding requests for a camera's next frames.
enum TPlaybackFlag : uint8_t {
  pbfRecompress = 1 << 0,    // re-encode (kept until changed)
  pbfStartFromKey = 1 << 1,  // the next frame from its key frame on, no skipped frames before it
  pbfForceKeyOut = 1 << 2,   // the next output frame is a key frame
  pbfRaiseQuality = 1 << 3,  // re-encode at high quality (kept until changed)
  pbfDiscard = 1 << 4,       // drop the next frame
};

constexpr int32_t kEventsInCache = 100;
constexpr int32_t kKeyGroupsInCache = 3;
constexpr size_t kMaxFeatures = 64;

// One added camera. Created on a call thread; from then on its flags, times and transcoder
// are used on the playback thread only. The transcoder shares the decode and encodes of the
// camera's recorded frames with other phones playing them at the same position
// (video/sharing/stream_transcoder.h).
struct TCameraData {
  // shared: the client's limits and H.265 slots (this camera's keyed by its ID).
  TCameraData(const TGUID& site_id, const TGUID& camera_id, int32_t width, int32_t height, int32_t quality,
              TVqMaskArray zones, std::vector<std::string> features, const IVqGatewayClientSharedVideoDataPtr& shared)
      : CameraID(camera_id),
        Width(width),
        Height(height),
        PrivacyZones(std::move(zones)),
        ClientFeatures(std::move(features)),
        IsH264Supported(std::find(ClientFeatures.begin(), ClientFeatures.end(), "H264") != ClientFeatures.end()) {
    TVqVideoStreamParams params;
    params.SiteID = site_id;
    params.CameraID = camera_id;
    params.TargetWidth = width;
    params.TargetHeight = height;
    params.Priority = 255;
    params.Usage = suMonitoring;
    VideoStream = std::make_shared<TVqVideoStream>(std::move(params));
    Transcoder = std::make_unique<TVqStreamTranscoder>(
        camera_id, PhoneH264Output(*shared, width, height, quality, ClientFeatures), TVqRecordedCamera{site_id, camera_id},
        [shared, camera_id](IVqVideoFrame& frame) { return shared->RequestH265Slot(camera_id, frame); });
  }

  bool HasFlag(uint8_t flag, bool clear) {
    const bool set = (Flags & flag) != 0;
    if (set && clear) Flags = static_cast<uint8_t>(Flags & ~flag);
    return set;
  }
  void ChangeFlags(uint8_t add, uint8_t remove) { Flags = static_cast<uint8_t>((Flags | add) & ~remove); }

  const TGUID CameraID;
  uint8_t Flags = 0;
  const int32_t Width;
  const int32_t Height;
  TVqMaskArray PrivacyZones;
  TUTCTime LastImageTime = kMinUTCTime;
  const std::vector<std::string> ClientFeatures;
  const bool IsH264Supported;
  bool Forward = true;  // the direction of the last start, or of a step from elsewhere
  IVqVideoStreamPtr VideoStream;
  std::unique_ptr<TVqStreamTranscoder> Transcoder;
};
using TCameraDataPtr = std::shared_ptr<TCameraData>;

// Where the played frames go: the phone's stream, opened for its own login.
struct TPlaybackStream {
  IVqFrameSinkPtr Sink;
  int32_t PlaybackID = 0;
};

void CheckSize(const char* proc, const char* name, int32_t value) {
  if (value < 1 || value > kMaxPlaybackDisplaySide) {
    RaiseGatewayBadRequest(proc, std::string(name) + " must be 1 to " + std::to_string(kMaxPlaybackDisplaySide));
  }
}

std::vector<std::string> ReadFeatures(const IVqData& request) {
  std::vector<std::string> features;
  if (request.Exists("ClientFeatures")) {
    features = request.ReadVqData("ClientFeatures")->ReadStrings();
    if (features.size() > kMaxFeatures) features.resize(kMaxFeatures);
  }
  return features;
}

class TVqGatewayClientPlaybackManager final : public IVqGatewayComponent {
 public:
  TVqGatewayClientPlaybackManager(IVqGatewayServiceContext& service, IVqGatewayComponentContext& context)
      : FService(service), FContext(context), FSharedData(CreateGatewayClientSharedVideoData()) {
    IVqConnectionManagerPtr manager = context.GetConnectionManager();
    if (!context.GetSiteConnection() || !manager) return;  // logged out meanwhile
    FThread = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("TVqGatewayClientPlaybackThread", [manager] {
      TVqClientPlaybackManagerBasePtr engine =
          TVqClientPlaybackManagerBase::Create(manager, kEventsInCache, kKeyGroupsInCache, false);
      engine->SetBandwithLimitInbps(-1);
      engine->SetSpeedMultipler(1.0, false);
      return engine;
    });
  }
  ~TVqGatewayClientPlaybackManager() override { Stop(); }

  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data, int32_t) override {
    if (!FThread) RaiseVqCommNotConnected();
    const IVqDataPtr request = data ? data : CreateVqData();
    if (proc_name == "AddCamera") return AddCamera(*request);
    if (proc_name == "RemoveCamera") return RemoveCamera(*request);
    if (proc_name == "SetCamera") return SetCamera(*request);
    if (proc_name == "StartVideoPlayback") return StartVideoPlayback(*request);
    if (proc_name == "StopVideoPlayback") return StopVideoPlayback();
    if (proc_name == "GetVideoEventDensity") return GetVideoEventDensity(*request);
    if (proc_name == "GetSimapleImage") return data ? GetSimapleImage(data) : nullptr;
    if (proc_name == "StepForward") return Step(*request, true);
    if (proc_name == "StepBackward") return Step(*request, false);
    if (proc_name == "SetSpeedMultipler") return SetSpeedMultipler(*request);
    return nullptr;
  }

  void Stop() override {
    std::shared_ptr<TVqPlaybackEngineThread> thread;
    {
      std::lock_guard<std::mutex> g(FCamerasLock);
      if (FStopped) return;
      FStopped = true;
      thread = FThread;
    }
    DebugPrintProcBegin();
    if (thread) {
      thread->DoProc([](TVqClientPlaybackManagerBase& e) { e.Playback_Stop(true, true); });
      // The engine goes on its own thread, and with it every reference to this relay's frame
      // handler, before the cameras and their transcoders do.
      thread->Shutdown();
    }
    std::lock_guard<std::mutex> g(FCamerasLock);
    FCameras.clear();
    DebugPrintProcEnd();
  }

 private:
  bool HasEngine() const { return FThread && FThread->HasEngine(); }

  // Runs the engine step on the playback thread; the engine's refusals reach the phone.
  void DoProc(const char* proc, const TVqPlaybackEngineThread::TEngineProc& step) {
    try {
      FThread->DoProc(step);
    } catch (const EVqPlaybackBadRequest& e) {
      RaiseGatewayBadRequest(proc, e.what());
    }
  }

  TCameraDataPtr FindCamera(const TGUID& camera_id) {
    std::lock_guard<std::mutex> g(FCamerasLock);
    auto it = FCameras.find(camera_id);
    return it == FCameras.end() ? nullptr : it->second;
  }

  std::vector<TCameraDataPtr> AllCameras() {
    std::lock_guard<std::mutex> g(FCamerasLock);
    std::vector<TCameraDataPtr> cameras;
    for (const auto& [id, camera] : FCameras) cameras.push_back(camera);
    return cameras;
  }

  TPlaybackStream GetStream() {
    std::lock_guard<std::mutex> g(FStreamLock);
    return FStream;
  }

  // A request's "StreamID" and "PlaybackID" take effect at once; a stream this login did not
  // bind is refused before anything changes.
  // What a request says of the stream: a new sink ("StreamID", checked to be the phone's own)
  // and PlaybackID, or PlaybackID alone.
  struct TStreamChange {
    bool NewSink = false;
    IVqFrameSinkPtr Sink;
    std::optional<int32_t> PlaybackID;
  };

  // Raises when the named stream is not bound to the phone's login; changes nothing.
  TStreamChange ReadStream(const IVqData& request) {
    TStreamChange change;
    if (request.Exists("PlaybackID")) change.PlaybackID = request.ReadInteger("PlaybackID", 0);
    if (!request.Exists("StreamID")) return change;
    change.NewSink = true;
    const TGUID stream_id = request.ReadGUID("StreamID");
    if (!stream_id.IsNull()) {
      IVqStreamWriterPtr writer = FService.GetStreamWriter();
      change.Sink = writer ? writer->OpenFrameSink(stream_id, FContext.GetPhoneLogin()) : nullptr;
      if (!change.Sink) RaiseGatewayStreamNotBound(stream_id);
    }
    return change;
  }

  void UseStream(TStreamChange change) {
    std::lock_guard<std::mutex> g(FStreamLock);
    if (change.NewSink) {
      FStream.Sink = std::move(change.Sink);
      FStream.PlaybackID = change.PlaybackID.value_or(0);
    } else if (change.PlaybackID) {
      FStream.PlaybackID = *change.PlaybackID;
    }
  }

  void TakeStream(const IVqData& request) { UseStream(ReadStream(request)); }

  IVqDataPtr AddCamera(const IVqData& request) {
    if (!HasEngine()) return nullptr;
    const TGUID camera_id = request.ReadGUID("CameraID");
    if (camera_id.IsNull()) return nullptr;
    IVqSiteConnectionPtr site = FContext.GetSiteConnection();
    if (!site) return nullptr;
    const TGUID site_id = site->GetSiteID();
    const int32_t width = request.ReadInteger("DisplayWidth", 800);
    const int32_t height = request.ReadInteger("DisplayHeight", 480);
    const int32_t quality = request.ReadInteger("Quality", 30);
    CheckSize("AddCamera", "DisplayWidth", width);
    CheckSize("AddCamera", "DisplayHeight", height);
    if (quality < 0 || quality > 100) RaiseGatewayBadRequest("AddCamera", "Quality must be 0 to 100");
    std::vector<std::string> features = ReadFeatures(request);
    if (FindCamera(camera_id)) return nullptr;
    // On demand, as live video takes them: fetched from the site for a camera the phone never
    // listed; zones that cannot be read mask the whole picture.
    TVqMaskArray zones = FContext.GetCameraPrivacyZones().GetCameraPrivacyZones(camera_id);
    FSharedData->Update(features);
    auto camera = std::make_shared<TCameraData>(site_id, camera_id, width, height, quality, std::move(zones),
                                                std::move(features), FSharedData);
    {
      std::lock_guard<std::mutex> g(FCamerasLock);
      if (FStopped || FCameras.count(camera_id) > 0) return nullptr;
      if (FCameras.size() >= kMaxPlaybackCameras) {
        RaiseGatewayBadRequest("AddCamera", "at most " + std::to_string(kMaxPlaybackCameras) + " cameras");
      }
      FCameras.emplace(camera_id, camera);
    }
    // The dictionary lock is not held here: the playback thread takes it for every frame.
    const bool h264_client = camera->IsH264Supported;
    DoProc("AddCamera", [this, site_id, camera_id, h264_client](TVqClientPlaybackManagerBase& e) {
      if (h264_client) {
        e.Settings().DisableShowImagesOnSubscrible();
      } else {
        e.Settings().SetIgnoreLocateImages(true);
      }
      e.Subscriptions().SubscribeCameraVideoStream(
          site_id, camera_id, 0.0,
          [this](const TGUID& subdevice_id, const TGUID&, const TVqPlaybackEvent& event) {
            OnFrame(subdevice_id, event);
          },
          false);
    });
    return CreateVqData();
  }

  IVqDataPtr RemoveCamera(const IVqData& request) {
    if (!HasEngine()) return nullptr;
    const TGUID camera_id = request.ReadGUID("CameraID");
    if (camera_id.IsNull()) return nullptr;
    FSharedData->ReleaseH265Slot(camera_id);
    IVqSiteConnectionPtr site = FContext.GetSiteConnection();
    if (!site) return nullptr;
    TCameraDataPtr camera;
    {
      std::lock_guard<std::mutex> g(FCamerasLock);
      auto it = FCameras.find(camera_id);
      if (it == FCameras.end()) return nullptr;
      camera = std::move(it->second);
      FCameras.erase(it);
    }
    const TGUID site_id = site->GetSiteID();
    DoProc("RemoveCamera", [site_id, camera_id](TVqClientPlaybackManagerBase& e) {
      e.Subscriptions().UnSubscribeCameraVideoStream(site_id, camera_id, false);
    });
    return CreateVqData();
  }

  IVqDataPtr SetCamera(const IVqData& request) {
    const TGUID camera_id = request.ReadGUID("CameraID");
    if (camera_id.IsNull()) return nullptr;
    TCameraDataPtr camera = FindCamera(camera_id);
    if (!camera) return nullptr;
    const int32_t width = request.ReadInteger("DisplayWidth", 800);
    const int32_t height = request.ReadInteger("DisplayHeight", 480);
    CheckSize("SetCamera", "DisplayWidth", width);
    CheckSize("SetCamera", "DisplayHeight", height);
    DoProc("SetCamera", [camera, width, height](TVqClientPlaybackManagerBase&) {
      camera->Transcoder->Resize(width, height);
    });
    return CreateVqData();
  }

  IVqDataPtr StartVideoPlayback(const IVqData& request) {
    const TUTCTime start = request.ReadUTCTime("StartDateTime", Clock().UTCNow());
    if (!TimeValid(start) || start < 0 || start > kMaxPlaybackTime) {
      RaiseGatewayBadRequest("StartVideoPlayback", "StartDateTime is not a valid time");
    }
    const bool forward = request.ReadBoolean("Direction", true);
    // The old play stops before the new stream and ID are in force: its last picture must not
    // go out as the new position's.
    TStreamChange stream = ReadStream(request);
    StopVideoPlayback();
    UseStream(std::move(stream));
    DoProc("StartVideoPlayback", [this, start, forward](TVqClientPlaybackManagerBase& e) {
      for (const TCameraDataPtr& camera : AllCameras()) {
        camera->Forward = forward;
        if (forward) {
          camera->ChangeFlags(pbfStartFromKey | pbfForceKeyOut, pbfRecompress | pbfRaiseQuality);
        } else {
          camera->ChangeFlags(pbfRecompress | pbfStartFromKey | pbfForceKeyOut, pbfRaiseQuality);
        }
      }
      e.LocateTime(start, false, true);
      e.Playback_Play(forward ? pmForward : pmBackward);
    });
    return CreateVqData();
  }

  IVqDataPtr StopVideoPlayback() {
    if (HasEngine()) {
      DoProc("StopVideoPlayback", [](TVqClientPlaybackManagerBase& e) { e.Playback_Stop(true, true); });
    }
    return CreateVqData();
  }

  IVqDataPtr Step(const IVqData& request, bool forward) {
    if (!HasEngine()) return nullptr;
    const TUTCTime reference = request.ReadUTCTime("ReferenceTime", 0);
    TakeStream(request);
    TUTCTime time = reference;
    DoProc(forward ? "StepForward" : "StepBackward", [this, reference, forward, &time](TVqClientPlaybackManagerBase& e) {
      // A reference the phone did not give (or cannot mean) steps from where the engine is.
      const bool valid = TimeValid(reference) && reference > 0 && reference <= kMaxPlaybackTime;
      const bool differs = valid && e.GetTime() != reference;
      for (const TCameraDataPtr& camera : AllCameras()) {
        camera->ChangeFlags(pbfRecompress | pbfRaiseQuality, 0);
        if (differs) camera->Forward = forward;
        // The located picture is dropped so the stepped one is the first to go; a phone
        // without H.264 is shown no located picture, so nothing is dropped for it.
        if (differs) camera->ChangeFlags(camera->IsH264Supported ? pbfForceKeyOut | pbfDiscard : pbfForceKeyOut, 0);
      }
      if (differs) e.LocateTime(reference, false, false);
      if (forward) {
        e.StepForward();
      } else {
        e.StepBackward();
      }
      time = e.GetTime();
    });
    IVqDataPtr reply = CreateVqData();
    reply->WriteUTCTime("Time", time);
    return reply;
  }

  IVqDataPtr SetSpeedMultipler(const IVqData& request) {
    if (!HasEngine()) return nullptr;
    const double speed = request.ReadDouble("PlaybackSpeed", 0.0);
    DoProc("SetSpeedMultipler", [speed](TVqClientPlaybackManagerBase& e) { e.SetSpeedMultipler(speed, false); });
    return CreateVqData();
  }

  IVqDataPtr GetVideoEventDensity(const IVqData& request) {
    if (!HasEngine()) return nullptr;
    const TGUID camera_id = request.ReadGUID("CameraID");
    if (camera_id.IsNull()) return nullptr;
    const TUTCTime start = request.ReadUTCTime("StartDateTime", 0);
    const TUTCTime end = request.ReadUTCTime("EndDateTime", 0);
    int64_t seconds_per_pixel = 1;
    if (request.Exists("DisplayHeight")) {
      const int32_t height = request.ReadInteger("DisplayHeight", 0);
      if (height < 1) RaiseGatewayBadRequest("GetVideoEventDensity", "DisplayHeight must be at least 1");
      const int64_t seconds = (end > start ? end - start : start - end) / 1000;
      // A span shorter than the height still asks one second per pixel.
      seconds_per_pixel = std::max<int64_t>(1, seconds / height);
    }
    std::vector<uint8_t> values;
    DoProc("GetVideoEventDensity", [&](TVqClientPlaybackManagerBase& e) {
      values = e.Queries().GetEventDensity(camera_id, start, end, seconds_per_pixel);
    });
    IVqDataPtr reply = CreateVqData();
    reply->WriteRawData("Values", values.data(), values.size());
    return reply;
  }

  IVqDataPtr GetSimapleImage(const IVqDataPtr& request) {
    if (!HasEngine()) return nullptr;
    IVqSiteConnectionPtr site = FContext.GetSiteConnection();
    if (!site) return nullptr;
    const TGUID site_id = site->GetSiteID();
    const std::string codec = request->ReadStringRaw("Codec", "mjpegDiff");
    const int32_t width = request->ReadInteger("DisplayWidth", 0);
    const int32_t height = request->ReadInteger("DisplayHeight", 0);
    if (width < 0 || width > kMaxPlaybackDisplaySide || height < 0 || height > kMaxPlaybackDisplaySide) {
      RaiseGatewayBadRequest("GetSimapleImage", "a display side must be 0 to " + std::to_string(kMaxPlaybackDisplaySide));
    }
    const std::vector<std::string> features = ReadFeatures(*request);
    std::vector<std::pair<TGUID, std::pair<int32_t, int32_t>>> sizes;
    if (request->Exists("Cameras")) {
      const IVqDataPtr cameras = request->ReadVqData("Cameras");
      const int32_t count = std::min<int32_t>(cameras->GetCount(), static_cast<int32_t>(kMaxPlaybackCameras) * 4);
      for (int32_t i = 0; i < count; ++i) {
        const IVqDataPtr entry = cameras->ReadVqData(i);
        sizes.push_back({entry->ReadGUID("CameraID"),
                         {std::clamp(entry->ReadInteger("WidthRequest", 0), 0, kMaxPlaybackDisplaySide),
                          std::clamp(entry->ReadInteger("HeightRequest", 0), 0, kMaxPlaybackDisplaySide)}});
      }
    }
    IVqDataPtr reply = CreateVqData();
    reply->WriteGUID("SiteID", site_id);
    IVqDataPtr list = reply->WriteVqData("Cameras");
    DoProc("GetSimapleImage", [&](TVqClientPlaybackManagerBase& e) {
      for (const TVqGetSimpleImageResult& result : e.Queries().GetSimpleImageTimeAndServer(request)) {
        if (!result.VideoFrame || result.VideoFrame->GetFrameType() != vftImage) continue;
        TCameraDataPtr camera = FindCamera(result.CameraID);
        if (!camera) {
          DebugPrintFmt("ERROR: No CameraData exists for CameraID %s.", GUIDToString(result.CameraID).c_str());
          continue;
        }
        std::pair<int32_t, int32_t> target{width, height};
        for (const auto& [id, size] : sizes) {
          if (id == result.CameraID && size.first != 0 && size.second != 0) target = size;
        }
        RefreshZones(*camera, result.VideoFrame);
        // A picture is a stream of its own, never a frame of the camera's playing encoder: it
        // must decode alone, and a play must not go on from a picture its phone never got.
        // Without a size it is the camera's own output: its display, codec, limits and
        // pass-through rules.
        std::optional<TVqPictureSize> size;
        if (target.first > 0 && target.second > 0) {
          size.emplace();
          size->Width = target.first;
          size->Height = target.second;
          size->ClientFeatures = features;
          if (codec == "h26x") {
            size->Codec = "h264";
            // The phone's limit now: the camera's transcoder takes a changed one only at its
            // next key frame, but this picture starts a stream of its own.
            size->MaxOutputResolution = FSharedData->GetH264Limit().MaxRes;
            size->WithStreamH265Slot = true;
          } else {
            size->Codec = codec;
          }
        }
        const std::optional<TVqStreamRecord> picture = camera->Transcoder->SinglePicture(
            camera->VideoStream, result.VideoFrame, camera->PrivacyZones, size ? &*size : nullptr);
        if (!picture) continue;
        const IVqDataPtr& frame = picture->Data;
        IVqDataPtr entry = list->AddVqData();
        entry->WriteGUID("SiteID", site_id);
        entry->WriteGUID("ServerID", result.ServerID);
        entry->WriteGUID("CameraID", result.CameraID);
        entry->WriteUTCTime("ImageTime", result.ImageTime);
        entry->WriteVqData("VideoFrame", frame);
      }
    });
    return reply;
  }

  // ---- The playback thread ----

  // Zones follow the client's cameras (and the rights they were checked with): read again at
  // each key frame; kept when the client has not listed the camera.
  void RefreshZones(TCameraData& camera, const IVqVideoFramePtr& frame) {
    if (!frame->GetIsKeyFrame()) return;
    if (std::optional<TVqMaskArray> zones = FContext.GetCameras().GetListedCameraPrivacyZones(camera.CameraID)) {
      camera.PrivacyZones = std::move(*zones);
    }
  }

  void OnFrame(const TGUID& subdevice_id, const TVqPlaybackEvent& event) {
    const TPlaybackStream stream = GetStream();
    if (!stream.Sink) {
      DebugPrint("HINT: There is no any active playback stream.");
      return;
    }
    if (!event.FrameValid) {
      DebugPrint("ERROR: Frame is not valid.");
      return;
    }
    if (event.Frame.NoData || !event.Frame.VideoFrame) {
      DebugPrint("ERROR: No data in Frame.");
      return;
    }
    TCameraDataPtr camera = FindCamera(subdevice_id);
    if (!camera) {
      DebugPrintFmt("ERROR: No CameraData exists for SubDevice %s.", GUIDToString(subdevice_id).c_str());
      return;
    }
    if (camera->HasFlag(pbfDiscard, true)) return;
    const IVqVideoFramePtr& frame = event.Frame.VideoFrame;
    if (camera->HasFlag(pbfStartFromKey, false)) camera->LastImageTime = kMinUTCTime;
    // Every client is answered as live video answers it: the flags are taken by the frame they
    // were meant for, so a stepped frame is never held back.
    const bool start_from_key = camera->HasFlag(pbfStartFromKey, true);
    const bool force_key_out = camera->HasFlag(pbfForceKeyOut, true);
    TVqPlaybackFlags flags;
    // A start or a step from elsewhere: the play is at a new position, and its first picture
    // a key frame, whoever else plays the camera.
    flags.NewPosition = force_key_out;
    flags.Forward = camera->Forward;
    flags.Reencode = camera->HasFlag(pbfRecompress, false);
    flags.HighQuality = camera->HasFlag(pbfRaiseQuality, false);
    flags.MaxOutputResolution = FSharedData->GetH264Limit().MaxRes;
    camera->Transcoder->SetPlaybackFlags(flags);
    RefreshZones(*camera, frame);
    // Frames the phone missed since the last one it got (the chain to this one), oldest first.
    if (camera->LastImageTime != kMinUTCTime) {
      std::vector<IVqVideoFramePtr> missed;
      for (IVqVideoFramePtr r = frame->GetReferenceFrame(); r && r->GetImageTime() > camera->LastImageTime;
           r = r->GetReferenceFrame()) {
        missed.push_back(r);
        if (missed.size() > 256) break;  // a chain is one group of pictures; never more
      }
      for (auto it = missed.rbegin(); it != missed.rend(); ++it) Send(*camera, stream, *it, false);
    }
    Send(*camera, stream, frame, start_from_key);
  }

  void Send(TCameraData& camera, const TPlaybackStream& stream, const IVqVideoFramePtr& frame, bool start_from_key) {
    camera.LastImageTime = frame->GetImageTime();
    const std::optional<TVqStreamRecord> record =
        camera.Transcoder->TranscodeRecorded(camera.VideoStream, frame, camera.PrivacyZones, start_from_key);
    if (!record) return;
    record->Data->WriteInteger("PlaybackID", stream.PlaybackID);
    if (!stream.Sink->WriteFrame(kStreamClassVideo, record->Data, record->KeyFrame)) {
      DebugPrintFmt("Playback frame to stream %s not written", GUIDToString(stream.Sink->GetStreamID()).c_str());
    }
  }

  IVqGatewayServiceContext& FService;
  IVqGatewayComponentContext& FContext;
  const IVqGatewayClientSharedVideoDataPtr FSharedData;
  std::shared_ptr<TVqPlaybackEngineThread> FThread;
  std::mutex FCamerasLock;  // FCameras, FStopped; never held while waiting for the playback thread
  std::map<TGUID, TCameraDataPtr> FCameras;
  bool FStopped = false;
  std::mutex FStreamLock;
  TPlaybackStream FStream;
};

}  // namespace

void RegisterGatewayPlaybackRelay(TVqGatewayDispatchTable& table) {
  table.Register("PlaybackManager",
                 {"AddCamera", "RemoveCamera", "SetCamera", "StartVideoPlayback", "StopVideoPlayback",
                  "GetVideoEventDensity", "GetSimapleImage", "StepForward", "StepBackward", "SetSpeedMultipler"},
                 [](IVqGatewayServiceContext& service, IVqGatewayComponentContext& context) {
                   return std::make_shared<TVqGatewayClientPlaybackManager>(service, context);
                 });
}

}  // namespace vq
