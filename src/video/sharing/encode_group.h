// Encode groups: clients whose re-encoded output would be the same bytes share one encode.
//
// The key is what decides the output: codec, encoded size, bit rate, the frame rate the encoder
// is told (a phone's fixed 30, or a player's measured camera rate), the quarter turn made here,
// the high-quality flag, the exact set of masked zones and whether the output is a player's
// full-size one (which encodes the decoded picture itself), with the scale-down of the decoded
// picture the group scales from (so the group reads the picture each member's own transcoder
// would have decoded). Every output is a custom frame of the codec (its consumers unpack it). A group masks into its private copy, turns, scales and
// encodes each frame once (TVqPictureEncode, the per-client transcoder's own steps), known by its
// number on the camera's timeline (camera_timeline.h; recorded video: its time), in the
// order the frames first reach it, and keeps its last outputs for members whose subscription
// delivers the same frame a little later. Each member wraps the shared bytes in a record of its
// own (its "FrameIndex"); see TVqEncodeGroupMember for the key-frame rule.
//
// A camera's groups run on the reader that brings a frame first. When they cost more than the
// reader's budget (half a frame time), the table hands each group's encode of a new frame to
// the encode pool (TVqEncodePool) as soon as the frame arrives, so the groups encode on
// several threads at once, each in its own order; a member then finds its group's output made,
// or waits for it, or (its group's queue full) encodes on its own thread as before.
//
// Threading: a group encodes one frame at a time, without its lock, which is held only to look
// up and keep outputs; the table's lock only while groups are looked up. Members of one group on
// several users' reader threads wait for the one encode of their frame, and a member whose
// output is kept takes it while the group encodes a newer frame.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/threads/one_shot_signal.h"
#include "video/areas/areas.h"
#include "video/frame/video_frame.h"
#include "video/recompress/recompress_encode.h"
#include "video/sharing/camera_timeline.h"
#include "video/sharing/decode_hub.h"
#include "video/sharing/encode_pool.h"
#include "video/sharing/shed_turns.h"

namespace vq {

struct TVqEncodeGroupKey {
  std::string Codec;
  TVqSize EncodeSize;
  int32_t BitRate = 0;
  TVqRotationType Rotation = rt0;  // the quarter turn made before encoding; rt0 none
  bool HighQuality = false;
  TVqMaskArray Masks;
  int32_t ScaleDown = 1;  // of the decoded picture the group reads
  bool FullSize = false;
  bool CameraFrameRate = false;
  bool operator==(const TVqEncodeGroupKey&) const = default;
};

// What one client's transcoder would make of frames of this size and rotation: the key, with
// the target and settings the group encodes with (members with equal keys may differ there
// only in ways that do not change the output).
struct TVqEncodeGroupParams {
  TVqEncodeGroupKey Key;
  TVqSize Target;
  TVqRecompressSettings Settings;
};
TVqEncodeGroupParams MakeEncodeGroupParams(TVqSize original, TVqRotationType rotation, TVqSize target,
                                           int32_t scale_down, const TVqRecompressSettings& settings,
                                           const TVqMaskArray& masks);

// One shared output: the encoded bytes and their place in the group's sequence.
struct TVqEncodeGroupOutput {
  TVqRecompressedPicture Picture;
  uint64_t Sequence = 0;  // 1, 2, ... in encode order; 0: nothing
};

enum class TVqEncodeGroupStatus {
  Ok,       // Output holds the frame's output (no data: nothing to send for this frame)
  Foreign,  // the frame's number is known with other data: the stream's place is wrong, or its frames are not the camera's
  Old,      // older than every output kept
};

struct TVqEncodeGroupResult {
  TVqEncodeGroupStatus Status = TVqEncodeGroupStatus::Ok;
  TVqEncodeGroupOutput Output;
};

// Outputs are a few kilobytes; a subscription may lag the group's newest frame by its reader's
// queue and still find its frames here.
inline constexpr size_t kEncodeGroupKeptOutputs = size_t(kSharedVideoMaxLag);
// A key frame asked for comes at least this long (process clock) after the group's last one.
// A key frame costs a phone's bit rate many frames' worth: made back to back (phones joining, or
// missing the one made for them, one after another) the rate control has nothing left for the
// later ones, which come out as flat grey pictures for every member. A time, not a count of
// outputs: a joining phone waits at most this long whatever the camera's frame rate (15
// outputs of a camera of one frame a second kept an RTSP player past its 10 s limit), and the
// others see at most one extra key frame a second.
inline constexpr TUTCTime kEncodeGroupMinKeyIntervalMs = 1000;

class TVqEncodeGroup : public std::enable_shared_from_this<TVqEncodeGroup> {
 public:
  // pool (may be null: never pooled) outlives the group.
  TVqEncodeGroup(TVqEncodeGroupParams params, TVqDecodeHubPtr hub, const TGUID& camera_id = {},
                 TVqEncodePool* pool = nullptr);
  ~TVqEncodeGroup();
  TVqEncodeGroup(const TVqEncodeGroup&) = delete;
  TVqEncodeGroup& operator=(const TVqEncodeGroup&) = delete;

