#include "gateway/components/gateway_client_video_monitoring.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "gateway/service/gateway_descriptors.h"
#include "live/client_video_monitoring.h"
#include "video/sharing/shared_video.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {

// The relay's subscriptions all ask the engine for the same sub-stream (the largest), so one
// shared decode serves every phone of a camera.
constexpr int32_t kRelaySubStream = 0;

class TVqGatewayClientVideoStream final : public IVqGatewayClientVideoStream,
                                          public std::enable_shared_from_this<TVqGatewayClientVideoStream> {
 public:
  // on_unbound: called once, on the engine's thread, when the phone's stream has been unbound
  // for kUnboundVideoStreamEndMs; it must not block (the relay hands the ending elsewhere).
  using TUnboundEvent = std::function<void(const std::shared_ptr<TVqGatewayClientVideoStream>&)>;
  TVqGatewayClientVideoStream(const IVqVideoMonitoringPtr& monitoring, TUnboundEvent on_unbound)
      : FClientVideoMonitoring(monitoring), FOnUnbound(std::move(on_unbound)) {}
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
    FSlotKey = CreateGUID();
    FSharedData->Update(params.ClientFeatures);
    FTranscoder = std::make_unique<TVqStreamTranscoder>(
        params.StreamID,
        PhoneH264Output(*FSharedData, params.DisplayWidth, params.DisplayHeight, params.Quality,
                        params.ClientFeatures), UseSharedCameraVideo(params.SiteID, params.CameraID, kRelaySubStream),
        [shared = FSharedData, key = FSlotKey](IVqVideoFrame& frame) { return shared->RequestH265Slot(key, frame); });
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
      if (FSharedData) FSharedData->ReleaseH265Slot(FSlotKey);
      if (FTranscoder) {
        DebugPrintFmt("Video stream %s ended: %llu frames received, %llu sent (%llu through the shared video); "
                      "%llu skipped behind the shared video, %llu waiting for its key frame, %llu passed over by its "
                      "group, %llu before its place among the camera's frames, %llu taken from the camera's nearest "
                      "shared output",
                      GUIDToString(FVideoStreamID).c_str(), FFramesIn, FFramesSent, FFramesShared,
                      static_cast<unsigned long long>(FTranscoder->GetFramesBehind()),
                      static_cast<unsigned long long>(FTranscoder->GetFramesAwaitingKey()),
                      static_cast<unsigned long long>(FTranscoder->GetFramesPassedOver()),
                      static_cast<unsigned long long>(FTranscoder->GetFramesUnplaced()),
                      static_cast<unsigned long long>(FTranscoder->GetFramesFollowed()));
      }
      FVideoStreamID = TGUID{};
      video_stream = std::move(FVideoStream);
      FTranscoder.reset();
      FSink.reset();
    }
    // From this call on the engine delivers nothing more to the stream.
    if (IVqVideoMonitoringPtr monitoring = FClientVideoMonitoring.lock(); monitoring && video_stream) {
      monitoring->UnsubscribeVideoStream(video_stream);
    }
  }

  int32_t SetMobileFPS(const IVqDataPtr& data) override {
    std::lock_guard<std::mutex> g(FLock);
    if (!FTranscoder || !data || data->ReadString("Type") != "res") return -1;
    // Clamped by the transcoder; a new size starts a new group of pictures.
    FTranscoder->Resize(data->ReadInteger("Width", 0), data->ReadInteger("Height", 0));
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
          [weak](const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame, const TVqFrameDelivery& delivery) {
            if (auto self = weak.lock()) self->VideoStreamRead(stream, frame, delivery);
          },
          suMonitoring, 255, false, true);
    } catch (...) {
      if (FSharedData) FSharedData->ReleaseH265Slot(FSlotKey);
      FVideoStreamID = TGUID{};
      FTranscoder.reset();
      FSink.reset();
      FOnRead = nullptr;
      throw;
    }
  }

  void VideoStreamRead(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                       const TVqFrameDelivery& delivery) {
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
      if (FTranscoder) {
        ++FFramesIn;
        std::optional<TVqStreamRecord> record = Transcode(stream, frame, delivery);
        if (!record) return;
        ++FFramesSent;
        if (record->Shared) ++FFramesShared;
        data = std::move(record->Data);
        key_frame = record->KeyFrame;
        sink = FSink;
      } else {
        on_read = FOnRead;
      }
    }
    if (sink) {
      if (sink->WriteFrame(kStreamClassVideo, data, key_frame)) {
        // Looked at before written: nearly every frame finds both clear, and a store of either
        // would cost each frame a locked write.
        if (FUnboundSinceMs.load(std::memory_order_relaxed) != 0) FUnboundSinceMs = 0;
        if (FPhoneMissedRecord.load(std::memory_order_relaxed)) FPhoneMissedRecord = false;
      } else {
        if (sink->IsBound()) NoteDropped();
        NoteUnwritten(*sink);
      }
    } else if (on_read) {
      on_read(stream, frame, delivery);
    }
  }

  // The writer dropped a record of a bound phone (its queue was full): the writer drops every
  // frame until a key frame finds room, so the stream asks for one rather than leaving the
  // phone dark until its group's next one. Once a drop, until a record is written again: a phone
  // that stays stalled costs its group no more key frames.
  void NoteDropped() {
    if (FPhoneMissedRecord.exchange(true)) return;
    std::lock_guard<std::mutex> g(FLock);
    if (FTranscoder) FTranscoder->ClientMissedRecord();
  }

  // A phone whose stream session has closed while its login stays would keep this stream
  // decoding and encoding for nobody until it stops the stream or logs out: once the sink has
  // said unbound for kUnboundVideoStreamEndMs, the watch ends as a stop would end it. A write
  // dropped by the queue's rules, or a session bound again, starts the count anew.
  void NoteUnwritten(IVqFrameSink& sink) {
    if (sink.IsBound()) {
      FUnboundSinceMs = 0;
      return;
    }
    const uint64_t now = Clock().TickMs();
    uint64_t since = 0;
    if (FUnboundSinceMs.compare_exchange_strong(since, now)) return;
    if (now - since < kUnboundVideoStreamEndMs || FEndingUnbound.exchange(true)) return;
    if (FOnUnbound) FOnUnbound(shared_from_this());
  }

  // Under FLock: the record to send for the frame; nullopt when nothing is to be sent.
  std::optional<TVqStreamRecord> Transcode(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                           const TVqFrameDelivery& delivery) {
    if (frame->GetFrameType() == vftImage && frame->GetIsKeyFrame() && FZonesSource) {
      // Masks follow the camera's zones and the user's rights as they are now; a change shows
      // from a key frame on.
      if (std::optional<TVqMaskArray> zones = FZonesSource()) FPrivacyZones = std::move(*zones);
    }
    return FTranscoder->Transcode(stream, frame, delivery.ReplayedBeforeTheNewest(), FPrivacyZones);
  }

  // Weak: the relay alone owns the engine and lets it go on the client's thread. A stream held
  // by a frame in flight could otherwise end the engine on the engine's own thread.
  const std::weak_ptr<IVqVideoMonitoring> FClientVideoMonitoring;
  const TUnboundEvent FOnUnbound;
  std::atomic<uint64_t> FUnboundSinceMs{0};  // tick of the first write found unbound; 0: bound
  std::atomic<bool> FEndingUnbound{false};
  std::atomic<bool> FPhoneMissedRecord{false};  // a record dropped since the last one written
  std::mutex FLock;  // everything below
  IVqVideoStreamPtr FVideoStream;
  TGUID FVideoStreamID;  // null: no active stream
  TVqMaskArray FPrivacyZones;
  TVqPrivacyZonesSource FZonesSource;
  std::unique_ptr<TVqStreamTranscoder> FTranscoder;  // null: the second form (or ended)
  // For the log at the end.
  unsigned long long FFramesIn = 0, FFramesSent = 0, FFramesShared = 0;
  IVqFrameSinkPtr FSink;
  TVqVideoStreamReadEvent FOnRead;
  IVqGatewayClientSharedVideoDataPtr FSharedData;
  // This stream's own H.265 slot record. Not the stream ID: a stop and a start on one ID may
  // overlap, and the ending stream must not release the record of the one that replaces it.
  TGUID FSlotKey;
};
using TVqGatewayClientVideoStreamPtr = std::shared_ptr<TVqGatewayClientVideoStream>;

