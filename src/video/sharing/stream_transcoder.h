// One client stream's transcoder: takes the frames of the stream's subscription and gives the
// record to send for each (a phone's live video), or for a player that sends the
// encoded frame itself (an RTSP camera stream, a full-size output: SetFullSizeOutput) the
// re-encoded picture. Re-encoding is shared process-wide: the camera's frames are decoded
// once whichever user's subscription delivers them, and streams whose output would be the same
// bytes share one encode group; a stream takes the group's output only for frames its own
// subscription delivered, in its own record. The camera's timeline (camera_timeline.h) places
// each stream on one numbering of the camera's frames, however its site numbers them, so
// subscriptions numbered camera-wide and those numbered each from 1 share alike. What stays its
// own is in its TMobileCompression (frame index, key-frame state, pass-through, size). A stream
// whose subscription has fallen behind its group gets nothing for the frames the group no longer
// keeps and goes on at the group's next key frame: a laggard costs no work, so a process short
// of CPU gives its clients fewer frames rather than one encoder each.
//
// A stream whose frames cannot be shared (they are not the frames the others have: other bytes
// at the same picture time, or no place for kTimelineUnplacedApartMs) is served apart: by a
// transcoder of its own, at most kMaxOwnVideoTranscoders streams of the process at once. Past
// that, a stream whose frames are the camera's as the others have them (placed once by picture
// time and bytes, and none found foreign since) is served from the camera's nearest shared
// output (TVqEncodeGroupMember::Follow); a stream of other pictures (a site may send users
// different pictures of one camera: what each may see, a mask made at the site, another
// recording server) gets its own key frames alone, at most one a second, each decoded and
// encoded on its own on the encode pool: fewer pictures, but never one made from another
// user's frames. A stream that stays behind every output its group keeps follows the group's
// newest outputs. Apart is not for life: at each of its key frames the stream is tried on the
// camera's timeline again, and once placed it takes its group's outputs from the group's next
// key frame (its own transcoder, if it has one, makes its pictures until then) and gives its
// own transcoder back.
//
// The transcoder drives each frame: the stream's compression (video/recompress/mobile_compression.h)
// plans it, the transcoder finds its picture in the camera's shared video for that plan (or
// leaves it to the compression's own encoder), and the compression writes the record. What a client may ask beside its frames comes here too: a new display size,
// the playback's flags, a single picture as a stream of its own would show it
// (single_picture.h), and the H.265-slot decision, made in the compression for every stream.
//
// Ownership: the caller owns it, and it owns its compression (made from the client's output,
// or given) and its place in the camera's shared video (held while it lives).
//
// Threading: not thread-safe; the caller serializes every call (the relay holds its stream's
// lock). The shared video takes its own locks; the H.265-slot request is called under the
// caller's.
//
// Recorded video (the playback relay's cameras) takes the same road through runs of the
// camera's recordings (recorded_video.h): phones playing one camera forward from one position
// share a run's decode and its encode groups, and each takes the outputs of the frames its own
// playback showed. A recorded stream never waits for a key frame in a run: a playback shows
// single frames (a step, a start), so when a run cannot give the stream's frame a picture it
// can start from (the frame is behind what the run keeps, the stream missed an output, a new
// output or position), the stream moves to a run of its own, whose first output is a key frame.
// Frames played backward go through the stream's own transcoder, each decoded from its key
// frame as before.
//
// Failures: what the shared video raises passes to the caller; a frame that cannot be encoded
// is logged by the compression and gives no record. TranscodePicture answers a format with no
// decoder as such (FormatUnsupported) and raises other decode and encode failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/areas/areas.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/recorded_video.h"

