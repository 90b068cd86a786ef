/*
 * Carries live camera video from session events to subscribers and keeps the sessions behind it
 * running. Calls that change which streams are attached, or how, record the change on the stream
 * where it has one, then queue a command on FProcessThread, so structure changes follow one
 * another in call order. Packets skip that queue: OnRead finds the sub-stream by stream ID and
 * hands the data over on the calling thread. Connection events go to the pool instead, and
 * ReconnectStep restarts waiting sub-streams and drops silent sessions. FStarted gates most of
 * these paths, and FCameraListLock guards the camera list that they share.
 */
#include "live/video_monitoring.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/async_call.h"
#include "core/utc_time.h"

namespace vq {
namespace {

// The engine whose process-thread command runs on this thread: a hand-off from the command's
// worker to the engine's destructor, which cannot wait for itself.
thread_local const void* t_running_engine_command = nullptr;

// The item goes in before the wake-up, so a worker woken by it finds the command already there.
void QueueOn(TVqEcoEventThread<std::function<void()>>& queue, std::function<void()> command) {
  queue.AddItem(std::move(command));
  queue.WakeUp();
}

// Fills the fields that both SubscribeVideoStream overloads share. The subscriber's handler is
// left to the overload and the engine's frame callback to Subscribe.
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

// ---- Engine ----------------------------------------------------------------------------------

TVqVideoMonitoring::TVqVideoMonitoring(TVqVideoFrameLossType default_loss_type)
    : FDefaultLossType(default_loss_type) {
  // Kept as a plain address, used for comparison and not to reach the engine: the destructor tests
  // it against its own this.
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
        // Past command() the handler must touch no member: the command may have released the last
        // reference to the engine, whose destructor then ran inside it. This variable belongs to
        // the thread, so clearing it is still valid.
        t_running_engine_command = nullptr;
      },
      nullptr, kProcessQueueLimit);
}

TVqVideoMonitoring::~TVqVideoMonitoring() {
  DebugPrint("TVqVideoMonitoring.Destroying...");
  // Does not wait for the counted work. A RunOnPool task holds the engine, so the last reference
  // may go at the end of such a task, and waiting here would then be that task waiting for itself.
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
    // On another thread the wait is possible, and it is needed: the queue's handler uses this
    // engine through a raw pointer, so the worker must be done before the members go.
    FProcessThread->Shutdown();
  }
  DebugPrint("TVqVideoMonitoring.Destroyed");
}

void TVqVideoMonitoring::StopEngine(bool wait) {
  // Cleared before the items are taken, so an attach command that starts after this point returns
  // without adding a camera to the emptied list.
  FStarted = false;
  std::vector<TVqCameraItemPtr> items;
  {
    std::lock_guard<std::mutex> g(FCameraListLock);
    // The items are moved to a local list, last added first, and stopped after the lock is
    // released, so lookups by other threads do not wait while cameras stop.
    for (auto it = FCameraList.rbegin(); it != FCameraList.rend(); ++it) items.push_back(it->second);
    FCameraList.clear();
  }
  for (auto& item : items) item->Stop();
  items.clear();
  // A tick already due is counted in FThreadCounter: Stop waits for it below.
  FSchedule.End();
  // The value is the largest 32-bit number, a wait without limit. Stop must therefore not be
  // called from work started by RunOnPool, which is counted here and would wait for itself.
  if (wait) FThreadCounter->WaitFor(0xFFFFFFFFu);
}

void TVqVideoMonitoring::Start() {
  // Set before the schedule begins, because ReconnectStep returns at once while the flag is false.
  FStarted = true;
  // The schedule gets a weak reference, so a tick that is waiting does not keep the engine alive;
  // the lock in the callback holds it while the tick is handled.
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  FSchedule.Begin([weak](uint64_t run) {
    if (auto self = weak.lock()) self->FSchedule.Tick(run, [&self] { self->ReconnectStep(); });
  });
}

// Tells the schedule the earliest time at which this session can count as silent: one started at
// 50000 ms is looked at from 60000 ms on.
void TVqVideoMonitoring::SessionStarted(uint64_t tick_ms) { FSchedule.SessionSilentFrom(tick_ms + kNoFrameTimeoutMs); }

void TVqVideoMonitoring::RequestSecondTick() { FSchedule.RequestSecondTick(); }

void TVqVideoMonitoring::Stop() { StopEngine(true); }

void TVqVideoMonitoring::RunSubStreamWork(const std::string& name, std::function<void()> work) {
  RunOnPool(name, [work = std::move(work)](TVqVideoMonitoring&) { work(); });
}

