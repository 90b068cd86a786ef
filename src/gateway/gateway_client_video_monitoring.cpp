#include "gateway/gateway_client_video_monitoring.h"

#include <map>
#include <span>
#include <mutex>
#include <utility>

#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "live/client_video_monitoring.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/shared_video.h"

namespace vq {
namespace {

// The relay's subscriptions all ask the engine for the same sub-stream (the largest), so one
// shared decode serves every phone of a camera.
constexpr int32_t kRelaySubStream = 0;

class TVqGatewayClientVideoStream final : public IVqGatewayClientVideoStream,
                                          public std::enable_shared_from_this<TVqGatewayClientVideoStream> {
 public:
  explicit TVqGatewayClientVideoStream(const IVqVideoMonitoringPtr& monitoring) : FClientVideoMonitoring(monitoring) {}
  ~TVqGatewayClientVideoStream() override {
    try {
      UnsubscribeVideoStream();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

  // First form: through a transcoder to the phone's sink. Raises what the engine raises, with
  // nothing left subscribed.
  void Subscribe(TVqRelayStreamParams params, const IVqGatewayClientSharedVideoDataPtr& shared_data) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FVideoStreamID.IsNull()) return;
    FVideoStreamID = params.StreamID;
    FPrivacyZones = std::move(params.PrivacyZones);
    FZonesSource = std::move(params.ZonesSource);
    FSink = std::move(params.Sink);
    FSharedData = shared_data;
    FSharedData->Update(params.ClientFeatures);
    FMobileCompressor = std::make_unique<TMobileCompression>(params.DisplayWidth, params.DisplayHeight, params.Quality,
                                                             params.ClientFeatures);
    const TVqH264Limit h264 = FSharedData->GetH264Limit();
    FMobileCompressor->SetCodec("h264", h264.MaxRes, false);
    FMobileCompressor->SetPassThroughAllowed(h264.PassThroughAllowed);
    FMobileCompressor->SetH265MaxOutputResolution(FSharedData->GetH265MaxResolution());
    FSharedCamera = UseSharedCameraVideo(params.SiteID, params.CameraID, kRelaySubStream);
    SubscribeLocked(params.SiteID, params.CameraID);
  }

  // Second form: the frames unchanged to a handler.
  void Subscribe(const TGUID& site_id, const TGUID& stream_id, const TGUID& camera_id, TVqVideoStreamReadEvent on_read) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FVideoStreamID.IsNull()) return;
    FVideoStreamID = stream_id;
    FOnRead = std::move(on_read);
    SubscribeLocked(site_id, camera_id);
  }

  TGUID GetStreamID() override {
    std::lock_guard<std::mutex> g(FLock);
    return FVideoStreamID;
  }

  void UnsubscribeVideoStream() override {
    IVqVideoStreamPtr video_stream;
    {
      std::lock_guard<std::mutex> g(FLock);
      FOnRead = nullptr;
      if (FVideoStreamID.IsNull()) return;
      if (FSharedData) FSharedData->ReleaseH265Slot(FVideoStreamID);
      if (FMobileCompressor) {
        DebugPrintFmt("Video stream %s ended: %llu frames received, %llu sent (%llu through the shared video)",
                      GUIDToString(FVideoStreamID).c_str(), FFramesIn, FFramesSent, FFramesShared);
      }
      FVideoStreamID = TGUID{};
      video_stream = std::move(FVideoStream);
      FMobileCompressor.reset();
      FGroupMember.Leave();
      FSharedCamera.reset();
      FSink.reset();
    }
    // From this call on the engine delivers nothing more to the stream.
    if (IVqVideoMonitoringPtr monitoring = FClientVideoMonitoring.lock(); monitoring && video_stream) {
      monitoring->UnsubscribeVideoStream(video_stream);
    }
  }

  int32_t SetMobileFPS(const IVqDataPtr& data) override {
    std::lock_guard<std::mutex> g(FLock);
    if (!FMobileCompressor || !data || data->ReadString("Type") != "res") return -1;
    // Clamped by the transcoder; a new size starts a new group of pictures.
    FMobileCompressor->UpdateResolution(data->ReadInteger("Width", 0), data->ReadInteger("Height", 0), true);
    return -1;
  }

