// The live video monitoring engine: it receives the live video of cameras from the site's
// servers and hands every frame to the subscribers of that camera.
//
// One camera item per camera ID holds the camera's three sub-streams (main, low quality,
// recording). A sub-stream that has subscribers runs one camera session towards the server
// that sends its frames; sessions come from the engine's factory (CreateCameraSession), which
// the client engine (client_video_monitoring.h) fills in with a "Stream" session to the server
// that records the camera. A session reports received packets (OnRead), its stream connection
// made (OnTCPConnect) and lost (OnTCPDisconnect); packets are queued per sub-stream on its
// reader, an on-demand worker of the process pool that turns them into frames and delivers
// them to the subscribers in order.
//
// Threads: structure changes (attach, detach, target size, detectors, restart) are commands on
// one process queue; session starts, the start request to the server and session stops (which
// call the server) run on the process pool, never under a sub-stream's lock and never in the
// reconnect tick, so one dead server never holds up another camera. A new subscriber's
// replay of the camera's latest frames is part of its attach command and runs under the
// sub-stream's lock, before the reader's list of subscribers takes it in: the reader's own
// deliveries to it follow and never overlap the replay. The reconnect tick comes once a
// second on the process clock, a call of the process's delayed-procedure thread run on the
// pool (an engine holds no thread of its own for it), each tick arming the next: it counts the
// waiting sub-streams down (one entry per sub-stream) and drops a running session that has
// delivered nothing for 10 s. A tick that a test of a few atomics finds with nothing to do
// (no sub-stream waits, no session can be silent yet) stays on the delayed-procedure thread
// and waits another second there.
//
// Lifetimes are reference counted: the engine owns its camera items, an item its sub-streams, a
// sub-stream its session; work on the pool holds what it works on, and the engine and its
// sub-streams are reached from sessions and queued work through weak references.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/guid.h"
#include "core/threads/async_call.h"
#include "core/threads/eco_thread.h"
#include "core/threads/meters.h"
#include "data/messages/vq_exception.h"
#include "live/frame_time_rule.h"
#include "site/stream/stream_reader.h"
#include "video/frame/iframe_distance_meter.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_types.h"
#include "video/frame/video_stream.h"

namespace vq {

// EVqVideoMonitoringException itself comes with the frame types (video_frame_types.h).
// Named by a server that is asked for a camera it does not record.
VQ_DECLARE_EXCEPTION(EVqVideoMonitoringInvalidServerID, EVqVideoMonitoringException);
// Raised by a hook around a delivery: ends that frame's delivery without a log line.
VQ_DECLARE_EXCEPTION(EVqVideoMonitoringDropFrame, EVqVideoMonitoringException);

std::string StreamUsageName(TVqStreamUsageType usage);

class IVqVideoMonitoring {
 public:
  virtual ~IVqVideoMonitoring() = default;
  virtual int32_t GetInboundSpeedInBps() = 0;
  virtual int32_t GetBandwidthInKbps() = 0;
  virtual void SetBandwidthInKbps(int32_t value) = 0;
  // Called before every subscriber's own handler for each delivery; set it before subscribing.
  virtual void SetOnVideoFrameReadCallback(TVqVideoStreamReadEvent on_read) = 0;
  // The subscriber's stream; attached on the engine's queue when the engine is started (a
  // stream made while it is stopped never receives a frame). `compression` is not used.
  virtual IVqVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                                 int32_t target_width, int32_t target_height,
                                                 TVqVideoStreamReadEvent on_read, TVqStreamUsageType usage,
                                                 uint8_t priority, bool skip_if_system_overloaded,
                                                 bool skip_pre_alarm_frames) = 0;
  virtual IVqVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                                 int32_t target_width, int32_t target_height,
                                                 const IVqVideoStreamCallbackPtr& callback, TVqStreamUsageType usage,
                                                 uint8_t priority, bool skip_if_system_overloaded,
                                                 bool skip_pre_alarm_frames) = 0;
  // From this call on the stream receives nothing; its detachment is queued.
  virtual void UnsubscribeVideoStream(const IVqVideoStreamPtr& stream) = 0;
  virtual void SetTargetResolution(const IVqVideoStreamPtr& stream, int32_t width, int32_t height) = 0;
  virtual void SetMotionInfo(const IVqVideoStreamPtr& stream, const TGUID& detector_id, bool enabled) = 0;
  virtual void SetMotionInfo(const IVqVideoStreamPtr& stream, const std::vector<TGUID>& detector_ids) = 0;
  virtual std::vector<TGUID> GetEnabledMotionInfos(const IVqVideoStreamPtr& stream) = 0;
  virtual void CameraDualStreamChanged(const TGUID& camera_id) = 0;
  virtual void Start() = 0;
  // Ends every sub-stream and waits for the engine's work in flight; subscribers are not told.
  virtual void Stop() = 0;
};
using IVqVideoMonitoringPtr = std::shared_ptr<IVqVideoMonitoring>;

