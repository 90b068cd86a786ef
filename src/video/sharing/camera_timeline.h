// TVqCameraTimeline: the frames of one live camera sub-stream in one order, whoever delivers them.
//
// Every user's subscription of a camera delivers the camera's frames under "FrameID"s of its
// site's choosing: the camera's own count (the same in every subscription), or a count that
// starts at 1 for each subscription. What a frame is does not depend on the subscription: the
// same compressed bytes with the same picture time as the site sent it (GetSiteImageTime; a
// subscription's intake may have moved the time it hands on). The timeline numbers each frame once, when
// the first stream brings it, and places every stream on it by a frame of that stream found
// among the frames it keeps, by picture time and bytes; from then on the stream's frames are its
// own IDs moved by that offset. The shared decode and encodes know frames by these numbers, so
// streams of both kinds of site share one decode and one encode per output alike.
//
// The numbers only rise. A stream that was never placed, or whose own IDs went back (its server
// started again, or its session was made anew), is placed on a frame another stream already
// brought, or, when it brings a frame newer than every frame known, by numbering that frame after
// the newest one, as far on as its picture time says the camera has moved. A placed stream's
// frame is checked against the picture time its number names, and the stream placed again at
// once where the two differ (its site skipped an ID; its number was a guess). A stream that loses
// its place is placed again only on a known frame: it never numbers new frames itself, so two
// streams that disagree never take turns renaming the camera's frames. A stream ahead of the
// others keeps its last frames to be found once another stream brings one of them.
//
// A stream its caller serves apart (Apart: its frames were found foreign, or found no place)
// keeps no frames but its last key frame, and is tried again at its key frames only (Rejoin),
// on a frame another stream brought: the same picture time and bytes, that key frame's or the
// one before it. It numbers no frame while apart, so a stream of other pictures never renames
// the camera's.
//
// Failure: nothing here raises of its own and no frame is refused; a frame that finds no place
// comes back as a status (Waiting, Foreign), never as an error. What the frame object's own
// calls raise passes through. A frame's bytes are compared, never read for sense: a frame with
// no bytes (an empty or a null buffer) is kept and numbered like any other, the same frame as
// another one with no bytes at its picture time and Foreign beside one with bytes. A stream's
// own ID that goes back, or repeats, is no error either: the stream's place starts anew and its
// kept frames go. Once a stream whose IDs went back brings two key frames in a row older than
// the newest and known to no one, the camera's clock went back: the timeline begins again (an
// epoch in its stats) and every placed stream is placed anew. Too few frames kept to read the
// frame interval count as one frame. A pre-alarm frame is placed only on a frame kept, and is
// otherwise Waiting; Rejoin answers Waiting to a pre-alarm frame or one that is no key frame,
// and changes nothing. Memory is bounded by the constants below (each frame kept holds its
// buffer); running out raises std::bad_alloc out of Place or Rejoin with the lock released and
// that frame without a number (a key frame may stay among the key frames kept). Calls on one
// place from two threads at once are the caller's fault and are not detected.
//
// Threading: any thread; one lock, not taken for a placed stream's frame that is already known.
// Each stream's TVqTimelinePlace belongs to its caller, who serializes the calls made with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/utc_time.h"
#include "video/frame/video_frame.h"

