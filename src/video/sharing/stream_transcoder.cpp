#include "video/sharing/stream_transcoder.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/rate_limited_line.h"

namespace vq {
namespace {

// The process's places for streams on a transcoder of their own. Never destroyed: streams may
// end after exit starts. Threading: any thread; the line's lock is held only to log.
class TOwnTranscoders {
 public:
  // False when all kMaxOwnVideoTranscoders are taken.
  bool Take() {
    size_t running = FRunning.load();
    do {
      if (running >= kMaxOwnVideoTranscoders) return false;
    } while (!FRunning.compare_exchange_weak(running, running + 1));
    ++FStarted;
    return true;
  }
  void Give() { --FRunning; }
  // A picture the stream did not get for want of a place; logged at most once a second.
  void NoteRefused(const TGUID& stream_id, int32_t frame_id) {
    ++FRefused;
    std::lock_guard<std::mutex> g(FLineLock);
    uint64_t count = 0;
    if (!FRefusedLine.Due(1, count)) return;
    DebugPrintFmt("Video stream %s: frame %d is not in the camera's shared video and the gateway already runs %zu "
                  "own transcoders, the most it runs: the stream gets no pictures until one is free (%llu pictures "
                  "not made for this since the last line)",
                  GUIDToString(stream_id).c_str(), frame_id, kMaxOwnVideoTranscoders,
                  static_cast<unsigned long long>(count));
  }
  // A frame a stream skipped behind its group; logged at most once a second.
  void NoteBehind(const TGUID& stream_id, int32_t frame_id) {
    std::lock_guard<std::mutex> g(FLineLock);
    uint64_t count = 0;
    if (!FBehindLine.Due(1, count)) return;
    DebugPrintFmt("Video stream %s: frame %d is behind the camera's shared video: the stream skips to its group's "
                  "next key frame (%llu frames skipped by streams behind their group since the last line)",
                  GUIDToString(stream_id).c_str(), frame_id, static_cast<unsigned long long>(count));
  }
  TVqOwnTranscoderStats GetStats() const { return {FRunning.load(), FStarted.load(), FRefused.load()}; }