class TVqVideoMonitoring;
class TVqCameraItem;

// The answers of the engine's three profile questions for one camera.
struct TProfileEquality {
  bool IsMonitoringLowEqualToMonitoringProfile = false;
  bool IsMonitoringLowEqualToRecordingProfile = false;
  bool IsRecordingEqualToMonitoringProfile = false;
  bool operator==(const TProfileEquality&) const = default;
};

class TVqCameraSession;
using TVqCameraSessionPtr = std::shared_ptr<TVqCameraSession>;

// One sub-stream of a camera (see the file comment).
class TVqCameraSubItem : public std::enable_shared_from_this<TVqCameraSubItem> {
 public:
  // Reader queue: at 100 waiting packets the next is queued with a log line, beyond it
  // packets are dropped (and the stream then waits for a key frame).
  static constexpr int32_t kReaderDropLimit = 100;
  static constexpr int32_t kReaderQueueLimit = 150;
  // A packet older than this when its turn comes is dropped.
  static constexpr uint32_t kMaxPacketAgeMs = 4000;
  // A key frame that comes while the reader is this far behind the packets it is given takes
  // the place of the video packets queued before it: the subscribers go on from it, caught up,
  // and lose only what it makes needless.
  static constexpr uint32_t kMaxReaderLagMs = 500;
  // While the reader is this far behind, a packet that is no key frame is dropped (the stream
  // then waits for a key frame): the queue holds no more than this of the camera's video. On a
  // machine that cannot keep up, every subscription's queue held up to 100 packets, four seconds
  // of video a phone read only to be dropped as too old at its turn: 1,700 phones took the
  // gateway to 2.6 MB a phone (0.93 where the CPU kept up), and the larger display sizes, slower
  // to encode, fell furthest behind. Dropped from kMaxReaderLagMs on, key frames too, a reader
  // held up for half a second left its phones without pictures until the camera's next key
  // frame, seconds away on a long group of pictures.
  static constexpr uint32_t kMaxReaderBacklogMs = 1000;
  // A frame this far behind the wall clock is flagged as overloaded for its subscribers.
  static constexpr int64_t kOverloadedMs = 3000;

  TVqCameraSubItem(const std::weak_ptr<TVqVideoMonitoring>& engine, const TGUID& site_id, const TGUID& camera_id,
                   TVqStreamUsageType usage, std::shared_ptr<std::string> camera_name,
                   std::shared_ptr<std::mutex> camera_name_lock);
  ~TVqCameraSubItem();

  TGUID GetSiteID() const { return FSiteID; }
  TGUID GetCameraID() const { return FCameraID; }
  std::string GetCameraName() const;
  void SetCameraName(const std::string& name);
  TVqStreamUsageType GetStreamUsage() const { return FUsage; }
  // The session's stream ID; null without a session.
  TGUID GetStreamID() const;
  std::pair<int32_t, int32_t> GetTargetResolution() const;
  std::vector<TGUID> GetMotionInfoEnabled() const;
  size_t GetStreamCount() const;
  bool HasSession() const;
  TVqCameraSessionPtr GetSession() const;
  std::weak_ptr<TVqVideoMonitoring> Engine() const { return FEngine; }

  // Engine commands (process queue).
  void AddStream(const std::shared_ptr<TVqVideoStream>& stream);
  // True when no subscriber is left.
  bool RemoveStream(const std::shared_ptr<TVqVideoStream>& stream);
  void UpdateTargetResolution();
  void UpdateMotionInfo();
  // Queues a start on the pool when the sub-stream serves subscribers and has no session.
  void Start();
  // Takes the session out (stopped on the pool) and clears the reference chain.
  void StopDirect(bool force_drop_connection);
  // The session failed or was lost: stop it and wait for the reconnect tick.
  void ReconnectNeeded(bool connection_lost, const TVqCameraSessionPtr& session);

