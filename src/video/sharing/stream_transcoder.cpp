#include "video/sharing/stream_transcoder.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "video/sharing/single_picture.h"
#include "video/video_codec.h"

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
  // A picture the stream's own transcoder did not make for want of a place; logged at most
  // once a minute.
  void NoteRefused(const TGUID& stream_id, int32_t frame_id) {
    ++FRefused;
    std::lock_guard<std::mutex> g(FLineLock);
    uint64_t count = 0;
    if (!FRefusedLine.Due(1, count)) return;
    DebugPrintFmt("Video stream %s: frame %d cannot be shared and the gateway already runs %zu own transcoders, the "
                  "most it runs: such streams are served from the camera's nearest shared output until one is free "
                  "(%llu pictures served so since the last line)",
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
  TRateLimitedLine FRefusedLine{60 * 1000};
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

TVqStreamTranscoder::TVqStreamTranscoder(const TGUID& stream_id, const TVqClientOutput& output,
                                         TVqEncodeGroupTablePtr shared_camera, TVqH265SlotRequest h265_slot)
    : TVqStreamTranscoder(stream_id, std::make_unique<TMobileCompression>(output), std::move(shared_camera)) {
  FH265Slot = std::move(h265_slot);
}

TVqStreamTranscoder::TVqStreamTranscoder(const TGUID& stream_id, const TVqClientOutput& output,
                                         const TVqRecordedCamera& recorded, TVqH265SlotRequest h265_slot)
    : TVqStreamTranscoder(stream_id, std::make_unique<TMobileCompression>(output), recorded) {
  FH265Slot = std::move(h265_slot);
}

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
  TVqRecompressStep step;
  step.SkipReencoded = replay;
  step.H265Slot = FH265Slot ? &FH265Slot : nullptr;
  step.Source = &FLiveSource;
  const std::vector<TGUID> motion_infos = frame->GetMotionInfos().GetMotionInfoIDs();
  TVqRecompressResult result = FCompression->Transcode(stream, frame, motion_infos, privacy_zones, step);
  if (result.Record == nullptr) return std::nullopt;
  return TVqStreamRecord{std::move(result.Record), result.KeyFrame, result.Shared};
}

void TVqStreamTranscoder::ClientMissedRecord() {
  FGroupMember.AwaitKey();
  if (FOwnPlaceHeld) FCompression->ResetEncoder();
}

void TVqStreamTranscoder::RequestKeyFrame() {
  if (FOwnPlaceHeld) {
    FCompression->ResetEncoder();
  } else {
    FGroupMember.RequestKeyFrame();
  }
}

TVqPictureAnswer TVqStreamTranscoder::TranscodePicture(const IVqVideoFramePtr& frame, bool replay) {
  static const TVqMaskArray kNoMasks;
  TVqRecompressStep step;
  step.SkipReencoded = replay;
  step.Source = &FLiveSource;
  TVqPictureAnswer answer;
  TMobileCompression::TPictureResult result;
  try {
    result = FCompression->TranscodePicture(frame, kNoMasks, step);
  } catch (const EVqInvalidVideoFormat&) {
    answer.FormatUnsupported = true;
    return answer;
  }
  if (result.Picture.Data == nullptr) return answer;
  answer.Picture = TVqStreamPicture{std::move(result.Picture.Data), result.Picture.KeyFrame, result.Shared};
  return answer;
}

bool TVqStreamTranscoder::TLiveSource::LossOfSignal() {
  // The phone shows the loss and decodes anew after it: its next picture is a key frame.
  FOwner.FGroupMember.AwaitKey();
  return FOwner.FOwnPlaceHeld;
}

TVqSourcedPicture TVqStreamTranscoder::TLiveSource::PictureFor(const IVqVideoFramePtr& frame,
                                                               const TVqRecompressPlan& plan,
                                                               const TVqMaskArray& privacy_zones) {
  return FOwner.LivePicture(frame, plan, privacy_zones);
}

// The shared picture of the stream's group; else, for a stream served apart with no own
// transcoder free, the camera's nearest shared output; else the stream's own encoder's.
TVqSourcedPicture TVqStreamTranscoder::LivePicture(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                                   const TVqMaskArray& privacy_zones) {
  TVqSourcedPicture sourced;
  sourced.Picture = SharedPicture(frame, plan, privacy_zones);
  // FollowedPicture leaves FUseShared false for a frame that passes as it is.
  if (sourced.Picture.Data == nullptr && !FUseShared && !MayTranscodeAlone(*frame, sourced.ResetEncoder)) {
    sourced.Picture = FollowedPicture(frame, plan, privacy_zones);
  }
  sourced.Shared = FUseShared;
  return sourced;
}

// A picture of a stream whose frames no group serves needs one of the process's own
// transcoders; without a free one it is served from the camera's nearest shared output, and
// asks again with its next frame. A stream behind its group follows the group's newest outputs
// anyway: its own frames are the old ones.
bool TVqStreamTranscoder::MayTranscodeAlone(IVqVideoFrame& frame, bool& reset) {
  if (FApart == TApart::None || FOwnPlaceHeld || frame.GetFrameType() != vftImage) return true;
  if (FApart == TApart::Behind) return false;
  if (!OwnTranscoders().Take()) {
    OwnTranscoders().NoteRefused(FStreamID, frame.GetFrameID());
    return false;
  }
  FOwnPlaceHeld = true;
  DebugPrintFmt("Video stream %s: frame %d is not in the camera's shared video: the stream's own transcoder "
                "takes over", GUIDToString(FStreamID).c_str(), frame.GetFrameID());
  // The client's decoder followed the group's pictures: its own encoder starts anew.
  reset = true;
  FGroupMember.Leave();
  return true;
}

TVqRecompressedPicture TVqStreamTranscoder::FollowedPicture(const IVqVideoFramePtr& frame,
                                                            const TVqRecompressPlan& plan,
                                                            const TVqMaskArray& privacy_zones) {
  if (!FSharedCamera || !plan.Recompress) return {};
  FUseShared = true;
  const TVqEncodeGroupResult result =
      FGroupMember.Follow(FSharedCamera, MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                               frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                               plan.Settings, privacy_zones));
  return result.Output.Picture;
}

