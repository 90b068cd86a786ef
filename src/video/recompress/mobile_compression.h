// TMobileCompression: the per-client transcoder. It turns the frames of one camera stream into
// the frame records one client receives, deciding per frame whether the camera's own data can
// go as it is or the picture must be decoded, masked, turned, scaled and re-encoded for the
// client's display and codec.
//
// A frame passes unchanged only when it is H.264 (or H.265 while the client holds an H.265
// slot), within the resolution limit of its own codec, needs no turn the client cannot make and
// the stream has no privacy zone to hide. Privacy zones are always burnt in here, whatever the
// client says it can do: the zones handed in are those the user lacks the right to see, and a
// client's feature list is not a right.
//
// Ownership: a plain object with one owner (the relay's stream, the playback relay or one
// snapshot request), which creates it, feeds it the frames of one stream in order and frees it.
//
// Its part TVqMobileOutputSettings (mobile_output_settings.h) holds what the frames are made for:
// codec, quality, display size, the client's limits and abilities, the output modes.
//
// Threading: the output size has its own lock, so UpdateResolution may run beside Recompress.
// Everything else (encoder, scaler, output picture, flags) belongs to the caller of Recompress:
// Recompress, ResetEncoder, the resetting setters and destruction must not overlap.
//
// Two steps a frame: Plan (the H.265-slot decision, the replay rule, how the frame is made) and
// WriteRecord (the client's record: of a picture made elsewhere, a camera's shared video, or of
// the compression's own encoder, or the camera's bytes as they are); for a caller that sends the
// encoded picture itself, PlanPicture and EncodePicture. The caller drives the frame between
// the two (the stream transcoder: the shared picture for the plan, or none); the compression
// calls nothing of its caller's. Transcode is both steps with no picture from elsewhere.
//
// Failures never reach the owner: a frame that cannot be decoded, masked, turned or encoded is
// logged ("Error in <operation>: <class>: <message>") and produces nothing (frame size -1); the
// object stays usable for the next frame. TranscodePicture raises instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/areas/areas.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_output_settings.h"
#include "video/recompress/privacy_masks.h"
#include "video/recompress/recompress_encode.h"
#include "video/recompress/recompress_output.h"

namespace vq {

// The verdict on one frame, with the camera rotation it weighed (rt0 when an earlier reason
// already decided).
struct TVqRecompressDecision {
  bool Recompress = false;
  TVqRotationType Rotation = rt0;
};

// How a frame that is re-encoded is made: the output size asked for, the scale-down the
// picture is decoded at and the output settings. Whoever encodes the picture (this transcoder
// or a shared encode group) makes the same output from it.
struct TVqRecompressPlan {
  bool Recompress = false;  // false: the frame passes unchanged
  TVqSize Target;
  int32_t ScaleDown = 1;
  TVqRecompressSettings Settings;
};

// What one client's frames are made for: its display, quality and abilities as it stated them,
// and the limits the gateway holds it to.
struct TVqClientOutput {
  int32_t Width = 0;   // the client's display (clamped by the compression)
  int32_t Height = 0;
  int32_t Quality = 0;
  bool TurnsPictures = false;  // it turns quarter-turned pictures itself ("Rotation")
  std::string Codec;           // "h264", "h265", "mjpeg", ...; empty: nothing is made
  TPoint MaxOutputResolution;  // the client's H.264 limit; (0, 0): none
  // False when the client's limits could not be read: every frame is re-encoded for its display.
  bool PassThroughAllowed = true;
  TPoint H265MaxOutputResolution;  // the largest H.265 picture it takes while it holds a slot
  bool H265SlotHeld = false;       // it holds one of its H.265 slots for these frames
  // A player's output rather than a display's: the picture at its own size at FullSizeBitRate
  // bit/s (TMobileCompression::SetFullSizeOutput).
  bool FullSize = false;
  int32_t FullSizeBitRate = 0;
};

// Whether a client's feature list says it turns pictures itself ("Rotation").
bool ClientTurnsPictures(const std::vector<std::string>& client_features);

// Asked with an H.265 frame that would pass unchanged with one of the client's H.265 slots;
// true while the client holds one for this stream. Called under the caller's own locks: it must
// not block.
using TVqH265SlotRequest = std::function<bool(IVqVideoFrame& frame)>;

// How one frame goes through the compression, beyond the frame itself.
struct TVqRecompressStep {
  bool IncludeReferenceFrames = false;  // a frame that passes unchanged goes with its chain before it
  // A frame replayed to a new subscriber with a newer replayed frame after it: nothing is made
  // for it where it would be re-encoded (only the newest is worth encoding).
  bool SkipReencoded = false;
  bool ResetEncoder = false;                 // the own encoder starts anew before this frame
  const TVqH265SlotRequest* H265Slot = nullptr;  // the client's slots; null: none asked
};

// What Plan made of one frame.
struct TVqFramePlan {
  // Nothing is made for it: a replayed frame not worth encoding, or a plan that failed (logged).
  bool Nothing = false;
  bool NoCodec = false;       // no codec set yet: nothing is made, though the encoder may start anew
  bool LossOfSignal = false;  // a loss-of-signal record, no picture
  TVqRecompressPlan Plan;     // a picture frame's
};

// What Transcode made of one frame.
struct TVqRecompressResult {
  IVqDataPtr Record;       // null: nothing to send
  int32_t FrameSize = -1;  // as Recompress gives it
  bool KeyFrame = false;
  bool Shared = false;     // the picture was made elsewhere
};

class TMobileCompression : public TVqMobileOutputSettings {
 public:
  using TOutputData = TVqRecompressOutput;