 private:
  void SubscribeLocked(const TGUID& site_id, const TGUID& camera_id) {
    // The engine holds the handler; a delivery in flight holds this object through it.
    std::weak_ptr<TVqGatewayClientVideoStream> weak = weak_from_this();
    try {
      IVqVideoMonitoringPtr monitoring = FClientVideoMonitoring.lock();
      if (!monitoring) RaiseVqCommNotConnected();
      FVideoStream = monitoring->SubscribeVideoStream(
          site_id, camera_id, 1.0, 4096, 4096,
          [weak](const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame) {
            if (auto self = weak.lock()) self->VideoStreamRead(stream, frame);
          },
          suMonitoring, 255, false, true);
    } catch (...) {
      if (FSharedData) FSharedData->ReleaseH265Slot(FVideoStreamID);
      FVideoStreamID = TGUID{};
      FMobileCompressor.reset();
      FSharedCamera.reset();
      FSink.reset();
      FOnRead = nullptr;
      throw;
    }
  }

  void VideoStreamRead(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame) {
    IVqDataPtr data;
    bool key_frame = false;
    IVqFrameSinkPtr sink;
    TVqVideoStreamReadEvent on_read;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FVideoStreamID.IsNull()) {
        DebugPrint("ERROR: No active video stream.");
        return;
      }
      if (FMobileCompressor) {
        ++FFramesIn;
        if (!Transcode(stream, frame, data, key_frame)) return;
        ++FFramesSent;
        if (FUseShared) ++FFramesShared;
        sink = FSink;
      } else {
        on_read = FOnRead;
      }
    }
    if (sink) {
      sink->WriteFrame(kStreamClassVideo, data, key_frame);
    } else if (on_read) {
      on_read(stream, frame);
    }
  }

  // Under FLock: the record to send for the frame; false when nothing is to be sent.
  bool Transcode(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame, IVqDataPtr& data, bool& key_frame) {
    if (frame->GetFrameType() == vftImage && frame->GetIsKeyFrame() && FZonesSource) {
      // Masks follow the camera's zones and the user's rights as they are now; a change shows
      // from a key frame on.
      if (std::optional<TVqMaskArray> zones = FZonesSource()) FPrivacyZones = std::move(*zones);
    }
    if (frame->GetVideoFormat() == vfCustomVideoH265) {
      switch (FSharedData->HasH265Slot(FVideoStreamID)) {
        case stAllocated:
          FMobileCompressor->SetDisableH265Transcode(true);
          break;
        case stNotRequested:
          if (FSharedData->RequestH265Slot(FVideoStreamID, *frame)) FMobileCompressor->SetDisableH265Transcode(true);
          break;
        case stUnavailable:
          break;
      }
    }
    // The camera's latest frames replayed to a new subscriber: re-encoding each would cost a
    // whole group of pictures for one picture shown. Only the newest is encoded (as the first
    // of a new encoder, a key frame); decoding it decodes the chain before it. Frames that pass
    // as they are go on whole, since the client decodes the chain itself.
    auto* own_stream = stream ? stream->GetSelf() : nullptr;
    if (own_stream != nullptr && own_stream->GetReplayFramesFollowing() > 0 &&
        FMobileCompressor->NeedToRecompress(frame, FPrivacyZones).Recompress) {
      return false;
    }
    const std::vector<TGUID> motion_infos = frame->GetMotionInfos().GetMotionInfoIDs();
    int32_t frame_size = -1;
    data = SharedRecompress(stream, frame, motion_infos, frame_size);
    if (!data && frame_size == -1 && !FUseShared) {
      data = FMobileCompressor->Recompress(stream, frame, motion_infos, FPrivacyZones, false, frame_size);
    }
    if (frame_size == -1 || !data) return false;
    key_frame = FMobileCompressor->GetLastFrameIsKey();
    return true;
  }

  // Under FLock: a frame to re-encode through the camera's shared decode and the encode group
  // of this phone's output. nullptr with FUseShared false: the phone's own transcoder takes the
  // frame (loss of signal, a frame that passes unchanged, or frames the shared video does not
  // know as its own); nullptr otherwise: nothing to send now.
  IVqDataPtr SharedRecompress(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                              std::span<const TGUID> motion_infos, int32_t& frame_size) {
    frame_size = -1;
    FUseShared = false;
    if (!FSharedCamera || frame->GetFrameType() != vftImage || FMobileCompressor->GetCodec().empty()) return nullptr;
    // A phone served on its own tries the shared video again at the camera's key frames,
    // unless the site numbers this user's frames differently from the shared ones.
    if (FOwnTranscoder && (FForeignFrames || !frame->GetIsKeyFrame())) return nullptr;
    const TVqRecompressPlan plan = FMobileCompressor->PlanRecompress(frame, FPrivacyZones);
    if (!plan.Recompress) {
      FGroupMember.Leave();
      return nullptr;
    }
    FGroupMember.Use(FSharedCamera, MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                          frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                          plan.Settings, FPrivacyZones));
    // The first reader to bring the frame hands the camera's other encodes to the pool when
    // they are more than it can make in a frame time.
    FSharedCamera->Prefetch(frame);
    const TVqEncodeGroupResult result = FGroupMember.Next(frame);
    if (result.Status != TVqEncodeGroupStatus::Ok) {
      FGroupMember.Leave();
      FForeignFrames = result.Status == TVqEncodeGroupStatus::Foreign;
      if (!FOwnTranscoder) {
        DebugPrintFmt("Video stream %s: frame %d is %s the camera's shared video: the stream's own transcoder "
                      "takes over", GUIDToString(FVideoStreamID).c_str(), frame->GetFrameID(),
                      FForeignFrames ? "not in" : "behind");
        // The phone's decoder followed the group's pictures: its own encoder starts anew.
        FMobileCompressor->ResetEncoder();
        FOwnTranscoder = true;
      }
      return nullptr;
    }
    FUseShared = true;
    if (FOwnTranscoder) DebugPrintFmt("Video stream %s: back on the camera's shared video", GUIDToString(FVideoStreamID).c_str());
    FOwnTranscoder = false;
    if (result.Output.Picture.Data == nullptr) return nullptr;
    return FMobileCompressor->WriteRecompressedRecord(stream, frame, motion_infos, result.Output.Picture, frame_size);
  }

  // Weak: the relay alone owns the engine and lets it go on the client's thread. A stream held
  // by a frame in flight could otherwise end the engine on the engine's own thread.
  const std::weak_ptr<IVqVideoMonitoring> FClientVideoMonitoring;
  std::mutex FLock;  // everything below
  IVqVideoStreamPtr FVideoStream;
  TGUID FVideoStreamID;  // null: no active stream
  TVqMaskArray FPrivacyZones;
  TVqPrivacyZonesSource FZonesSource;
  TMobileCompressionPtr FMobileCompressor;
  TVqEncodeGroupTablePtr FSharedCamera;  // the camera's shared decode and encode groups
  TVqEncodeGroupMember FGroupMember;
  bool FUseShared = false;      // the last frame went through the shared video
  bool FOwnTranscoder = false;  // frames go through the phone's own transcoder
  bool FForeignFrames = false;  // the site numbers this user's frames on their own
  unsigned long long FFramesIn = 0, FFramesSent = 0, FFramesShared = 0;  // for the log at the end
  IVqFrameSinkPtr FSink;
  TVqVideoStreamReadEvent FOnRead;
  IVqGatewayClientSharedVideoDataPtr FSharedData;
};
using TVqGatewayClientVideoStreamPtr = std::shared_ptr<TVqGatewayClientVideoStream>;