// A frame's picture re-encoded by the camera's shared decode and the encode group of this
// stream's output. No data with FUseShared false: the stream's own transcoder takes the frame
// (loss of signal, a frame that passes unchanged, or a stream served apart); no data
// otherwise: nothing to send now.
TVqRecompressedPicture TVqStreamTranscoder::SharedPicture(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                                          const TVqMaskArray& privacy_zones) {
  FUseShared = false;
  if (!FSharedCamera || FApart != TApart::None) return {};
  if (!plan.Recompress) {
    FGroupMember.Leave();
    return {};
  }
  FGroupMember.Use(FSharedCamera, MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                        frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                        plan.Settings, privacy_zones));
  FUseShared = true;
  const TVqTimelineResult place = FSharedCamera->GetTimeline().Place(FPlace, *frame);
  if (place.Status == TVqTimelineStatus::Foreign) {
    DebugPrintFmt("Video stream %s: frame %d has other bytes than the camera's frame of its picture time: the "
                  "stream carries other frames than the camera's shared video and is served apart from it",
                  GUIDToString(FStreamID).c_str(), frame->GetFrameID());
    return MoveApart(TApart::Frames);
  }
  if (place.Status == TVqTimelineStatus::Waiting) {
    // Its frames may be ahead of every other stream's, or a key frame away from one they share.
    if (const TUTCTime unplaced = TVqCameraTimeline::UnplacedFor(FPlace, *frame);
        unplaced >= kTimelineUnplacedApartMs) {
      DebugPrintFmt("Video stream %s: none of its frames for %lld ms is in the camera's shared video: the stream "
                    "carries other frames and is served apart from it",
                    GUIDToString(FStreamID).c_str(), static_cast<long long>(unplaced));
      return MoveApart(TApart::Frames);
    }
    ++FFramesUnplaced;
    return {};
  }
  // The frame's own ID moved to its number (a frame from before an alarm has a number of its own).
  const int64_t offset = place.Number - int64_t{frame->GetFrameID()};
  // The first reader to bring the frame hands the camera's other encodes to the pool when
  // they are more than it can make in a frame time.
  FSharedCamera->Prefetch(frame, offset);
  const TVqEncodeGroupResult result = FGroupMember.Next(frame, offset);
  if (result.Status == TVqEncodeGroupStatus::Foreign) {
    // The frame's number is another frame's: the stream is placed again with its next frame.
    TVqCameraTimeline::Misplaced(FPlace);
    ++FFramesUnplaced;
    return {};
  }
  if (result.Status == TVqEncodeGroupStatus::Old) {
    // The subscription has fallen behind every output the group keeps (its reader was held
    // up). Encoding the frame here would make the stream slower still, and under load one
    // encoder per client: the stream stays in the group, drops what it is behind on at no
    // cost and so catches up, and the member goes on from the group's next key frame.
    ++FFramesBehind;
    if (++FBehindInARow > kSharedVideoStreamApart) {
      // A reader held up catches up long before this (what it is behind on is bounded by its
      // queue and the site's): this one stays behind, and its own frames would only show the
      // past. It follows the group's newest outputs instead of getting nothing.
      DebugPrintFmt("Video stream %s: %llu frames in a row behind the camera's shared video: the stream follows "
                    "its newest outputs",
                    GUIDToString(FStreamID).c_str(), static_cast<unsigned long long>(FBehindInARow));
      return MoveApart(TApart::Behind);
    }
    OwnTranscoders().NoteBehind(FStreamID, frame->GetFrameID());
    return {};
  }
  if (result.Output.Picture.Data != nullptr) FBehindInARow = 0;
  return result.Output.Picture;
}