namespace vq {

// Streams of the whole process re-encoded by a transcoder of their own at once (a decode and
// an encode each, where a shared group costs its members none). One more stream that needs
// one gets its own key frames alone (or the camera's nearest shared output, when its frames are
// the camera's) until one of them ends or it rejoins the shared video; a line says so, at most
// one a minute.
inline constexpr size_t kMaxOwnVideoTranscoders = 32;

struct TVqOwnTranscoderStats {
  size_t Running = 0;    // streams on a transcoder of their own now
  uint64_t Started = 0;  // own transcoders started since the process started
  uint64_t Refused = 0;  // pictures not made by an own transcoder for want of a free one
  uint64_t Behind = 0;   // frames skipped by streams behind their group (the line says it once a second)
};
TVqOwnTranscoderStats GetOwnVideoTranscoderStats();

// The record to send for one frame.
struct TVqStreamRecord {
  IVqDataPtr Data;
  bool KeyFrame = false;
  bool Shared = false;  // made from a shared group's output
};

// One re-encoded picture: a custom frame of the output codec.
struct TVqStreamPicture {
  IVqMemPtr Data;
  bool KeyFrame = false;
  bool Shared = false;  // a shared group's output
};

// What TranscodePicture answers for one frame.
struct TVqPictureAnswer {
  std::optional<TVqStreamPicture> Picture;  // nullopt: nothing to send for the frame
  // The frame's format has no decoder: no frame of it will give a picture.
  bool FormatUnsupported = false;
};

// The camera whose recordings a recorded stream plays.
struct TVqRecordedCamera {
  TGUID SiteID;
  TGUID CameraID;
};

// What a playback asks of the recorded frames of one of its events (the frame it shows, and the
// frames of its chain the client missed before it).
struct TVqPlaybackFlags {
  // A start, or a step from elsewhere: the stream leaves the run it played in, and its next
  // output is a key frame.
  bool NewPosition = false;
  bool Forward = true;       // the way the frames of a new position play
  bool Reencode = false;     // even frames that would pass unchanged (a step, a play backward)
  bool HighQuality = false;  // re-encoded at high quality
  // The client's H.264 limit now; a changed one holds from the next key frame.
  TPoint MaxOutputResolution;
};

// A single picture at a size of the client's asking rather than the stream's display.
struct TVqPictureSize {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<std::string> ClientFeatures;
  std::string Codec;
  TPoint MaxOutputResolution;  // (0, 0): none
  // H.265 frames pass as they would for the stream: its H.265 slot, decided with this frame.
  bool WithStreamH265Slot = false;
};

class TVqStreamTranscoder {
 public:
  // stream_id names the stream in log lines; output: what the client's frames are made for;
  // shared_camera (may be null: every frame is encoded by the stream itself) is the camera's
  // shared video from UseSharedCameraVideo; h265_slot (may be empty: none) asks for one of the
  // client's H.265 slots (TMobileCompression::DecideH265Slot).
  TVqStreamTranscoder(const TGUID& stream_id, const TVqClientOutput& output, TVqEncodeGroupTablePtr shared_camera,
                      TVqH265SlotRequest h265_slot = {});
  // A recorded stream of the camera; its frames go through TranscodeRecorded.
  TVqStreamTranscoder(const TGUID& stream_id, const TVqClientOutput& output, const TVqRecordedCamera& recorded,
                      TVqH265SlotRequest h265_slot = {});
  // The same over a compression the caller made and set itself.
  TVqStreamTranscoder(const TGUID& stream_id, TMobileCompressionPtr compression, TVqEncodeGroupTablePtr shared_camera);
  TVqStreamTranscoder(const TGUID& stream_id, TMobileCompressionPtr compression, const TVqRecordedCamera& recorded);
  ~TVqStreamTranscoder();
  TVqStreamTranscoder(const TVqStreamTranscoder&) = delete;
  TVqStreamTranscoder& operator=(const TVqStreamTranscoder&) = delete;

  // The record for the frame under the masks in force; nullopt: nothing to send for it.
  // replay: the frame is replayed to a new subscriber and a newer replayed frame follows it.
  // Such a frame gets no record where it would be re-encoded: only the newest is worth
  // encoding, and decoding it decodes the chain. The newest replayed frame and every live one
  // pass false.
  std::optional<TVqStreamRecord> Transcode(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame, bool replay,
                                           const TVqMaskArray& privacy_zones);

  // The frame's picture re-encoded for the stream, with no masks; no picture: nothing to send
  // for it (it needs no re-encoding, or its group has nothing for this stream now), or its
  // format has no decoder (FormatUnsupported). replay as for Transcode. Unlike Transcode it
  // raises what else the decode or the encode raises.
  TVqPictureAnswer TranscodePicture(const IVqVideoFramePtr& frame, bool replay);

  // The record for a recorded frame the playback shows, under the masks in force; nullopt:
  // nothing to send for it. start_from_key: a frame that passes unchanged goes with the frames
  // of its chain before it (the client starts decoding there).
  std::optional<TVqStreamRecord> TranscodeRecorded(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                   const TVqMaskArray& privacy_zones, bool start_from_key);
  // The playback moved (a start, a seek, a step from elsewhere): the stream leaves the run it
  // played in, and the next frame finds the run of its new position. forward: the frames that
  // follow play forward (only those are shared).
  void Reposition(bool forward);
  // Before the frames of one playback event; NewPosition repositions.
  void SetPlaybackFlags(const TVqPlaybackFlags& flags);

  // The record a stream of its own, made for this stream's output (display, quality, codec,
  // limits, H.265 slot and pass-through) or for `size`, would send for the frame first: it
  // decodes alone, and this stream's encoder, frame index and group go on as if it had not been
  // made (a playback's picture of a time). nullopt: nothing can be sent for it (logged).
  std::optional<TVqStreamRecord> SinglePicture(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                               const TVqMaskArray& privacy_zones, const TVqPictureSize* size = nullptr);
  // A new display size (clamped), from the next frame, with a new group of pictures.
  void Resize(int32_t width, int32_t height);

  // A viewer joined the stream's pictures as they go (players sharing one RTSP stream): the
  // next picture is a key frame, from the group as soon as its key-frame spacing allows
  // (the group's other members get it too), or from the stream's own encoder at once. The
  // pictures before it still go out.
  void RequestKeyFrame();