  // From the session's reader threads; tick_ms is the process clock's tick now.
  void AddStreamData(const TVqStreamData& data, uint64_t tick_ms);
  void AddConnectionLost();

  // The reconnect tick's per-second step: true when the wait is over.
  bool CountDownWait();
  // The tick of the process clock from which a running session that delivers nothing more
  // has been silent for `limit_ms`; UINT64_MAX without a session.
  uint64_t SilentFromMs(uint64_t limit_ms) const;
  int32_t GetAttemptCounter() const;
  int32_t GetWaitInSeconds() const;

  // Frame path (the reader); public for the session-less tests of the engine.
  void OnRead(const TVqStreamData& data, uint32_t queued_tick);
  void SendLossOfSignalFrame();

 private:
  // The line that a reader fell kMaxReaderBacklogMs behind (at most one a second in all).
  void LogReaderBehind(uint32_t behind_ms);
  // Held by value: a packet queued for the reader costs no allocation of its own.
  struct ReadItem {
    TVqStreamData Data;
    bool ConnectionLost = false;
    uint32_t Tick = 0;
    uint32_t Backlog = 0;  // FBacklog when it was queued
  };
  // A key frame came while the reader was kMaxReaderLagMs behind: the video packets queued
  // before it are let go, and those the reader has taken already are skipped.
  void CatchUp(TVqEcoEventThread<ReadItem>& reader, uint32_t behind_ms, uint32_t now);
  using TStreamList = std::vector<std::shared_ptr<TVqVideoStream>>;
  void PublishStreams();
  void StartOnPool();
  // A control record on the stream: a stop for this stream shows the loss of signal and, for
  // this camera, reconnects.
  void OnMonitoringCommand(const TVqStreamData& data);
  // The reader (under FLock): meters the packet and reads its frame; null for a record that
  // cannot be read (the stream then waits for a key frame) or of another camera.
  IVqVideoFramePtr ReadFrame(const TVqStreamData& data, uint32_t now);
  // The admission check (under FLock): whether the frame read goes to the subscribers. An image
  // must keep the reference chain unbroken (after a lost frame only a key frame passes) and
  // must not have waited longer than kMaxPacketAgeMs in the queue.
  bool AdmitFrame(const IVqVideoFramePtr& frame, uint32_t now, uint32_t queued_tick);
  int32_t ExpectedFrameID() const { return static_cast<int32_t>(static_cast<uint32_t>(FLastFrameID) + 1); }
  void NotifyVideoRead(const IVqVideoFramePtr& frame);
  void DeliverOne(const std::shared_ptr<TVqVideoStream>& stream, const IVqVideoFramePtr& frame, bool overloaded,
                  const TVqFrameDelivery& delivery = {});
  // Under FLock, on the process thread: the camera's latest frames to a new subscriber, before
  // it is on the list the reader delivers to.
  void ReplayTo(const std::shared_ptr<TVqVideoStream>& stream);
  void EnsureReader();
  void SetWaitFromCounter();

  // The engine, when the packet being delivered came from it on this thread (which holds it
  // then): a frame's hooks need no counted reference of their own, whose count every reader of
  // the engine's shares; otherwise null, and FEngine is locked.
  TVqVideoMonitoring* EngineOnThisThread() const;

  const std::weak_ptr<TVqVideoMonitoring> FEngine;
  // Which engine FEngine names, only to compare with (never used through this pointer).
  const TVqVideoMonitoring* const FEngineIdentity;
  const TGUID FSiteID;
  const TGUID FCameraID;
  const TVqStreamUsageType FUsage;
  const std::shared_ptr<std::string> FCameraName;
  const std::shared_ptr<std::mutex> FCameraNameLock;

