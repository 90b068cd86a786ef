// IVqVideoFrame: one received compressed video frame with the fields of its frame record,
// pooled and reference counted, decoding itself lazily.
//
// Decoding: a picture is made only when somebody asks, in the asked pixel format, rotation
// and scale-down, and is cached in the frame, so every viewer of one camera shares one decode
// per (rotation, pixel format, scale). Decoders stay with the frames: a frame that refers to
// another is decoded with the warm decoder of its reference frame, which moves along the chain
// of its temporal layer, and a key frame takes over a decoder of the previous group (decoder
// inheritance) instead of opening a new one.
//
// Threading: several threads use one frame at once. The record fields are written only while
// a reader fills the frame (before it is shared) and are read without a lock; the caches, the
// decoders and the lazily determined values are guarded by the frame's re-entrant lock. Lock
// order: a frame's lock before the lock of the frame it refers to (newer before older).
//
// Failures: a decode that cannot be made raises EVqVideoMonitoringException "Unable to decode
// videoframe"; a failed decode marks the frame corrupt for good (pictures cached before stay).
//
// The interface is made of five faces of one job each, so that a reader of one group of calls
// need not hold the other sixty in mind: the record fields, the values determined on first use,
// the motion infos, the pictures, and the decoders with the stream information. Each face
// derives from the one before it, in the order the frame's parts build on each other (the size
// read from the data is turned by the record's rotation, pictures are decoded from the data,
// decoders are what decodes leave): a frame keeps one table of calls, so the faces cost no
// memory per frame and no call a step more. A face is never held alone (frames are held and
// released as IVqVideoFrame; a face's destructor is not public).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/mem.h"
#include "core/pool.h"
#include "data/vq_data_fwd.h"
#include "video/frame/motion_info.h"
#include "video/frame/video_frame_types.h"
#include "video/image.h"
#include "video/video_codec.h"

struct SwsContext;

namespace vq {

class IVqVideoFrame;
using IVqVideoFramePtr = std::shared_ptr<IVqVideoFrame>;
class IVqDataPool;
using IVqDataPoolPtr = std::shared_ptr<IVqDataPool>;

// The fields of the frame record, read without a lock: they are written only while a reader
// fills the frame, before it is shared.
class IVqVideoFrameFields {
 public:
  // The document pool of the record the frame was read from, else the default pool.
  virtual IVqDataPoolPtr GetVqDataPool() const = 0;
  virtual TUTCTime GetImageTime() const = 0;
  // The picture time as the site sent it: GetImageTime before the live intake moved it on to
  // keep its sub-stream's times rising (the same as GetImageTime when it did not). One frame of
  // a camera comes with this time in every user's subscription, whatever each intake made of it.
  virtual TUTCTime GetSiteImageTime() const = 0;
  virtual TUTCTime GetReceiveTime() const = 0;
  virtual int32_t GetFrameID() const = 0;
  virtual bool GetIsPreAlarmFrame() const = 0;
  virtual bool GetIsPostAlarmFrame() const = 0;
  virtual TVqVideoFrameType GetFrameType() const = 0;
  virtual TVqVideoFrameLossType GetLossType() const = 0;
  virtual TVqVideoFrameFieldType GetFieldType() const = 0;
  // The key frame of the group and the frame this one refers to; nullptr for a key frame.
  virtual IVqVideoFramePtr GetKeyFrame() const = 0;
  virtual IVqVideoFramePtr GetReferenceFrame() const = 0;
  // The key frame's image time; the own one for a key frame; 0 otherwise.
  virtual TUTCTime GetKeyFrameTime() const = 0;
  virtual TUTCTime GetReferenceFrameTime() const = 0;
  virtual int32_t GetTemporalID() const = 0;
  virtual bool GetIsKeyFrame() const = 0;
  virtual bool GetIsReferenceFrame() const = 0;
  virtual bool GetToStoreFrame() const = 0;
  virtual bool GetReducedFPS() const = 0;
  virtual bool GetEPTZTurnedOn() const = 0;
  virtual TVqVideoFrameAlerts GetAlerts() const = 0;
  virtual int32_t GetOriginalSize() const = 0;
  virtual int32_t GetCurrentSize() const = 0;
  virtual int32_t GetOriginalSpeedInBps() const = 0;
  virtual int32_t GetCurrentSpeedInBps() const = 0;
  virtual double GetCurrentFPS() const = 0;
  virtual IVqDataPtr GetLog() const = 0;
  // The shared frame-form document of the camera rotation.
  virtual IVqDataPtr GetDisplaySettingsData() const = 0;
  virtual TVqRotationType GetRotationType() const = 0;
  // The stored format is vfMPEG4_, vfH264_ or one of the custom MPEG family (not determined
  // here).
  virtual bool IsMPEGFormat() const = 0;
  virtual bool IsDoubleHeight() const = 0;

 protected:
  ~IVqVideoFrameFields() = default;
};

// What is read from the compressed data, each value determined on first use under the lock.
class IVqVideoFrameContent : public IVqVideoFrameFields {
 public:
  // -1 while the frame has no data.
  virtual TVqVideoFormat GetVideoFormat() = 0;
  // The compressed data, joined from the layers on first use; never nullptr.
  virtual IVqMemPtr GetFrame() = 0;
  // 0 x 0 when the size cannot be determined.
  virtual int32_t GetOriginalWidth() = 0;
  virtual int32_t GetOriginalHeight() = 0;
  // The original size, exchanged for a camera turned by rt90 or rt270.
  virtual int32_t GetRotatedWidth() = 0;
  virtual int32_t GetRotatedHeight() = 0;
  virtual int32_t GetPixelCount() = 0;
  virtual int32_t GetLayerCount() = 0;
  virtual std::vector<int32_t> GetLayerSizes() = 0;
  virtual std::vector<IVqMemPtr> GetLayers() = 0;
  virtual int32_t GetMaxScaleDown() = 0;