  // The client's queue dropped a record it was given (its link did not drain): the client
  // decodes anew from the next key frame, which the stream then asks its group for, or its own
  // encoder makes.
  void ClientMissedRecord();

  uint64_t GetFramesBehind() const { return FFramesBehind; }
  // Frames whose shared output was dropped while the stream waited for its group's key frame,
  // and frames its group had passed over (no output: none of its members brought it in time).
  uint64_t GetFramesAwaitingKey() const { return FGroupMember.GetDroppedAwaitingKey(); }
  uint64_t GetFramesPassedOver() const { return FGroupMember.GetPassedOver(); }
  // Frames that found no place on the camera's timeline yet (nothing sent for them), pictures
  // taken from the nearest shared output for a stream served apart, and pictures of its key
  // frames made alone for one whose frames are not the camera's with no own transcoder free.
  uint64_t GetFramesUnplaced() const { return FFramesUnplaced; }
  uint64_t GetFramesFollowed() const { return FGroupMember.GetFollowed(); }
  uint64_t GetPicturesOfKeyFramesAlone() const { return FKeyFramesAlone; }

 private:
  // Why a stream is served apart from the camera's shared video.
  enum class TApart {
    None,
    Frames,  // its frames are not the others' now: a transcoder of its own where one is free
    Behind,  // it stays behind every output its group keeps: it follows the group's newest
  };
  // Where a planned frame's picture comes from: the camera's shared video (Shared, no data:
  // nothing to send for the frame now), or the compression's own encoder.
  struct TVqSourcedPicture {
    bool Shared = false;
    TVqRecompressedPicture Picture;  // Shared: the picture
    // Not shared: the client's decoder followed other pictures, so the own encoder starts anew.
    bool ResetEncoder = false;
  };
  // A frame's way: the compression's plan, its picture from the live shared video or the runs
  // of the camera's recordings (recorded), the compression's record.
  TVqRecompressResult Drive(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                            const TVqMaskArray& privacy_zones, const TVqRecompressStep& step, bool recorded);
  // A loss of signal: the client decodes anew after it; true: the own encoder starts anew too.
  bool LiveLossOfSignal();
  bool RecordedLossOfSignal();

  TVqSourcedPicture LivePicture(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                const TVqMaskArray& privacy_zones);
  // reset: set when the stream takes one of the process's own transcoders.
  bool TakeOwnPlace(IVqVideoFrame& frame, bool& reset);
  void GiveOwnPlace(int32_t frame_id);
  // A key frame of a stream served apart, tried on the camera's timeline: its place when found
  // (the stream is no longer apart).
  std::optional<TVqTimelineResult> TryRejoin(IVqVideoFrame& frame);
  TVqRecompressedPicture SharedPicture(const IVqVideoFramePtr& frame, const TVqEncodeGroupParams& params,
                                       const TVqTimelineResult* placed);
  // A key frame's picture made from the stream's own frame alone; nothing for other frames.
  TVqRecompressedPicture KeyFrameAlone(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                       const TVqMaskArray& privacy_zones);
  TVqRecompressedPicture MoveApart(TApart why);
  TVqSourcedPicture RecordedPicture(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                    const TVqMaskArray& privacy_zones);
  // The own encoder takes a recorded frame: anew when shared outputs went out since its last one.
  TVqSourcedPicture RecordedOwn();
  void LeaveRun();

  const TGUID FStreamID;
  const TMobileCompressionPtr FCompression;
  TVqH265SlotRequest FH265Slot;
  const TVqEncodeGroupTablePtr FSharedCamera;  // the camera's shared decode and encode groups
  TVqEncodeGroupMember FGroupMember;
  TVqTimelinePlace FPlace;  // on the camera's timeline (live)
  bool FUseShared = false;      // the last recorded frame was a run's to serve (or to skip)
  TApart FApart = TApart::None;
  bool FOwnPlaceHeld = false;   // one of the process's own transcoders, while apart
  uint64_t FFramesUnplaced = 0;
  uint64_t FKeyFramesAlone = 0;
  bool FPictureAlone = false;  // the frame in hand's picture is a key frame made alone
  bool FAloneAny = false;      // FAloneTime holds
  TUTCTime FAloneTime = 0;     // the picture time of the last key frame made alone
  TVqEncodePool::StrandPtr FAloneStrand;  // on the camera's encode pool, once one was made there
  uint64_t FFramesBehind = 0;
  uint64_t FBehindInARow = 0;  // frames behind every output of the group since its last output
  // A recorded stream's run, its direction and the last frame's time.
  const std::optional<TVqRecordedCamera> FRecorded;
  TVqRecordedRunPtr FRun;
  bool FForward = true;
  bool FPlayedAny = false;
  bool FFrameForward = true;  // the recorded frame in hand plays forward in a run
  TUTCTime FLastTime = 0;
  bool FOwnEncoderStale = false;  // shared outputs went out since the own encoder's last one
};

}  // namespace vq
