// The live video monitoring engine: it receives the live video of cameras from the site's
// servers and hands every frame to the subscribers of that camera.
//
// One camera item per camera ID holds the camera's three sub-streams (main, low quality,
// recording). A sub-stream that has subscribers runs one camera session towards the server
// that sends its frames; sessions come from the engine's factory (CreateCameraSession, one of
// the hooks of video_monitoring_hooks.h), which the client engine (client_video_monitoring.h)
// fills in with a "Stream" session to the server that records the camera. A session reports received packets (OnRead), its stream connection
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
//
// The parts, each below the one that uses it: the hooks the engine's client implements
// (video_monitoring_hooks.h); what a sub-stream needs of its engine and the stream-ID table
// (sub_stream_engine.h); a sub-stream's reader queue with its drop rules (sub_stream_reader.h);
// the camera item, its sub-streams and their sessions (camera_sub_item.h); the reconnect tick's
// waiting list and call (reconnect_schedule.h). This file is the engine itself: subscriptions
// and their hand-out to the camera items, the command queue, the session events and the
// reconnect tick's step. Failure: a command or a tick step that raises is logged and the next
// goes on; Subscribe on a stopped engine gives a stream that receives nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/threads/async_call.h"
#include "core/threads/eco_thread.h"
#include "core/threads/meters.h"
#include "live/camera_sub_item.h"
#include "live/reconnect_schedule.h"
#include "live/sub_stream_engine.h"
#include "live/video_monitoring_hooks.h"
#include "site/stream/stream_reader.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_types.h"
#include "video/frame/video_stream.h"

namespace vq {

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

// The answers of the engine's three profile questions for one camera.
struct TProfileEquality {
  bool IsMonitoringLowEqualToMonitoringProfile = false;
  bool IsMonitoringLowEqualToRecordingProfile = false;
  bool IsRecordingEqualToMonitoringProfile = false;
  bool operator==(const TProfileEquality&) const = default;
};

class TVqVideoMonitoring : public IVqVideoMonitoring,
                           public IVqSubStreamEngine,
                           public std::enable_shared_from_this<TVqVideoMonitoring> {
 public:
  // Back-off of a sub-stream by its attempt counter (seconds).
  static int32_t WaitForAttempt(int32_t attempt_counter) { return ReconnectWaitForAttempt(attempt_counter); }
  // A running session that delivers nothing for this long is taken for lost.
  static constexpr uint64_t kNoFrameTimeoutMs = 10000;
  // A loss restarts the schedule only for a session that delivered frames this long.
  static constexpr uint64_t kStableStreamMs = TVqCameraSubItem::kStableStreamMs;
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

  // Where a session's packets last went (sub_stream_engine.h).
  using TStreamRoute = TVqStreamRoute;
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

  // The hooks of its client (IVqVideoMonitoringHooks) are the subclass's to override.

  TVqVideoFrameLossType DefaultLossType() const override { return FDefaultLossType; }
  bool Started() const override { return FStarted.load(); }
  TVqCameraItemPtr FindCameraItem(const TGUID& camera_id) const;
  // The main and low sub-streams that serve subscribers, in camera order.
  std::vector<TVqCameraSubItemPtr> GetMonitoredCameraSubItems() const;
  // Runs `work` on the process pool, counted so Stop waits for it; it holds the engine.
  void RunOnPool(const std::string& name, std::function<void(TVqVideoMonitoring&)> work);
  void RunSubStreamWork(const std::string& name, std::function<void()> work) override;
  void ScheduleReconnect(const TGUID& camera_id, TVqStreamUsageType usage) override;
  size_t WaitingCount() const;
  TVqStreamTable& StreamTable() override { return FStreamTable; }
  // The reconnect tick's step.
  void ReconnectStep();
  void SessionStarted(uint64_t tick_ms) override;
  // The period of the reconnect tick (process clock).
  static constexpr uint32_t kReconnectTickMs = TVqReconnectSchedule::kReconnectTickMs;

 protected:
  // Asks for one OnSecondTick, on a pool task after the next reconnect tick (asks before it
  // runs make one call). A pool task a second for every engine, thousands of phones', with
  // nothing to do in almost all of them, cost a thread's hand-off each.
  void RequestSecondTick();

 private:
  IVqVideoStreamPtr Subscribe(TVqVideoStreamParams params, const char* how);
  void StopEngine(bool wait);

  const TVqVideoFrameLossType FDefaultLossType;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FStopping{false};
  mutable std::mutex FCameraListLock;
  std::vector<std::pair<TGUID, TVqCameraItemPtr>> FCameraList;
  TVqStreamTable FStreamTable;
  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
  std::mutex FCallbackLock;
  TVqVideoStreamReadEvent FOnVideoFrameRead;
  TVqSpeedMeter FBandwidthMeter{3000};
  std::atomic<int32_t> FInboundSpeedInBps{0};
  std::atomic<uint32_t> FInboundSpeedTick{0};
  std::atomic<int32_t> FBandwidthInKbps{-1};
  std::shared_ptr<TVqEcoEventThread<std::function<void()>>> FProcessThread;
  std::atomic<std::thread::id> FProcessThreadID{};  // the worker that last ran a command
  TVqReconnectSchedule FSchedule{FThreadCounter};
};

}  // namespace vq