  // Display size and quality as the client sent them (clamped here); client_features is the
  // client's feature list ("Rotation": it turns pictures itself).
  TMobileCompression(int32_t width, int32_t height, int32_t quality, const std::vector<std::string>& client_features);
  // Made for the output as a compression made with its display, quality and features whose
  // limits and codec were then set.
  explicit TMobileCompression(const TVqClientOutput& output);
  ~TMobileCompression();
  TMobileCompression(const TMobileCompression&) = delete;
  TMobileCompression& operator=(const TMobileCompression&) = delete;

  // The record to send for frame, or nullptr. frame_size: the record's frame data size, 0 for a
  // loss-of-signal record, -1 when nothing is to be sent. Nothing is produced before a codec is
  // set. Never raises.
  IVqDataPtr Recompress(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                        std::span<const TGUID> motion_info_enabled, const TVqMaskArray& privacy_zones,
                        bool include_reference_frames, int32_t& frame_size);
  // Plan and WriteRecord with the own encoder, as the step says (Recompress is this with no
  // more than IncludeReferenceFrames). Never raises.
  TVqRecompressResult Transcode(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                std::span<const TGUID> motion_info_enabled, const TVqMaskArray& privacy_zones,
                                const TVqRecompressStep& step);
  // The first step of a frame: the H.265-slot decision, the replay rule and how the frame is
  // made (IncludeReferenceFrames and ResetEncoder are WriteRecord's). Never raises.
  TVqFramePlan Plan(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones, const TVqRecompressStep& step);
  // The second: the record of the planned frame. shared (may be null): its picture made
  // elsewhere for the plan (no data: nothing to send now), written under this stream's own
  // "FrameIndex"; else the own encoder makes it, anew when reset_encoder says so, or the
  // camera's bytes go as they are. Never raises.
  TVqRecompressResult WriteRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                  std::span<const TGUID> motion_info_enabled, const TVqMaskArray& privacy_zones,
                                  const TVqFramePlan& plan, const TVqRecompressedPicture* shared, bool reset_encoder,
                                  bool include_reference_frames);
  // For a caller that sends the encoded picture itself, the two steps of a picture frame
  // (IncludeReferenceFrames aside). PlanPicture: how it is made; nullopt: nothing to make (not
  // a picture, a replay not worth encoding, no codec). EncodePicture: the own encoder's picture
  // of the plan, anew when reset_encoder says so; no data when it passes unchanged. Unlike
  // Transcode they raise what the plan, the decode or the encode raises (the frame's format
  // has no decoder: EVqInvalidVideoFormat); the object stays usable.
  std::optional<TVqRecompressPlan> PlanPicture(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                                               const TVqRecompressStep& step);
  TVqRecompressedPicture EncodePicture(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                                       const TVqRecompressPlan& plan, bool reset_encoder);
  // The one H.265-slot decision: an H.265 frame that would pass unchanged with a slot (the
  // force flag aside: a forced frame is made at its own size with one) asks for one, and while
  // the client holds it H.265 frames within the H.265 limit pass unchanged. A stream
  // re-encoded anyway (a quality above 0, a hidden zone, a picture over the limit, a turn the
  // client cannot make) never asks, so it takes no slot from one that could use it. Once held,
  // for the compression's life.
  void DecideH265Slot(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                      const TVqH265SlotRequest& request);