namespace vq {

// Frames the timeline keeps to place streams on (besides its last key frames): a stream that
// joins starts at the camera's latest key frame, or close behind the others.
inline constexpr size_t kTimelineKeptFrames = 150;
inline constexpr size_t kTimelineKeptKeyFrames = 2;
// Frames of an unplaced stream kept to be found later.
inline constexpr size_t kTimelinePendingFrames = 8;
// A stream whose frames find no place for this long (in its own picture time) carries frames
// the others do not: its caller serves it apart from the camera's shared video.
inline constexpr TUTCTime kTimelineUnplacedApartMs = 2000;

// Numbers whose bytes the camera's shared video knows (the newest asked for): twice the outputs
// an encode group keeps (kSharedVideoMaxLag), so that the numbers asked for among them and
// never encoded (frames passed over) leave a kept output matched against the bytes it was made
// from.
inline constexpr size_t kKnownFrameNumbers = 320;
// Different bytes one number is known by at once (a stream misplaced, a site that sends users
// other pictures); past that a frame of yet other bytes shares with nothing.
inline constexpr size_t kKnownFrameVariants = 4;

// "The same frame", decided once for each frame object: the bytes a number is known by. Each
// frame of a number gets the first frame object of its bytes that came with that number (its
// token), so two frames are the same frame exactly when their tokens are the same object, and
// whoever keeps something made from a frame (a decoded picture, an encoded output) keeps its
// token and compares tokens, never bytes. A token is known only while someone keeps it: one
// that no one holds any more matches nothing that is kept, and the next frame of those bytes
// gives a token anew. It keeps weak references only, so a frame's bytes go when the frame's
// last holder lets it go. The camera's timeline asks for the token when it
// places a frame, and hands it on with the number; the decode hub asks for those of the frames
// it reaches along a chain, and for callers that come with a number alone (recorded runs).
// Threading: any thread; one lock, held for the comparison alone, calling nothing.
class TVqKnownFrameBytes {
 public:
  IVqMemPtr Token(int64_t number, const IVqMemPtr& data);

 private:
  std::mutex FLock;
  // By number: the first frame data of each different bytes, while someone holds it.
  std::map<int64_t, std::vector<std::weak_ptr<IVqMem>>> FKnown;
};
using TVqKnownFrameBytesPtr = std::shared_ptr<TVqKnownFrameBytes>;

// One stream's place on its camera's timeline. Its caller's alone.
struct TVqTimelinePlace {
  // A frame of the stream not placed yet, kept to be found later: a stream ahead of the others
  // brings frames before any other stream does, and is placed once one of them comes.
  struct Recent {
    int32_t ID = 0;
    TUTCTime Time = 0;
    IVqMemPtr Data;
  };
  bool Placed = false;  // Offset holds
  int64_t Offset = 0;   // the camera's number of a frame is its own FrameID plus this
  uint64_t Epoch = 0;   // the timeline's epoch the offset belongs to
  int64_t LastNumber = 0;  // of the stream's last placed frame
  bool Seen = false;    // LastID holds
  int32_t LastID = 0;   // the stream's last own FrameID
  bool MayLead = true;  // may number a frame newer than all: not placed since its start or its IDs went back
  bool Restarted = false;  // its IDs went back since it was last placed
  int UnplacedKeys = 0;  // key frames in a row found nowhere, older than the newest, since it restarted
  bool Unplaced = false;  // UnplacedSince holds
  // Placed on a frame the timeline knew (the same picture time and bytes) since its start, and
  // no frame of it found foreign since: its frames are the camera's as the others have them.
  bool Matched = false;
  TUTCTime UnplacedSince = 0;  // picture time of the first frame of the current unplaced run
  std::deque<Recent> Pending;  // the last frames of the current unplaced run, oldest first
};

enum class TVqTimelineStatus {
  Placed,   // Number is the frame's camera-wide number
  Waiting,  // no place yet: nothing to serve for this frame
  Foreign,  // a frame of the same picture time with other bytes: the stream carries other frames
};

struct TVqTimelineResult {
  TVqTimelineStatus Status = TVqTimelineStatus::Waiting;
  int64_t Number = 0;
  // Placed: the frame's token (TVqKnownFrameBytes) for its number, which the shared decode and
  // encodes match what they keep against.
  IVqMemPtr Bytes;
};

struct TVqCameraTimelineStats {
  uint64_t Placements = 0;  // streams placed on a known frame
  uint64_t Leads = 0;       // key frames numbered by a stream newer than every frame known
  uint64_t Epochs = 0;      // times the camera's frames went back in time and the timeline began again
};

class TVqCameraTimeline {
 public:
  // known: the bytes the camera's numbers are known by, shared with its decode hub.
  explicit TVqCameraTimeline(TVqKnownFrameBytesPtr known = std::make_shared<TVqKnownFrameBytes>())
      : FKnownBytes(std::move(known)) {}
  TVqCameraTimeline(const TVqCameraTimeline&) = delete;
  TVqCameraTimeline& operator=(const TVqCameraTimeline&) = delete;

