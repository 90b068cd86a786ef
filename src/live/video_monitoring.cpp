#include "live/video_monitoring.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"
#include "core/rate_limited_line.h"
#include "core/threads/async_call.h"
#include "core/threads/delayed_process_thread.h"
#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "live/reader_backlog.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace vq {
namespace {

// The engine whose process-thread command runs on this thread: a hand-off from the command's
// worker to the engine's destructor, which cannot wait for itself.
thread_local const void* t_running_engine_command = nullptr;
// The engine whose OnRead runs on this thread now (it holds the engine meanwhile).
thread_local TVqVideoMonitoring* t_reading_engine = nullptr;

// Names the engine of OnRead for what it calls on this thread, and the one before it after.
class TReadingEngineScope {
 public:
  explicit TReadingEngineScope(TVqVideoMonitoring* engine) : previous_(t_reading_engine) { t_reading_engine = engine; }
  ~TReadingEngineScope() { t_reading_engine = previous_; }
  TReadingEngineScope(const TReadingEngineScope&) = delete;
  TReadingEngineScope& operator=(const TReadingEngineScope&) = delete;

 private:
  TVqVideoMonitoring* const previous_;
};

const char* UsageName(TVqStreamUsageType usage) {
  switch (usage) {
    case suMonitoring:
      return "suMonitoring";
    case suMonitoringLow:
      return "suMonitoringLow";
    default:
      return "suRecording";
  }
}

int UsageIndex(TVqStreamUsageType usage) {
  return usage == suMonitoring ? 0 : usage == suMonitoringLow ? 1 : 2;
}

TVqVideoStreamParams StreamParams(const TGUID& site_id, const TGUID& camera_id, int32_t target_width,
                                  int32_t target_height, TVqStreamUsageType usage, uint8_t priority,
                                  bool skip_if_system_overloaded, bool skip_pre_alarm_frames) {
  TVqVideoStreamParams p;
  p.SiteID = site_id;
  p.CameraID = camera_id;
  p.TargetWidth = target_width;
  p.TargetHeight = target_height;
  p.Usage = usage;
  p.Priority = priority;
  p.SkipIfSystemOverloaded = skip_if_system_overloaded;
  p.SkipPreAlarmFrames = skip_pre_alarm_frames;
  return p;
}

}  // namespace

std::string StreamUsageName(TVqStreamUsageType usage) { return UsageName(usage); }

// ---- Camera session ----------------------------------------------------------------------------

TVqCameraSession::TVqCameraSession(const TVqCameraSubItemPtr& sub_item, const std::string& camera_name)
    : FSubItem(sub_item), FEngine(sub_item->Engine()) {
  sub_item->SetCameraName(camera_name);
}

TVqCameraSession::~TVqCameraSession() = default;

void TVqCameraSession::Start() {
  auto engine = FEngine.lock();
  if (!engine) throw EVqVideoMonitoringException("The video monitoring has ended");
  if (!engine->IsRealTimeMonitoringSupported(FSubItem->GetCameraID())) {
    throw EVqVideoMonitoringException("Real-time monitoring is not supported on this camera");
  }
  NewStreamID();
}

void TVqCameraSession::Stop(bool force_drop_connection) {
  try {
    CloseStream(force_drop_connection);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  SetStreamID(TGUID{});
}

void TVqCameraSession::NewStreamID() { SetStreamID(CreateGUID()); }

TGUID TVqCameraSession::GetStreamID() const {
  auto engine = FEngine.lock();
  if (!engine) return FStreamID;
  std::lock_guard<std::mutex> g(engine->StreamListLock());
  return FStreamID;
}

void TVqCameraSession::SetStreamID(const TGUID& stream_id) {
  auto engine = FEngine.lock();
  if (!engine) {
    FStreamID = stream_id;
    return;
  }
  std::lock_guard<std::mutex> g(engine->StreamListLock());
  if (!FStreamID.IsNull()) engine->UnregisterStream(FStreamID);
  FStreamID = stream_id;
  if (!FStreamID.IsNull()) engine->RegisterStream(FStreamID, FSubItem);
}

// ---- Sub-stream ------------------------------------------------------------------------------

TVqCameraSubItem::TVqCameraSubItem(const std::weak_ptr<TVqVideoMonitoring>& engine, const TGUID& site_id,
                                   const TGUID& camera_id, TVqStreamUsageType usage,
                                   std::shared_ptr<std::string> camera_name, std::shared_ptr<std::mutex> camera_name_lock)
    : FEngine(engine),
      FEngineIdentity(engine.lock().get()),
      FSiteID(site_id),
      FCameraID(camera_id),
      FUsage(usage),
      FCameraName(std::move(camera_name)),
      FCameraNameLock(std::move(camera_name_lock)),
      FLastSpeedTick(GetTickCount() + 3000),
      FPool(CreateVideoFramePool()) {
  FIFrameDistanceMeter.Create();
}

TVqCameraSubItem::~TVqCameraSubItem() {
  std::shared_ptr<TVqEcoEventThread<ReadItem>> reader;
  {
    std::lock_guard<std::mutex> g(FThreadLock);
    reader.swap(FReader);
    FReaderOnce.store(nullptr, std::memory_order_release);
  }
  if (reader && reader->IsCurrentThread()) {
    // Let go on its own reader (a frame in flight held the last reference): the reader cannot
    // wait for itself to end. It stops after this pass; the pool waits for that and frees it.
    reader->Terminate();
    CallProcedureAsync([reader] { reader->Shutdown(); });
  } else if (reader) {
    reader->Shutdown();
  }
  FLastReferenceFrames.Clear();
}

std::string TVqCameraSubItem::GetCameraName() const {
  std::lock_guard<std::mutex> g(*FCameraNameLock);
  return *FCameraName;
}

void TVqCameraSubItem::SetCameraName(const std::string& name) {
  std::lock_guard<std::mutex> g(*FCameraNameLock);
  *FCameraName = name;
}

TGUID TVqCameraSubItem::GetStreamID() const {
  TVqCameraSessionPtr session = GetSession();
  return session ? session->GetStreamID() : TGUID{};
}

TVqCameraSessionPtr TVqCameraSubItem::GetSession() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FSession;
}

