/*
 * Keeps a camera's live streams running and passes their frames to subscribers. A camera item owns
 * three sub-items, one per usage, which share one camera name. Adding a subscriber starts a
 * session on the engine's pool; packets enter through AddStreamData, pass the reader, and reach
 * OnRead, which checks a frame and records it under FLock, then delivers it outside the lock to a
 * snapshot of the subscribers. A failed or lost session goes through ReconnectNeeded, which sets a
 * wait, stops the session and asks the engine to schedule another start.
 */
#include "live/camera_sub_item.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace vq {
namespace {

// The engine whose OnRead runs on this thread now (it holds the engine meanwhile).
thread_local IVqSubStreamEngine* t_reading_engine = nullptr;

// The engine, when the packet being delivered came from `identity` on this thread (which holds
// it then): a frame's hooks need no counted reference of their own, whose count every reader of
// the engine's shares; otherwise null, and the sub-stream's engine is locked.
IVqSubStreamEngine* EngineOnThisThread(const IVqSubStreamEngine* identity) {
  IVqSubStreamEngine* engine = t_reading_engine;
  return engine && engine == identity ? engine : nullptr;
}

// The addition is done unsigned because signed overflow is undefined: after 2147483647 comes
// -2147483648.
int32_t NextFrameID(int32_t last_frame_id) { return static_cast<int32_t>(static_cast<uint32_t>(last_frame_id) + 1); }

// A copy of the subscribers made when the list changes, which each frame's delivery shares.
template <typename TList>
std::shared_ptr<const TList> Published(const TList& streams) {
  // A delivery that already took the previous list goes on with it undisturbed, since a published
  // list is replaced and not edited.
  return std::make_shared<const TList>(streams);
}

void DeliverOne(const TVqCameraSubItem& sub, const std::shared_ptr<TVqVideoStream>& stream,
                const IVqVideoFramePtr& frame, bool overloaded, const TVqFrameDelivery& delivery = {}) {
  // Asked for every frame of every subscriber: the name is copied only while it is missing.
  if (!stream->HasCameraName()) stream->SetCameraName(sub.GetCameraName());
  stream->DeliverFrame(frame, overloaded, delivery);
}

}  // namespace

// Keeps the previous engine, so a nested scope gives the outer one back when it ends. A scope must
// end on the thread that opened it, as the pointer is thread-local.
TVqReadingEngineScope::TVqReadingEngineScope(IVqSubStreamEngine* engine) : previous_(t_reading_engine) {
  t_reading_engine = engine;
}

TVqReadingEngineScope::~TVqReadingEngineScope() { t_reading_engine = previous_; }

// Gives the wait in seconds: attempt 15 still waits 4, attempt 16 waits 10, attempt 31 waits 30
// and attempt 41 onwards waits 60.
int32_t ReconnectWaitForAttempt(int32_t attempt_counter) {
  if (attempt_counter <= 15) return 4;
  if (attempt_counter <= 30) return 10;
  if (attempt_counter <= 40) return 30;
  return 60;
}

// ---- Camera session ----------------------------------------------------------------------------

TVqCameraSession::TVqCameraSession(const TVqCameraSubItemPtr& sub_item, const std::string& camera_name)
    : FSubItem(sub_item), FEngine(sub_item->Engine()) {
  // The name is shared by the camera's three sub-items, so this sets it for all of them.
  sub_item->SetCameraName(camera_name);
}

TVqCameraSession::~TVqCameraSession() = default;

// Both refusals are exceptions, which StartOnPool turns into a scheduled reconnect. The stream ID
// is made only after the checks, so a refused session is not entered in the stream table.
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
    // The stream is closed while its ID is still set. An exception is only logged, so the ID below
    // is cleared and unregistered even after a failed close.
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
  // FStreamID is guarded by the table's lock, not by one of the session's own, because SetStreamID
  // changes it together with the table entry.
  std::lock_guard<std::mutex> g(engine->StreamTable().Lock());
  return FStreamID;
}