  // The frame's place: its number for an image frame of a placed stream, or why it has none.
  TVqTimelineResult Place(TVqTimelinePlace& place, IVqVideoFrame& frame);
  // The shared video found the stream's number taken by other bytes: its next frame is placed
  // again, on a known frame only.
  static void Misplaced(TVqTimelinePlace& place) { place.Placed = false; }
  // How long (picture time) the stream's frames have found no place, as of this frame's time.
  static TUTCTime UnplacedFor(const TVqTimelinePlace& place, IVqVideoFrame& frame);
  // The stream is served apart from the camera's shared video: its frames kept to be found go,
  // and from now on it is placed by Rejoin only.
  static void Apart(TVqTimelinePlace& place);
  // A key frame of a stream served apart: placed only on a frame another stream brought, by
  // this frame or the stream's key frame before it (a stream a little ahead of the others),
  // never numbering a frame itself; unplaced, the frame is the one the stream keeps.
  TVqTimelineResult Rejoin(TVqTimelinePlace& place, IVqVideoFrame& frame);
  TVqCameraTimelineStats GetStats() const;
  const TVqKnownFrameBytesPtr& GetKnownBytes() const { return FKnownBytes; }

 private:
  struct Entry {
    int64_t Number = 0;
    TUTCTime Time = 0;
    IVqMemPtr Data;
  };
  // A placed frame's result carries its token.
  TVqTimelineResult WithToken(TVqTimelineResult result, IVqVideoFrame& frame) const;
  // Notes the frame's own ID: IDs that went back start the stream's place anew.
  static void NoteID(TVqTimelinePlace& place, int32_t id);
  // Under FLock.
  TVqTimelineResult PlaceLocked(TVqTimelinePlace& place, IVqVideoFrame& frame);
  // Places the stream by the first of its pending frames another stream has brought since.
  bool PlaceByPending(TVqTimelinePlace& place);
  const Entry* Find(TUTCTime time, const IVqMemPtr& data, bool& time_known) const;
  // How many camera frames a picture time this far past the newest frame is, by the frame
  // interval of the frames kept (at least 1).
  int64_t FramesTo(TUTCTime time) const;
  void Append(int64_t number, IVqVideoFrame& frame);
  void SetPlace(TVqTimelinePlace& place, int64_t offset);
  static TVqTimelineResult Placed(TVqTimelinePlace& place, int64_t number);
  static TVqTimelineResult Unplaced(TVqTimelinePlace& place, IVqVideoFrame& frame, TVqTimelineStatus status);

  // The picture time of each recent number, read without the lock: a placed stream's frame is
  // checked against the frame its number names, and placed again at once when the two differ
  // (its site skipped an ID, or the number it was placed by was a guess).
  struct Slot {
    std::atomic<int64_t> Number{0};  // 0: none; -1 while written
    std::atomic<TUTCTime> Time{0};
  };
  static constexpr size_t kSlots = 256;
  enum class Check { Same, Differs, Unknown };
  Check CheckSlot(int64_t number, TUTCTime time) const;

  const TVqKnownFrameBytesPtr FKnownBytes;
  mutable std::mutex FLock;  // everything below but the atomics, which only it writes
  std::deque<Entry> FFrames;  // the last kTimelineKeptFrames, by number (and time) rising
  std::deque<Entry> FKeys;    // the last kTimelineKeptKeyFrames key frames
  std::atomic<int64_t> FNewest{0};  // the newest number; 0 before the first
  std::atomic<uint64_t> FEpoch{0};
  Slot FSlots[kSlots];
  TUTCTime FNewestTime = 0;
  TVqCameraTimelineStats FStats;
};

}  // namespace vq