void TVqVideoMonitoring::RunOnPool(const std::string& name, std::function<void(TVqVideoMonitoring&)> work) {
  // The task's own reference keeps the engine alive until the work ends. shared_from_this needs a
  // living shared owner and throws without one, so this cannot be called from the constructor or
  // destructor.
  std::shared_ptr<TVqVideoMonitoring> self = shared_from_this();
  TVqAsyncCallOptions options;
  options.Counter = FThreadCounter;
  options.ThreadName = name;
  CallProcedureAsync([self, work = std::move(work)] { work(*self); }, options);
}

int32_t TVqVideoMonitoring::GetInboundSpeedInBps() {
  // The stored rate changes only when packets arrive, so without this test the last rate would
  // stay for good after the video stops. A rate stored at tick 10000 is still given at 12999 and
  // reads 0 from 13000 on.
  if (TickDiff(GetTickCount(), FInboundSpeedTick.load()) >= 3000) return 0;
  return FInboundSpeedInBps.load();
}

void TVqVideoMonitoring::SetBandwidthInKbps(int32_t value) { FBandwidthInKbps = value; }

void TVqVideoMonitoring::SetOnVideoFrameReadCallback(TVqVideoStreamReadEvent on_read) {
  // Subscribe copies the callback into the stream's parameters under this lock, so a new callback
  // reaches later subscriptions and not the streams already made.
  std::lock_guard<std::mutex> g(FCallbackLock);
  FOnVideoFrameRead = std::move(on_read);
}

