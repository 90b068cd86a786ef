// TVqDecodeHub: the one decode of a camera sub-stream that every client of the process shares.
//
// Each user's own subscription delivers the camera's frames as frame objects of its own; the
// camera's timeline (camera_timeline.h) gives each frame one number whoever receives it: the
// frame's own "FrameID" moved by its stream's offset. The hub decodes each number once, with a
// decoder of its own, taking the frames in the order they first arrive from whichever
// subscription brings them; a frame that arrives after a later one was
// decoded is found among the last pictures kept. A jump in the IDs is closed from the arriving
// frame's own reference chain (the same frames), so the hub goes on when the subscription that
// fed it ends. Coarser pictures are point-sampled from the one decoded picture, as the
// decoder itself makes them.
//
// The hub is asked only for a frame some subscription delivered, and answers only for that
// frame: a picture is handed out for a number only to a frame of the bytes it was decoded from.
// The hub compares no bytes: "the same frame" is decided by the camera's known bytes
// (TVqKnownFrameBytes, camera_timeline.h), whose token of a frame's bytes comes with the frame
// from the camera's timeline (TVqSharedFrameKey), or is asked for here when a caller brings a
// number alone (recorded runs) and for the frames of a chain. A frame whose number the hub
// knows with another token is answered "foreign": its caller places its stream again, or
// serves it on its own.
//
// Formats the hub does not decode itself (anything but H.264 and H.265), frames whose chain
// cannot be followed and frames behind every picture kept (a subscription that lags the
// others) are decoded by the frame object (its own cache and chain), as without the hub.
//
// Threading: every call locks the hub; decoding runs under that lock (callers of one camera
// wait for the one decode they all need). Failures: a decode failure is logged, the hub's
// decoder is dropped (the next key frame starts a new one) and the frame object's own decode
// is tried; what that raises goes to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "video/frame/video_frame.h"
#include "video/image.h"
#include "video/point_convert.h"
#include "video/sharing/camera_timeline.h"

namespace vq {

enum class TVqSharedPictureStatus {
  Ok,       // the picture (nullptr only when the frame itself has none)
  Foreign,  // the hub knows this number with other data
};

struct TVqSharedPicture {
  TVqSharedPictureStatus Status = TVqSharedPictureStatus::Ok;
  IVqImagePtr Picture;  // packed 4:2:2, not turned; shared: read only
};

struct TVqDecodeHubStats {
  uint64_t Decodes = 0;          // frames decoded by the hub's decoder
  uint64_t FrameDecodes = 0;     // frames decoded by their frame object instead
  uint64_t Hits = 0;             // pictures handed out again
  uint64_t Foreign = 0;
};

// Pictures of the last numbers kept for subscriptions that are a little behind.
inline constexpr size_t kDecodeHubKeptFrames = 8;
// A recorded hub serves one position's phones, which follow their groups' kept outputs rather
// than its pictures: it keeps the picture each group of the run encodes in turn and one behind.
// (At 1280x720 each picture kept costs about 3 MB, and a phone playing alone has a hub of its
// own.)
inline constexpr size_t kRecordedHubKeptFrames = 2;
// A jump closed from the arriving frame's chain walks back at most this many frames.
inline constexpr int32_t kDecodeHubMaxCatchUp = 300;

// A subscription lags the newest frame of its camera by at most its reader's queue. Encode
// groups keep this many outputs, so a lagging subscription still finds its frames.
inline constexpr int32_t kSharedVideoMaxLag = 150;
// A stream that brings this many frames in a row behind every output its group keeps is not
// lagging by its queue: its reader stays behind (see TVqStreamTranscoder).
inline constexpr uint64_t kSharedVideoStreamApart = 2 * uint64_t(kSharedVideoMaxLag);

// How the shared video of a camera knows one frame from another. Live frames go by their
// number on the camera's timeline (camera_timeline.h): the frame's "FrameID" plus its stream's
// offset, numbers that only rise, a restarted server's frames included. Recorded frames carry
// no FrameID: one recorded time of one camera is one picture, so they go by that time, played
// forward. Either way a frame at or before the newest one is behind. The two never meet in one
// hub or table: a live and a recorded frame of equal number are different pictures.
enum class TVqSharedFrameNumbers { Live, Recorded };

// offset: the live stream's place on its camera's timeline.
inline int64_t SharedFrameNumber(const IVqVideoFrame& frame, TVqSharedFrameNumbers numbers, int64_t offset = 0) {
  return numbers == TVqSharedFrameNumbers::Recorded ? int64_t{frame.GetImageTime()}
                                                    : int64_t{frame.GetFrameID()} + offset;
}

// A frame as the camera's shared video knows it: its number, the token of its bytes for that
// number (TVqKnownFrameBytes::Token) and its stream's offset, which numbers its chain.
struct TVqSharedFrameKey {
  int64_t Number = 0;
  IVqMemPtr Bytes;
  int64_t Offset = 0;
};

// The even-rounded size of a picture decoded at scale_down (what the decoder makes).
TVqSize ScaledPictureSize(TVqSize decoded, int32_t scale_down);

class TVqDecodeHub {
 public:
  // known: the bytes the camera's numbers are known by (its timeline's, when it has one).
  explicit TVqDecodeHub(TVqSharedFrameNumbers numbers = TVqSharedFrameNumbers::Live,
                        TVqKnownFrameBytesPtr known = std::make_shared<TVqKnownFrameBytes>())
      : FNumbers(numbers),
        FKeptFrames(numbers == TVqSharedFrameNumbers::Recorded ? kRecordedHubKeptFrames : kDecodeHubKeptFrames),
        FKnownBytes(std::move(known)) {}
  TVqDecodeHub(const TVqDecodeHub&) = delete;
  TVqDecodeHub& operator=(const TVqDecodeHub&) = delete;

