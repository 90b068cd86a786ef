/*
 * Turns a camera frame into the record one client gets: its H.264 or H.265 bytes passed through,
 * or its picture decoded and encoded again to suit the client's codec, size limit, masks and
 * rotation. Plan settles the outcome, WriteRecord carries it out, and Transcode runs both for one
 * frame. PlanPicture and EncodePicture stop at the encoded picture, a form WriteRecord also
 * accepts as its shared argument. Encodes go through FEncode, which is kept from frame to frame,
 * so a new codec, size or bit rate resets it. FLastFrameIsKey carries the key mark from the inner
 * steps to the results.
 */
#include "video/recompress/mobile_compression.h"

#include <algorithm>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/frame/h26x_frame.h"
#include "video/frame/video_frame_record.h"
#include "video/frame_info.h"
#include "video/recompress/privacy_masks.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {
namespace {

// A reference chain longer than any group of pictures is broken: the walk stops there.
constexpr int32_t kMaxReferenceChain = 4096;

bool IsQuarterTurn(TVqRotationType rotation) { return rotation == rt90 || rotation == rt270; }

// One side over its limit is enough, whatever the area: 1280 x 960 exceeds 1280 x 720. A limit
// with a zero side sets no limit, and the product is taken in 64 bits so that large limits cannot
// overflow.
bool Exceeds(TPoint limit, int32_t width, int32_t height) {
  return int64_t{limit.X} * limit.Y > 0 && (width > limit.X || height > limit.Y);
}

}  // namespace

// The name has to match exactly, letter case included.
bool ClientTurnsPictures(const std::vector<std::string>& client_features) {
  return std::find(client_features.begin(), client_features.end(), "Rotation") != client_features.end();
}

// "PrivacyZone" among the features is not read: masks are burnt in here for every client.
TMobileCompression::TMobileCompression(int32_t width, int32_t height, int32_t quality,
                                       const std::vector<std::string>& client_features)
    : TVqMobileOutputSettings(quality, ClientTurnsPictures(client_features)) {
  UpdateResolution(width, height, false);
}

TMobileCompression::TMobileCompression(const TVqClientOutput& output)
    : TVqMobileOutputSettings(output.Quality, output.TurnsPictures) {
  // The size comes before the codec because SetCodec fits the size already set to the codec's
  // limit.
  UpdateResolution(output.Width, output.Height, false);
  FPassThroughAllowed = output.PassThroughAllowed;
  FH265MaxOutputResolution = output.H265MaxOutputResolution;
  FDisableH265Transcode = output.H265SlotHeld;
  if (!output.Codec.empty()) SetCodec(output.Codec, output.MaxOutputResolution, false);
  if (output.FullSize) SetFullSizeOutput(output.FullSizeBitRate);
}

void TMobileCompression::DecideH265Slot(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                                        const TVqH265SlotRequest& request) {
  if (!request || FDisableH265Transcode || frame->GetVideoFormat() != vfCustomVideoH265) return;
  // The decision is tried as if the slot were held. When the quality, a size limit, a mask or a
  // quarter turn forces an encode anyway, no slot is requested.
  if (Decide(frame, privacy_zones, true).Recompress) return;
  if (request(*frame)) FDisableH265Transcode = true;
}

TMobileCompression::~TMobileCompression() = default;

void TMobileCompression::ResetEncoder() { FEncode.Reset(); }

// Fits the wanted size to FMaxOutputResolution before storing it. Callers that change the limit
// therefore pass the current size through here again.
void TMobileCompression::UpdateResolution(int32_t width, int32_t height, bool reset) {
  const TVqSize size = RecompressOutputSize(width, height, FMaxOutputResolution);
  bool changed = false;
  {
    // Width and height change under one lock, so a reader holding FResLock never sees one new and
    // one old side. The lock is released before the encoder is reset.
    std::lock_guard<std::mutex> lock(FResLock);
    changed = size.cx != FWidth || size.cy != FHeight;
    FWidth = size.cx;
    FHeight = size.cy;
  }
  if (reset && changed) ResetEncoder();
}

void TMobileCompression::SetForceRecompress(bool force, bool high_encode_quality, bool reset) {
  if (force == FForceRecompress && high_encode_quality == FHighEncodeQuality) return;
  FForceRecompress = force;
  FHighEncodeQuality = high_encode_quality;
  if (reset) ResetEncoder();
}