bool TVqCameraSubItem::HasSession() const { return GetSession() != nullptr; }

std::pair<int32_t, int32_t> TVqCameraSubItem::GetTargetResolution() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FTargetResolution;
}

std::vector<TGUID> TVqCameraSubItem::GetMotionInfoEnabled() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FMotionInfoEnabled;
}

size_t TVqCameraSubItem::GetStreamCount() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FStreams.size();
}

int32_t TVqCameraSubItem::GetAttemptCounter() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FAttemptCounter;
}

int32_t TVqCameraSubItem::GetWaitInSeconds() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FWaitInSeconds;
}

void TVqCameraSubItem::AddStream(const std::shared_ptr<TVqVideoStream>& stream) {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // Descending priority; equal priorities keep the order of subscription.
    auto it = FStreams.end();
    while (it != FStreams.begin() && (*std::prev(it))->GetPriority() < stream->GetPriority()) --it;
    FStreams.insert(it, stream);
    stream->SetCameraName(GetCameraName());
    // Both under the lock: the reader takes its list of subscribers under it too, so its first
    // delivery to the newcomer comes after the replay and never beside it.
    ReplayTo(stream);
    PublishStreams();
  }
  UpdateTargetResolution();
  UpdateMotionInfo();
  Start();
}

bool TVqCameraSubItem::RemoveStream(const std::shared_ptr<TVqVideoStream>& stream) {
  bool empty;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = std::find(FStreams.begin(), FStreams.end(), stream);
    if (it != FStreams.end()) {
      FStreams.erase(it);
      PublishStreams();
    }
    empty = FStreams.empty();
    if (empty) {
      FLastReferenceFrames.Clear();
      FIFrameDistanceMeter.Create();
      FLastVideoFrame.reset();
      FLostFrame.reset();
    }
  }
  UpdateTargetResolution();
  return empty;
}

void TVqCameraSubItem::PublishStreams() { FDeliveryStreams = std::make_shared<const TStreamList>(FStreams); }

void TVqCameraSubItem::UpdateTargetResolution() {
  if (FUsage == suRecording) return;
  bool changed = false;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    std::pair<int32_t, int32_t> best{0, 0};
    int64_t best_count = 0;
    for (const auto& s : FStreams) {
      if (s->GetTargetPixelCount() > best_count) {
        best_count = s->GetTargetPixelCount();
        best = {s->GetTargetWidth(), s->GetTargetHeight()};
      }
    }
    changed = best != FTargetResolution;
    FTargetResolution = best;
  }
  if (!changed) return;
  if (auto engine = FEngine.lock()) engine->ResolutionOrBandwidthChanged(false);
}

void TVqCameraSubItem::UpdateMotionInfo() {
  std::vector<TGUID> ids;
  TVqCameraSessionPtr session;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (const auto& s : FStreams) {
      for (const TGUID& id : s->GetMotionInfos()) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    FMotionInfoEnabled = ids;
    session = FSession;
  }
  auto engine = FEngine.lock();
  if (!session || !engine) return;
  // The session tells the server: on the pool, never on the engine's queue.
  engine->RunOnPool("TVqVideoMonitoring.UpdateMotionInfo", [session, ids](TVqVideoMonitoring&) {
    session->UpdateMotionInfo(ids);
  });
}

void TVqCameraSubItem::Start() {
  auto engine = FEngine.lock();
  if (!engine || !engine->Started() || !engine->IsRealTimeMonitoringSupported(FCameraID)) return;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FSession || FStarting || FStreams.empty()) return;
    FStarting = true;
  }
  auto self = shared_from_this();
  try {
    engine->RunOnPool("TVqVideoMonitoring.StartCameraSession", [self](TVqVideoMonitoring&) { self->StartOnPool(); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      FStarting = false;
    }
    ReconnectNeeded(false, nullptr);
  }
}

void TVqCameraSubItem::StartOnPool() {
  auto engine = FEngine.lock();
  TVqCameraSessionPtr session;
  try {
    if (!engine || !engine->Started()) throw EVqVideoMonitoringException("The video monitoring is stopped");
    session = engine->CreateCameraSession(shared_from_this());
    bool keep = false;
    uint64_t started_at = 0;
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      FStarting = false;
      keep = session && !FSession && !FStreams.empty() && engine->Started();
      if (keep) {
        FSession = session;
        FFrameReceived = false;
        FFirstFrameTick = 0;
        FAwaitKeyFrame = true;
        FTimeRule.Restart();
        started_at = Clock().TickMs();
        FLastActivityTick = started_at;
      }
    }
    if (!keep) {
      if (session) session->Stop(true);
      return;
    }
    engine->SessionStarted(started_at);
    UpdateMotionInfo();
    session->Start();
  } catch (const std::exception& e) {
    DebugPrintFmt("TCameraSubItem.Start %s/%s: %s", GetCameraName().c_str(), UsageName(FUsage), ExceptionMsg(e).c_str());
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      FStarting = false;
    }
    if (engine && engine->Started()) ReconnectNeeded(false, session);
  }
}

void TVqCameraSubItem::StopDirect(bool force_drop_connection) {
  TVqCameraSessionPtr taken;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    taken.swap(FSession);
    if (!taken) return;
    FFrameIDResyncRequired = true;
    FLastReferenceFrames.Clear();
    FIFrameDistanceMeter.Create();
  }
  auto engine = FEngine.lock();
  if (!engine) {
    taken->Stop(force_drop_connection);
    return;
  }
  try {
    engine->RunOnPool("TVqVideoMonitoring.StopCameraSession",
                      [taken, force_drop_connection](TVqVideoMonitoring&) { taken->Stop(force_drop_connection); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    taken->Stop(force_drop_connection);
  }
}

void TVqCameraSubItem::SetWaitFromCounter() { FWaitInSeconds = TVqVideoMonitoring::WaitForAttempt(FAttemptCounter); }

void TVqCameraSubItem::ReconnectNeeded(bool connection_lost, const TVqCameraSessionPtr& session) {
  DebugPrint(connection_lost ? "TCameraSubItem.ReconnectNeeded: Connection LOST"
                             : "TCameraSubItem.ReconnectNeeded: Connect FAILED");
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (session && FSession != session) return;  // that session was ended already, or a later one runs
    // Only a stream that had been delivering for a while starts the schedule again; one that
    // drops at once, or never delivered, counts as a failed start.
    const uint64_t now = Clock().TickMs();
    const bool stable =
        connection_lost && FFirstFrameTick != 0 && now - FFirstFrameTick >= TVqVideoMonitoring::kStableStreamMs;
    if (stable) {
      FAttemptCounter = 1;
    } else if (FAttemptCounter < INT32_MAX) {
      ++FAttemptCounter;
    }
    SetWaitFromCounter();
  }
  StopDirect(true);
  if (auto engine = FEngine.lock()) engine->ScheduleReconnect(FCameraID, FUsage);
}