  mutable std::recursive_mutex FLock;  // the sub-stream's lock
  TStreamList FStreams;  // descending priority
  // A copy of FStreams made when it changes, which each frame's delivery shares instead of
  // copying the list under the lock per frame.
  std::shared_ptr<const TStreamList> FDeliveryStreams = std::make_shared<const TStreamList>();
  TVqCameraSessionPtr FSession;
  bool FStarting = false;
  std::pair<int32_t, int32_t> FTargetResolution{0, 0};
  std::vector<TGUID> FMotionInfoEnabled;
  // Frame bookkeeping (reader, under FLock where the replay reads it).
  TVqFrameTimeRule FTimeRule;  // from the running session's start
  int32_t FLastFrameID = 0;
  bool FFrameIDResyncRequired = true;
  bool FAwaitKeyFrame = true;  // after a start, a drop or a jump in FrameID
  TVqLastReferenceFramesForTemporalIDs FLastReferenceFrames;
  IVqVideoFramePtr FLastVideoFrame;
  IVqVideoFramePtr FLostFrame;
  TIFrameDistanceMeter FIFrameDistanceMeter;
  std::atomic<bool> FFrameReceived{false};
  std::atomic<uint64_t> FLastActivityTick{0};   // session start or last packet
  uint64_t FFirstFrameTick = 0;                  // of the running session; 0: none yet
  TVqSpeedMeter FBandwidthMeter{10000};
  uint32_t FLastSpeedTick;
  uint64_t FFramesInSecond = 0;
  uint32_t FFpsTick = 0;
  double FFps = 0;
  // Reconnect schedule.
  int32_t FAttemptCounter = 0;
  int32_t FWaitInSeconds = 0;
  IVqVideoFramePoolPtr FPool;
  std::mutex FThreadLock;
  std::shared_ptr<TVqEcoEventThread<ReadItem>> FReader;
  std::atomic<TVqEcoEventThread<ReadItem>*> FReaderOnce{nullptr};  // FReader once made
  std::atomic<bool> FDropping{false};
  // GetTickCount when the reader's queue last began to fill, and the queueing tick of the packet
  // the reader took last: the reader is at least as far behind as the later of the two is old.
  std::atomic<uint32_t> FQueueStartTick{0};
  std::atomic<uint32_t> FLastTakenTick{0};
  std::atomic<uint32_t> FLastThreadID{0};  // of the thread that last ran a reader item
  // Counts the catch-ups: a video packet queued before the last one is skipped.
  std::atomic<uint32_t> FBacklog{0};
};
using TVqCameraSubItemPtr = std::shared_ptr<TVqCameraSubItem>;

// The base of a sub-stream's session with its server.
class TVqCameraSession : public std::enable_shared_from_this<TVqCameraSession> {
 public:
  TVqCameraSession(const TVqCameraSubItemPtr& sub_item, const std::string& camera_name);
  virtual ~TVqCameraSession();
  // Opens the stream (a new stream ID, registered with the engine).
  void Start();
  // Ends it with the server and unregisters the stream ID; exceptions are logged.
  void Stop(bool force_drop_connection);
  TGUID GetStreamID() const;
  const TVqCameraSubItemPtr& SubItem() const { return FSubItem; }
  // The stream connection is made: ask the server to send. Raises when it cannot.
  virtual void StartStream() = 0;
  virtual void UpdateMotionInfo(const std::vector<TGUID>& detector_ids) {}

 protected:
  virtual void NewStreamID();
  virtual void CloseStream(bool force_drop_connection) = 0;
  void SetStreamID(const TGUID& stream_id);

 private:
  const TVqCameraSubItemPtr FSubItem;
  const std::weak_ptr<TVqVideoMonitoring> FEngine;
  TGUID FStreamID;  // under the engine's stream-list lock
};

class TVqCameraItem {
 public:
  TVqCameraItem(const std::weak_ptr<TVqVideoMonitoring>& engine, const TGUID& site_id, const TGUID& camera_id);
  ~TVqCameraItem();
  const TVqCameraSubItemPtr& GetStream(TVqStreamUsageType usage) const;
  TGUID GetSiteID() const { return FSiteID; }
  TGUID GetCameraID() const { return FCameraID; }
  void Start();
  void Stop();
  void Restart() {
    Stop();
    Start();
  }

 private:
  const std::weak_ptr<TVqVideoMonitoring> FEngine;
  const TGUID FSiteID, FCameraID;
  TVqCameraSubItemPtr FSubItems[3];
};
using TVqCameraItemPtr = std::shared_ptr<TVqCameraItem>;