  const TVqEncodeGroupKey& GetKey() const { return FParams.Key; }
  TVqSharedFrameNumbers GetNumbers() const { return FHub->GetNumbers(); }
  const TVqDecodeHubPtr& GetHub() const { return FHub; }
  // The output for the frame's number, encoded now when it is newer than every one so far.
  // offset: the frame's stream's place on the camera's timeline (live video).
  TVqEncodeGroupResult Encode(const IVqVideoFramePtr& frame, int64_t offset = 0) {
    return Encode(frame, FHub->Key(frame, offset));
  }
  // The same for a frame whose number and token the camera's timeline gave: an output is
  // taken only by a frame of the token it was made from.
  TVqEncodeGroupResult Encode(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  // For a client that saw the output `seen` (its Sequence) and needs a key frame after it: a
  // key frame as soon as kEncodeGroupMinKeyIntervalMs has passed since the last one, unless one
  // was made after `seen`. The Sequence of that key frame, at the earliest.
  uint64_t RequestKeyFrame(uint64_t seen);
  uint64_t GetEncodeCount() const;
  // What the group's recent encodes took each (decode and scale included), smoothed.
  std::chrono::microseconds GetEncodeCost() const { return std::chrono::microseconds(FCostUs.load()); }
  // For a member that follows the group's outputs rather than bringing frames of its own (its
  // frames cannot be shared): the output after `after` (its Sequence) while `run` (the member
  // took every output up to `after`), else the newest key frame after it; Sequence 0 when
  // there is none yet (a key frame is then asked for, once).
  TVqEncodeGroupOutput NextOutput(uint64_t after, bool run);
  // Queues the frame's encode on the group's strand of the pool; false when not queued. Once
  // a frame is refused (the strand full), later frames are refused too until the group has
  // encoded that one on a member's reader: the pool never encodes past a frame it left out.
  bool PostEncode(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  bool PostEncode(const IVqVideoFramePtr& frame, int64_t offset = 0) { return PostEncode(frame, FHub->Key(frame, offset)); }
  // The group leaves the frame of this number out (its table sheds load): every member's Next
  // for it answers at once with nothing to send, and the outputs before and after it follow
  // each other, so no member's run breaks. Nothing for a frame already encoded or being encoded.
  void Shed(int64_t number);
  // Frames its members brought that were left out by Shed.
  uint64_t GetShedCount() const;

 private:
  struct Kept {
    int64_t FrameID = 0;  // as the hub numbers frames
    IVqMemPtr Bytes;  // the token of the source frame's compressed data
    TVqEncodeGroupOutput Output;
  };
  // The encode in progress, made without the group's lock: members of its frame wait for it
  // here, each woken at once when it is done, rather than one after another through the lock.
  struct Pending {
    int64_t FrameID = 0;
    IVqMemPtr Bytes;
    bool BuildsKey = false;
    TVqOneShotSignal Done;
    bool Made = false;  // Output is the frame's (written before Done is set)
    TVqEncodeGroupOutput Output;
  };
  using PendingPtr = std::shared_ptr<Pending>;
  // Under FLock: the encode of a frame that is neither kept nor old, by this thread.
  TVqEncodeGroupResult EncodeLocked(std::unique_lock<std::mutex>& lock, const IVqVideoFramePtr& frame,
                                    const TVqSharedFrameKey& key);

  const TVqEncodeGroupParams FParams;
  const TVqDecodeHubPtr FHub;
  const TGUID FCameraID;
  TVqEncodePool* const FPool;
  const TVqEncodePool::StrandPtr FStrand;  // null without a pool
  std::atomic<int64_t> FCostUs{0};
  std::mutex FPostLock;       // the two below
  bool FPostsHeld = false;    // a frame was refused: no posts until it is encoded
  int64_t FHeldFrameID = 0;
  mutable std::mutex FLock;  // everything below but FEncode
  PendingPtr FPending;  // null: no encode in progress
  TVqPictureEncode FEncode;  // the encoder's, the thread that set FPending
  std::deque<Kept> FKept;
  std::deque<int64_t> FShed;  // numbers left out, rising; the newest kEncodeGroupKeptOutputs
  uint64_t FShedCount = 0;
  int64_t FNewestID = 0;  // once FSequence or FKept says a frame was taken
  uint64_t FSequence = 0;
  uint64_t FLastKey = 0;  // the Sequence of the last key frame; 0 none
  uint64_t FLastKeyTick = 0;  // the process clock's tick when it was asked for
  bool FKeyRequested = true;
};
using TVqEncodeGroupPtr = std::shared_ptr<TVqEncodeGroup>;

// How a camera's groups shed load when the machine cannot make and send every frame in time.
// A reader held up behind the others (its queue of the site's packets waits for the CPU, or for
// encodes the pool has not made) falls, past half a second, into the intake's drop rules, and
// its phones see nothing until a key frame: seconds without a picture while others play, the
// larger sizes, slower to encode, furthest behind. Instead every group of the camera leaves out
// the same frames, evenly spaced (Keep of every Period, never a run longer than
// kShedMaxGapMs of the camera's pictures), so each of its phones gets fewer frames at an even
// rate, every stream stays decodable, and the readers, which pass a left-out frame over at no
// cost, keep up.
//
// A reader counts as late by the larger of two measures: how far it is behind the first reader
// that brought the frame (the process clock), and how much longer the frame took to reach it
// than the camera's frames take when the machine keeps up (its picture time against the clock,
// less the least such delay seen lately, which takes out the site's clock and the network). The
// first sees one reader held up among others; the second sees every reader late at once, as on
// a machine whose CPUs cannot take all of its phones, where the first reader of each frame is as
// late as the rest. The share steps down one step each half second in which more than one
// reader's frame in 20 came kShedLateMs late or the pool refused a frame, and back up after
// kShedCalmWindows half seconds in which at most one in 100 came kShedCalmMs late. A step back
// up that the readers cannot hold (within kShedRelapseWindows, more than one frame in 20
// kShedCalmMs late: it is taken back at once) doubles the calm half seconds the next one needs,
// up to kShedMaxCalmWindows; one they hold halves it again. Else a
// machine that holds its phones at one share alone tries the next every second, and each time
// every reader of the camera falls behind at once, past the intake's drop rules for some.
//
// Down to every other frame the steps are taken whatever makes the readers late. The deeper
// ones are taken only while the gateway itself uses nearly all the CPUs it may run on: readers
// held up by other programs on its CPUs are not brought back by fewer frames, and leaving frames
// out then only starves the phones (450 phones on two CPUs that other programs kept busy sat at
// 4 frames a second, the gateway using 0.6 cores).
//
// Within kShedTurnsFullMs of a full CPU (kShedOwnCpuFull), with cameras deep past every other
// frame, the cameras of the process step back up no further than a step above the deepest
// (TVqShedTurns, shed_turns.h): a camera held there steps back up once let go, after a fresh
// calm, and in turn with the others held.
//
// Threading: its table's lock guards it.
class TVqEncodeShedding {
 public:
  TVqEncodeShedding() = default;
  ~TVqEncodeShedding();
  TVqEncodeShedding(const TVqEncodeShedding&) = delete;
  TVqEncodeShedding& operator=(const TVqEncodeShedding&) = delete;

  static constexpr uint64_t kShedWindowMs = 500;
  static constexpr uint64_t kShedLateMs = 300;
  static constexpr uint64_t kShedCalmMs = 120;
  static constexpr int kShedCalmWindows = 2;
  static constexpr int kShedRelapseWindows = 8;
  static constexpr int kShedMaxCalmWindows = 16;
  static constexpr int64_t kShedMaxGapMs = 500;
  // Behind: more than one frame in kShedLateShare late; calm: at most one in kShedCalmShare.
  static constexpr uint64_t kShedLateShare = 20;
  static constexpr uint64_t kShedCalmShare = 100;
  // The least delay of the camera's frames rises by this share of the time that passes without
  // a smaller one (1 ms a second per unit), so a site whose frames take longer from some time on
  // (its clock moved, or a longer road) stops counting as late within about half a minute.
  static constexpr int64_t kShedFloorRisePerMille = 10;
  // A frame this much later than the least delay is not late: the camera's clock was set back
  // (frames older than the intake's age bound never reach the groups). It starts the least
  // delay anew.
  static constexpr int64_t kShedClockJumpMs = 10000;
  // The steps past every other frame need the gateway to use this share of its CPUs.
  static constexpr double kShedOwnCpuFull = 0.85;
  // The cameras step back up in turns (TVqShedTurns) for this long after the share was last
  // seen at kShedOwnCpuFull or more.
  static constexpr uint64_t kShedTurnsFullMs = 5000;
  // No delay measured for the frame (a frame without a picture time).
  static constexpr int64_t kNoDelay = INT64_MIN;

  // A reader brought frame `number` at `now`; first: it is the first to bring it. measured
  // false: a reader whose lateness says nothing of the load (a stream that starts, which its
  // site begins at the camera's last key frame, and so with frames long since come). delay_ms:
  // the process's time now less the frame's picture time (kNoDelay: none).
  void NoteArrival(int64_t number, uint64_t now, bool first, bool measured = true, int64_t delay_ms = kNoDelay);
  // The pool refused one of the camera's frames: its groups' queues are full.
  void NoteRefused() { ++FRefused; }
  // For the next new frame: false when the camera's groups leave it out. fps: the camera's.
  // own_cpu: the share of its CPUs the gateway used lately (0 to 1), asked for at the end of
  // each half second in which the readers were late.
  bool Encode(uint64_t now, double fps, const std::function<double()>& own_cpu = {});
  int32_t Keep() const;
  int32_t Period() const;
  // The step now (0: every frame), and whether the last Encode changed it.
  size_t Level() const { return FLevel; }
  // The calm half seconds the next step back up needs.
  int CalmNeeded() const { return FCalmNeeded; }
  // The cameras whose turns to step back up this one takes part in; none: it steps on its own.
  void SetTurns(TVqShedTurnsPtr turns);
  // Whether its readers were calm enough to step back up while the turns held it to a deeper
  // camera, and it has not stepped back up (or down) since.
  bool Held() const { return FHeld; }
  bool TakeChanged() { return std::exchange(FChanged, false); }
  // What moved the last change: a step back (the readers keep up), else the share of late
  // frames in per cent and the frames the pool refused.
  bool StepBack() const { return FLastStepBack; }
  uint64_t LatePercent() const { return FLastLatePercent; }
  uint64_t Refused() const { return FLastRefused; }
  // A step down that took back the last step up, its readers more than kShedCalmMs late (but not
  // kShedLateMs) in WarmPercent of their frames.
  bool Relapse() const { return FLastRelapse; }
  uint64_t WarmPercent() const { return FLastWarmPercent; }

 private:
  struct Arrival {
    int64_t Number = 0;
    uint64_t Tick = 0;
  };
  void EndWindow(uint64_t now, const std::function<double()>& own_cpu);
  // How much longer than the least delay lately the frame took (0 when it set a new least).
  uint64_t ExtraDelay(int64_t delay_ms, uint64_t now);
  // A calm half second: the calm counts towards a step back up, taken when its turn allows.
  // deep_step: the deepest step of the other cameras while the turns hold it to them, else 0.
  void CalmWindow(uint64_t now, size_t deep_step);

  std::array<Arrival, 256> FArrivals{};
  int64_t FNewest = 0;
  bool FAny = false;
  uint64_t FWindowStart = 0;
  bool FWindowOpen = false;
  uint64_t FCalls = 0, FLate = 0, FWarm = 0, FRefused = 0;
  int FCalmWindows = 0;
  int FCalmNeeded = kShedCalmWindows;
  int FSinceStepBack = kShedRelapseWindows + 1;  // half seconds since the last step back up
  size_t FLevel = 0;
  int32_t FCredit = 0;  // of the frames since the last encoded one, in Keep units
  int64_t FLeftOut = 0;  // frames in a row left out
  bool FChanged = false;
  uint64_t FLastLatePercent = 0;
  uint64_t FLastRefused = 0;
  bool FLastStepBack = false;
  bool FLastRelapse = false;
  uint64_t FLastWarmPercent = 0;
  bool FFloorAny = false;
  int64_t FFloorMs = 0;  // the least delay lately
  uint64_t FFloorTick = 0;  // when it last rose or was set
  TVqShedTurnsPtr FTurns;
  bool FHeld = false;
  bool FLetGo = false;  // held, and no camera sat deeper at its last calm half second
  bool FAnyFull = false;
  uint64_t FLastFull = 0;  // when the gateway's CPUs were last seen full, once FAnyFull
};

// The groups of one camera sub-stream: a member asks for the group of its key and holds it;
// the group ends with its last member.
class TVqEncodeGroupTable {
 public:
  // camera_id names the camera in the groups' log lines; pool (may be null: every encode on
  // the reader) outlives the table's groups.
  TVqEncodeGroupTable(TVqDecodeHubPtr hub, const TGUID& camera_id, TVqEncodePool* pool = nullptr)
      : FHub(std::move(hub)), FTimeline(FHub->GetKnownBytes()), FCameraID(camera_id), FPool(pool) {}
  TVqEncodeGroupPtr Join(const TVqEncodeGroupParams& params);
  // The group nearest params whose outputs a stream served apart may follow: the group
  // of its own key, else one made the same way but for its size (the nearest encoded size),
  // among those that have made outputs; null when none has.
  TVqEncodeGroupPtr Nearest(const TVqEncodeGroupParams& params);
  // Called by every member's reader with each frame before its member's Next: the first time
  // a frame comes, and the groups together cost more than the reader's budget, every group's
  // encode of it goes to the pool. offset as for TVqEncodeGroup::Encode. Never waits for the
  // table's lock: a reader that finds it taken returns at once (GetPrefetchSkipped).
  void Prefetch(const IVqVideoFramePtr& frame, int64_t offset = 0) {
    if (FPool != nullptr && frame->GetFrameType() == vftImage) Prefetch(frame, FHub->Key(frame, offset));
  }
  // measured: as for TVqEncodeShedding::NoteArrival (false: a member waiting for a key frame).
  void Prefetch(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key, bool measured = true);
  // The reader's budget per frame for the camera's encodes; negative (the default): half the
  // frame time at the frame's rate (25 a second when it gives none). Zero pools every frame.
  void SetReaderBudget(std::chrono::microseconds budget);
  // Groups with members now.
  size_t GetGroupCount();
  // Encodes made by the groups with members now.
  uint64_t GetEncodeCount();
  // Group encodes handed to the pool so far.
  uint64_t GetPooledEncodes() const { return FPooled.load(); }
  // Prefetch calls that found the table's lock taken and went on without it.
  uint64_t GetPrefetchSkipped() const { return FPrefetchSkipped.load(std::memory_order_relaxed); }
  // Sheds load evenly when the camera's readers fall behind (see TVqEncodeShedding): a live
  // camera's table does; a recorded run's, whose playback shows single frames, does not.
  void SetShedding(bool shed);
  // The share of its CPUs the gateway used lately (0 to 1), for the deeper steps of the
  // shedding; by default the process's own CPU time against the CPUs it may run on.
  void SetOwnCpuProbe(std::function<double()> probe);
  // The cameras whose shedding steps back up in turns with this one's (TVqShedTurns); none:
  // it steps on its own.
  void SetShedTurns(TVqShedTurnsPtr turns);
  // The frames every group of the camera encodes now: Keep of every Period.
  struct TEncodeShare {
    int32_t Keep = 1;
    int32_t Period = 1;
  };
  TEncodeShare GetEncodeShare();
  // New frames the camera's groups left out so far.
  uint64_t GetShedFrames() const { return FShedFrames.load(); }
  const TVqDecodeHubPtr& GetHub() const { return FHub; }
  // The pool the camera's encodes may go to; null: none.
  TVqEncodePool* GetPool() const { return FPool; }
  // The camera's timeline that places live streams (a recorded run's table has no use for it).
  TVqCameraTimeline& GetTimeline() { return FTimeline; }

 private:
  const TVqDecodeHubPtr FHub;
  TVqCameraTimeline FTimeline;
  const TGUID FCameraID;
  TVqEncodePool* const FPool;
  std::atomic<uint64_t> FPooled{0};
  std::atomic<uint64_t> FPrefetchSkipped{0};
  std::atomic<uint64_t> FRefusedUnnoted{0};  // pool refusals not yet told to FShed
  std::mutex FLock;  // everything below
  std::vector<std::weak_ptr<TVqEncodeGroup>> FGroups;
  std::chrono::microseconds FBudget{-1};
  int64_t FPrefetchedID = 0;  // the newest frame handed out, once FPrefetchedAny
  bool FPrefetchedAny = false;
  bool FShedding = false;
  TVqEncodeShedding FShed;
  std::function<double()> FOwnCpu;
  std::atomic<uint64_t> FShedFrames{0};
};
using TVqEncodeGroupTablePtr = std::shared_ptr<TVqEncodeGroupTable>;

// One client's place in a group. The client receives the group's outputs only for frames its
// own subscription delivered, and only as an unbroken run from a key frame: a client that
// joins, changes group or misses an output (its subscription dropped the frame, or delivered
// it too late) asks the group for a key frame and drops outputs until one comes.
class TVqEncodeGroupMember {
 public:
  // Joins the group of params (leaving any other) when the key differs from the one held.
  void Use(const TVqEncodeGroupTablePtr& table, const TVqEncodeGroupParams& params);
  // Whether joining a running group asks it for a key frame at once (the others get one
  // extra key frame) rather than waiting for its next one.
  void SetForceKeyOnJoin(bool force) { FForceKeyOnJoin = force; }
  void Leave();
  // The frame's output for this client, or a status saying why not; Ok without data: drop.
  // offset as for TVqEncodeGroup::Encode. Old: the client's subscription is behind every
  // output the group keeps; it stays a member and, once its frames reach the kept outputs
  // again, goes on from a key frame as after any missed output.
  TVqEncodeGroupResult Next(const IVqVideoFramePtr& frame, int64_t offset = 0);
  // The same with the frame's number and token from the camera's timeline.
  TVqEncodeGroupResult Next(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  const TVqEncodeGroupPtr& GetGroup() const { return FGroup; }
  // Serves a stream served apart whose frames are known to be the camera's (always too late,
  // or placed once and found nowhere since; never a stream of other pictures: its user sees
  // only what its own site sent) from the nearest group's outputs as that group makes them
  // (TVqEncodeGroupTable::Nearest), one output for each frame the stream brings, as an
  // unbroken run from a key frame: fewer frames when it brings fewer, key frames when it falls
  // behind. Ok without data: nothing for this frame.
  TVqEncodeGroupResult Follow(const TVqEncodeGroupTablePtr& table, const TVqEncodeGroupParams& params);
  // The client's decoder starts anew (it was sent a loss of signal): outputs from a key frame on.
  void AwaitKey() { FWaitForKey = true; }
  // A viewer joined the member's outputs as they go: the group's next output is a key frame as
  // soon as its spacing allows, unless one after the member's last output is on its way. The
  // member's run goes on meanwhile.
  void RequestKeyFrame() {
    if (FGroup) FGroup->RequestKeyFrame(FLastSequence);
  }
  // Whether the member drops its group's outputs until a key frame (it joined, changed group
  // or missed one).
  bool IsWaitingForKey() const { return FWaitForKey; }
  // Since the member was made: outputs dropped while it waited for a key frame, and frames its
  // group had passed over (Ok without data).
  uint64_t GetDroppedAwaitingKey() const { return FDroppedAwaitingKey; }
  uint64_t GetPassedOver() const { return FPassedOver; }
  // Outputs taken by Follow.
  uint64_t GetFollowed() const { return FFollowed; }

 private:
  TVqEncodeGroupPtr FGroup;
  uint64_t FLastSequence = 0;
  bool FWaitForKey = true;
  bool FForceKeyOnJoin = true;
  uint64_t FKeyDue = 0;  // the earliest Sequence of the key frame asked for; 0 none asked
  uint64_t FDroppedAwaitingKey = 0;
  uint64_t FPassedOver = 0;
  uint64_t FFollowed = 0;
  uint32_t FFollowIdle = 0;  // frames in a row Follow found no new output for
};

}  // namespace vq