  // Whether frame must be re-encoded (before the force flag is weighed).
  TVqRecompressDecision NeedToRecompress(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones) {
    return Decide(frame, privacy_zones, FDisableH265Transcode);
  }

  // The verdict with the force flag weighed, and for a frame to re-encode how it is made.
  TVqRecompressPlan PlanRecompress(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones);
  // The client's record of a picture encoded for it elsewhere (a shared encode group), with
  // this stream's own "FrameIndex"; frame_size as Recompress gives it. Never raises.
  IVqDataPtr WriteRecompressedRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                     std::span<const TGUID> motion_info_enabled, const TVqRecompressedPicture& out,
                                     int32_t& frame_size);

  // The next re-encoded frame starts a new encoder (and group of pictures).
  void ResetEncoder();
  // A new display size (clamped); with reset and a changed output size, ResetEncoder. Locks
  // the output size only; may run beside Recompress.
  void UpdateResolution(int32_t width, int32_t height, bool reset);
  // For a player that takes the camera's picture (RTSP) rather than a phone's display: frames
  // are re-encoded at their own size (TVqRecompressSettings::FullSize), at bit_rate bit/s
  // spent over the camera's measured frame rate. Display size and quality no longer count.
  void SetFullSizeOutput(int32_t bit_rate);
  // Re-encode every frame, passable ones at their own size; nothing when both flags are as set.
  void SetForceRecompress(bool force, bool high_encode_quality, bool reset);
  // A new output codec and the client's H.264 limit ((0, 0) none); the output size is clamped
  // again to the new limit. With the codec unchanged, a changed limit waits for the next key
  // frame, where the encoder is re-opened at it: neither a group the client decodes nor the
  // references of a passed frame are cut mid-way.
  void SetCodec(const std::string& codec, TPoint max_output_resolution, bool reset);
  void SetCodec(const std::string& codec, bool reset) { SetCodec(codec, TPoint{}, reset); }

  bool GetLastFrameIsKey() const { return FLastFrameIsKey; }

 private:
  IVqDataPtr WriteRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                         std::span<const TGUID> motion_info_enabled, const IVqMemPtr& data, bool key, bool recompressed,
                         bool scaled, const IVqDataPtr& references);
  // Decodes the frame's picture as the plan's output reads it and encodes it; raises.
  TVqRecompressedPicture EncodePlanned(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                       const TVqMaskArray& privacy_zones);
  // The own encoder's part of Recompress, with the frame planned already (plan null: a loss of
  // signal).
  IVqDataPtr RecompressPlanned(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                               std::span<const TGUID> motion_info_enabled, const TVqMaskArray& privacy_zones,
                               bool include_reference_frames, const TVqRecompressPlan* plan, int32_t& frame_size);
  TVqRecompressDecision Decide(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones, bool h265_slot);
  IVqDataPtr ReferenceFrameRecords(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                   std::span<const TGUID> motion_info_enabled);

  int32_t FFrameIndex = 0;
  TVqPictureEncode FEncode;
  bool FLastFrameIsKey = false;
};

using TMobileCompressionPtr = std::unique_ptr<TMobileCompression>;

}  // namespace vq
