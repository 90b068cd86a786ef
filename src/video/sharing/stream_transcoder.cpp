#include "video/sharing/stream_transcoder.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "core/threads/one_shot_signal.h"
#include "video/recompress/recompress_encode.h"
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
                  "most it runs: until one is free such streams get their own key frames alone, or the camera's "
                  "nearest shared output when their frames are the camera's (%llu pictures served so since the last "
                  "line)",
                  GUIDToString(stream_id).c_str(), frame_id, kMaxOwnVideoTranscoders,
                  static_cast<unsigned long long>(count));
  }
  // A frame a stream skipped behind its group; logged at most once a second.
  void NoteBehind(const TGUID& stream_id, int32_t frame_id) {
    ++FBehind;
    std::lock_guard<std::mutex> g(FLineLock);
    uint64_t count = 0;
    if (!FBehindLine.Due(1, count)) return;
    DebugPrintFmt("Video stream %s: frame %d is behind the camera's shared video: the stream skips to its group's "
                  "next key frame (%llu frames skipped by streams behind their group since the last line)",
                  GUIDToString(stream_id).c_str(), frame_id, static_cast<unsigned long long>(count));
  }
  TVqOwnTranscoderStats GetStats() const { return {FRunning.load(), FStarted.load(), FRefused.load(), FBehind.load()}; }

 private:
  std::atomic<size_t> FRunning{0};
  std::atomic<uint64_t> FStarted{0};
  std::atomic<uint64_t> FRefused{0};
  std::atomic<uint64_t> FBehind{0};
  std::mutex FLineLock;  // the two lines
  TRateLimitedLine FRefusedLine{60 * 1000};
  TRateLimitedLine FBehindLine;
};

TOwnTranscoders& OwnTranscoders() {
  static auto* transcoders = new TOwnTranscoders;
  return *transcoders;
}

// A key frame's picture decoded from the frame alone and encoded by an encoder of its own (its
// first picture is a key frame), as the stream's own transcoder would make it; raises what the
// decode or the encode raises.
TVqRecompressedPicture EncodeAlone(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                   const TVqMaskArray& privacy_zones) {
  TVqPictureEncode encode;
  const bool decoded = EncodesDecodedPicture(plan.Settings, !privacy_zones.empty());
  const IVqImagePtr picture =
      frame->DecodeImage(plan.ScaleDown, decoded ? pfYUV420P : pfUYVY422, decoded, true, true);
  return encode.Encode(picture, decoded ? rt0 : frame->GetRotationType(), plan.Target, plan.Settings, privacy_zones,
                       frame->GetImageTime(), true);
}

// EncodeAlone on the stream's strand of the pool (null: here), waited for: the pictures of
// streams served so take the pool's workers, as many as the machine has cores, rather than one
// reader each at once. A strand that refuses (the pool stopping) leaves it to this thread.
TVqRecompressedPicture EncodeKeyFrameAlone(TVqEncodePool* pool, TVqEncodePool::StrandPtr& strand,
                                           const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                           const TVqMaskArray& privacy_zones) {
  if (pool == nullptr) return EncodeAlone(frame, plan, privacy_zones);
  if (strand == nullptr) strand = pool->CreateStrand();
  struct Job {
    TVqOneShotSignal Done;
    bool Ran = false;
    TVqRecompressedPicture Picture;
    std::exception_ptr Error;
  };
  // Set however the task ends: once run, or dropped unrun with the pool.
  struct SetAtEnd {
    std::shared_ptr<Job> Of;
    ~SetAtEnd() {
      if (Of) Of->Done.Set();
    }
  };
  const auto job = std::make_shared<Job>();
  auto end = std::make_shared<SetAtEnd>();
  end->Of = job;
  // The task holds the only reference to `end`: whether it runs or is dropped, its end sets Done.
  if (!pool->Post(strand, [end = std::move(end), frame, plan, privacy_zones] {
        Job& done = *end->Of;
        try {
          done.Picture = EncodeAlone(frame, plan, privacy_zones);
        } catch (...) {
          done.Error = std::current_exception();
        }
        done.Ran = true;
        done.Done.Set();
      })) {
    return EncodeAlone(frame, plan, privacy_zones);
  }
  job->Done.Wait(0xFFFFFFFFu);
  if (job->Error) std::rethrow_exception(job->Error);
  return job->Ran ? std::move(job->Picture) : TVqRecompressedPicture{};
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
  FPictureAlone = false;
  // The camera's latest frames replayed to a new subscriber: re-encoding each would cost a
  // whole group of pictures for one picture shown. Only the newest is encoded (as the first
  // of a new encoder, a key frame); decoding it decodes the chain before it. Frames that pass
  // as they are go on whole, since the client decodes the chain itself.
  TVqRecompressStep step;
  step.SkipReencoded = replay;
  step.H265Slot = FH265Slot ? &FH265Slot : nullptr;
  TVqRecompressResult result = Drive(stream, frame, privacy_zones, step, false);
  if (result.Record == nullptr) return std::nullopt;
  return TVqStreamRecord{std::move(result.Record), result.KeyFrame, result.Shared && !FPictureAlone};
}