bool TVqCameraSubItem::CountDownWait() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return --FWaitInSeconds <= 0;
}

uint64_t TVqCameraSubItem::SilentFromMs(uint64_t limit_ms) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FSession ? FLastActivityTick.load() + limit_ms : UINT64_MAX;
}

void TVqCameraSubItem::EnsureReader() {
  if (FReader) return;
  std::weak_ptr<TVqCameraSubItem> weak = weak_from_this();
  FReader = TVqEcoEventThread<ReadItem>::Create(
      "TVqVideoMonitoring.TReaderThread (" + GetCameraName() + ")",
      [weak](const ReadItem& item) {
        auto self = weak.lock();
        if (!self) return;
        self->FLastThreadID.store(GetCurrentThreadID(), std::memory_order_relaxed);
        try {
          if (item.ConnectionLost) {
            self->SendLossOfSignalFrame();
          } else if (item.Backlog != self->FBacklog.load(std::memory_order_acquire) && IsVideoPacket(item.Data)) {
            // Taken before a key frame that came since: the stream goes on from that one.
          } else {
            self->FLastTakenTick.store(item.Tick, std::memory_order_relaxed);
            self->OnRead(item.Data, item.Tick);
          }
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      },
      nullptr, kReaderQueueLimit);
  FReaderOnce.store(FReader.get(), std::memory_order_release);
}

void TVqCameraSubItem::AddStreamData(const TVqStreamData& data, uint64_t tick_ms) {
  // Only the first packet needs the locked exchange; the others find the flag set.
  if (!FFrameReceived.load(std::memory_order_relaxed) && !FFrameReceived.exchange(true)) {
    DebugPrintProcMsgFmt("FIRST FRAME SiteID=%s Camera=%s/%s (%s)", GUIDToString(FSiteID).c_str(),
                         GetCameraName().c_str(), UsageName(FUsage), GUIDToString(FCameraID).c_str());
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FFirstFrameTick == 0) FFirstFrameTick = tick_ms;
  }
  FLastActivityTick.store(tick_ms, std::memory_order_relaxed);
  // Made once and kept until this sub-stream ends, which it cannot while a packet is added:
  // the lock and a counted reference are needed only for the first packet.
  TVqEcoEventThread<ReadItem>* reader = FReaderOnce.load(std::memory_order_acquire);
  if (!reader) {
    std::lock_guard<std::mutex> g(FThreadLock);
    EnsureReader();
    reader = FReader.get();
  }
  const int32_t waiting = reader->GetCount();
  const auto now = static_cast<uint32_t>(tick_ms);  // GetTickCount's
  uint32_t behind = 0;
  if (waiting == 0) {
    FQueueStartTick.store(now, std::memory_order_relaxed);
  } else {
    behind = std::min(now - FQueueStartTick.load(std::memory_order_relaxed),
                      now - FLastTakenTick.load(std::memory_order_relaxed));
  }
  bool caught_up = false;
  if (waiting > kReaderDropLimit || behind > kMaxReaderLagMs) {
    if (IsKeyFramePacket(data)) {
      CatchUp(*reader, behind, now);
      caught_up = true;
    } else if (waiting > kReaderDropLimit) {
      // The packet is lost: the frames after it must wait for a key frame.
      FDropping = true;
      return;
    } else if (behind > kMaxReaderBacklogMs) {
      if (!FDropping.exchange(true)) LogReaderBehind(behind);
      return;
    }
  }
  if (waiting == kReaderDropLimit && !caught_up) {
    DebugPrintProcMsgFmt("!!! FRAME BUFFER FULL - DROP FRAME !!! ThreadID=%d SiteID=%s Camera=%s/%s (%s)",
                         static_cast<int>(FLastThreadID.load(std::memory_order_relaxed)),
                         GUIDToString(FSiteID).c_str(), GetCameraName().c_str(), UsageName(FUsage),
                         GUIDToString(FCameraID).c_str());
  }
  // While the subscribers take frames quickly the session's own reader hands them over, one
  // wake-up a frame fewer; a slow subscriber's frames queue for the sub-stream's reader, so the
  // session goes on reading and the queue's limit sheds them.
  reader->AddItemOrRunHere(ReadItem{data, false, now, FBacklog.load(std::memory_order_relaxed)});
}

void TVqCameraSubItem::CatchUp(TVqEcoEventThread<ReadItem>& reader, uint32_t behind_ms, uint32_t now) {
  // Only this session's link reader adds packets: the count moves before the key frame is queued.
  FBacklog.fetch_add(1, std::memory_order_acq_rel);
  const int32_t dropped = reader.RemoveQueued([](const ReadItem& item) { return IsVideoPacket(item.Data); });
  // The reader's lag is measured from the key frame on.
  FQueueStartTick.store(now, std::memory_order_relaxed);
  FLastTakenTick.store(now, std::memory_order_relaxed);
  LogReaderCaughtUp(behind_ms, dropped, FSiteID, FCameraID, GetCameraName(), UsageName(FUsage));
}

void TVqCameraSubItem::LogReaderBehind(uint32_t behind_ms) {
  // Every subscription of an overloaded machine falls behind at once: one line a second.
  static std::mutex lock;
  static TRateLimitedLine line;
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    if (!line.Due(1, count)) return;
  }
  DebugPrintProcMsgFmt("Reader %u ms behind, packets dropped until its next key frame: SiteID=%s Camera=%s/%s (%s); "
                       "%llu sub-streams began dropping since the last such line",
                       behind_ms, GUIDToString(FSiteID).c_str(), GetCameraName().c_str(), UsageName(FUsage),
                       GUIDToString(FCameraID).c_str(), static_cast<unsigned long long>(count));
}