void TVqCameraSession::SetStreamID(const TGUID& stream_id) {
  auto engine = FEngine.lock();
  if (!engine) {
    FStreamID = stream_id;
    return;
  }
  TVqStreamTable& table = engine->StreamTable();
  // The old entry goes and the new one comes in one locked section, so whoever holds the lock sees
  // the table and FStreamID agree. A null ID is not registered, which is how Stop removes the
  // session.
  std::lock_guard<std::mutex> g(table.Lock());
  if (!FStreamID.IsNull()) table.Unregister(FStreamID);
  FStreamID = stream_id;
  if (!FStreamID.IsNull()) table.Register(FStreamID, FSubItem);
}

// ---- Sub-stream ------------------------------------------------------------------------------

TVqCameraSubItem::TVqCameraSubItem(const std::weak_ptr<IVqSubStreamEngine>& engine, const TGUID& site_id,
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
      FPool(CreateVideoFramePool()),
      FReader(site_id, camera_id, usage, FCameraName, FCameraNameLock) {
  FIFrameDistanceMeter.Create();
}

TVqCameraSubItem::~TVqCameraSubItem() {
  // The body runs before the members are destroyed, so the reader is shut down while the state
  // that OnRead uses still exists.
  FReader.Shutdown();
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
  // GetSession has released FLock by the time the session takes the table's lock, so the two are
  // not nested here.
  TVqCameraSessionPtr session = GetSession();
  return session ? session->GetStreamID() : TGUID{};
}

bool TVqCameraSubItem::HasSession() const { return GetSession() != nullptr; }

// The counted reference keeps the session alive for the caller even if StopDirect takes it out of
// FSession meanwhile.
TVqCameraSessionPtr TVqCameraSubItem::GetSession() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FSession;
}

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
    // With priorities 5, 3, 3 in the list, a newcomer of 4 lands second and one of 3 lands last.
    FStreams.insert(it, stream);
    stream->SetCameraName(GetCameraName());
    // Both under the lock: the reader takes its list of subscribers under it too, so its first
    // delivery to the newcomer comes after the replay and never beside it.
    ReplayTo(stream);
    FDeliveryStreams = Published(FStreams);
  }
  // These calls reach into the engine, so they run after FLock is released. Start returns at once
  // when a session exists or is being started.
  UpdateTargetResolution();
  UpdateMotionInfo();
  Start();
}

// Returns true when no subscriber is left; the session itself is not stopped here. A delivery that
// took its snapshot earlier can still hand the removed stream a frame after this returns.
bool TVqCameraSubItem::RemoveStream(const std::shared_ptr<TVqVideoStream>& stream) {
  bool empty;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = std::find(FStreams.begin(), FStreams.end(), stream);
    if (it != FStreams.end()) {
      FStreams.erase(it);
      FDeliveryStreams = Published(FStreams);
    }
    empty = FStreams.empty();
    if (empty) {
      // With nobody left the picture state is dropped, so the next first subscriber is not
      // replayed an outdated picture.
      FLastReferenceFrames.Clear();
      FIFrameDistanceMeter.Create();
      FLastVideoFrame.reset();
      FLostFrame.reset();
    }
  }
  UpdateTargetResolution();
  return empty;
}

// Width and height are taken together from the subscriber with the largest pixel count, not as
// separate maxima. The comparison is strict, so among equals the one earlier in the list wins, and
// without a positive count the target is 0 by 0. Recording has no target resolution.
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
  // The engine is told only of a real change, and after FLock is released.
  if (auto engine = FEngine.lock()) engine->ResolutionOrBandwidthChanged(false);
}

// Collects the IDs the subscribers ask for, each once, in list order. They are stored even without
// a session; StartOnPool calls this again once it has one, so a wish made earlier still reaches
// the server.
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
  engine->RunSubStreamWork("TVqVideoMonitoring.UpdateMotionInfo", [session, ids] { session->UpdateMotionInfo(ids); });
}