TVqRecompressResult TVqStreamTranscoder::Drive(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                               const TVqMaskArray& privacy_zones, const TVqRecompressStep& step,
                                               bool recorded) {
  const TVqFramePlan plan = FCompression->Plan(frame, privacy_zones, step);
  const std::vector<TGUID> motion_infos = frame->GetMotionInfoIDs();
  if (plan.Nothing) return {};
  bool reset = step.ResetEncoder;
  if (plan.LossOfSignal && (recorded ? RecordedLossOfSignal() : LiveLossOfSignal())) reset = true;
  if (!plan.NoCodec && !plan.LossOfSignal) {
    const TVqSourcedPicture sourced = recorded ? RecordedPicture(frame, plan.Plan, privacy_zones)
                                               : LivePicture(frame, plan.Plan, privacy_zones);
    if (sourced.Shared) {
      return FCompression->WriteRecord(stream, frame, motion_infos, privacy_zones, plan, &sourced.Picture, false,
                                       step.IncludeReferenceFrames);
    }
    reset = reset || sourced.ResetEncoder;
  }
  return FCompression->WriteRecord(stream, frame, motion_infos, privacy_zones, plan, nullptr, reset,
                                   step.IncludeReferenceFrames);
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
  FPictureAlone = false;
  TVqRecompressStep step;
  step.SkipReencoded = replay;
  TVqPictureAnswer answer;
  TVqRecompressedPicture picture;
  bool shared = false;
  try {
    const std::optional<TVqRecompressPlan> plan = FCompression->PlanPicture(frame, kNoMasks, step);
    if (!plan) return answer;
    TVqSourcedPicture sourced = LivePicture(frame, *plan, kNoMasks);
    shared = sourced.Shared;
    picture = shared ? std::move(sourced.Picture)
                     : FCompression->EncodePicture(frame, kNoMasks, *plan, sourced.ResetEncoder);
  } catch (const EVqInvalidVideoFormat&) {
    answer.FormatUnsupported = true;
    return answer;
  }
  if (picture.Data == nullptr) return answer;
  answer.Picture = TVqStreamPicture{std::move(picture.Data), picture.KeyFrame, shared && !FPictureAlone};
  return answer;
}

bool TVqStreamTranscoder::LiveLossOfSignal() {
  // The phone shows the loss and decodes anew after it: its next picture is a key frame.
  FGroupMember.AwaitKey();
  return FOwnPlaceHeld;
}