class TVqVideoMonitoring : public IVqVideoMonitoring, public std::enable_shared_from_this<TVqVideoMonitoring> {
 public:
  // Back-off of a sub-stream by its attempt counter (seconds).
  static int32_t WaitForAttempt(int32_t attempt_counter);
  // A running session that delivers nothing for this long is taken for lost.
  static constexpr uint64_t kNoFrameTimeoutMs = 10000;
  // A loss restarts the schedule only for a session that delivered frames this long.
  static constexpr uint64_t kStableStreamMs = 10000;
  static constexpr int32_t kProcessQueueLimit = 2000;

  explicit TVqVideoMonitoring(TVqVideoFrameLossType default_loss_type);
  ~TVqVideoMonitoring() override;

  int32_t GetInboundSpeedInBps() override;
  int32_t GetBandwidthInKbps() override { return FBandwidthInKbps.load(); }
  void SetBandwidthInKbps(int32_t value) override;
  void SetOnVideoFrameReadCallback(TVqVideoStreamReadEvent on_read) override;
  IVqVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                         int32_t target_width, int32_t target_height, TVqVideoStreamReadEvent on_read,
                                         TVqStreamUsageType usage, uint8_t priority, bool skip_if_system_overloaded,
                                         bool skip_pre_alarm_frames) override;
  IVqVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                         int32_t target_width, int32_t target_height,
                                         const IVqVideoStreamCallbackPtr& callback, TVqStreamUsageType usage,
                                         uint8_t priority, bool skip_if_system_overloaded,
                                         bool skip_pre_alarm_frames) override;
  void UnsubscribeVideoStream(const IVqVideoStreamPtr& stream) override;
  void SetTargetResolution(const IVqVideoStreamPtr& stream, int32_t width, int32_t height) override;
  void SetMotionInfo(const IVqVideoStreamPtr& stream, const TGUID& detector_id, bool enabled) override;
  void SetMotionInfo(const IVqVideoStreamPtr& stream, const std::vector<TGUID>& detector_ids) override;
  std::vector<TGUID> GetEnabledMotionInfos(const IVqVideoStreamPtr& stream) override;
  void CameraDualStreamChanged(const TGUID& camera_id) override;
  void Start() override;
  void Stop() override;

  // Where a session's packets last went: the sub-stream its stream ID named, valid while the
  // stream table has not changed since. Each session's reader keeps its own.
  struct TStreamRoute {
    uint64_t Generation = UINT64_MAX;
    TGUID StreamID;
    std::weak_ptr<TVqCameraSubItem> SubItem;
    // The reader's bytes not yet given to the engine's inbound meter, and when it last gave.
    int64_t UnmeteredBytes = 0;
    uint32_t MeteredTick = 0;
    bool Metered = false;
  };
  // A reader gives its bytes to the inbound meter at most this often: every packet of every
  // camera took the one meter's lock, which all the readers share.
  static constexpr int32_t kInboundMeterBatchMs = 100;

  // The session events (stream reader threads).
  void OnRead(const TVqStreamData& data);
  // The same, for a reader that keeps `route` from one packet to the next: the table is looked
  // up (under its lock) only when it changed since, as when a session starts or stops, and the
  // inbound meter is fed every kInboundMeterBatchMs (a route's first packet at once).
  void OnRead(const TVqStreamData& data, TStreamRoute& route);
  void OnTCPConnect(const TGUID& stream_id);
  void OnTCPDisconnect(const TGUID& stream_id);

  // The factory of sessions; may raise (the start then counts as failed).
  virtual TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) = 0;
  virtual bool IsRealTimeMonitoringSupported(const TGUID& camera_id) { return true; }
  virtual bool IsMonitoringLowEqualToMonitoringProfile(const TGUID&) { return false; }
  virtual bool IsMonitoringLowEqualToRecordingProfile(const TGUID&) { return false; }
  virtual bool IsRecordingEqualToMonitoringProfile(const TGUID&) { return false; }
  virtual void LogImproperIFrameDistance(const TGUID& camera_id, int32_t count) {}
  virtual void BeforeNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) {}
  virtual void AfterNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) {}
  virtual void ResolutionOrBandwidthChanged(bool force) {}

  TVqVideoFrameLossType DefaultLossType() const { return FDefaultLossType; }
  bool Started() const { return FStarted.load(); }
  TVqCameraItemPtr FindCameraItem(const TGUID& camera_id) const;
  TVqCameraSubItemPtr FindCameraSubItem(const TGUID& stream_id) const;
  // The main and low sub-streams that serve subscribers, in camera order.
  std::vector<TVqCameraSubItemPtr> GetMonitoredCameraSubItems() const;
  // Runs `work` on the process pool, counted so Stop waits for it; it holds the engine.
  void RunOnPool(const std::string& name, std::function<void(TVqVideoMonitoring&)> work);
  // Puts the sub-stream in the reconnect tick's waiting list (one entry per sub-stream).
  void ScheduleReconnect(const TGUID& camera_id, TVqStreamUsageType usage);
  size_t WaitingCount() const;
  // The stream-ID table the sessions keep.
  void RegisterStream(const TGUID& stream_id, const TVqCameraSubItemPtr& sub_item);
  void UnregisterStream(const TGUID& stream_id);
  std::mutex& StreamListLock() const { return FStreamListLock; }
  // The reconnect tick's step.
  void ReconnectStep();
  // A session of a sub-stream began at tick_ms (its silence counts from there).
  void SessionStarted(uint64_t tick_ms);
  // The period of the reconnect tick (process clock).
  static constexpr uint32_t kReconnectTickMs = 1000;

 protected:
  // Asks for one OnSecondTick, on a pool task after the next reconnect tick (asks before it
  // runs make one call). A pool task a second for every engine, thousands of phones', with
  // nothing to do in almost all of them, cost a thread's hand-off each.
  void RequestSecondTick();
  virtual void OnSecondTick() {}

 private:
  IVqVideoStreamPtr Subscribe(TVqVideoStreamParams params, const char* how);
  void Queue(std::function<void()> command);
  // FReconnectLock held: the tick of this run of the engine, kReconnectTickMs from now.
  void ArmReconnectTickLocked();
  void OnReconnectTick(uint64_t run);
  void StopEngine(bool wait);

  const TVqVideoFrameLossType FDefaultLossType;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FStopping{false};
  mutable std::mutex FCameraListLock;
  std::vector<std::pair<TGUID, TVqCameraItemPtr>> FCameraList;
  mutable std::mutex FStreamListLock;
  // Looked up for every frame of every camera: hashed, where a tree walked several ids.
  std::unordered_map<TGUID, std::weak_ptr<TVqCameraSubItem>, GUIDHash> FCameraStreamList;
  // Counts the table's changes, so a reader's route knows when to look again.
  std::atomic<uint64_t> FStreamListGeneration{0};
  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
  std::mutex FCallbackLock;
  TVqVideoStreamReadEvent FOnVideoFrameRead;
  TVqSpeedMeter FBandwidthMeter{3000};
  std::atomic<int32_t> FInboundSpeedInBps{0};
  std::atomic<uint32_t> FInboundSpeedTick{0};
  std::atomic<int32_t> FBandwidthInKbps{-1};
  std::shared_ptr<TVqEcoEventThread<std::function<void()>>> FProcessThread;
  std::atomic<std::thread::id> FProcessThreadID{};  // the worker that last ran a command
  // What the reconnect tick may have to do, read by its test on the delayed-procedure thread:
  // shared with the waiting call, so that the test never touches an engine that has gone.
  // Almost every tick of every engine has nothing to do, and one that has goes to the pool.
  struct TTickWork {
    std::atomic<bool> Waiting{false};  // FWaiting holds a sub-stream
    std::atomic<bool> SecondTick{false};  // RequestSecondTick
    // No running session can have been silent for kNoFrameTimeoutMs before this tick: the
    // earliest of the sessions' SilentFromMs at the last step, lowered by each session since.
    std::atomic<uint64_t> SilenceFromMs{UINT64_MAX};
    bool Due() const;
    void SessionSilentFrom(uint64_t tick_ms);
  };
  // Reconnect tick: one waiting call at most, armed again by each tick of the same run (a
  // start of the engine) that had work, counted in FThreadCounter once it is handed on.
  const std::shared_ptr<TTickWork> FTickWork = std::make_shared<TTickWork>();
  mutable std::mutex FReconnectLock;
  std::set<std::pair<TGUID, int>> FWaiting;
  bool FReconnectTerminated = true;
  uint64_t FReconnectRun = 0;
  std::shared_ptr<std::function<void()>> FReconnectCall;
};

}  // namespace vq