void TVqCameraSubItem::Start() {
  auto engine = FEngine.lock();
  if (!engine || !engine->Started() || !engine->IsRealTimeMonitoringSupported(FCameraID)) return;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FSession || FStarting || FStreams.empty()) return;
    // Marks the start as claimed until StartOnPool has run; without it two calls in quick
    // succession would queue two sessions.
    FStarting = true;
  }
  // The queued work holds this reference, so the sub-item lives until the work has run.
  auto self = shared_from_this();
  try {
    engine->RunSubStreamWork("TVqVideoMonitoring.StartCameraSession", [self] { self->StartOnPool(); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      // StartOnPool will not run now, so the mark is cleared here; left set, it would make every
      // later Start return early.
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
    // The session is made without FLock held, so subscribers can come and go meanwhile. That is
    // why the conditions are checked again below.
    session = engine->CreateCameraSession(shared_from_this());
    bool keep = false;
    uint64_t started_at = 0;
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      FStarting = false;
      keep = session && !FSession && !FStreams.empty() && engine->Started();
      if (keep) {
        FSession = session;
        // These resets belong to the new session: its first packet sets FFirstFrameTick again,
        // from which ReconnectNeeded measures stability, and other live frames wait for a key
        // frame.
        FFrameReceived = false;
        FFirstFrameTick = 0;
        FAwaitKeyFrame = true;
        FTimeRule.Restart();
        started_at = Clock().TickMs();
        FLastActivityTick = started_at;
      }
    }
    if (!keep) {
      // Another session is in place, the subscribers have gone or the engine has stopped, so this
      // unused session must be ended here.
      if (session) session->Stop(true);
      return;
    }
    engine->SessionStarted(started_at);
    UpdateMotionInfo();
    // FSession was set before this call, because TakeVideoReadLocked refuses images while it is
    // null.
    session->Start();
  } catch (const std::exception& e) {
    DebugPrintFmt("TCameraSubItem.Start %s/%s: %s", GetCameraName().c_str(), StreamUsageText(FUsage), ExceptionMsg(e).c_str());
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      FStarting = false;
    }
    // `session` is null if creating it failed, and ReconnectNeeded then skips its check for an
    // outdated session. A stopped engine gets no reconnect.
    if (engine && engine->Started()) ReconnectNeeded(false, session);
  }
}

void TVqCameraSubItem::StopDirect(bool force_drop_connection) {
  TVqCameraSessionPtr taken;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // The swap under the lock hands the session to one caller only; a second call finds null and
    // returns.
    taken.swap(FSession);
    if (!taken) return;
    // The next session may number its frames from anywhere, so AdmitFrame takes its first image ID
    // as it comes.
    FFrameIDResyncRequired = true;
    FLastReferenceFrames.Clear();
    FIFrameDistanceMeter.Create();
  }
  auto engine = FEngine.lock();
  if (!engine) {
    // Without an engine there is no pool, so the session is stopped on the calling thread, as it
    // also is when queuing fails.
    taken->Stop(force_drop_connection);
    return;
  }
  try {
    engine->RunSubStreamWork("TVqVideoMonitoring.StopCameraSession",
                             [taken, force_drop_connection] { taken->Stop(force_drop_connection); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    taken->Stop(force_drop_connection);
  }
}

void TVqCameraSubItem::ReconnectNeeded(bool connection_lost, const TVqCameraSessionPtr& session) {
  DebugPrint(connection_lost ? "TCameraSubItem.ReconnectNeeded: Connection LOST"
                             : "TCameraSubItem.ReconnectNeeded: Connect FAILED");
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (session && FSession != session) return;  // that session was ended already, or a later one runs
    // Only a stream that had been delivering for a while starts the schedule again; one that
    // drops at once, or never delivered, counts as a failed start.
    const uint64_t now = Clock().TickMs();
    // FFirstFrameTick is 0 as long as no packet has come, so a session that never delivered is not
    // stable. A stable one restarts at attempt 1 with a 4 second wait; otherwise a counter of 15
    // becomes 16 and the wait grows from 4 to 10 seconds.
    const bool stable =
        connection_lost && FFirstFrameTick != 0 && now - FFirstFrameTick >= kStableStreamMs;
    if (stable) {
      FAttemptCounter = 1;
    } else if (FAttemptCounter < INT32_MAX) {
      ++FAttemptCounter;
    }
    FWaitInSeconds = ReconnectWaitForAttempt(FAttemptCounter);
  }
  // The session must be out of FSession before the reconnect is scheduled, since Start does
  // nothing while one is set.
  StopDirect(true);
  if (auto engine = FEngine.lock()) engine->ScheduleReconnect(FCameraID, FUsage);
}