void TVqCameraSubItem::AddConnectionLost() {
  std::lock_guard<std::mutex> g(FThreadLock);
  EnsureReader();
  FReader->AddItem(ReadItem{TVqStreamData{}, true, GetTickCount()});
}

void TVqCameraSubItem::OnRead(const TVqStreamData& data, uint32_t queued_tick) {
  if (data.StreamClass == "VideoMonitoring") {
    OnMonitoringCommand(data);
    return;
  }
  if (data.StreamClass != "Video" || !data.Data) return;
  IVqVideoFramePtr frame;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FStreams.empty()) return;
    const uint32_t now = GetTickCount();
    frame = ReadFrame(data, now);
    if (!frame || !AdmitFrame(frame, now, queued_tick)) return;
  }
  NotifyVideoRead(frame);
}

void TVqCameraSubItem::OnMonitoringCommand(const TVqStreamData& data) {
  const IVqDataPtr& record = data.Data;
  if (!record || record->ReadString("Command") != "StopVideoMonitoringTCP" || data.StreamID != GetStreamID()) return;
  DebugPrintProcMsgFmt("STOP received: Camera=%s/%s", GetCameraName().c_str(), UsageName(FUsage));
  SendLossOfSignalFrame();
  if (record->ReadGUID("CameraID") != FCameraID) return;
  if (TVqCameraSessionPtr session = GetSession()) ReconnectNeeded(true, session);
}

IVqVideoFramePtr TVqCameraSubItem::ReadFrame(const TVqStreamData& data, uint32_t now) {
  int32_t speed = FBandwidthMeter.AddInt32(data.MessageSize);
  if (TickDiff(now, FLastSpeedTick) < 0) speed = 300000;
  if (TickDiff(now, FFpsTick) >= 1000) {
    FFps = static_cast<double>(FFramesInSecond) * 1000.0 / std::max<int32_t>(TickDiff(now, FFpsTick), 1);
    FFramesInSecond = 0;
    FFpsTick = now;
  }
  ++FFramesInSecond;
  if (FDropping.load(std::memory_order_relaxed) && FDropping.exchange(false)) {
    FAwaitKeyFrame = true;
    FLastReferenceFrames.Clear();
  }
  TVqLiveFrameReadParams params;
  params.Pool = FPool;
  params.LastReferenceFrames = &FLastReferenceFrames;
  params.DefaultImageTime = data.FrameTime;
  params.ExpectedFrameID = ExpectedFrameID();
  params.FrameIDResyncRequired = FFrameIDResyncRequired;
  params.CurrentSize = data.MessageSize;
  params.CurrentSpeedInBps = speed;
  params.CurrentFPS = FFps;
  params.PreviousFrame = FLastVideoFrame;
  TVqLiveFrameReadResult read;
  try {
    read = ReadVideoFrameFromStream(data.Data, params);
  } catch (const std::exception& e) {
    // A record we cannot read breaks the reference chain like a lost packet.
    DebugPrintProcException(e);
    FAwaitKeyFrame = true;
    return nullptr;
  }
  FLastSpeedTick = now;
  if (read.SiteID != FSiteID || read.CameraID != FCameraID) return nullptr;
  return read.Frame;
}

bool TVqCameraSubItem::AdmitFrame(const IVqVideoFramePtr& frame, uint32_t now, uint32_t queued_tick) {
  if (frame->GetFrameType() != vftImage) return true;
  const bool pre_alarm = frame->GetIsPreAlarmFrame();
  if (FFrameIDResyncRequired) {
    FFrameIDResyncRequired = false;
    FLastFrameID = frame->GetFrameID();
  } else if (!pre_alarm) {
    // A frame ID beyond the next one means frames were lost on the way.
    if (frame->GetFrameID() != ExpectedFrameID()) {
      FAwaitKeyFrame = true;
      FLastReferenceFrames.Clear();
    }
    FLastFrameID = frame->GetFrameID();
  }
  if (frame->GetIsKeyFrame()) {
    if (!pre_alarm) FAwaitKeyFrame = false;
  } else if ((!pre_alarm && (FAwaitKeyFrame || !frame->GetReferenceFrame())) || FLostFrame) {
    return false;
  }
  const IVqMemPtr payload = frame->GetFrame();
  if (static_cast<uint32_t>(now - queued_tick) > kMaxPacketAgeMs || !payload || payload->GetSize() == 0) {
    if (frame->GetIsReferenceFrame() && !pre_alarm) FLastReferenceFrames.DropReferenceFrame(frame->GetTemporalID());
    return false;
  }
  return true;
}

TVqVideoMonitoring* TVqCameraSubItem::EngineOnThisThread() const {
  TVqVideoMonitoring* engine = t_reading_engine;
  return engine && engine == FEngineIdentity ? engine : nullptr;
}