// A new codec takes effect at once together with its limit. For the codec already in use only the
// limit can differ, and it is parked until PlanRecompress meets a key frame, so a group of
// pictures is not cut in the middle.
void TMobileCompression::SetCodec(const std::string& codec, TPoint max_output_resolution, bool reset) {
  if (codec == FCodec) {
    // Asking for the limit already in force cancels a parked one: after 1920 x 1080, a request for
    // 1280 x 720 waits, and a second request for 1920 x 1080 before the key frame leaves nothing
    // pending.
    FLimitPending = !(max_output_resolution == FMaxOutputResolution);
    FPendingMaxOutputResolution = max_output_resolution;
    return;
  }
  FLimitPending = false;
  FCodec = codec;
  FMaxOutputResolution = max_output_resolution;
  const TVqSize current = GetOutputSize();
  // A size that changes here resets the encoder even when reset is false; the line below adds the
  // reset for a codec change that keeps the size.
  UpdateResolution(current.cx, current.cy, true);
  if (reset) ResetEncoder();
}

// The first reason found wins, so the order of the tests matters. The rotation returned is more
// than information: PlanRecompress takes the frame's rotated size when it is not rt0 and the
// original size when it is.
TVqRecompressDecision TMobileCompression::Decide(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                                                 bool h265_slot) {
  // A quality above zero or forbidden pass-through settles the matter before anything is read from
  // the frame.
  if (FQuality > 0 || !FPassThroughAllowed) return {true, rt0};
  const TVqVideoFormat format = frame->GetVideoFormat();
  // Each frame against the limit of the codec it would reach the client in: an H.265 slot
  // lets H.265 frames pass, it does not lift the H.264 limit.
  const bool h265_passes = h265_slot && format == vfCustomVideoH265;
  const TPoint limit = h265_passes ? FH265MaxOutputResolution : FMaxOutputResolution;
  if (Exceeds(limit, frame->GetOriginalWidth(), frame->GetOriginalHeight())) return {true, rt0};
  if (!privacy_zones.empty()) return {true, rt0};
  const TVqRotationType rotation = frame->GetRotationType();
  // Only quarter turns force an encode for a client that cannot turn pictures; a half turn does
  // not.
  if (IsQuarterTurn(rotation) && !FClientSupportRotation) return {true, rotation};
  switch (format) {
    case vfH264_:
    case vfCustomVideoH264:
      return {false, rotation};
    case vfCustomVideoH265:
      // H.265 passes only with a slot; without one it is encoded again.
      return {!h265_slot, rotation};
    default:
      return {true, rotation};
  }
}

// From here on PlanRecompress ignores the output size and takes each picture's own. The reset
// makes the next encode start with the new settings.
void TMobileCompression::SetFullSizeOutput(int32_t bit_rate) {
  FFullSize = true;
  FFullSizeBitRate = bit_rate;
  ResetEncoder();
}

// Says how a frame is to be encoded, or leaves Recompress false for one that passes through. It
// can change state: a parked limit is taken over here, so calling it for a key frame may reset the
// encoder.
TVqRecompressPlan TMobileCompression::PlanRecompress(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones) {
  // The parked limit is applied before the decision below, so the key frame that releases it is
  // already judged by the new limit.
  if (FLimitPending && frame->GetIsKeyFrame()) {
    FLimitPending = false;
    FMaxOutputResolution = FPendingMaxOutputResolution;
    const TVqSize current = GetOutputSize();
    UpdateResolution(current.cx, current.cy, false);
    // The reset does not depend on the size having changed, which is why UpdateResolution is told
    // not to make one itself.
    ResetEncoder();
  }
  const TVqRecompressDecision decision = NeedToRecompress(frame, privacy_zones);
  TVqRecompressPlan plan;
  // The force flag encodes a frame that could have passed. The decision stays apart from it
  // because the target differs: GetOutputSize for a frame that needs the encode, ForcedTarget for
  // one that is only forced.
  plan.Recompress = decision.Recompress || FForceRecompress;
  if (!plan.Recompress) return plan;
  const TVqSize picture_size =
      decision.Rotation != rt0 ? TVqSize{frame->GetRotatedWidth(), frame->GetRotatedHeight()}
                               : TVqSize{frame->GetOriginalWidth(), frame->GetOriginalHeight()};
  plan.Settings = {FCodec, FQuality, FClientSupportRotation, FHighEncodeQuality};
  // Full-size output returns before any scale-down is worked out, as picture and target are the
  // same size.
  if (FFullSize) {
    plan.Target = picture_size;
    plan.Settings.FullSize = true;
    plan.Settings.BitRate = FFullSizeBitRate;
    plan.Settings.CameraFrameRate = true;
    return plan;
  }
  plan.Target = decision.Recompress ? GetOutputSize() : ForcedTarget(frame);
  plan.ScaleDown = RecompressScaleDown(picture_size, plan.Target);
  return plan;
}