// Each call takes one off the wait: from 4 the fourth call returns true, and so do later calls
// until ReconnectNeeded sets a new wait.
bool TVqCameraSubItem::CountDownWait() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return --FWaitInSeconds <= 0;
}

// The moment from which the sub-stream counts as silent. Without a session it is UINT64_MAX, a
// time that is not reached.
uint64_t TVqCameraSubItem::SilentFromMs(uint64_t limit_ms) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FSession ? FLastActivityTick.load() + limit_ms : UINT64_MAX;
}

void TVqCameraSubItem::AddStreamData(const TVqStreamData& data, uint64_t tick_ms) {
  // Only the first packet needs the locked exchange; the others find the flag set.
  if (!FFrameReceived.load(std::memory_order_relaxed) && !FFrameReceived.exchange(true)) {
    DebugPrintProcMsgFmt("FIRST FRAME SiteID=%s Camera=%s/%s (%s)", GUIDToString(FSiteID).c_str(),
                         GetCameraName().c_str(), StreamUsageText(FUsage), GUIDToString(FCameraID).c_str());
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FFirstFrameTick == 0) FFirstFrameTick = tick_ms;
  }
  // Packets of every class count as activity, not only video.
  FLastActivityTick.store(tick_ms, std::memory_order_relaxed);
  // Made once and kept until this sub-stream ends, which it cannot while a packet is added:
  // the lock and a counted reference are needed only for the first packet.
  if (!FReader.Made()) FReader.Make(weak_from_this());
  if (data.Data && data.StreamClass == "Video") {
    std::call_once(FKnownRecordsOnce, [this] { FKnownRecords = KnownFrameRecordsOf(FSiteID, FCameraID, FUsage); });
    // The same camera frame through another user's stream: its document, read once for all.
    if (IVqDataPtr known = FKnownRecords->Share(data.Data); known != data.Data) {
      TVqStreamData shared = data;
      shared.Data = std::move(known);
      FReader.Add(shared, static_cast<uint32_t>(tick_ms));
      return;
    }
  }
  FReader.Add(data, static_cast<uint32_t>(tick_ms));  // GetTickCount's
}

void TVqCameraSubItem::AddConnectionLost() { FReader.AddConnectionLost(weak_from_this()); }

void TVqCameraSubItem::OnRead(const TVqStreamData& data, uint32_t queued_tick) {
  if (data.StreamClass == "VideoMonitoring") {
    OnMonitoringCommand(data);
    return;
  }
  if (data.StreamClass != "Video" || !data.Data) return;
  IVqVideoFramePtr frame;
  TVideoRead read;
  {
    // The frame is read, admitted and taken into the sub-stream's state in one section: every
    // frame of every subscription passes here.
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FStreams.empty()) return;
    const uint32_t now = GetTickCount();
    frame = ReadFrame(data, now);
    if (!frame || !AdmitFrame(frame, now, queued_tick)) return;
    // DeliverVideoRead uses the raw pointer after the lock is released, so `read.held` keeps the
    // engine alive until then if this thread does not hold it already.
    read.engine = EngineForNotify(read.held);
    if (!TakeVideoReadLocked(frame, read)) return;
  }
  // Delivery runs without FLock, so a slow subscriber does not block those who add or remove
  // streams.
  DeliverVideoRead(frame, read);
}