 private:
  std::atomic<size_t> FRunning{0};
  std::atomic<uint64_t> FStarted{0};
  std::atomic<uint64_t> FRefused{0};
  std::mutex FLineLock;  // the two lines
  TRateLimitedLine FRefusedLine;
  TRateLimitedLine FBehindLine;
};

TOwnTranscoders& OwnTranscoders() {
  static auto* transcoders = new TOwnTranscoders;
  return *transcoders;
}

}  // namespace

TVqOwnTranscoderStats GetOwnVideoTranscoderStats() { return OwnTranscoders().GetStats(); }

TVqStreamTranscoder::TVqStreamTranscoder(const TGUID& stream_id, TMobileCompressionPtr compression,
                                         TVqEncodeGroupTablePtr shared_camera)
    : FStreamID(stream_id), FCompression(std::move(compression)), FSharedCamera(std::move(shared_camera)) {}

TVqStreamTranscoder::TVqStreamTranscoder(const TGUID& stream_id, TMobileCompressionPtr compression,
                                         const TVqRecordedCamera& recorded)
    : FStreamID(stream_id), FCompression(std::move(compression)), FRecorded(recorded) {}

TVqStreamTranscoder::~TVqStreamTranscoder() {
  FGroupMember.Leave();
  if (FOwnPlaceHeld) OwnTranscoders().Give();
}

std::optional<TVqStreamRecord> TVqStreamTranscoder::Transcode(const IVqVideoStreamPtr& stream,
                                                              const IVqVideoFramePtr& frame, bool replay,
                                                              const TVqMaskArray& privacy_zones) {
  // The camera's latest frames replayed to a new subscriber: re-encoding each would cost a
  // whole group of pictures for one picture shown. Only the newest is encoded (as the first
  // of a new encoder, a key frame); decoding it decodes the chain before it. Frames that pass
  // as they are go on whole, since the client decodes the chain itself.
  if (replay && FCompression->NeedToRecompress(frame, privacy_zones).Recompress) return std::nullopt;
  const std::vector<TGUID> motion_infos = frame->GetMotionInfos().GetMotionInfoIDs();
  int32_t frame_size = -1;
  IVqDataPtr data;
  if (const TVqRecompressedPicture shared = SharedPicture(frame, privacy_zones); shared.Data != nullptr) {
    data = FCompression->WriteRecompressedRecord(stream, frame, motion_infos, shared, frame_size);
  } else if (!FUseShared) {
    if (!MayTranscodeAlone(*frame)) return std::nullopt;
    data = FCompression->Recompress(stream, frame, motion_infos, privacy_zones, false, frame_size);
  }
  if (frame_size == -1 || !data) return std::nullopt;
  return TVqStreamRecord{std::move(data), FCompression->GetLastFrameIsKey(), FUseShared};
}

std::optional<TVqStreamPicture> TVqStreamTranscoder::TranscodePicture(const IVqVideoFramePtr& frame, bool replay) {
  static const TVqMaskArray kNoMasks;
  if (frame->GetFrameType() != vftImage) return std::nullopt;
  if (replay && FCompression->NeedToRecompress(frame, kNoMasks).Recompress) return std::nullopt;
  TVqRecompressedPicture picture = SharedPicture(frame, kNoMasks);
  if (picture.Data == nullptr && !FUseShared) {
    if (!MayTranscodeAlone(*frame)) return std::nullopt;
    picture = FCompression->EncodePicture(frame, kNoMasks);
  }
  if (picture.Data == nullptr) return std::nullopt;
  return TVqStreamPicture{std::move(picture.Data), picture.KeyFrame, FUseShared};
}

// A picture of a stream whose frames no group serves needs one of the process's own
// transcoders; without a free one the frame is dropped, and the stream asks again with its
// next frame.
bool TVqStreamTranscoder::MayTranscodeAlone(IVqVideoFrame& frame) {
  if (!FOwnTranscoder || FOwnPlaceHeld || frame.GetFrameType() != vftImage) return true;
  if (!OwnTranscoders().Take()) {
    OwnTranscoders().NoteRefused(FStreamID, frame.GetFrameID());
    return false;
  }
  FOwnPlaceHeld = true;
  DebugPrintFmt("Video stream %s: frame %d is not in the camera's shared video: the stream's own transcoder "
                "takes over", GUIDToString(FStreamID).c_str(), frame.GetFrameID());
  // The client's decoder followed the group's pictures: its own encoder starts anew.
  FCompression->ResetEncoder();
  return true;
}

// A frame's picture re-encoded by the camera's shared decode and the encode group of this
// stream's output. No data with FUseShared false: the stream's own transcoder takes the frame
// (loss of signal, a frame that passes unchanged, or frames the shared video does not know as
// its own); no data otherwise: nothing to send now.
TVqRecompressedPicture TVqStreamTranscoder::SharedPicture(const IVqVideoFramePtr& frame,
                                                          const TVqMaskArray& privacy_zones) {
  FUseShared = false;
  if (!FSharedCamera || frame->GetFrameType() != vftImage || FCompression->GetCodec().empty()) return {};
  // The site numbers this user's frames differently from the shared ones: no group can serve
  // them, for as long as the stream lives.
  if (FOwnTranscoder) return {};
  const TVqRecompressPlan plan = FCompression->PlanRecompress(frame, privacy_zones);
  if (!plan.Recompress) {
    FGroupMember.Leave();
    return {};
  }
  FGroupMember.Use(FSharedCamera, MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                        frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                        plan.Settings, privacy_zones));
  // The first reader to bring the frame hands the camera's other encodes to the pool when
  // they are more than it can make in a frame time.
  FSharedCamera->Prefetch(frame, FGroupMember.GoesOn(*frame));
  const TVqEncodeGroupResult result = FGroupMember.Next(frame);
  if (result.Status == TVqEncodeGroupStatus::Foreign) return MoveToOwnTranscoder();
  FUseShared = true;
  if (result.Status == TVqEncodeGroupStatus::Old) {
    // The subscription has fallen behind every output the group keeps (its reader was held
    // up). Encoding the frame here would make the stream slower still, and under load one
    // encoder per client: the stream stays in the group, drops what it is behind on at no
    // cost and so catches up, and the member goes on from the group's next key frame.
    ++FFramesBehind;
    if (++FBehindInARow > kSharedVideoStreamApart) {
      // A reader held up catches up long before this (what it is behind on is bounded by its
      // queue and the site's), so the site numbers this stream's frames on a count of its own
      // (its numbering began when the user started watching): no group will ever have its
      // frames, and it would get none at all.
      DebugPrintFmt("Video stream %s: %llu frames in a row behind the camera's shared video: the stream is "
                    "numbered apart from it and goes to a transcoder of its own",
                    GUIDToString(FStreamID).c_str(), static_cast<unsigned long long>(FBehindInARow));
      return MoveToOwnTranscoder();
    }
    OwnTranscoders().NoteBehind(FStreamID, frame->GetFrameID());
    return {};
  }
  if (result.Output.Picture.Data != nullptr) FBehindInARow = 0;
  return result.Output.Picture;
}