IVqVideoStreamPtr TVqVideoMonitoring::Subscribe(TVqVideoStreamParams params, const char* how) {
  DebugPrintProcMsgFmt("SUBSCRIBE: SiteID=%s CameraID=%s/%s", GUIDToString(params.SiteID).c_str(),
                       GUIDToString(params.CameraID).c_str(), StreamUsageText(params.Usage));
  {
    std::lock_guard<std::mutex> g(FCallbackLock);
    params.EngineFrameCallback = FOnVideoFrameRead;
  }
  auto stream = std::make_shared<TVqVideoStream>(std::move(params));
  // The caller gets its stream in any case; on a stopped engine no attach is queued, and a later
  // Start does not make up for it.
  if (!FStarted) return stream;
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  QueueOn(*FProcessThread, [weak, stream] {
    auto self = weak.lock();
    // Tested again because the engine may have stopped, or gone, while the command waited. The
    // command owns the stream but not the engine.
    if (!self || !self->FStarted) return;
    TVqCameraItemPtr item;
    {
      std::lock_guard<std::mutex> g(self->FCameraListLock);
      // Cameras are matched by camera ID alone, so the site ID of the first subscription is the
      // one the item keeps. Items are added only here, on the command queue, which keeps one entry
      // per camera.
      for (auto& [id, i] : self->FCameraList) {
        if (id == stream->GetCameraID()) item = i;
      }
      if (!item) {
        item = std::make_shared<TVqCameraItem>(weak, stream->GetSiteID(), stream->GetCameraID());
        self->FCameraList.emplace_back(stream->GetCameraID(), item);
      }
    }
    // Outside the list lock, because the attach can replay frames to the subscriber and lookups of
    // other cameras must not wait for that.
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
                       stream->GetCameraName().c_str(), StreamUsageText(stream->GetUsage()),
                       GUIDToString(stream->GetCameraID()).c_str());
  // Gives an owning pointer that shares the stream's existing count, so the queued command keeps
  // the stream alive even if the caller lets go of it at once.
  std::shared_ptr<TVqVideoStream> own = std::static_pointer_cast<TVqVideoStream>(stream->GetSelf()->shared_from_this());
  // Marked before the command is queued: the detachment may wait behind other commands, while
  // deliveries have to end with this call.
  own->SetUnsubscribed();
  std::weak_ptr<TVqVideoMonitoring> weak = weak_from_this();
  // The attach was queued before the caller had the stream, so this detach runs after it. No test
  // of FStarted is needed: stopping empties the list and the lookup then finds nothing.
  QueueOn(*FProcessThread, [weak, own] {
    auto self = weak.lock();
    if (!self) return;
    TVqCameraItemPtr item = self->FindCameraItem(own->GetCameraID());
    if (!item) return;
    const TVqCameraSubItemPtr& sub = item->GetStream(own->GetUsage());
    if (sub->RemoveStream(own)) sub->StopDirect(false);
  });
}

void TVqVideoMonitoring::SetTargetResolution(const IVqVideoStreamPtr& stream, int32_t width, int32_t height) {
  // Recording streams keep their size. An unchanged size also ends here or on the next line, which
  // saves a queued command.
  if (!stream || stream->GetUsage() == suRecording) return;
  if (stream->GetTargetWidth() == width && stream->GetTargetHeight() == height) return;
  // Stored on the stream first. If its attach is still queued and the camera has no item yet, the
  // method returns below, but the stream already carries the new size.
  stream->GetSelf()->SetTargetSize(width, height);
  TVqCameraItemPtr item = FindCameraItem(stream->GetCameraID());
  if (!item) return;
  TVqCameraSubItemPtr sub = item->GetStream(stream->GetUsage());
  QueueOn(*FProcessThread, [sub] { sub->UpdateTargetResolution(); });
}

void TVqVideoMonitoring::SetMotionInfo(const IVqVideoStreamPtr& stream, const TGUID& detector_id, bool enabled) {
  if (!stream) return;
  std::vector<TGUID> ids = stream->GetSelf()->GetMotionInfos();
  const size_t before = ids.size();
  auto it = std::find(ids.begin(), ids.end(), detector_id);
  if (enabled && it == ids.end()) ids.push_back(detector_id);
  if (!enabled && it != ids.end()) ids.erase(it);
  // At most one ID was added or removed, so an equal count means an unchanged list. With {A, B},
  // enabling B leaves two and returns; disabling B leaves {A} and goes on to the update.
  if (ids.size() == before) return;
  SetMotionInfo(stream, ids);
}

void TVqVideoMonitoring::SetMotionInfo(const IVqVideoStreamPtr& stream, const std::vector<TGUID>& detector_ids) {
  if (!stream) return;
  stream->GetSelf()->SetMotionInfos(detector_ids);
  TVqCameraItemPtr item = FindCameraItem(stream->GetCameraID());
  if (!item) return;
  TVqCameraSubItemPtr sub = item->GetStream(stream->GetUsage());
  QueueOn(*FProcessThread, [sub] { sub->UpdateMotionInfo(); });
}

std::vector<TGUID> TVqVideoMonitoring::GetEnabledMotionInfos(const IVqVideoStreamPtr& stream) {
  return stream ? stream->GetSelf()->GetMotionInfos() : std::vector<TGUID>{};
}

void TVqVideoMonitoring::CameraDualStreamChanged(const TGUID& camera_id) {
  TVqCameraItemPtr item = FindCameraItem(camera_id);
  if (!item) return;
  QueueOn(*FProcessThread, [item] { item->Restart(); });
}

TVqCameraItemPtr TVqVideoMonitoring::FindCameraItem(const TGUID& camera_id) const {
  std::lock_guard<std::mutex> g(FCameraListLock);
  for (const auto& [id, item] : FCameraList) {
    // Returns a counted reference taken under the lock, so the item stays valid for the caller
    // even if the engine stops and clears its list.
    if (id == camera_id) return item;
  }
  return nullptr;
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
  // A fresh route for each call means a table lookup and a meter update for each packet; a reader
  // that keeps its route avoids both.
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
  // For a new route and packets of 1000 bytes at 0, 40, 80 and 100 ms, the first feeds 1000 at
  // once, the next two are only added up, and the fourth feeds 3000.
  if (!route.Metered || TickDiff(now, route.MeteredTick) >= kInboundMeterBatchMs) {
    FInboundSpeedInBps.store(FBandwidthMeter.AddInt32(static_cast<double>(route.UnmeteredBytes)),
                             std::memory_order_relaxed);
    FInboundSpeedTick.store(now, std::memory_order_relaxed);
    route.UnmeteredBytes = 0;
    route.MeteredTick = now;
    route.Metered = true;
  }
  // Every frame of every camera comes through here.
  FStreamTable.Follow(data.StreamID, route);
  // The route refers to the sub-stream weakly: if it has gone, the packet is dropped here, though
  // its bytes were already counted for the meter.
  if (TVqCameraSubItemPtr sub = route.SubItem.lock()) {
    TVqReadingEngineScope reading(this);
    sub->AddStreamData(data, tick_ms);
  }
}

void TVqVideoMonitoring::OnTCPConnect(const TGUID& stream_id) {
  if (!FStarted) return;
  RunOnPool("TVqVideoMonitoring.OnTCPConnect", [stream_id](TVqVideoMonitoring& self) {
    if (!self.FStarted) return;
    TVqCameraSubItemPtr sub = self.FStreamTable.Find(stream_id);
    TVqCameraSessionPtr session = sub ? sub->GetSession() : nullptr;
    // The event waited for the pool, and the sub-stream may have a different session by now.
    // Comparing stream IDs keeps a late event of an old session from acting on its successor.
    if (!session || session->GetStreamID() != stream_id) return;
    try {
      session->StartStream();
      self.ResolutionOrBandwidthChanged(false);
    } catch (const std::exception&) {
      // An exception from either call above leads here, and the session is passed along so the
      // request names the one that failed.
      sub->ReconnectNeeded(false, session);
    }
  });
}

void TVqVideoMonitoring::OnTCPDisconnect(const TGUID& stream_id) {
  // Unlike OnTCPConnect this does not test FStarted first, because a loss on a stopped engine
  // still has to end the sub-stream, in the last branch below.
  RunOnPool("TVqVideoMonitoring.OnTCPDisconnect", [stream_id](TVqVideoMonitoring& self) {
    TVqCameraSubItemPtr sub = self.FStreamTable.Find(stream_id);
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
  FSchedule.Schedule(camera_id, usage);
}

size_t TVqVideoMonitoring::WaitingCount() const { return FSchedule.WaitingCount(); }

void TVqVideoMonitoring::ReconnectStep() {
  auto self = weak_from_this().lock();
  if (!self || !FStarted) return;
  // A copy, so entries can be erased and entered again during the loop without disturbing the
  // iteration.
  const std::set<TVqReconnectSchedule::TEntry> waiting = FSchedule.Waiting();
  // The order must match the index that the schedule stores in an entry: index 1 picks
  // suMonitoringLow here.
  const TVqStreamUsageType usages[3] = {suMonitoring, suMonitoringLow, suRecording};
  for (const auto& entry : waiting) {
    TVqCameraItemPtr item = FindCameraItem(entry.first);
    TVqCameraSubItemPtr sub = item ? item->GetStream(usages[entry.second]) : nullptr;
    // The entry is dropped without a start when the sub-stream is missing, already has a session,
    // or has no subscribers left. The null test comes first and guards the two calls after it.
    const bool gone = !sub || sub->HasSession() || sub->GetStreamCount() == 0;
    // The countdown moves only for an entry that still needs a start, once for each step.
    const bool due = !gone && sub->CountDownWait();
    if (gone || due) {
      // Out of the list before the start: a start that fails at once enters it again.
      FSchedule.Erase(entry);
    }
    if (due) sub->Start();
  }
  // A session that delivers nothing is as good as lost: a start the server took but never
  // served, a link that stalled without closing. The sessions' silence is looked at again from
  // the earliest tick one of them can be silent (a session started meanwhile lowers it).
  FSchedule.ClearSilence();
  const uint64_t now = Clock().TickMs();
  // The items are copied so that the list lock is not held while sessions are examined and
  // dropped.
  std::vector<TVqCameraItemPtr> items;
  {
    std::lock_guard<std::mutex> g(FCameraListLock);
    for (const auto& [id, item] : FCameraList) items.push_back(item);
  }
  for (const auto& item : items) {
    for (TVqStreamUsageType usage : usages) {
      const TVqCameraSubItemPtr& sub = item->GetStream(usage);
      const uint64_t silent_from = sub->SilentFromMs(kNoFrameTimeoutMs);
      // With a silent_from of 60000, a step at 59000 hands that time back to the schedule and
      // keeps the session; a step at 60000 goes on to treat it as lost.
      if (silent_from > now) {
        FSchedule.SessionSilentFrom(silent_from);
        continue;
      }
      TVqCameraSessionPtr session = sub->GetSession();
      DebugPrintProcMsgFmt("NO FRAME for %llu ms: Camera=%s/%s", (unsigned long long)kNoFrameTimeoutMs,
                           sub->GetCameraName().c_str(), StreamUsageText(usage));
      sub->AddConnectionLost();
      // The same two calls that OnTCPDisconnect makes on a running engine, so a silent session and
      // a closed connection take the same way back.
      sub->ReconnectNeeded(true, session);
    }
  }
  // Taking the request clears it, so if the pool task cannot be started the handler below has to
  // ask again or the call would be lost.
  if (!FSchedule.TakeSecondTick()) return;
  try {
    RunOnPool("TVqVideoMonitoring.SecondTick", [](TVqVideoMonitoring& engine) { engine.OnSecondTick(); });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    FSchedule.RequestSecondTick();  // asked again at the next tick
  }
}

}  // namespace vq