void TVqCameraSubItem::OnMonitoringCommand(const TVqStreamData& data) {
  const IVqDataPtr& record = data.Data;
  // The stream ID must be that of the current session, so a stop meant for an earlier one is
  // ignored.
  if (!record || record->ReadString("Command") != "StopVideoMonitoringTCP" || data.StreamID != GetStreamID()) return;
  DebugPrintProcMsgFmt("STOP received: Camera=%s/%s", GetCameraName().c_str(), StreamUsageText(FUsage));
  SendLossOfSignalFrame();
  if (record->ReadGUID("CameraID") != FCameraID) return;
  // Passing the session lets ReconnectNeeded ignore the call if another one has replaced it
  // meanwhile.
  if (TVqCameraSessionPtr session = GetSession()) ReconnectNeeded(true, session);
}

// Updates the speed and frame rate figures, then reads the record into a frame. The caller holds
// FLock. Returns null for a record that cannot be read or that belongs to another site or camera.
IVqVideoFramePtr TVqCameraSubItem::ReadFrame(const TVqStreamData& data, uint32_t now) {
  FUnmeteredBytes += data.MessageSize;
  // Bytes are gathered and given to the meter once per batch interval; the frames between use the
  // last measured speed.
  if (!FMetered || TickDiff(now, FMeteredTick) >= kSpeedMeterBatchMs) {
    FMeteredSpeed = FBandwidthMeter.AddInt32(FUnmeteredBytes);
    FUnmeteredBytes = 0;
    FMeteredTick = now;
    FMetered = true;
  }
  int32_t speed = FMeteredSpeed;
  // FLastSpeedTick starts 3000 ms in the future, so this fixed speed stands in until a first
  // record has been read or that time has passed.
  if (TickDiff(now, FLastSpeedTick) < 0) speed = 300000;
  if (TickDiff(now, FFpsTick) >= 1000) {
    // Divides by the time that really passed: 30 frames in 1200 ms give 25 per second.
    FFps = static_cast<double>(FFramesInSecond) * 1000.0 / std::max<int32_t>(TickDiff(now, FFpsTick), 1);
    FFramesInSecond = 0;
    FFpsTick = now;
  }
  ++FFramesInSecond;
  // Packets dropped by the reader leave a gap, so the references are void and live frames must
  // wait for a key frame.
  if (FReader.TakeDropped()) {
    FAwaitKeyFrame = true;
    FLastReferenceFrames.Clear();
  }
  TVqLiveFrameReadParams params;
  params.Pool = FPool;
  params.LastReferenceFrames = &FLastReferenceFrames;
  params.DefaultImageTime = data.FrameTime;
  params.ExpectedFrameID = NextFrameID(FLastFrameID);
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

// Decides whether a frame may go on, and keeps the frame numbering. The caller holds FLock. Frames
// that are not images pass unchecked, and pre-alarm frames stay out of the live numbering.
bool TVqCameraSubItem::AdmitFrame(const IVqVideoFramePtr& frame, uint32_t now, uint32_t queued_tick) {
  if (frame->GetFrameType() != vftImage) return true;
  const bool pre_alarm = frame->GetIsPreAlarmFrame();
  if (FFrameIDResyncRequired) {
    FFrameIDResyncRequired = false;
    FLastFrameID = frame->GetFrameID();
  } else if (!pre_alarm) {
    // A frame ID beyond the next one means frames were lost on the way.
    if (frame->GetFrameID() != NextFrameID(FLastFrameID)) {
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
  // The unsigned difference survives the wrap of the tick counter: queued at 4294967291 and read
  // at 5 gives 10 ms.
  if (static_cast<uint32_t>(now - queued_tick) > kMaxPacketAgeMs || !payload || payload->GetSize() == 0) {
    // Later frames may build on this one, so the reference store must learn that it is missing.
    if (frame->GetIsReferenceFrame() && !pre_alarm) FLastReferenceFrames.DropReferenceFrame(frame->GetTemporalID());
    return false;
  }
  return true;
}

// FEngineIdentity is only compared, not dereferenced. The returned pointer may be null, and is
// good only while `held` or this thread's OnRead holds the engine.
IVqSubStreamEngine* TVqCameraSubItem::EngineForNotify(std::shared_ptr<IVqSubStreamEngine>& held) const {
  // Held only when this thread's OnRead does not hold the engine already.
  if (IVqSubStreamEngine* engine = EngineOnThisThread(FEngineIdentity)) return engine;
  held = FEngine.lock();
  return held.get();
}

// The way in for frames that do not come from a packet, such as the loss of signal frame; it skips
// ReadFrame and AdmitFrame.
void TVqCameraSubItem::NotifyVideoRead(const IVqVideoFramePtr& frame) {
  TVideoRead read;
  read.engine = EngineForNotify(read.held);
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (!TakeVideoReadLocked(frame, read)) return;
  }
  DeliverVideoRead(frame, read);
}

// Records the frame as the sub-stream's latest state and takes the subscriber snapshot; the caller
// holds FLock. False means the frame is not delivered. Pre-alarm frames leave the state untouched
// and only get the snapshot.
bool TVqCameraSubItem::TakeVideoReadLocked(const IVqVideoFramePtr& frame, TVideoRead& read) {
  IVqSubStreamEngine* const engine = read.engine;
  const bool image = frame->GetFrameType() == vftImage;
  if (!FSession && image) return false;
  if (!frame->GetIsPreAlarmFrame()) {
    // Set while the frame is still this reader's alone: once it is the last frame or a
    // reference below, other threads read its fields without a lock.
    FTimeRule.Move(*TVqVideoFrame::From(frame));
    if (image) {
      // Cleared before the checks below, so an image refused there leaves no older picture to be
      // replayed as the last one.
      FLastVideoFrame.reset();
      // The first image after a loss ends it: references from before the loss are dropped and the
      // meter is told of the break.
      if (FLostFrame) {
        FLastReferenceFrames.Clear();
        FIFrameDistanceMeter.AddLostFrame();
        FLostFrame.reset();
      }
      if (frame->GetIsKeyFrame()) {
        FLastReferenceFrames.Clear();
        FIFrameDistanceMeter.AddIFrame(frame->GetImageTime());
      } else {
        // No key frame has been seen since the meter was last reset, so this frame has nothing to
        // build on.
        if (!FIFrameDistanceMeter.HasIFrame()) return false;
        if (FIFrameDistanceMeter.AddNonIFrameAndGetLogImproperIFrameIsRequired(frame->GetImageTime())) {
          if (engine) engine->LogImproperIFrameDistance(FCameraID, 1);
        }
      }
      if (frame->GetIsReferenceFrame() || frame->GetIsKeyFrame()) {
        // At or beyond the limit the frame is no longer stored as a reference, though it is still
        // delivered.
        if (FIFrameDistanceMeter.FIFrameDistance >= TIFrameDistanceMeter::kImproperDistance) {
          FLastReferenceFrames.DropReferenceFrame(frame->GetTemporalID());
        } else {
          FLastReferenceFrames.SetReferenceFrame(frame);
        }
      }
      FLastVideoFrame = frame;
    } else {
      // Repeated loss frames of the same kind are delivered once; a different kind replaces the
      // stored one. FLastVideoFrame stays, so ReplayTo can send the last picture and then the
      // loss.
      if (FLostFrame && FLostFrame->GetFrameType() == frame->GetFrameType() &&
          FLostFrame->GetLossType() == frame->GetLossType()) {
        return false;
      }
      FLostFrame = frame;
    }
    FTimeRule.Passed(*frame);
  }
  // Taken in the same section as the state. A subscriber added before is in this list, and one
  // added after gets the recorded frame through ReplayTo, so it is neither missed nor sent twice.
  read.snapshot = FDeliveryStreams;
  return true;
}

void TVqCameraSubItem::DeliverVideoRead(const IVqVideoFramePtr& frame, const TVideoRead& read) {
  const bool overloaded = Clock().UTCNow() - frame->GetImageTime() > kOverloadedMs;
  // The try block spans the hooks and the loop, so an exception ends the delivery of this frame
  // for the remaining subscribers too. EVqVideoMonitoringDropFrame does so without a log entry.
  try {
    if (read.engine) read.engine->BeforeNotifyVideoRead(FCameraID, FUsage, frame);
    // Lowest priority first; among equals the latest subscriber first.
    const TStreamList& streams = *read.snapshot;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) DeliverOne(*this, *it, frame, overloaded);
    if (read.engine) read.engine->AfterNotifyVideoRead(FCameraID, FUsage, frame);
  } catch (const EVqVideoMonitoringDropFrame&) {
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
  }
}

// Called by AddStream with FLock held, which keeps the chain still while it is walked.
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
    // The counter drops before each delivery: a chain of three goes out with 2, 1 and 0 frames
    // following, so 0 marks the last picture.
    --delivery.ReplayFramesFollowing;
    DeliverOne(*this, stream, *it, true, delivery);
  }
  // The loss frame goes last, so the newcomer ends in the same state as the other subscribers.
  if (FLostFrame) DeliverOne(*this, stream, FLostFrame, true, TVqFrameDelivery{.Replay = true});
}