// The shared picture of the stream's group. For a stream served apart: its own transcoder's
// where one is free; else, for a stream whose frames are the camera's as the others have them
// (behind its group, or placed by bytes and no longer found), the camera's nearest shared
// output; else its own key frames alone. A stream of other pictures never gets a picture made
// from another user's frames.
TVqStreamTranscoder::TVqSourcedPicture TVqStreamTranscoder::LivePicture(const IVqVideoFramePtr& frame,
                                                                       const TVqRecompressPlan& plan,
                                                                       const TVqMaskArray& privacy_zones) {
  TVqSourcedPicture sourced;
  if (!FSharedCamera || frame->GetFrameType() != vftImage) return sourced;
  if (!plan.Recompress) {
    // It passes as it is: no picture to share, and no transcoder of its own needed.
    if (FApart == TApart::None) FGroupMember.Leave();
    return sourced;
  }
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({frame->GetOriginalWidth(), frame->GetOriginalHeight()},
                                                            frame->GetRotationType(), plan.Target, plan.ScaleDown,
                                                            plan.Settings, privacy_zones);
  std::optional<TVqTimelineResult> rejoined;
  if (FApart != TApart::None) rejoined = TryRejoin(*frame);
  if (FApart == TApart::None) {
    TVqRecompressedPicture shared = SharedPicture(frame, params, rejoined ? &*rejoined : nullptr);
    if (FApart == TApart::None) {
      if (rejoined) {
        DebugPrintFmt("Video stream %s: frame %d is the camera's frame as the others have it: the stream rejoins "
                      "the camera's shared video", GUIDToString(FStreamID).c_str(), frame->GetFrameID());
      }
      if (FOwnPlaceHeld) {
        // Back from apart: its own encoder goes on until its group's run reaches it (a key
        // frame), so the phone misses no picture meanwhile.
        if (shared.Data == nullptr) return sourced;
        GiveOwnPlace(frame->GetFrameID());
      }
      sourced.Shared = true;
      sourced.Picture = std::move(shared);
      return sourced;
    }
  }
  if (FOwnPlaceHeld || TakeOwnPlace(*frame, sourced.ResetEncoder)) return sourced;
  sourced.Shared = true;
  if (FApart == TApart::Behind || FPlace.Matched) {
    sourced.Picture = FGroupMember.Follow(FSharedCamera, params).Output.Picture;
  } else {
    sourced.Picture = KeyFrameAlone(frame, plan, privacy_zones);
  }
  return sourced;
}

// A stream whose frames no group serves needs one of the process's own transcoders; without a
// free one it asks again with its next frame. A stream behind its group takes none: its own
// frames are the old ones.
bool TVqStreamTranscoder::TakeOwnPlace(IVqVideoFrame& frame, bool& reset) {
  if (FApart == TApart::Behind) return false;
  if (!OwnTranscoders().Take()) {
    OwnTranscoders().NoteRefused(FStreamID, frame.GetFrameID());
    return false;
  }
  FOwnPlaceHeld = true;
  DebugPrintFmt("Video stream %s: frame %d is not in the camera's shared video: the stream's own transcoder "
                "takes over", GUIDToString(FStreamID).c_str(), frame.GetFrameID());
  // The client's decoder followed other pictures (the group's, or key frames made alone): its
  // own encoder starts anew.
  reset = true;
  FGroupMember.Leave();
  return true;
}

void TVqStreamTranscoder::GiveOwnPlace(int32_t frame_id) {
  if (!FOwnPlaceHeld) return;
  FOwnPlaceHeld = false;
  OwnTranscoders().Give();
  DebugPrintFmt("Video stream %s: frame %d is its group's key frame: the stream takes the camera's shared video "
                "again and gives its own transcoder back", GUIDToString(FStreamID).c_str(), frame_id);
}

// A stream served apart is placed again at its key frames, on a frame another stream brought
// with the same picture time and bytes: its site may send it the camera's pictures again (a
// mask lifted, a server changed back), or its reader caught up.
std::optional<TVqTimelineResult> TVqStreamTranscoder::TryRejoin(IVqVideoFrame& frame) {
  if (!frame.GetIsKeyFrame() || frame.GetIsPreAlarmFrame()) return std::nullopt;
  const TVqTimelineResult place = FSharedCamera->GetTimeline().Rejoin(FPlace, frame);
  if (place.Status == TVqTimelineStatus::Foreign && FApart == TApart::Behind) {
    DebugPrintFmt("Video stream %s: frame %d has other bytes than the camera's frame of its picture time: the "
                  "stream no longer follows the camera's shared video",
                  GUIDToString(FStreamID).c_str(), frame.GetFrameID());
    FApart = TApart::Frames;
  }
  if (place.Status != TVqTimelineStatus::Placed) return std::nullopt;
  // The member goes on as it was: a run it followed goes on only from the output after it.
  FApart = TApart::None;
  FBehindInARow = 0;
  return place;
}