void TVqCameraSubItem::NotifyVideoRead(const IVqVideoFramePtr& frame) {
  // Held only when this thread's OnRead does not hold the engine already.
  std::shared_ptr<TVqVideoMonitoring> held;
  TVqVideoMonitoring* engine = EngineOnThisThread();
  if (!engine) {
    held = FEngine.lock();
    engine = held.get();
  }
  std::shared_ptr<const TStreamList> snapshot;
  const bool image = frame->GetFrameType() == vftImage;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (!FSession && image) return;
    if (!frame->GetIsPreAlarmFrame()) {
      // Set while the frame is still this reader's alone: once it is the last frame or a
      // reference below, other threads read its fields without a lock.
      FTimeRule.Move(*TVqVideoFrame::From(frame));
      if (image) {
        FLastVideoFrame.reset();
        if (FLostFrame) {
          FLastReferenceFrames.Clear();
          FIFrameDistanceMeter.AddLostFrame();
          FLostFrame.reset();
        }
        if (frame->GetIsKeyFrame()) {
          FLastReferenceFrames.Clear();
          FIFrameDistanceMeter.AddIFrame(frame->GetImageTime());
        } else {
          if (!FIFrameDistanceMeter.HasIFrame()) return;
          if (FIFrameDistanceMeter.AddNonIFrameAndGetLogImproperIFrameIsRequired(frame->GetImageTime())) {
            if (engine) engine->LogImproperIFrameDistance(FCameraID, 1);
          }
        }
        if (frame->GetIsReferenceFrame() || frame->GetIsKeyFrame()) {
          if (FIFrameDistanceMeter.FIFrameDistance >= TIFrameDistanceMeter::kImproperDistance) {
            FLastReferenceFrames.DropReferenceFrame(frame->GetTemporalID());
          } else {
            FLastReferenceFrames.SetReferenceFrame(frame);
          }
        }
        FLastVideoFrame = frame;
      } else {
        if (FLostFrame && FLostFrame->GetFrameType() == frame->GetFrameType() &&
            FLostFrame->GetLossType() == frame->GetLossType()) {
          return;
        }
        FLostFrame = frame;
      }
      FTimeRule.Passed(*frame);
    }
    snapshot = FDeliveryStreams;
  }
  const bool overloaded = Clock().UTCNow() - frame->GetImageTime() > kOverloadedMs;
  try {
    if (engine) engine->BeforeNotifyVideoRead(FCameraID, FUsage, frame);
    // Lowest priority first; among equals the latest subscriber first.
    for (auto it = snapshot->rbegin(); it != snapshot->rend(); ++it) DeliverOne(*it, frame, overloaded);
    if (engine) engine->AfterNotifyVideoRead(FCameraID, FUsage, frame);
  } catch (const EVqVideoMonitoringDropFrame&) {
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
  }
}

void TVqCameraSubItem::DeliverOne(const std::shared_ptr<TVqVideoStream>& stream, const IVqVideoFramePtr& frame,
                                  bool overloaded, const TVqFrameDelivery& delivery) {
  // Asked for every frame of every subscriber: the name is copied only while it is missing.
  if (!stream->HasCameraName()) stream->SetCameraName(GetCameraName());
  stream->DeliverFrame(frame, overloaded, delivery);
}

void TVqCameraSubItem::ReplayTo(const std::shared_ptr<TVqVideoStream>& stream) {
  // Newest first: the last frame and the references it depends on; a frame without a known
  // picture size ends the chain there (it and older ones cannot be decoded).
  std::vector<IVqVideoFramePtr> chain;
  for (IVqVideoFramePtr f = FLastVideoFrame; f; f = f->GetReferenceFrame()) {
    if (f->GetOriginalWidth() == 0) {
      chain.clear();
      break;
    }
    chain.push_back(f);
  }
  TVqFrameDelivery delivery{.Replay = true, .ReplayFramesFollowing = static_cast<int32_t>(chain.size())};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    --delivery.ReplayFramesFollowing;
    DeliverOne(stream, *it, true, delivery);
  }
  if (FLostFrame) DeliverOne(stream, FLostFrame, true, TVqFrameDelivery{.Replay = true});
}

void TVqCameraSubItem::SendLossOfSignalFrame() {
  TVqVideoFramePtr frame = TVqVideoFrame::From(FPool->GetVideoFrame());
  frame->FImageTime = Clock().UTCNow();
  frame->FFrameType = vftLossOfSignal;
  auto engine = FEngine.lock();
  frame->FLossType = engine ? engine->DefaultLossType() : vflLossOfServer;
  frame->FIsReferenceFrame = false;
  frame->FIsKeyFrame = false;
  NotifyVideoRead(frame);
}

// ---- Camera item -----------------------------------------------------------------------------

TVqCameraItem::TVqCameraItem(const std::weak_ptr<TVqVideoMonitoring>& engine, const TGUID& site_id,
                             const TGUID& camera_id)
    : FEngine(engine), FSiteID(site_id), FCameraID(camera_id) {
  auto name = std::make_shared<std::string>();
  auto lock = std::make_shared<std::mutex>();
  const TVqStreamUsageType usages[3] = {suMonitoring, suMonitoringLow, suRecording};
  for (int i = 0; i < 3; ++i) {
    FSubItems[i] = std::make_shared<TVqCameraSubItem>(engine, site_id, camera_id, usages[i], name, lock);
  }
}

TVqCameraItem::~TVqCameraItem() { Stop(); }

const TVqCameraSubItemPtr& TVqCameraItem::GetStream(TVqStreamUsageType usage) const {
  return FSubItems[UsageIndex(usage)];
}

void TVqCameraItem::Start() {
  for (auto& s : FSubItems) s->Start();
}

void TVqCameraItem::Stop() {
  for (auto& s : FSubItems) s->StopDirect(true);
}

// ---- Engine ----------------------------------------------------------------------------------

int32_t TVqVideoMonitoring::WaitForAttempt(int32_t attempt_counter) {
  if (attempt_counter <= 15) return 4;
  if (attempt_counter <= 30) return 10;
  if (attempt_counter <= 40) return 30;
  return 60;
}