class TVqGatewayClientVideoMonitoring final : public IVqGatewayClientVideoMonitoring {
 public:
  explicit TVqGatewayClientVideoMonitoring(IVqVideoMonitoringPtr monitoring)
      : FSharedData(CreateGatewayClientSharedVideoData()), FClientVideoMonitoring(std::move(monitoring)) {}
  ~TVqGatewayClientVideoMonitoring() override {
    DebugPrintProcBegin();
    try {
      Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    DebugPrintProcEnd();
  }

  IVqGatewayClientVideoStreamPtr SubscribeVideoStream(TVqRelayStreamParams params) override {
    const TGUID stream_id = params.StreamID;
    auto stream = std::make_shared<TVqGatewayClientVideoStream>(FClientVideoMonitoring);
    Add(stream_id, stream);
    try {
      stream->Subscribe(std::move(params), FSharedData);
    } catch (...) {
      Remove(stream_id, stream);
      throw;
    }
    return stream;
  }

  IVqGatewayClientVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& stream_id,
                                                      const TGUID& camera_id, TVqVideoStreamReadEvent on_read) override {
    auto stream = std::make_shared<TVqGatewayClientVideoStream>(FClientVideoMonitoring);
    Add(stream_id, stream);
    try {
      stream->Subscribe(site_id, stream_id, camera_id, std::move(on_read));
    } catch (...) {
      Remove(stream_id, stream);
      throw;
    }
    return stream;
  }