TVqRecompressedPicture TVqStreamTranscoder::KeyFrameAlone(const IVqVideoFramePtr& frame,
                                                          const TVqRecompressPlan& plan,
                                                          const TVqMaskArray& privacy_zones) {
  if (!frame->GetIsKeyFrame()) return {};
  // At most one a second of picture time: every frame of a camera of key frames only (MJPEG)
  // would cost what a transcoder of its own does. Times that went back leave it behind.
  const TUTCTime time = frame->GetImageTime();
  if (FAloneAny && time >= FAloneTime && time - FAloneTime < kEncodeGroupMinKeyIntervalMs) return {};
  FPictureAlone = true;
  TVqRecompressedPicture picture = EncodeKeyFrameAlone(FSharedCamera->GetPool(), FAloneStrand, frame, plan,
                                                       privacy_zones);
  if (picture.Data != nullptr) {
    FAloneAny = true;
    FAloneTime = time;
    ++FKeyFramesAlone;
  }
  return picture;
}

// A frame's picture re-encoded by the camera's shared decode and the encode group of this
// stream's output; no data: nothing to send now, or (FApart set) the stream is served apart
// from this frame on. placed: the frame's place already found (a stream back from apart), with
// which its group's outputs must hold it too, or it goes apart again.
TVqRecompressedPicture TVqStreamTranscoder::SharedPicture(const IVqVideoFramePtr& frame,
                                                          const TVqEncodeGroupParams& params,
                                                          const TVqTimelineResult* placed) {
  FGroupMember.Use(FSharedCamera, params);
  const TVqTimelineResult place = placed != nullptr ? *placed : FSharedCamera->GetTimeline().Place(FPlace, *frame);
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
  // The timeline decided which frame this is: the decode and the encodes act on its number and
  // the token of its bytes.
  const TVqSharedFrameKey key{place.Number, place.Bytes, offset};
  // The first reader to bring the frame hands the camera's other encodes to the pool when
  // they are more than it can make in a frame time.
  // A stream that starts, or lost frames, brings old ones: they say nothing of the load.
  FSharedCamera->Prefetch(frame, key, !FGroupMember.IsWaitingForKey());
  const TVqEncodeGroupResult result = FGroupMember.Next(frame, key);
  if (result.Status == TVqEncodeGroupStatus::Foreign) {
    // The frame's number is another frame's: the stream is placed again with its next frame.
    if (placed != nullptr) return MoveApart(TApart::Frames);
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
    if (placed != nullptr) {
      // Tried again from behind (its key frame is still known, its group's outputs no longer):
      // it goes on following the newest outputs, its run unbroken.
      TVqCameraTimeline::Apart(FPlace);
      FApart = TApart::Behind;
      return {};
    }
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

// No group serves this stream's frames now: this frame and the next are served apart, and its
// key frames are tried on the camera's timeline again.
TVqRecompressedPicture TVqStreamTranscoder::MoveApart(TApart why) {
  FGroupMember.Leave();
  TVqCameraTimeline::Apart(FPlace);
  FApart = why;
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
  TVqRecompressResult result = Drive(stream, frame, privacy_zones, step, true);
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
      EncodeSinglePicture(output, stream, frame, frame->GetMotionInfoIDs(), privacy_zones);
  if (result.Record == nullptr) return std::nullopt;
  return TVqStreamRecord{std::move(result.Record), result.KeyFrame, false};
}

void TVqStreamTranscoder::LeaveRun() {
  FGroupMember.Leave();
  FRun = nullptr;
}

bool TVqStreamTranscoder::RecordedLossOfSignal() {
  if (!FFrameForward) LeaveRun();
  return RecordedOwn().ResetEncoder;
}


TVqStreamTranscoder::TVqSourcedPicture TVqStreamTranscoder::RecordedOwn() {
  // The client's decoder followed the shared pictures since the own encoder's last one.
  TVqSourcedPicture own;
  own.ResetEncoder = FOwnEncoderStale;
  FOwnEncoderStale = false;
  return own;
}

// A recorded frame through the run of its position; the stream's own encoder takes a frame
// played backward, one that passes unchanged, or one no run can serve.
TVqStreamTranscoder::TVqSourcedPicture TVqStreamTranscoder::RecordedPicture(const IVqVideoFramePtr& frame,
                                                                           const TVqRecompressPlan& plan,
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