TVqVideoMonitoring::TVqVideoMonitoring(TVqVideoFrameLossType default_loss_type)
    : FDefaultLossType(default_loss_type) {
  const void* self = this;
  FProcessThread = TVqEcoEventThread<std::function<void()>>::Create(
      "TVqVideoMonitoring.TProcessThread",
      [this, self](const std::function<void()>& command) {
        // Kept after the command: the batch that held it is let go later on this same worker.
        FProcessThreadID.store(std::this_thread::get_id());
        t_running_engine_command = self;
        try {
          command();
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
        t_running_engine_command = nullptr;
      },
      nullptr, kProcessQueueLimit);
}

TVqVideoMonitoring::~TVqVideoMonitoring() {
  DebugPrint("TVqVideoMonitoring.Destroying...");
  StopEngine(false);
  {
    std::lock_guard<std::mutex> g(FCameraListLock);
    FCameraList.clear();
  }
  if (t_running_engine_command == this || FProcessThreadID.load() == std::this_thread::get_id()) {
    // The last reference went inside one of our own commands, or with the batch of commands
    // after them, on the queue's worker: it cannot wait for itself, so it is let go on the pool.
    // (A worker of the pool that ran our queue earlier and now runs something else takes this
    // way too; it waits for nothing, which costs nothing.)
    // The pool's task holds the only reference: one kept here as well could be the last when
    // that task ran first, and its release would wait for this very thread, for ever.
    FProcessThread->Terminate();
    CallProcedureAsync([process = std::move(FProcessThread)] {});
  } else {
    FProcessThread->Shutdown();
  }
  DebugPrint("TVqVideoMonitoring.Destroyed");
}

void TVqVideoMonitoring::StopEngine(bool wait) {
  FStarted = false;
  std::vector<TVqCameraItemPtr> items;
  {
    std::lock_guard<std::mutex> g(FCameraListLock);
    for (auto it = FCameraList.rbegin(); it != FCameraList.rend(); ++it) items.push_back(it->second);
    FCameraList.clear();
  }
  for (auto& item : items) item->Stop();
  items.clear();
  std::shared_ptr<std::function<void()>> call;
  {
    std::lock_guard<std::mutex> g(FReconnectLock);
    FReconnectTerminated = true;
    FWaiting.clear();
    FTickWork->Waiting = false;
    call.swap(FReconnectCall);
  }
  // A tick already due is counted in FThreadCounter: Stop waits for it below, and one that
  // runs later finds its run over (or, after the destructor, the engine gone).
  if (TVqDelayedProcessThread* delayed = call ? DelayedProcessThread() : nullptr) delayed->RemoveAnonymProc(call);
  if (wait) FThreadCounter->WaitFor(0xFFFFFFFFu);
}

void TVqVideoMonitoring::Start() {
  std::lock_guard<std::mutex> g(FReconnectLock);
  FStarted = true;
  if (!FReconnectTerminated) return;
  FReconnectTerminated = false;
  ++FReconnectRun;
  ArmReconnectTickLocked();
}

void TVqVideoMonitoring::ArmReconnectTickLocked() {
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  if (!delayed) return;  // the runtime has ended
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  FReconnectCall = std::make_shared<std::function<void()>>([weak, run = FReconnectRun] {
    if (auto self = weak.lock()) self->OnReconnectTick(run);
  });
  // A tick with nothing to do waits another second on the delayed-procedure thread (a second
  // after it was due, on that thread's grid of 50 ms), as one that ran its step at once would.
  if (!delayed->AddAnonymProcWhen(kReconnectTickMs, FReconnectCall, [work = FTickWork] { return work->Due(); },
                                  kReconnectTickMs, FThreadCounter)) {
    FReconnectCall = nullptr;
  }
}

bool TVqVideoMonitoring::TTickWork::Due() const {
  return Waiting.load() || SecondTick.load() || Clock().TickMs() >= SilenceFromMs.load();
}

void TVqVideoMonitoring::TTickWork::SessionSilentFrom(uint64_t tick_ms) {
  uint64_t from = SilenceFromMs.load();
  while (tick_ms < from && !SilenceFromMs.compare_exchange_weak(from, tick_ms)) {
  }
}

void TVqVideoMonitoring::SessionStarted(uint64_t tick_ms) { FTickWork->SessionSilentFrom(tick_ms + kNoFrameTimeoutMs); }

void TVqVideoMonitoring::RequestSecondTick() { FTickWork->SecondTick = true; }

void TVqVideoMonitoring::Stop() { StopEngine(true); }

void TVqVideoMonitoring::Queue(std::function<void()> command) {
  FProcessThread->AddItem(std::move(command));
  FProcessThread->WakeUp();
}

void TVqVideoMonitoring::RunOnPool(const std::string& name, std::function<void(TVqVideoMonitoring&)> work) {
  std::shared_ptr<TVqVideoMonitoring> self = shared_from_this();
  TVqAsyncCallOptions options;
  options.Counter = FThreadCounter;
  options.ThreadName = name;
  CallProcedureAsync([self, work = std::move(work)] { work(*self); }, options);
}

int32_t TVqVideoMonitoring::GetInboundSpeedInBps() {
  if (TickDiff(GetTickCount(), FInboundSpeedTick.load()) >= 3000) return 0;
  return FInboundSpeedInBps.load();
}

void TVqVideoMonitoring::SetBandwidthInKbps(int32_t value) { FBandwidthInKbps = value; }

void TVqVideoMonitoring::SetOnVideoFrameReadCallback(TVqVideoStreamReadEvent on_read) {
  std::lock_guard<std::mutex> g(FCallbackLock);
  FOnVideoFrameRead = std::move(on_read);
}

IVqVideoStreamPtr TVqVideoMonitoring::Subscribe(TVqVideoStreamParams params, const char* how) {
  DebugPrintProcMsgFmt("SUBSCRIBE: SiteID=%s CameraID=%s/%s", GUIDToString(params.SiteID).c_str(),
                       GUIDToString(params.CameraID).c_str(), UsageName(params.Usage));
  {
    std::lock_guard<std::mutex> g(FCallbackLock);
    params.EngineFrameCallback = FOnVideoFrameRead;
  }
  auto stream = std::make_shared<TVqVideoStream>(std::move(params));
  if (!FStarted) return stream;
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  Queue([weak, stream] {
    auto self = weak.lock();
    if (!self || !self->FStarted) return;
    TVqCameraItemPtr item;
    {
      std::lock_guard<std::mutex> g(self->FCameraListLock);
      for (auto& [id, i] : self->FCameraList) {
        if (id == stream->GetCameraID()) item = i;
      }
      if (!item) {
        item = std::make_shared<TVqCameraItem>(weak, stream->GetSiteID(), stream->GetCameraID());
        self->FCameraList.emplace_back(stream->GetCameraID(), item);
      }
    }
    item->GetStream(stream->GetUsage())->AddStream(stream);
  });
  return stream;
}

IVqVideoStreamPtr TVqVideoMonitoring::SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double,
                                                           int32_t target_width, int32_t target_height,
                                                           TVqVideoStreamReadEvent on_read, TVqStreamUsageType usage,
                                                           uint8_t priority, bool skip_if_system_overloaded,
                                                           bool skip_pre_alarm_frames) {
  TVqVideoStreamParams p = StreamParams(site_id, camera_id, target_width, target_height, usage, priority,
                                         skip_if_system_overloaded, skip_pre_alarm_frames);
  p.OnRead = std::move(on_read);
  return Subscribe(std::move(p), "OnRead");
}