  // The frame's picture at scale_down (1, 2, 4 or 8; clamped to what the frame allows).
  // offset: the stream's place on the camera's timeline (live), which numbers the frame and
  // its chain. Raises what the frame object's own decode raises.
  TVqSharedPicture Picture(const IVqVideoFramePtr& frame, int32_t scale_down, int64_t offset = 0) {
    return Picture(frame, scale_down, Key(frame, offset));
  }
  // The same for a frame whose number and token its caller has (the camera's timeline gave them).
  TVqSharedPicture Picture(const IVqVideoFramePtr& frame, int32_t scale_down, const TVqSharedFrameKey& key);
  // The frame's picture at full size as the decoder made it (planar 4:2:0; shared: read only),
  // turned as the camera is marked (by the frame object's decoder, for a turned camera), for
  // outputs that encode it as it is (EncodesDecodedPicture). Raises as Picture.
  TVqSharedPicture DecodedPicture(const IVqVideoFramePtr& frame, int64_t offset = 0) {
    return DecodedPicture(frame, Key(frame, offset));
  }
  TVqSharedPicture DecodedPicture(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  // The frame's picture at the decoded size for an output that reads the decoder's planes as
  // their packed copy (ReadsDecodedPlanes, recompress_encode.h): the decoded picture itself
  // (planar 4:2:0, not turned; shared: read only) where the hub decodes the frame and its sides
  // are even, so the packed copy is never made for it; else the packed picture Picture gives
  // (frames decoded by their frame object, odd sides). Raises as Picture.
  TVqSharedPicture PlanesOrPicture(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  TVqDecodeHubStats GetStats() const;
  TVqSharedFrameNumbers GetNumbers() const { return FNumbers; }
  const TVqKnownFrameBytesPtr& GetKnownBytes() const { return FKnownBytes; }
  // The key of a frame whose caller knows its stream's offset alone.
  TVqSharedFrameKey Key(const IVqVideoFramePtr& frame, int64_t offset) const {
    const int64_t number = SharedFrameNumber(*frame, FNumbers, offset);
    return {number, FKnownBytes->Token(number, frame->GetFrame()), offset};
  }

 private:
  struct Entry {
    int64_t FrameID = 0;  // as FNumbers number it
    IVqMemPtr Bytes;      // the token of the compressed data decoded
    IVqImagePtr Decoded;  // planar 4:2:0 as decoded
    std::array<IVqImagePtr, 4> Scaled;  // packed 4:2:2 per scale index
  };
  Entry* Find(int64_t frame_id);
  int64_t Number(const IVqVideoFrame& frame, int64_t offset) const { return SharedFrameNumber(frame, FNumbers, offset); }
  enum class TForm {
    Packed,          // the scaled packed picture
    Decoded,         // the decoder's own
    PlanesOrPacked,  // the decoder's own where even-sided, else the packed one
  };
  TVqSharedPicture Take(const IVqVideoFramePtr& frame, int32_t scale_down, TForm form, const TVqSharedFrameKey& key);
  // Decodes the frame (and the frames its chain needs) with the hub's decoder; nullptr when
  // the chain cannot be followed from the hub's state.
  Entry* DecodeChain(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key);
  Entry& DecodeOne(const IVqVideoFramePtr& frame, const IVqMemPtr& data, int64_t id, const IVqMemPtr& bytes);
  IVqImagePtr Scaled(Entry& entry, int32_t scale_down);

  const TVqSharedFrameNumbers FNumbers;
  const size_t FKeptFrames;
  const TVqKnownFrameBytesPtr FKnownBytes;
  mutable std::mutex FLock;  // everything below
  IVqVideoDecoderPtr FDecoder;
  TVqVideoFormat FDecoderFormat = vfNone;
  int64_t FStateID = 0;  // the last reference frame decoded (the decoder's state), while FDecoder
  IVqMemPtr FStateBytes;  // its token
  int64_t FNewestID = 0;  // the newest number decoded, once FDecodedAny
  bool FDecodedAny = false;
  std::deque<Entry> FKept;
  TVqDecodeHubStats FStats;
  // Per scale index: the scaled pictures come from a pool (a steady stream reuses the memory of
  // pictures let go, instead of a page fault per 4 KiB of a fresh one every frame), and the
  // converter keeps its sampling plan from frame to frame.
  std::array<TVqPicturePool, 4> FScaledPictures;
  std::array<PointConverter, 4> FConverters;
};
using TVqDecodeHubPtr = std::shared_ptr<TVqDecodeHub>;

}  // namespace vq