// Gives Transcode's result in a simpler form. Once a frame has been planned, frame_size is -1 on
// failure, 0 for a loss-of-signal record and otherwise the number of encoded bytes.
IVqDataPtr TMobileCompression::Recompress(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                          std::span<const TGUID> motion_info_enabled,
                                          const TVqMaskArray& privacy_zones, bool include_reference_frames,
                                          int32_t& frame_size) {
  TVqRecompressStep step;
  step.IncludeReferenceFrames = include_reference_frames;
  TVqRecompressResult result = Transcode(stream, frame, motion_info_enabled, privacy_zones, step);
  frame_size = result.FrameSize;
  return std::move(result.Record);
}

// Plan runs before WriteRecord is entered, so the reset asked for by the step comes after planning
// and before the encode.
TVqRecompressResult TMobileCompression::Transcode(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                  std::span<const TGUID> motion_info_enabled,
                                                  const TVqMaskArray& privacy_zones, const TVqRecompressStep& step) {
  return WriteRecord(stream, frame, motion_info_enabled, privacy_zones, Plan(frame, privacy_zones, step), nullptr,
                     step.ResetEncoder, step.IncludeReferenceFrames);
}

// Sorts a frame into nothing to send, no codec, loss of signal or a picture plan, without encoding
// it. The slot is settled first because the later verdicts may depend on it.
TVqFramePlan TMobileCompression::Plan(const IVqVideoFramePtr& frame, const TVqMaskArray& privacy_zones,
                                      const TVqRecompressStep& step) {
  TVqFramePlan planned;
  if (step.H265Slot != nullptr) DecideH265Slot(frame, privacy_zones, *step.H265Slot);
  // Before the plan: a replayed frame's verdict (the force flag aside) leaves a limit that
  // waits for a key frame waiting.
  if (step.SkipReencoded && NeedToRecompress(frame, privacy_zones).Recompress) {
    planned.Nothing = true;
    return planned;
  }
  planned.LossOfSignal = frame->GetFrameType() == vftLossOfSignal;
  // This test comes before the loss-of-signal return, so without a codec not even a loss-of-signal
  // record is written.
  if (FCodec.empty()) {
    planned.NoCodec = true;
    return planned;
  }
  if (planned.LossOfSignal) return planned;
  // A failure while planning costs only this frame: it is logged and planned as Nothing.
  // Exceptions from the slot request or the skip test above are outside this block and reach the
  // caller.
  try {
    planned.Plan = PlanRecompress(frame, privacy_zones);
  } catch (const std::exception& e) {
    FLastFrameIsKey = false;
    DebugPrintProcException(e);
    planned.Nothing = true;
  }
  return planned;
}

// Carries out what Plan returned. With shared null the frame is passed through or encoded here;
// otherwise the given picture is only wrapped in a record for this client, with its own masks and
// plan left unread.
TVqRecompressResult TMobileCompression::WriteRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                    std::span<const TGUID> motion_info_enabled,
                                                    const TVqMaskArray& privacy_zones, const TVqFramePlan& plan,
                                                    const TVqRecompressedPicture* shared, bool reset_encoder,
                                                    bool include_reference_frames) {
  TVqRecompressResult result;
  if (plan.Nothing) return result;
  if (plan.NoCodec) {
    // A reset asked for is kept even when there is nothing to write, so it is not lost for the
    // next frame.
    if (reset_encoder) ResetEncoder();
    return result;
  }
  // The shared path leaves this object's encoder alone and does not act on reset_encoder. Loss of
  // signal has no picture to share and takes the ordinary path below.
  if (shared != nullptr && !plan.LossOfSignal) {
    result.Shared = true;
    // A shared picture without data gives no record, but Shared stays true so the caller can tell
    // which path was taken.
    if (shared->Data == nullptr) return result;
    result.Record = WriteRecompressedRecord(stream, frame, motion_info_enabled, *shared, result.FrameSize);
    // A size of -1 marks failure, and the record is dropped so that the two cannot disagree.
    if (result.FrameSize == -1) result.Record = nullptr;
    result.KeyFrame = result.Record != nullptr && FLastFrameIsKey;
    return result;
  }
  if (reset_encoder) ResetEncoder();
  result.Record = RecompressPlanned(stream, frame, motion_info_enabled, privacy_zones, include_reference_frames,
                                    plan.LossOfSignal ? nullptr : &plan.Plan, result.FrameSize);
  if (result.FrameSize == -1) result.Record = nullptr;
  result.KeyFrame = result.Record != nullptr && FLastFrameIsKey;
  return result;
}

