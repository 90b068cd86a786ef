#include "live/sub_stream_reader.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "core/threads/async_call.h"
#include "live/reader_backlog.h"
#include "live/video_monitoring_hooks.h"

namespace vq {

TVqSubStreamReader::TVqSubStreamReader(const TGUID& site_id, const TGUID& camera_id, TVqStreamUsageType usage,
                                       std::shared_ptr<std::string> camera_name,
                                       std::shared_ptr<std::mutex> camera_name_lock)
    : FSiteID(site_id),
      FCameraID(camera_id),
      FUsage(usage),
      FCameraName(std::move(camera_name)),
      FCameraNameLock(std::move(camera_name_lock)) {}

std::string TVqSubStreamReader::CameraName() const {
  std::lock_guard<std::mutex> g(*FCameraNameLock);
  return *FCameraName;
}

void TVqSubStreamReader::Shutdown() {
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
}

void TVqSubStreamReader::Make(const std::weak_ptr<IVqSubStreamReaderTarget>& target) {
  std::lock_guard<std::mutex> g(FThreadLock);
  EnsureReader(target);
}

void TVqSubStreamReader::EnsureReader(const std::weak_ptr<IVqSubStreamReaderTarget>& target) {
  if (FReader) return;
  // `this` is reached only while the target, which holds this reader, is alive.
  FReader = TVqEcoEventThread<ReadItem>::Create(
      "TVqVideoMonitoring.TReaderThread (" + CameraName() + ")",
      [this, target](const ReadItem& item) {
        auto self = target.lock();
        if (!self) return;
        FLastThreadID.store(GetCurrentThreadID(), std::memory_order_relaxed);
        try {
          if (item.ConnectionLost) {
            self->SendLossOfSignalFrame();
          } else if (item.Backlog != FBacklog.load(std::memory_order_acquire) && IsVideoPacket(item.Data)) {
            // Taken before a key frame that came since: the stream goes on from that one.
          } else {
            FLastTakenTick.store(item.Tick, std::memory_order_relaxed);
            self->OnRead(item.Data, item.Tick);
          }
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      },
      nullptr, kReaderQueueLimit);
  FReaderOnce.store(FReader.get(), std::memory_order_release);
}

void TVqSubStreamReader::Add(const TVqStreamData& data, uint32_t now) {
  TVqEcoEventThread<ReadItem>* reader = FReaderOnce.load(std::memory_order_acquire);
  if (!reader) return;  // shut down meanwhile
  const int32_t waiting = reader->GetCount();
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
                         GUIDToString(FSiteID).c_str(), CameraName().c_str(), StreamUsageText(FUsage),
                         GUIDToString(FCameraID).c_str());
  }
  // While the subscribers take frames quickly the session's own reader hands them over, one
  // wake-up a frame fewer; a slow subscriber's frames queue for the sub-stream's reader, so the
  // session goes on reading and the queue's limit sheds them.
  reader->AddItemOrRunHere(ReadItem{data, false, now, FBacklog.load(std::memory_order_relaxed)});
}

void TVqSubStreamReader::CatchUp(TVqEcoEventThread<ReadItem>& reader, uint32_t behind_ms, uint32_t now) {
  // Only this session's link reader adds packets: the count moves before the key frame is queued.
  FBacklog.fetch_add(1, std::memory_order_acq_rel);
  const int32_t dropped = reader.RemoveQueued([](const ReadItem& item) { return IsVideoPacket(item.Data); });
  // The reader's lag is measured from the key frame on.
  FQueueStartTick.store(now, std::memory_order_relaxed);
  FLastTakenTick.store(now, std::memory_order_relaxed);
  LogReaderCaughtUp(behind_ms, dropped, FSiteID, FCameraID, CameraName(), StreamUsageText(FUsage));
}

void TVqSubStreamReader::LogReaderBehind(uint32_t behind_ms) {
  // Every subscription of an overloaded machine falls behind at once: one line a second.
  static TSharedRateLimitedLine line;
  uint64_t count = 0;
  if (!line.Due(1, count)) return;
  DebugPrintProcMsgFmt("Reader %u ms behind, packets dropped until its next key frame: SiteID=%s Camera=%s/%s (%s); "
                       "%llu sub-streams began dropping since the last such line",
                       behind_ms, GUIDToString(FSiteID).c_str(), CameraName().c_str(), StreamUsageText(FUsage),
                       GUIDToString(FCameraID).c_str(), static_cast<unsigned long long>(count));
}

void TVqSubStreamReader::AddConnectionLost(const std::weak_ptr<IVqSubStreamReaderTarget>& target) {
  std::lock_guard<std::mutex> g(FThreadLock);
  EnsureReader(target);
  FReader->AddItem(ReadItem{TVqStreamData{}, true, GetTickCount()});
}

}  // namespace vq
