// A camera of the live engine and its parts: the camera item holds the camera's three
// sub-streams (main, low quality, recording); a sub-stream holds its subscribers, its session
// with the server (TVqCameraSession, made by the client's factory) and its reader queue
// (sub_stream_reader.h), reads the session's packets into frames, keeps the reference chain
// unbroken and hands each frame to its subscribers in order.
//
// Ownership: the engine owns its camera items, an item its sub-streams, a sub-stream its
// session and its reader; a sub-stream and a session reach the engine (IVqSubStreamEngine)
// only through a weak reference, and work handed to the pool holds what it works on.
//
// Threads: structure changes (AddStream, RemoveStream, the target size, the detectors, Start,
// StopDirect) come on the engine's queue; a new subscriber's replay of the latest frames runs
// under the sub-stream's lock before the reader's list of subscribers takes it in. Session
// starts and stops, and the detectors' notice to the server, run on the pool, never under the
// sub-stream's lock. Packets come from the session's link reader (AddStreamData); frames are
// read and delivered by the reader queue's worker (OnRead).
//
// Failure: a session that cannot be made or started, or is lost, is stopped and the sub-stream
// waits for the engine's reconnect tick (ReconnectNeeded, with a back-off by attempts); a record
// that cannot be read is logged and makes the stream wait for a key frame; an exception of a
// subscriber or a hook is logged and ends that frame's delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/threads/meters.h"
#include "live/frame_time_rule.h"
#include "live/known_frame_records.h"
#include "live/sub_stream_engine.h"
#include "live/sub_stream_reader.h"
#include "site/stream/stream_reader.h"
#include "video/frame/iframe_distance_meter.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_types.h"
#include "video/frame/video_stream.h"

namespace vq {

// Back-off of a sub-stream by its attempt counter (seconds).
int32_t ReconnectWaitForAttempt(int32_t attempt_counter);

// Names, for what runs on this thread, the engine whose OnRead holds it meanwhile (and the one
// before it again after): a frame's hooks then need no counted reference of their own, whose
// count every reader of the engine's shares.
class TVqReadingEngineScope {
 public:
  explicit TVqReadingEngineScope(IVqSubStreamEngine* engine);
  ~TVqReadingEngineScope();
  TVqReadingEngineScope(const TVqReadingEngineScope&) = delete;
  TVqReadingEngineScope& operator=(const TVqReadingEngineScope&) = delete;

 private:
  IVqSubStreamEngine* const previous_;
};

// One sub-stream of a camera (see the file comment).
class TVqCameraSubItem : public std::enable_shared_from_this<TVqCameraSubItem>, public IVqSubStreamReaderTarget {
 public:
  // A packet older than this when its turn comes is dropped.
  static constexpr uint32_t kMaxPacketAgeMs = 4000;
  // A frame this far behind the wall clock is flagged as overloaded for its subscribers.
  static constexpr int64_t kOverloadedMs = 3000;
  // A loss restarts the schedule only for a session that delivered frames this long.
  static constexpr uint64_t kStableStreamMs = 10000;

  TVqCameraSubItem(const std::weak_ptr<IVqSubStreamEngine>& engine, const TGUID& site_id, const TGUID& camera_id,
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
  std::weak_ptr<IVqSubStreamEngine> Engine() const { return FEngine; }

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
  void OnRead(const TVqStreamData& data, uint32_t queued_tick) override;
  void SendLossOfSignalFrame() override;

 private:
  using TStreamList = std::vector<std::shared_ptr<TVqVideoStream>>;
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
  void NotifyVideoRead(const IVqVideoFramePtr& frame);
  // NotifyVideoRead's parts: the engine to tell (this thread's, or one held for the call), the
  // frame taken into this sub-stream's state with FLock held (false: it goes to nobody), and its
  // delivery to the subscribers of then, without the lock.
  struct TVideoRead {
    std::shared_ptr<IVqSubStreamEngine> held;
    IVqSubStreamEngine* engine = nullptr;
    std::shared_ptr<const TStreamList> snapshot;
  };
  IVqSubStreamEngine* EngineForNotify(std::shared_ptr<IVqSubStreamEngine>& held) const;
  bool TakeVideoReadLocked(const IVqVideoFramePtr& frame, TVideoRead& read);
  void DeliverVideoRead(const IVqVideoFramePtr& frame, const TVideoRead& read);
  // Under FLock, on the process thread: the camera's latest frames to a new subscriber, before
  // it is on the list the reader delivers to.
  void ReplayTo(const std::shared_ptr<TVqVideoStream>& stream);

  const std::weak_ptr<IVqSubStreamEngine> FEngine;
  // Which engine FEngine names, only to compare with (never used through this pointer).
  const IVqSubStreamEngine* const FEngineIdentity;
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
  TVqLastReferenceFramesForTemporalIDs FLastReferenceFrames;  // has no lock of its own: under FLock always
  IVqVideoFramePtr FLastVideoFrame;
  IVqVideoFramePtr FLostFrame;
  TIFrameDistanceMeter FIFrameDistanceMeter;
  std::atomic<bool> FFrameReceived{false};
  std::atomic<uint64_t> FLastActivityTick{0};   // session start or last packet
  uint64_t FFirstFrameTick = 0;                  // of the running session; 0: none yet
  // Fed what came every kSpeedMeterBatchMs (the first packet at once), not every packet: a
  // sample a frame of every stream kept a window of hundreds of them each, a cold touch a frame.
  static constexpr int32_t kSpeedMeterBatchMs = 250;
  TVqSpeedMeter FBandwidthMeter{10000};
  double FUnmeteredBytes = 0;
  int32_t FMeteredSpeed = 0;
  uint32_t FMeteredTick = 0;
  bool FMetered = false;
  uint32_t FLastSpeedTick;
  uint64_t FFramesInSecond = 0;
  uint32_t FFpsTick = 0;
  double FFps = 0;
  // Reconnect schedule.
  int32_t FAttemptCounter = 0;
  int32_t FWaitInSeconds = 0;
  IVqVideoFramePoolPtr FPool;
  TVqSubStreamReader FReader;  // after the name it shares
  // The camera sub-stream's records known by their bytes, from the first video packet on.
  std::once_flag FKnownRecordsOnce;
  TVqKnownFrameRecordsPtr FKnownRecords;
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
  const std::weak_ptr<IVqSubStreamEngine> FEngine;
  TGUID FStreamID;  // under the engine's stream-list lock
};

class TVqCameraItem {
 public:
  TVqCameraItem(const std::weak_ptr<IVqSubStreamEngine>& engine, const TGUID& site_id, const TGUID& camera_id);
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
  const std::weak_ptr<IVqSubStreamEngine> FEngine;
  const TGUID FSiteID, FCameraID;
  TVqCameraSubItemPtr FSubItems[3];
};
using TVqCameraItemPtr = std::shared_ptr<TVqCameraItem>;

}  // namespace vq