class TVqGatewayClientVideoMonitoring final : public IVqGatewayClientVideoMonitoring,
                                              public std::enable_shared_from_this<TVqGatewayClientVideoMonitoring> {
 public:
  explicit TVqGatewayClientVideoMonitoring(IVqVideoMonitoringPtr monitoring)
      : FSharedData(CreateGatewayClientSharedVideoData()), FClientVideoMonitoring(std::move(monitoring)) {
    // No bandwidth figure: the site's servers are not asked to fit the streams into one, and
    // their replies are not asked for compressed.
    if (FClientVideoMonitoring) FClientVideoMonitoring->SetBandwidthInKbps(-1);
  }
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
    auto stream = std::make_shared<TVqGatewayClientVideoStream>(FClientVideoMonitoring, EndWhenUnbound(stream_id));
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
    auto stream = std::make_shared<TVqGatewayClientVideoStream>(FClientVideoMonitoring, nullptr);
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

  // True when the ID's entry was this stream.
  bool Remove(const TGUID& stream_id, const TVqGatewayClientVideoStreamPtr& stream) {
    std::lock_guard<std::mutex> g(FListLock);
    auto it = FList.find(stream_id);
    if (it == FList.end() || it->second != stream) return false;
    FList.erase(it);
    return true;
  }

  // The end of a phone's stream whose session has gone, off the engine's thread (which the
  // unsubscription waits for). Only the stream that found itself unbound ends: a newer stream
  // under the same ID is left alone.
  TVqGatewayClientVideoStream::TUnboundEvent EndWhenUnbound(const TGUID& stream_id) {
    std::weak_ptr<TVqGatewayClientVideoMonitoring> weak_relay = weak_from_this();
    return [weak_relay, stream_id](const TVqGatewayClientVideoStreamPtr& stream) {
      TVqDelayedProcessThread* delayed = DelayedProcessThread();
      if (!delayed) return;
      std::weak_ptr<TVqGatewayClientVideoStream> weak_stream = stream;
      delayed->AddAnonymProc(0, [weak_relay, weak_stream, stream_id] {
        auto relay = weak_relay.lock();
        auto stream = weak_stream.lock();
        if (!relay || !stream || !relay->Remove(stream_id, stream)) return;
        DebugPrintFmt("Video stream %s: the phone's stream session has been closed for %llu s, the stream ends",
                      GUIDToString(stream_id).c_str(),
                      static_cast<unsigned long long>(kUnboundVideoStreamEndMs / 1000));
        stream->UnsubscribeVideoStream();
      });
    };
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
    // Its site links would not open: the phone is told what a login is told at the limit, at
    // once, where it got a start that no frame followed, or no answer within its time-out.
    if (FService.WatchFindsNoDescriptors()) throw EVqSite(kGatewayOutOfDescriptorsRefusal);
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
    // By reference: the client stops this component, ending its streams, before its cameras go.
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
