// IVqImage: one decoded picture, a reference-counted wrapper of one FFmpeg frame, optionally
// paired with a library image of the imaging layer that then owns the frame. Decoders produce
// pictures; the frame object caches them; the transcoder and the encoders consume them.
//
// Pictures carry no lock: one holder changes a picture at a time (the frame object guards its
// cache), reading from several threads is safe.
//
// Hardware pictures (Direct3D surfaces of a DXVA2 decoder) have no renderer on this platform:
// GetHWSurface and GetSWImage answer nullptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/mem.h"
#include "video/imaging_link.h"
#include "video/pixel_format.h"

struct AVFrame;
struct SwsContext;

namespace vq {

// What the frame object asks of a decode.
struct TVqImageRequest {
  int32_t ScaleDown = 1;
  TVqPixelFormat PixelFormat = pfNone;
  bool RotateFlag = false;
  bool ExactScale = false;
  bool ClearOlderImages = false;
  int32_t TargetAdapter = -1;
  int32_t OutputPixelFormat = -1;
  uint8_t HWCopyMode = 0;

  TVqImageRequest() = default;
  TVqImageRequest(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate_flag, bool exact_scale,
                  bool clear_older_images, int32_t target_adapter)
      : ScaleDown(scale_down), PixelFormat(pixel_format), RotateFlag(rotate_flag), ExactScale(exact_scale),
        ClearOlderImages(clear_older_images), TargetAdapter(target_adapter) {}
  TVqImageRequest(const TVqImageRequest& from, int32_t scale_down, bool exact_scale)
      : TVqImageRequest(from) {
    ScaleDown = scale_down;
    ExactScale = exact_scale;
    OutputPixelFormat = -1;
  }
};

// Planes and line sizes of a picture.
struct TAVPicture {
  uint8_t* data[8] = {};
  int32_t linesize[8] = {};
};

class IVqImage;
using IVqImagePtr = std::shared_ptr<IVqImage>;

class IVqImage {
 public:
  virtual ~IVqImage() = default;

  // The library image, made over the frame on first use; from then on it owns the frame.
  // Raises EVqVideoDecoder "Imaging layer not available" when none is registered.
  virtual TCVqImage GetCVqImage() = 0;
  // Plane 0, nullptr without a frame.
  virtual uint8_t* GetPtr() = 0;
  // Plane 0 + y * line size + (x div sample width) * sample size; nullptr without a frame.
  virtual uint8_t* GetPixelPtr(int32_t x, int32_t y) = 0;
  virtual uint8_t* GetPtrOfPixelRow(int32_t y) = 0;
  virtual TVqPixelFormat GetPixelFormat() const = 0;
  virtual TVqRotationType GetRotateType() const = 0;
  virtual void SetRotateType(TVqRotationType rotation) = 0;
  // Converts the picture in place at its size (nearest neighbour); nothing when equal or
  // without a frame; unmapped codes raise; a failed conversion leaves the picture as it was.
  virtual void SetPixelFormat(TVqPixelFormat format) = 0;
  virtual int32_t GetWidth() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetSampleWidth() const = 0;
  virtual int32_t GetSampleSize() const = 0;
  // Line size of plane 0 (0 without a frame).
  virtual int32_t GetStride() const = 0;
  // height * stride; for pfYUV420P plus (height div 2) * (line size 1 + line size 2).
  virtual int64_t GetImageSize() const = 0;
  virtual AVFrame* GetAVFrame() const = 0;
  virtual TAVPicture GetAVPicture() const = 0;
  virtual int32_t GetAVPixelFormat() const = 0;
  virtual int32_t GetHWAdapter() const = 0;
  virtual void* GetHWSurface() const = 0;
  virtual bool IsHWPixelFormat() const = 0;
  // The picture in the imaging layer's format; errors are logged and the (possibly empty)
  // buffer returned.
  virtual IVqMemPtr SaveToVqMem() = 0;
  // Loads a picture in the imaging layer's format; never raises (bad data leaves it empty).
  virtual void LoadFromVqMem(const IVqMemPtr& mem) = 0;
  // Writes a PNG (".png" in any case) or else a JPEG file; never raises.
  virtual void SaveToBitmap(const std::string& file_name) = 0;
  // Reads a picture file, scaled down and converted; raises only for an unmapped format.
  virtual void LoadFromBitmap(const std::string& file_name, TVqPixelFormat format, int32_t scale_down) = 0;
  // Software copy of a hardware picture: nullptr here (no renderer, no surfaces).
  virtual IVqImagePtr GetSWImage(const TVqImageRequest& request, SwsContext*& scaler) = 0;
};

IVqImagePtr CreateVqImage();
IVqImagePtr CreateVqImage(const IVqMemPtr& mem);
IVqImagePtr CreateVqImage(TCVqImage library_image);
// Takes the frame over (DXVA2_VLD reads as pfNV12).
IVqImagePtr CreateVqImageFromAVFrame(AVFrame* frame, int32_t hw_adapter);
IVqImagePtr CreateVqImageBySizeInPixels(TVqPixelFormat format, int32_t width, int32_t height);
// Converted and/or scaled copies of a picture; the copy stays empty when conversion fails.
IVqImagePtr CreateConvertedVqImage(const IVqImagePtr& image, TVqPixelFormat format);
IVqImagePtr CreateScaledVqImage(const IVqImagePtr& image, int32_t width, int32_t height);
IVqImagePtr CreateConvertedVqImage(const IVqImagePtr& image, TVqPixelFormat format, int32_t width, int32_t height);

// Pictures for a producer that makes one picture after another of the same size and format
// (a decoder): the planes of each lie in one block of a small private buffer pool, and a block
// goes back to the pool only when the last reference to its picture's planes is gone, so a
// picture someone still holds is never written over, while a steady stream reuses the blocks
// of pictures already let go instead of touching fresh memory (a page fault per 4 KiB) for
// every frame. At most kIdlePictures idle blocks of the current size are kept; a new size
// starts a new pool and the old blocks are freed as their pictures go. Not thread-safe: one
// owner calls Get at a time (pictures may be released on any thread).
class TVqPicturePool {
 public:
  static constexpr size_t kIdlePictures = 2;

  // A picture of format at width x height (line alignment as AVFrameAllocator, plane starts
  // at 64 bytes), contents undefined; nullptr when memory runs out. An unmapped format
  // raises; width or height <= 0, and formats whose planes cannot be laid out in one block,
  // give an unpooled picture as CreateVqImageBySizeInPixels does.
  IVqImagePtr Get(TVqPixelFormat format, int32_t width, int32_t height);
  // Idle blocks kept now (for tests and diagnostics).
  size_t IdleCount() const;

 private:
  IVqMemPoolPtr FPool;
  size_t FBlockSize = 0;
};

// format -1 gives nullptr; an unmapped code raises; otherwise frame (or a new one) of that
// size and format with buffers at line alignment 4 for GRAY8 and 1 otherwise; width or
// height <= 0 gives the frame without buffers; an allocation failure frees it and gives nullptr.
AVFrame* AVFrameAllocator(AVFrame* frame, int32_t width, int32_t height, TVqPixelFormat format);
void AVFrameReleaser(AVFrame* frame);
// The frame callbacks handed to the imaging layer.
AVFrame* DLL_AVFrameAllocator(int32_t width, int32_t height, TVqPixelFormat format);
void DLL_AVFrameReleaser(AVFrame* frame);
void DLL_AVFrameLogger(const char* text);

}  // namespace vq