  void UnsubscribeVideoStream(const TGUID& stream_id) override {
    TVqGatewayClientVideoStreamPtr stream;
    {
      std::lock_guard<std::mutex> g(FListLock);
      auto it = FList.find(stream_id);
      if (it == FList.end()) return;
      stream = std::move(it->second);
      FList.erase(it);
    }
    stream->UnsubscribeVideoStream();
  }

  int32_t SetMobileFPS(const TGUID& stream_id, const IVqDataPtr& data) override {
    TVqGatewayClientVideoStreamPtr stream;
    {
      std::lock_guard<std::mutex> g(FListLock);
      auto it = FList.find(stream_id);
      if (it == FList.end()) return -1;
      stream = it->second;
    }
    return stream->SetMobileFPS(data);
  }

  size_t GetStreamCount() override {
    std::lock_guard<std::mutex> g(FListLock);
    return FList.size();
  }

  IVqGatewayClientSharedVideoDataPtr GetSharedData() override { return FSharedData; }

  void Stop() override {
    std::map<TGUID, TVqGatewayClientVideoStreamPtr> streams;
    {
      std::lock_guard<std::mutex> g(FListLock);
      if (FStopped) return;
      FStopped = true;
      streams.swap(FList);
    }
    for (auto& [id, stream] : streams) stream->UnsubscribeVideoStream();
    if (FClientVideoMonitoring) {
      DebugPrintProcMsg("FClientVideoMonitoring.Stop");
      FClientVideoMonitoring->Stop();
    }
  }

 private:
  // Lists the stream under its ID; a stream already there is ended first (outside the lock).
  void Add(const TGUID& stream_id, const TVqGatewayClientVideoStreamPtr& stream) {
    TVqGatewayClientVideoStreamPtr replaced;
    {
      std::lock_guard<std::mutex> g(FListLock);
      if (FStopped) RaiseVqCommNotConnected();
      auto it = FList.find(stream_id);
      if (it != FList.end()) {
        replaced = std::move(it->second);
        it->second = stream;
      } else {
        if (FList.size() >= kMaxRelayedVideoStreams) RaiseGatewayTooManyVideoStreams(static_cast<int>(kMaxRelayedVideoStreams));
        FList.emplace(stream_id, stream);
      }
    }
    if (replaced) {
      DebugPrintFmt("Video stream %s started again: the earlier one ends", GUIDToString(stream_id).c_str());
      replaced->UnsubscribeVideoStream();
    }
  }

  void Remove(const TGUID& stream_id, const TVqGatewayClientVideoStreamPtr& stream) {
    std::lock_guard<std::mutex> g(FListLock);
    auto it = FList.find(stream_id);
    if (it != FList.end() && it->second == stream) FList.erase(it);
  }

  const IVqGatewayClientSharedVideoDataPtr FSharedData;
  const IVqVideoMonitoringPtr FClientVideoMonitoring;
  std::mutex FListLock;  // FList, FStopped; never held while calling into a stream
  std::map<TGUID, TVqGatewayClientVideoStreamPtr> FList;
  bool FStopped = false;
};