// Makes the same checks as Plan for callers that want only the picture. Loss of signal, a skipped
// frame and a missing codec all give nullopt, and exceptions go to the caller.
std::optional<TVqRecompressPlan> TMobileCompression::PlanPicture(const IVqVideoFramePtr& frame,
                                                                 const TVqMaskArray& privacy_zones,
                                                                 const TVqRecompressStep& step) {
  // Cleared before the early returns, so a frame that yields no plan cannot leave the previous
  // frame's key mark behind.
  FLastFrameIsKey = false;
  if (frame->GetFrameType() != vftImage) return std::nullopt;
  if (step.H265Slot != nullptr) DecideH265Slot(frame, privacy_zones, *step.H265Slot);
  if (step.SkipReencoded && NeedToRecompress(frame, privacy_zones).Recompress) return std::nullopt;
  if (FCodec.empty()) return std::nullopt;
  return PlanRecompress(frame, privacy_zones);
}

// Encodes by a plan from PlanPicture without writing a record. A pass-through plan gives an empty
// picture, though the reset is still made, and encoder exceptions reach the caller.
TVqRecompressedPicture TMobileCompression::EncodePicture(const IVqVideoFramePtr& frame,
                                                         const TVqMaskArray& privacy_zones,
                                                         const TVqRecompressPlan& plan, bool reset_encoder) {
  if (reset_encoder) ResetEncoder();
  if (!plan.Recompress) return {};
  TVqRecompressedPicture out = EncodePlanned(frame, plan, privacy_zones);
  FLastFrameIsKey = out.Data != nullptr && out.KeyFrame;
  return out;
}

IVqDataPtr TMobileCompression::RecompressPlanned(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                 std::span<const TGUID> motion_info_enabled,
                                                 const TVqMaskArray& privacy_zones, bool include_reference_frames,
                                                 const TVqRecompressPlan* plan, int32_t& frame_size) {
  // Failure is the starting value: the early returns below rely on it, and the size is set only
  // once a record exists.
  frame_size = -1;
  FLastFrameIsKey = false;
  try {
    // A null plan stands for loss of signal. Its record has no picture data, and the size of 0
    // tells it from a failure.
    if (plan == nullptr) {
      IVqDataPtr record = WriteVideoFrameToStream(stream, frame, {}, nullptr, false, false, false);
      frame_size = 0;
      return record;
    }
    if (plan->Recompress) {
      TVqRecompressedPicture out;
      try {
        out = EncodePlanned(frame, *plan, privacy_zones);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
        return nullptr;
      }
      return WriteRecompressedRecord(stream, frame, motion_info_enabled, out, frame_size);
    }
    const IVqMemPtr data = GetH26xFrame(frame);
    if (data == nullptr) return nullptr;
    const bool key = frame->GetIsKeyFrame();
    IVqDataPtr references;
    // A frame that is not a key frame needs its reference chain to be decoded by a client that has
    // none of it. If the chain cannot be completed, the whole frame fails.
    if (include_reference_frames && !key) {
      // The chain is collected before the frame's own record, so a broken one does not use up a
      // frame index.
      references = ReferenceFrameRecords(stream, frame, motion_info_enabled);
      if (references == nullptr) return nullptr;
    }
    IVqDataPtr record = WriteRecord(stream, frame, motion_info_enabled, data, key, false, false, references);
    frame_size = static_cast<int32_t>(data->GetSize());
    return record;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    frame_size = -1;
    return nullptr;
  }
}