IVqVideoStreamPtr TVqVideoMonitoring::SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double,
                                                           int32_t target_width, int32_t target_height,
                                                           const IVqVideoStreamCallbackPtr& callback,
                                                           TVqStreamUsageType usage, uint8_t priority,
                                                           bool skip_if_system_overloaded,
                                                           bool skip_pre_alarm_frames) {
  TVqVideoStreamParams p = StreamParams(site_id, camera_id, target_width, target_height, usage, priority,
                                         skip_if_system_overloaded, skip_pre_alarm_frames);
  p.Callback = callback;
  return Subscribe(std::move(p), "Callback");
}

void TVqVideoMonitoring::UnsubscribeVideoStream(const IVqVideoStreamPtr& stream) {
  if (!stream) return;
  DebugPrintProcMsgFmt("UNSUBSCRIBE: SiteID=%s Camera=%s/%s (%s)", GUIDToString(stream->GetSiteID()).c_str(),
                       stream->GetCameraName().c_str(), UsageName(stream->GetUsage()),
                       GUIDToString(stream->GetCameraID()).c_str());
  std::shared_ptr<TVqVideoStream> own = std::static_pointer_cast<TVqVideoStream>(stream->GetSelf()->shared_from_this());
  own->SetUnsubscribed();
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  Queue([weak, own] {
    auto self = weak.lock();
    if (!self) return;
    TVqCameraItemPtr item = self->FindCameraItem(own->GetCameraID());
    if (!item) return;
    const TVqCameraSubItemPtr& sub = item->GetStream(own->GetUsage());
    if (sub->RemoveStream(own)) sub->StopDirect(false);
  });
}

void TVqVideoMonitoring::SetTargetResolution(const IVqVideoStreamPtr& stream, int32_t width, int32_t height) {
  if (!stream || stream->GetUsage() == suRecording) return;
  if (stream->GetTargetWidth() == width && stream->GetTargetHeight() == height) return;
  stream->GetSelf()->SetTargetSize(width, height);
  TVqCameraItemPtr item = FindCameraItem(stream->GetCameraID());
  if (!item) return;
  TVqCameraSubItemPtr sub = item->GetStream(stream->GetUsage());
  Queue([sub] { sub->UpdateTargetResolution(); });
}

void TVqVideoMonitoring::SetMotionInfo(const IVqVideoStreamPtr& stream, const TGUID& detector_id, bool enabled) {
  if (!stream) return;
  std::vector<TGUID> ids = stream->GetSelf()->GetMotionInfos();
  const size_t before = ids.size();
  auto it = std::find(ids.begin(), ids.end(), detector_id);
  if (enabled && it == ids.end()) ids.push_back(detector_id);
  if (!enabled && it != ids.end()) ids.erase(it);
  if (ids.size() == before) return;
  SetMotionInfo(stream, ids);
}

void TVqVideoMonitoring::SetMotionInfo(const IVqVideoStreamPtr& stream, const std::vector<TGUID>& detector_ids) {
  if (!stream) return;
  stream->GetSelf()->SetMotionInfos(detector_ids);
  TVqCameraItemPtr item = FindCameraItem(stream->GetCameraID());
  if (!item) return;
  TVqCameraSubItemPtr sub = item->GetStream(stream->GetUsage());
  Queue([sub] { sub->UpdateMotionInfo(); });
}

std::vector<TGUID> TVqVideoMonitoring::GetEnabledMotionInfos(const IVqVideoStreamPtr& stream) {
  return stream ? stream->GetSelf()->GetMotionInfos() : std::vector<TGUID>{};
}

void TVqVideoMonitoring::CameraDualStreamChanged(const TGUID& camera_id) {
  TVqCameraItemPtr item = FindCameraItem(camera_id);
  if (!item) return;
  Queue([item] { item->Restart(); });
}

TVqCameraItemPtr TVqVideoMonitoring::FindCameraItem(const TGUID& camera_id) const {
  std::lock_guard<std::mutex> g(FCameraListLock);
  for (const auto& [id, item] : FCameraList) {
    if (id == camera_id) return item;
  }
  return nullptr;
}

TVqCameraSubItemPtr TVqVideoMonitoring::FindCameraSubItem(const TGUID& stream_id) const {
  std::lock_guard<std::mutex> g(FStreamListLock);
  auto it = FCameraStreamList.find(stream_id);
  return it == FCameraStreamList.end() ? nullptr : it->second.lock();
}

void TVqVideoMonitoring::RegisterStream(const TGUID& stream_id, const TVqCameraSubItemPtr& sub_item) {
  FCameraStreamList[stream_id] = sub_item;  // the caller holds the stream-list lock
  FStreamListGeneration.fetch_add(1, std::memory_order_release);
}

void TVqVideoMonitoring::UnregisterStream(const TGUID& stream_id) {
  FCameraStreamList.erase(stream_id);
  FStreamListGeneration.fetch_add(1, std::memory_order_release);
}

std::vector<TVqCameraSubItemPtr> TVqVideoMonitoring::GetMonitoredCameraSubItems() const {
  std::vector<TVqCameraSubItemPtr> result;
  std::lock_guard<std::mutex> g(FCameraListLock);
  for (const auto& [id, item] : FCameraList) {
    for (TVqStreamUsageType usage : {suMonitoring, suMonitoringLow}) {
      if (item->GetStream(usage)->GetStreamCount() > 0) result.push_back(item->GetStream(usage));
    }
  }
  return result;
}

void TVqVideoMonitoring::OnRead(const TVqStreamData& data) {
  TStreamRoute route;
  OnRead(data, route);
}

