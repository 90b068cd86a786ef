// A sub-stream's reader queue and the rules that keep it short: the packets of one sub-stream's
// session wait here for the on-demand pool worker that reads them into frames, in order. A
// reader that falls behind sheds video: past the queue's bound packets are dropped, a key frame
// that comes while it is far behind lets go of what was queued before it, and beyond the
// backlog bound every other packet is dropped until the next key frame.
//
// Owned by its sub-stream (a member), which it reaches, for each item, through a weak reference
// to the sub-stream's reading side (IVqSubStreamReaderTarget): an item whose sub-stream has gone
// is let go unread. Threads: Add comes from the session's link reader alone, AddConnectionLost
// from the pool; the worker runs one item at a time. An exception of the target is logged and
// the worker goes on with the next item; Shutdown waits for the worker unless it runs on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/guid.h"
#include "core/threads/eco_thread.h"
#include "data/features/stream_common.h"
#include "site/stream/stream_reader.h"
#include "video/frame/video_frame_types.h"

namespace vq {

// What the reader hands its items to.
class IVqSubStreamReaderTarget {
 public:
  virtual ~IVqSubStreamReaderTarget() = default;
  // A packet taken by the worker; queued_tick is GetTickCount's when it was queued.
  virtual void OnRead(const TVqStreamData& data, uint32_t queued_tick) = 0;
  // The session's connection was lost.
  virtual void SendLossOfSignalFrame() = 0;
};

class TVqSubStreamReader {
 public:
  // Reader queue: at 100 waiting packets the next is queued with a log line, beyond it
  // packets are dropped (and the stream then waits for a key frame).
  static constexpr int32_t kReaderDropLimit = 100;
  static constexpr int32_t kReaderQueueLimit = 150;
  // A key frame that comes while the reader is this far behind the packets it is given takes
  // the place of the video packets queued before it: the subscribers go on from it, caught up,
  // and lose only what it makes needless. A phone of the camera's shared video then also waits
  // for its group's next key frame (up to a second), so each catch-up is a gap of more than a
  // second for it: at half a second, 1,800 phones on two CPUs that hold 1,200 caught up about
  // once a phone in two and a half minutes, though the camera's encodes shed load. A reader
  // held up a second is rare while they shed, and it still shows every frame, only later.
  static constexpr uint32_t kMaxReaderLagMs = 1000;
  // While the reader is this far behind, a packet that is no key frame is dropped (the stream
  // then waits for a key frame): the queue holds no more than this of the camera's video. On a
  // machine that cannot keep up, every subscription's queue held up to 100 packets, four seconds
  // of video a phone read only to be dropped as too old at its turn: 1,700 phones took the
  // gateway to 2.6 MB a phone (0.93 where the CPU kept up), and the larger display sizes, slower
  // to encode, fell furthest behind. Dropped from kMaxReaderLagMs on, key frames too, a reader
  // held up for half a second left its phones without pictures until the camera's next key
  // frame, seconds away on a long group of pictures.
  static constexpr uint32_t kMaxReaderBacklogMs = 2000;

  // The camera's name is shared with the sub-stream, under its lock.
  TVqSubStreamReader(const TGUID& site_id, const TGUID& camera_id, TVqStreamUsageType usage,
                     std::shared_ptr<std::string> camera_name, std::shared_ptr<std::mutex> camera_name_lock);

  // The queue once made (null before the first packet): made once and kept until Shutdown.
  bool Made() const { return FReaderOnce.load(std::memory_order_acquire) != nullptr; }
  // Makes the queue for `target` unless it is made.
  void Make(const std::weak_ptr<IVqSubStreamReaderTarget>& target);
  // The drop rules, then the packet to the queue (made already); now is GetTickCount's.
  void Add(const TVqStreamData& data, uint32_t now);
  void AddConnectionLost(const std::weak_ptr<IVqSubStreamReaderTarget>& target);
  // True once after a packet was dropped: the frames after it must wait for a key frame.
  bool TakeDropped() { return FDropping.load(std::memory_order_relaxed) && FDropping.exchange(false); }
  // Ends the queue: waits for its worker, or, on that worker, lets it end after this pass.
  void Shutdown();

 private:
  // Held by value: a packet queued for the reader costs no allocation of its own.
  struct ReadItem {
    TVqStreamData Data;
    bool ConnectionLost = false;
    uint32_t Tick = 0;
    uint32_t Backlog = 0;  // FBacklog when it was queued
  };
  std::string CameraName() const;
  // FThreadLock held.
  void EnsureReader(const std::weak_ptr<IVqSubStreamReaderTarget>& target);
  // A key frame came while the reader was kMaxReaderLagMs behind: the video packets queued
  // before it are let go, and those the reader has taken already are skipped.
  void CatchUp(TVqEcoEventThread<ReadItem>& reader, uint32_t behind_ms, uint32_t now);
  // The line that a reader fell kMaxReaderBacklogMs behind (at most one a second in all).
  void LogReaderBehind(uint32_t behind_ms);

  const TGUID FSiteID;
  const TGUID FCameraID;
  const TVqStreamUsageType FUsage;
  const std::shared_ptr<std::string> FCameraName;
  const std::shared_ptr<std::mutex> FCameraNameLock;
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

}  // namespace vq