 protected:
  ~IVqVideoFrameContent() = default;
};

// The per-detector analytics metadata the record carried, under the frame's lock.
class IVqVideoFrameMotionInfos : public IVqVideoFrameContent {
 public:
  // A copy sharing the frame's entries and lock.
  virtual TVqVideoFrameMotionInfos GetMotionInfos() const = 0;
  // The detectors of the entries, in order: GetMotionInfos().GetMotionInfoIDs() without the
  // copy, and without the lock when there are none.
  virtual std::vector<TGUID> GetMotionInfoIDs() const = 0;
  // With replace and the detector present, its entry is replaced; else one is appended.
  virtual void AddMotionInfo(const TGUID& detector_id, const std::string& detector_id_name, const IVqDataPtr& data,
                             bool replace) = 0;

 protected:
  ~IVqVideoFrameMotionInfos() = default;
};

// The pictures: cached per rotation, pixel format and scale, decoded on demand, dropped on
// request.
class IVqVideoFramePictures : public IVqVideoFrameMotionInfos {
 public:
  // ---- Pictures ----
  // A cached picture at any scale, else a decode at full size.
  virtual IVqImagePtr GetImage(TVqPixelFormat pixel_format, bool rotate) = 0;
  // The first cached picture of the rotation and format for scale index 0..3; nullptr.
  virtual IVqImagePtr GetCachedImage(TVqPixelFormat pixel_format, bool rotate) = 0;
  virtual IVqImagePtr GetCachedImage(std::span<const TVqPixelFormat> pixel_formats, bool rotate) = 0;
  virtual IVqImagePtr DecodeImage(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate, bool exact_scale,
                                  bool clear_older_images) = 0;
  // scaler is handed to IVqImage::GetSWImage for hardware pictures.
  virtual IVqImagePtr DecodeImage(const TVqImageRequest& request, SwsContext*& scaler) = 0;
  // The power-of-two scale-down that suits target_size (never smaller than the target).
  virtual IVqImagePtr GetImageBySize(TVqSize target_size, TVqPixelFormat pixel_format, bool rotate) = 0;
  // The largest scale-down whose width stays at least min_width.
  virtual IVqImagePtr GetImageByWidth(int32_t min_width, TVqPixelFormat pixel_format, bool rotate) = 0;
  // The frame re-encoded as JPEG (quality 85) at a scale-down whose picture stays a multiple
  // of 16 pixels; a scale-down of 1 gives the compressed data unchanged.
  virtual IVqMemPtr GetRecompressedFrame(int32_t scale_down) = 0;

  // ---- Dropping pictures ----
  virtual void ClearImages(int32_t scale_down, std::span<const TVqPixelFormat> pixel_formats,
                           bool include_reference_frame, bool include_decoders) = 0;
  virtual void ClearImages(int32_t scale_down, TVqPixelFormat pixel_format, bool include_reference_frame,
                           bool include_decoders) = 0;
  // Every scale, decoders included.
  virtual void ClearImages(std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame) = 0;
  virtual void ClearImages(TVqPixelFormat pixel_format, bool include_reference_frame) = 0;
  virtual void ClearImagesUpToReference(std::span<const TVqPixelFormat> pixel_formats) = 0;

 protected:
  ~IVqVideoFramePictures() = default;
};

// The decode flags, the stream information and decoder inheritance: what the stream tells a
// frame about its neighbours, so that a warm decoder can move on to it.
class IVqVideoFrameDecoders : public IVqVideoFramePictures {
 public:
  // ---- Flags and stream information ----
  // Every flag of flags is set (no lock).
  virtual bool HasFlag(TVqVideoFrameFlags flags) const = 0;
  virtual void SetFlag(TVqVideoFrameFlags flags) = 0;
  virtual void SetGOPSize(int32_t gop_size) = 0;

  // ---- Decoder inheritance ----
  virtual bool HasDecodersReferenceFrame() = 0;
  // A key frame lets go of the previous group's frame; any other frame asks its key frame.
  virtual void ReleaseDecoders() = 0;
  // The own decoder at [format][scale index] (taken away with take), else the reference
  // frame's, down the chain; nullptr.
  virtual IVqVideoDecoderPtr GetDecoder(TVqPixelFormat pixel_format, int32_t scale_index, bool take) = 0;
  // Speed and rate; a key frame links the previous frame for decoder inheritance.
  virtual void SetStreamInfo(int32_t speed_in_bps, double fps, const IVqVideoFramePtr& previous_frame) = 0;

 protected:
  ~IVqVideoFrameDecoders() = default;
};

class IVqVideoFrame : public IVqVideoFrameDecoders {
 public:
  virtual ~IVqVideoFrame() = default;
};

// The pool every frame comes from and returns to.
class IVqVideoFramePool : public virtual IVqInterfacePool {
 public:
  // The most recently returned frame, reset; or a new one.
  virtual IVqVideoFramePtr GetVideoFrame() = 0;
};
using IVqVideoFramePoolPtr = std::shared_ptr<IVqVideoFramePool>;

}  // namespace vq