// No group serves this stream's frames, for as long as it lives: this frame and the next are
// served apart.
TVqRecompressedPicture TVqStreamTranscoder::MoveApart(TApart why) {
  FGroupMember.Leave();
  FApart = why;
  FUseShared = false;
  return {};
}

std::optional<TVqStreamRecord> TVqStreamTranscoder::TranscodeRecorded(const IVqVideoStreamPtr& stream,
                                                                      const IVqVideoFramePtr& frame,
                                                                      const TVqMaskArray& privacy_zones,
                                                                      bool start_from_key) {
  const TUTCTime time = frame->GetImageTime();
  // The playback shows its last picture again (a stop, a camera added): the phone shows that
  // picture already, and the run has encoded its time once.
  if (FRun != nullptr && FPlayedAny && time == FLastTime && frame->GetFrameType() == vftImage) return std::nullopt;
  // A run follows its position forward; a frame before the stream's last one (played
  // backward, or a step back) would send its groups back in time.
  FFrameForward = FForward && !(FPlayedAny && time <= FLastTime) && FRecorded.has_value();
  FPlayedAny = true;
  FLastTime = time;
  FUseShared = false;
  TVqRecompressStep step;
  step.IncludeReferenceFrames = start_from_key;
  step.H265Slot = FH265Slot ? &FH265Slot : nullptr;
  step.Source = &FRecordedSource;
  const std::vector<TGUID> motion_infos = frame->GetMotionInfos().GetMotionInfoIDs();
  TVqRecompressResult result = FCompression->Transcode(stream, frame, motion_infos, privacy_zones, step);
  if (result.Record == nullptr) return std::nullopt;
  if (result.Shared) FOwnEncoderStale = true;
  return TVqStreamRecord{std::move(result.Record), result.KeyFrame, result.Shared};
}