// The relay with the user's own live video monitoring, as one component of the client.
class TVqGatewayVideoRelayComponent final : public IVqGatewayComponent {
 public:
  TVqGatewayVideoRelayComponent(IVqGatewayServiceContext& service, IVqGatewayComponentContext& context)
      : FService(service), FContext(context) {
    IVqConnectionManagerPtr manager = context.GetConnectionManager();
    if (!context.GetSiteConnection() || !manager) return;  // logged out meanwhile
    FRelay = CreateGatewayClientVideoMonitoring(CreateClientVideoMonitoring(manager, context.GetLocalHostID()));
  }
  ~TVqGatewayVideoRelayComponent() override { Stop(); }

  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data, int32_t) override {
    if (!FRelay) RaiseVqCommNotConnected();
    const IVqDataPtr request = data ? data : CreateVqData();
    if (proc_name == "StartVideoMonitoringTCP") return Start(*request);
    if (proc_name == "StopVideoMonitoringTCP") {
      FRelay->UnsubscribeVideoStream(request->ReadGUID("StreamID"));
      return nullptr;
    }
    if (proc_name == "SetVideoMonitoringCompression") {
      IVqDataPtr reply = CreateVqData();
      reply->WriteInteger("CurrentFPS",
                          FRelay->SetMobileFPS(request->ReadGUID("StreamID"), request->ReadVqData("MobileFPS")));
      return reply;
    }
    return nullptr;
  }

  void Stop() override {
    if (FRelay) FRelay->Stop();
  }

 private:
  IVqDataPtr Start(const IVqData& request) {
    IVqSiteConnectionPtr site = FContext.GetSiteConnection();
    if (!site) RaiseVqCommNotConnected();
    TVqRelayStreamParams params;
    params.SiteID = site->GetSiteID();
    params.CameraID = request.ReadGUID("CameraID");
    params.StreamID = request.ReadGUID("StreamID");
    if (params.StreamID.IsNull()) RaiseGatewayBadRequest("StartVideoMonitoringTCP", "no StreamID");
    if (params.CameraID.IsNull()) RaiseGatewayBadRequest("StartVideoMonitoringTCP", "no CameraID");
    params.DisplayWidth = request.ReadInteger("DisplayWidth", 800);
    params.DisplayHeight = request.ReadInteger("DisplayHeight", 480);
    params.Quality = request.ReadInteger("Quality", 30);
    if (request.Exists("ClientFeatures")) {
      params.ClientFeatures = request.ReadVqData("ClientFeatures")->ReadStrings();
      if (params.ClientFeatures.size() > kMaxClientFeatures) params.ClientFeatures.resize(kMaxClientFeatures);
    }
    // Only a stream this phone's own login bound; every frame is checked against it again.
    IVqStreamWriterPtr writer = FService.GetStreamWriter();
    params.Sink = writer ? writer->OpenFrameSink(params.StreamID, FContext.GetPhoneLogin()) : nullptr;
    if (!params.Sink) RaiseGatewayStreamNotBound(params.StreamID);
    params.PrivacyZones = FContext.GetCameraPrivacyZones().GetCameraPrivacyZones(params.CameraID);
    IVqGatewayCameras& cameras = FContext.GetCameras();
    params.ZonesSource = [&cameras, camera_id = params.CameraID] {
      return cameras.GetCurrentCameraPrivacyZones(camera_id);
    };
    FRelay->SubscribeVideoStream(std::move(params));
    IVqDataPtr reply = CreateVqData();
    reply->WriteInteger("CurrentFPS", 4);
    return reply;
  }

  IVqGatewayServiceContext& FService;
  IVqGatewayComponentContext& FContext;
  IVqGatewayClientVideoMonitoringPtr FRelay;
};

}  // namespace

IVqGatewayClientVideoMonitoringPtr CreateGatewayClientVideoMonitoring(IVqVideoMonitoringPtr monitoring) {
  return std::make_shared<TVqGatewayClientVideoMonitoring>(std::move(monitoring));
}

void RegisterGatewayVideoRelay(TVqGatewayDispatchTable& table) {
  table.Register("VideoMonitoringManager",
                 {"StartVideoMonitoringTCP", "StopVideoMonitoringTCP", "SetVideoMonitoringCompression"},
                 [](IVqGatewayServiceContext& service, IVqGatewayComponentContext& context) {
                   return std::make_shared<TVqGatewayVideoRelayComponent>(service, context);
                 });
}

}  // namespace vq