// No group serves this stream's frames, for as long as it lives: this frame and the next go
// to its own transcoder.
TVqRecompressedPicture TVqStreamTranscoder::MoveToOwnTranscoder() {
  FGroupMember.Leave();
  FOwnTranscoder = true;
  FUseShared = false;
  return {};
}

std::optional<TVqStreamRecord> TVqStreamTranscoder::TranscodeRecorded(const IVqVideoStreamPtr& stream,
                                                                      const IVqVideoFramePtr& frame,
                                                                      const TVqMaskArray& privacy_zones,
                                                                      bool start_from_key) {
  const std::vector<TGUID> motion_infos = frame->GetMotionInfos().GetMotionInfoIDs();
  const TUTCTime time = frame->GetImageTime();
  // The playback shows its last picture again (a stop, a camera added): the phone shows that
  // picture already, and the run has encoded its time once.
  if (FRun != nullptr && FPlayedAny && time == FLastTime && frame->GetFrameType() == vftImage) return std::nullopt;
  // A run follows its position forward; a frame before the stream's last one (played
  // backward, or a step back) would send its groups back in time.
  const bool forward = FForward && !(FPlayedAny && time <= FLastTime);
  FPlayedAny = true;
  FLastTime = time;
  int32_t frame_size = -1;
  IVqDataPtr data;
  FUseShared = false;
  if (forward && FRecorded) {
    data = RecordedRecompress(stream, frame, motion_infos, privacy_zones, frame_size);
  } else {
    LeaveRun();
  }
  if (!data && frame_size == -1 && !FUseShared) {
    // The client's decoder followed the shared pictures since the own encoder's last one.
    if (FOwnEncoderStale) FCompression->ResetEncoder();
    FOwnEncoderStale = false;
    data = FCompression->Recompress(stream, frame, motion_infos, privacy_zones, start_from_key, frame_size);
  }
  if (frame_size == -1 || !data) return std::nullopt;
  if (FUseShared) FOwnEncoderStale = true;
  return TVqStreamRecord{std::move(data), FCompression->GetLastFrameIsKey(), FUseShared};
}

void TVqStreamTranscoder::Reposition(bool forward) {
  LeaveRun();
  FForward = forward;
  FPlayedAny = false;
}

void TVqStreamTranscoder::LeaveRun() {
  FGroupMember.Leave();
  FRun = nullptr;
}

// A recorded frame through the run of its position. nullptr with FUseShared false: the
// stream's own transcoder takes the frame (loss of signal, a frame that passes unchanged, or
// one no run can serve); nullptr otherwise: nothing to send for it.
IVqDataPtr TVqStreamTranscoder::RecordedRecompress(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                   std::span<const TGUID> motion_infos,
                                                   const TVqMaskArray& privacy_zones, int32_t& frame_size) {
  frame_size = -1;
  if (frame->GetFrameType() != vftImage || FCompression->GetCodec().empty()) return nullptr;
  const TVqRecompressPlan plan = FCompression->PlanRecompress(frame, privacy_zones);
  if (!plan.Recompress) {
    LeaveRun();
    return nullptr;
  }
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                            frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                            plan.Settings, privacy_zones);
  const TUTCTime time = frame->GetImageTime();
  // The run the stream plays in, or one of its position; once more in a run of its own when
  // that one cannot give the frame a picture the client can start from.
  for (const bool alone : {false, true}) {
    if (FRun == nullptr || alone) {
      FGroupMember.Leave();
      FRun = UseRecordedRun(FRecorded->SiteID, FRecorded->CameraID, time, alone);
    } else {
      FRun->Note(time);
    }
    const TVqEncodeGroupTablePtr& table = FRun->GetTable();
    FGroupMember.Use(table, params);
    table->Prefetch(frame, FGroupMember.GoesOn(*frame));
    const TVqEncodeGroupResult result = FGroupMember.Next(frame);
    if (result.Status != TVqEncodeGroupStatus::Ok || FGroupMember.IsWaitingForKey()) continue;
    FUseShared = true;
    // No data: the run passed the frame over (no member showed it in time), or it could not
    // be encoded; nothing to send for it.
    if (result.Output.Picture.Data == nullptr) return nullptr;
    return FCompression->WriteRecompressedRecord(stream, frame, motion_infos, result.Output.Picture, frame_size);
  }
  // Not even a run of its own could take it (another recording with the same times).
  LeaveRun();
  return nullptr;
}

}  // namespace vq