// The value of decoded ties three things together, the pixel format, an argument of DecodeImage
// and the rotation handed to the encoder, so they have to change together.
TVqRecompressedPicture TMobileCompression::EncodePlanned(const IVqVideoFramePtr& frame, const TVqRecompressPlan& plan,
                                                         const TVqMaskArray& privacy_zones) {
  // The picture may be the frame's cached one, shared with its other viewers: the encode draws
  // masks into private copies only.
  const bool decoded = EncodesDecodedPicture(plan.Settings, !privacy_zones.empty());
  const IVqImagePtr picture =
      frame->DecodeImage(plan.ScaleDown, decoded ? pfYUV420P : pfUYVY422, decoded, true, true);
  return FEncode.Encode(picture, decoded ? rt0 : frame->GetRotationType(), plan.Target, plan.Settings, privacy_zones,
                        frame->GetImageTime(), FForceKeyOut);
}

// Wraps an encoded picture, made here or shared, in this client's record. Missing data or an
// exception gives null with frame_size -1.
IVqDataPtr TMobileCompression::WriteRecompressedRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                       std::span<const TGUID> motion_info_enabled,
                                                       const TVqRecompressedPicture& out, int32_t& frame_size) {
  frame_size = -1;
  FLastFrameIsKey = false;
  if (out.Data == nullptr) return nullptr;
  try {
    // A frame whose size its bytes do not tell (0 x 0: a JPEG whose markers the size reader
    // cannot follow, which the decoder reads all the same) is compared with its picture as
    // decoded, at the scale-down of one that a picture of no known size is asked for.
    int64_t original = int64_t{frame->GetOriginalWidth()} * frame->GetOriginalHeight();
    if (original == 0) original = int64_t{out.SourceSize.cx} * out.SourceSize.cy;
    // Areas are compared, not sides, so a quarter turn does not count as scaling: 1920 x 1080 and
    // 1080 x 1920 both give 2073600. An encode at 1280 x 720 gives 921600 and is marked scaled.
    const bool scaled = int64_t{out.EncodedSize.cx} * out.EncodedSize.cy != original;
    IVqDataPtr record = WriteRecord(stream, frame, motion_info_enabled, out.Data, out.KeyFrame, true, scaled, nullptr);
    frame_size = static_cast<int32_t>(out.Data->GetSize());
    return record;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    frame_size = -1;
    return nullptr;
  }
}

// The last step shared by passed and encoded frames, where the frame index and the key mark are
// updated.
IVqDataPtr TMobileCompression::WriteRecord(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                           std::span<const TGUID> motion_info_enabled, const IVqMemPtr& data, bool key,
                                           bool recompressed, bool scaled, const IVqDataPtr& references) {
  // A re-encoded frame is always a reference frame of the client's own group of pictures.
  const bool reference = recompressed || frame->GetIsReferenceFrame();
  IVqDataPtr record =
      WriteVideoFrameToStream(stream, frame, motion_info_enabled, data, key, reference, frame->GetToStoreFrame());
  if (recompressed) {
    record->WriteBoolean("Recompressed", true);
    if (scaled) record->WriteBoolean("Scaled", true);
  }
  // The index counts the records written here, not the camera's frames, so frames skipped earlier
  // leave no gap.
  record->WriteInteger("FrameIndex", ++FFrameIndex);
  if (references != nullptr) record->WriteVqData("RefFrames", references);
  FLastFrameIsKey = key;
  return record;
}

// Walks back from the frame, itself left out, to the nearest key frame. The list runs newest
// first: for a key frame K followed by A, B and the frame, it holds B, A, K. A missing frame,
// missing data or a chain with no key frame within kMaxReferenceChain steps gives null, never a
// partial list.
IVqDataPtr TMobileCompression::ReferenceFrameRecords(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                     std::span<const TGUID> motion_info_enabled) {
  IVqDataPtr list = CreateVqData();
  IVqVideoFramePtr r = frame;
  for (int32_t n = 0; n < kMaxReferenceChain; ++n) {
    r = r->GetReferenceFrame();
    if (r == nullptr) return nullptr;
    const IVqMemPtr data = GetH26xFrame(r);
    if (data == nullptr) return nullptr;
    IVqDataPtr record = WriteVideoFrameToStream(stream, r, motion_info_enabled, data, r->GetIsKeyFrame(),
                                                r->GetIsReferenceFrame(), r->GetToStoreFrame());
    record->WriteBoolean("OutOfPlace", true);
    list->AddVqData(record);
    if (r->GetIsKeyFrame()) return list;
  }
  return nullptr;
}

}  // namespace vq