void TVqStreamTranscoder::Reposition(bool forward) {
  LeaveRun();
  FForward = forward;
  FPlayedAny = false;
}

void TVqStreamTranscoder::SetPlaybackFlags(const TVqPlaybackFlags& flags) {
  if (flags.NewPosition) Reposition(flags.Forward);
  FCompression->SetForceKeyOut(flags.NewPosition);
  FCompression->SetCodec(FCompression->GetCodec(), flags.MaxOutputResolution, true);
  FCompression->SetForceRecompress(flags.Reencode, flags.HighQuality, true);
}

void TVqStreamTranscoder::Resize(int32_t width, int32_t height) { FCompression->UpdateResolution(width, height, true); }

std::optional<TVqStreamRecord> TVqStreamTranscoder::SinglePicture(const IVqVideoStreamPtr& stream,
                                                                  const IVqVideoFramePtr& frame,
                                                                  const TVqMaskArray& privacy_zones,
                                                                  const TVqPictureSize* size) {
  TVqClientOutput output;
  if (size == nullptr) {
    output = FCompression->GetClientOutput();
  } else {
    // The stream's slot as this frame leaves it, as its own frames would.
    FCompression->DecideH265Slot(frame, privacy_zones, FH265Slot);
    output.Width = size->Width;
    output.Height = size->Height;
    output.Quality = FCompression->GetQuality();
    output.TurnsPictures = ClientTurnsPictures(size->ClientFeatures);
    output.Codec = size->Codec;
    output.MaxOutputResolution = size->MaxOutputResolution;
    output.H265SlotHeld = size->WithStreamH265Slot && FCompression->GetDisableH265Transcode();
  }
  TVqRecompressResult result =
      EncodeSinglePicture(output, stream, frame, frame->GetMotionInfos().GetMotionInfoIDs(), privacy_zones);
  if (result.Record == nullptr) return std::nullopt;
  return TVqStreamRecord{std::move(result.Record), result.KeyFrame, false};
}

void TVqStreamTranscoder::LeaveRun() {
  FGroupMember.Leave();
  FRun = nullptr;
}

bool TVqStreamTranscoder::TRecordedSource::LossOfSignal() {
  if (!FOwner.FFrameForward) FOwner.LeaveRun();
  return FOwner.RecordedOwn().ResetEncoder;
}

TVqSourcedPicture TVqStreamTranscoder::TRecordedSource::PictureFor(const IVqVideoFramePtr& frame,
                                                                   const TVqRecompressPlan& plan,
                                                                   const TVqMaskArray& privacy_zones) {
  return FOwner.RecordedPicture(frame, plan, privacy_zones);
}

TVqSourcedPicture TVqStreamTranscoder::RecordedOwn() {
  // The client's decoder followed the shared pictures since the own encoder's last one.
  TVqSourcedPicture own;
  own.ResetEncoder = FOwnEncoderStale;
  FOwnEncoderStale = false;
  return own;
}

// A recorded frame through the run of its position; the stream's own encoder takes a frame
// played backward, one that passes unchanged, or one no run can serve.
TVqSourcedPicture TVqStreamTranscoder::RecordedPicture(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                                       const TVqMaskArray& privacy_zones) {
  if (!FFrameForward || !plan.Recompress) {
    LeaveRun();
    return RecordedOwn();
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
    table->Prefetch(frame);
    const TVqEncodeGroupResult result = FGroupMember.Next(frame);
    if (result.Status != TVqEncodeGroupStatus::Ok || FGroupMember.IsWaitingForKey()) continue;
    FUseShared = true;
    // No data: the run passed the frame over (no member showed it in time), or it could not
    // be encoded; nothing to send for it.
    TVqSourcedPicture shared;
    shared.Shared = true;
    shared.Picture = result.Output.Picture;
    return shared;
  }
  // Not even a run of its own could take it (another recording with the same times).
  LeaveRun();
  return RecordedOwn();
}

}  // namespace vq