void TVqVideoMonitoring::OnRead(const TVqStreamData& data, TStreamRoute& route) {
  if (!FStarted) return;
  // The meter locks itself; the rate and its tick need no lock of their own (a reader that
  // catches one camera's rate with the next camera's tick is one batch off).
  route.UnmeteredBytes += data.MessageSize;
  const uint64_t tick_ms = Clock().TickMs();
  const auto now = static_cast<uint32_t>(tick_ms);  // GetTickCount's
  if (!route.Metered || TickDiff(now, route.MeteredTick) >= kInboundMeterBatchMs) {
    FInboundSpeedInBps.store(FBandwidthMeter.AddInt32(static_cast<double>(route.UnmeteredBytes)),
                             std::memory_order_relaxed);
    FInboundSpeedTick.store(now, std::memory_order_relaxed);
    route.UnmeteredBytes = 0;
    route.MeteredTick = now;
    route.Metered = true;
  }
  // Every frame of every camera comes through here: the table's lock and hash are paid only
  // when it changed since this reader's last packet (a change counts only once it is made).
  if (route.Generation != FStreamListGeneration.load(std::memory_order_acquire) || route.StreamID != data.StreamID) {
    std::lock_guard<std::mutex> g(FStreamListLock);
    route.Generation = FStreamListGeneration.load(std::memory_order_relaxed);
    route.StreamID = data.StreamID;
    auto it = FCameraStreamList.find(data.StreamID);
    route.SubItem = it == FCameraStreamList.end() ? std::weak_ptr<TVqCameraSubItem>() : it->second;
  }
  if (TVqCameraSubItemPtr sub = route.SubItem.lock()) {
    TReadingEngineScope reading(this);
    sub->AddStreamData(data, tick_ms);
  }
}

void TVqVideoMonitoring::OnTCPConnect(const TGUID& stream_id) {
  if (!FStarted) return;
  RunOnPool("TVqVideoMonitoring.OnTCPConnect", [stream_id](TVqVideoMonitoring& self) {
    if (!self.FStarted) return;
    TVqCameraSubItemPtr sub = self.FindCameraSubItem(stream_id);
    TVqCameraSessionPtr session = sub ? sub->GetSession() : nullptr;
    if (!session || session->GetStreamID() != stream_id) return;
    try {
      session->StartStream();
      self.ResolutionOrBandwidthChanged(false);
    } catch (const std::exception&) {
      sub->ReconnectNeeded(false, session);
    }
  });
}

void TVqVideoMonitoring::OnTCPDisconnect(const TGUID& stream_id) {
  RunOnPool("TVqVideoMonitoring.OnTCPDisconnect", [stream_id](TVqVideoMonitoring& self) {
    TVqCameraSubItemPtr sub = self.FindCameraSubItem(stream_id);
    TVqCameraSessionPtr session = sub ? sub->GetSession() : nullptr;
    if (!session || session->GetStreamID() != stream_id) return;
    sub->AddConnectionLost();
    if (self.FStarted) {
      sub->ReconnectNeeded(true, session);
    } else {
      sub->StopDirect(true);
    }
  });
}

void TVqVideoMonitoring::ScheduleReconnect(const TGUID& camera_id, TVqStreamUsageType usage) {
  std::lock_guard<std::mutex> g(FReconnectLock);
  if (FReconnectTerminated) return;
  FWaiting.insert({camera_id, UsageIndex(usage)});
  FTickWork->Waiting = true;
}

size_t TVqVideoMonitoring::WaitingCount() const {
  std::lock_guard<std::mutex> g(FReconnectLock);
  return FWaiting.size();
}

void TVqVideoMonitoring::OnReconnectTick(uint64_t run) {
  {
    std::lock_guard<std::mutex> g(FReconnectLock);
    if (FReconnectTerminated || run != FReconnectRun) return;
    FReconnectCall = nullptr;
  }
  try {
    ReconnectStep();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    // The step may have stopped short of some sessions' silence: the next tick looks again.
    FTickWork->SilenceFromMs = 0;
  }
  // A second after this step ended, as a thread that slept between steps would.
  std::lock_guard<std::mutex> g(FReconnectLock);
  if (!FReconnectTerminated && run == FReconnectRun) ArmReconnectTickLocked();
}

void TVqVideoMonitoring::ReconnectStep() {
  auto self = weak_from_this().lock();
  if (!self || !FStarted) return;
  std::set<std::pair<TGUID, int>> waiting;
  {
    std::lock_guard<std::mutex> g(FReconnectLock);
    waiting = FWaiting;
  }
  const TVqStreamUsageType usages[3] = {suMonitoring, suMonitoringLow, suRecording};
  for (const auto& entry : waiting) {
    TVqCameraItemPtr item = FindCameraItem(entry.first);
    TVqCameraSubItemPtr sub = item ? item->GetStream(usages[entry.second]) : nullptr;
    const bool gone = !sub || sub->HasSession() || sub->GetStreamCount() == 0;
    const bool due = !gone && sub->CountDownWait();
    if (gone || due) {
      // Out of the list before the start: a start that fails at once enters it again.
      std::lock_guard<std::mutex> g(FReconnectLock);
      FWaiting.erase(entry);
      FTickWork->Waiting = !FWaiting.empty();
    }
    if (due) sub->Start();
  }
  // A session that delivers nothing is as good as lost: a start the server took but never
  // served, a link that stalled without closing. The sessions' silence is looked at again from
  // the earliest tick one of them can be silent (a session started meanwhile lowers it).
  FTickWork->SilenceFromMs = UINT64_MAX;
  const uint64_t now = Clock().TickMs();
  std::vector<TVqCameraItemPtr> items;
  {
    std::lock_guard<std::mutex> g(FCameraListLock);
    for (const auto& [id, item] : FCameraList) items.push_back(item);
  }
  for (const auto& item : items) {
    for (TVqStreamUsageType usage : usages) {
      const TVqCameraSubItemPtr& sub = item->GetStream(usage);
      const uint64_t silent_from = sub->SilentFromMs(kNoFrameTimeoutMs);
      if (silent_from > now) {
        FTickWork->SessionSilentFrom(silent_from);
        continue;
      }
      TVqCameraSessionPtr session = sub->GetSession();
      DebugPrintProcMsgFmt("NO FRAME for %llu ms: Camera=%s/%s", (unsigned long long)kNoFrameTimeoutMs,
                           sub->GetCameraName().c_str(), UsageName(usage));
      sub->AddConnectionLost();
      sub->ReconnectNeeded(true, session);
    }
  }
  if (!FTickWork->SecondTick.exchange(false)) return;
  try {
    RunOnPool("TVqVideoMonitoring.SecondTick", [](TVqVideoMonitoring& engine) { engine.OnSecondTick(); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    FTickWork->SecondTick = true;  // asked again at the next tick
  }
}

}  // namespace vq