void TVqCameraSubItem::SendLossOfSignalFrame() {
  TVqVideoFramePtr frame = TVqVideoFrame::From(FPool->GetVideoFrame());
  frame->FImageTime = Clock().UTCNow();
  frame->FFrameType = vftLossOfSignal;
  auto engine = FEngine.lock();
  frame->FLossType = engine ? engine->DefaultLossType() : vflLossOfServer;
  frame->FIsReferenceFrame = false;
  frame->FIsKeyFrame = false;
  // The fields are filled in before this call, while no other thread can see the frame. It passes
  // without a session too, as only images need one.
  NotifyVideoRead(frame);
}

// ---- Camera item -----------------------------------------------------------------------------

TVqCameraItem::TVqCameraItem(const std::weak_ptr<IVqSubStreamEngine>& engine, const TGUID& site_id,
                             const TGUID& camera_id)
    : FEngine(engine), FSiteID(site_id), FCameraID(camera_id) {
  // One name and one mutex serve all three sub-items, so the mutex must be the same object
  // wherever the name is used.
  auto name = std::make_shared<std::string>();
  auto lock = std::make_shared<std::mutex>();
  // The order must match StreamUsageIndex, which GetStream uses to index FSubItems.
  const TVqStreamUsageType usages[3] = {suMonitoring, suMonitoringLow, suRecording};
  for (int i = 0; i < 3; ++i) {
    FSubItems[i] = std::make_shared<TVqCameraSubItem>(engine, site_id, camera_id, usages[i], name, lock);
  }
}

// A session holds its sub-item and the sub-item holds its session. StopDirect breaks that ring;
// without it neither would be released.
TVqCameraItem::~TVqCameraItem() { Stop(); }

const TVqCameraSubItemPtr& TVqCameraItem::GetStream(TVqStreamUsageType usage) const {
  return FSubItems[StreamUsageIndex(usage)];
}

void TVqCameraItem::Start() {
  // Sub-items without subscribers return at once, so only the usages in demand get a session.
  for (auto& s : FSubItems) s->Start();
}

void TVqCameraItem::Stop() {
  for (auto& s : FSubItems) s->StopDirect(true);
}

}  // namespace vq
