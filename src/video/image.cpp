/*
 * Wraps FFmpeg frames as pictures that can be created, converted, scaled, loaded and saved, and
 * reuses the memory behind a producer's successive pictures. A TVqImage gets its frame from the
 * allocator, a caller, a picture file or a library image, and who frees that frame depends on
 * whether a library image is attached. Conversion goes through ScaleFrameInto, which tries the
 * point converter for AV_PIX_FMT_YUV420P sources and otherwise borrows a scaler from one store
 * shared by the whole process. TVqPicturePool places all planes in one pooled block and presents
 * it as an ordinary frame, so TVqImage needs no special case for it.
 */
#include "video/image.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "core/debug_log.h"
#include "platform/debug_output.h"
#include "video/av_codec.h"
#include "video/image_file.h"
#include "video/point_convert.h"
#include "video/video_codec.h"

namespace vq {

namespace {

// Nearest-neighbour scalers kept for reuse. Making one costs a sixth to a half of what it then
// takes to scale a 1080p picture, and a stream's pictures all ask for the same one. A scaler
// serves one caller at a time; at most kKept wait (some 180 KB each for 1080p to 800x480), the
// one given back longest ago let go first.
class TVqScalerStore {
 public:
  // Sizes and formats as the pictures have them (a full-range format is not its limited twin:
  // its scaler converts the range).
  struct TKey {
    int32_t SrcWidth, SrcHeight, SrcFormat, DstWidth, DstHeight, DstFormat;
    bool operator==(const TKey&) const = default;
  };

  // A kept scaler for key, or a new one; nullptr when none can be made.
  SwsContext* Take(const TKey& key) {
    {
      // The lock covers only the search. Making a scaler happens after this block, so a slow
      // creation does not hold up other threads.
      std::lock_guard<std::mutex> g(FLock);
      // Searches from the back, where Give appends, so the scaler used most recently is found
      // first; an empty list skips the loop.
      for (auto it = FIdle.end(); it != FIdle.begin();) {
        --it;
        if (it->first == key) {
          // The pointer is copied out before erase invalidates the iterator. Removing the entry is
          // what makes the caller the only user of the scaler.
          SwsContext* sws = it->second;
          FIdle.erase(it);
          return sws;
        }
      }
    }
    // A new scaler is not recorded here; it enters the store only through Give. Two threads asking
    // for the same key at once therefore each get their own, and both may later be kept.
    return CreateScaler(key.SrcWidth, key.SrcHeight, key.SrcFormat, key.DstWidth, key.DstHeight, key.DstFormat,
                        SWS_POINT);
  }

  // Takes ownership of sws: the caller must not touch it afterwards, since another thread may take
  // it or a later Give may free it.
  void Give(const TKey& key, SwsContext* sws) {
    SwsContext* dropped = nullptr;
    {
      std::lock_guard<std::mutex> g(FLock);
      FIdle.emplace_back(key, sws);
      // Each call adds one entry, so removing one is enough: a ninth scaler makes the size 9, the
      // front one goes, and 8 remain.
      if (FIdle.size() > kKept) {
        dropped = FIdle.front().second;
        FIdle.erase(FIdle.begin());
      }
    }
    // Freed outside the lock to keep the locked part short; with nothing dropped this passes
    // nullptr, which sws_freeContext ignores.
    sws_freeContext(dropped);
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex FLock;
  std::vector<std::pair<TKey, SwsContext*>> FIdle;  // the last given back last
};

// Never destroyed: a picture may be converted while the process exits.
TVqScalerStore& Scalers() {
  static auto* store = new TVqScalerStore();
  return *store;
}

// Scales src into dst (both allocated) with nearest-neighbour sampling; false when the scaler
// could not be made or produced no rows.
bool ScaleFrameInto(const AVFrame* src, AVFrame* dst) {
  // Full-range 4:2:0 stays with the scaler, which converts its range on the way.
  if (src->format == AV_PIX_FMT_YUV420P && PointConverter().Convert(*src, src->format, *dst)) return true;
  const TVqScalerStore::TKey key{src->width, src->height, src->format, dst->width, dst->height, dst->format};
  SwsContext* sws = Scalers().Take(key);
  if (sws == nullptr) return false;
  const int rows = sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  // Given back whether or not rows were produced, because the store no longer lists it and it
  // would otherwise leak.
  Scalers().Give(key, sws);
  return rows > 0;
}

// Ownership has two states. While FVqImage is nullptr this object owns FFrame and frees it; once
// FVqImage is set, the library image owns the frame and FFrame is only a borrowed pointer. Code
// that changes either field must keep to this, or Release frees the frame twice or not at all.
class TVqImage final : public IVqImage {
 public:
  TVqImage() : FFrame(av_frame_alloc()) {}
  // Takes the library image over: Release destroys it. Without a registered frame getter the
  // picture has no frame and reads as pfNone.
  explicit TVqImage(TCVqImage library_image) : FVqImage(library_image) {
    const auto& calls = ImagingCalls();
    FFrame = calls.vqimage_get_avframe != nullptr ? calls.vqimage_get_avframe(library_image) : nullptr;
    TakeFormatsFromFrame();
  }
  TVqImage(AVFrame* frame, int32_t hw_adapter) : FFrame(frame), FHWAdapter(hw_adapter) { TakeFormatsFromFrame(); }
  ~TVqImage() override { Release(); }
  TVqImage(const TVqImage&) = delete;
  TVqImage& operator=(const TVqImage&) = delete;

  // Picture of format at width x height (buffers allocated).
  void AllocateBySize(TVqPixelFormat format, int32_t width, int32_t height) {
    // The allocator runs before Adopt releases anything, so a format that raises leaves the
    // current picture intact.
    Adopt(AVFrameAllocator(nullptr, width, height, format), format);
  }

  // Takes frame over as a picture of format.
  void Adopt(AVFrame* frame, TVqPixelFormat format) {
    // The old frame is freed first, so the frame passed in must not be the one already held.
    Release();
    FFrame = frame;
    SetFormats(format);
  }

  // Converts source's frame into a new frame of format at width x height; stays as it is
  // when that fails.
  void ConvertFrom(const IVqImage& source, TVqPixelFormat format, int32_t width, int32_t height) {
    // The source may be this very object, as in SetPixelFormat, so src can be the frame that
    // Release frees below. Nothing of this picture may change until the converted frame is
    // complete.
    const AVFrame* src = source.GetAVFrame();
    if (src == nullptr || src->data[0] == nullptr) return;
    int32_t av_format = VqPixelFormatToAVPixelFormat(format, true);
    if (av_format == AV_PIX_FMT_NONE) return;
    AVFrame* converted = CreateAndAllocFrame(width, height, av_format);
    if (converted == nullptr) return;
    if (!ScaleFrameInto(src, converted)) {
      av_frame_free(&converted);
      return;
    }
    Release();
    FFrame = converted;
    SetFormats(format);
    // Read after Release, which works even when source is this object because Release leaves
    // FRotateType alone.
    FRotateType = source.GetRotateType();
  }

  TCVqImage GetCVqImage() override {
    if (FVqImage != nullptr) return FVqImage;
    const auto& calls = ImagingCalls();
    // Checked before any field changes, so the picture stays usable after the exception.
    if (calls.vqimage_create == nullptr || calls.vqimage_create_avframe == nullptr) {
      throw EVqVideoDecoder("Imaging layer not available");
    }
    if (FFrame != nullptr && FFrame->format != AV_PIX_FMT_NONE) {
      // From here the frame belongs to the library image; FFrame keeps pointing at it for the
      // accessors.
      FVqImage = calls.vqimage_create_avframe(FFrame, FPixelFormat);
    } else {
      FVqImage = calls.vqimage_create();
      // The empty frame has to be freed now: once FVqImage is set, Release no longer calls
      // av_frame_free. FFrame then switches to the library image's own frame.
      av_frame_free(&FFrame);
      FFrame = calls.vqimage_get_avframe != nullptr ? calls.vqimage_get_avframe(FVqImage) : nullptr;
    }
    return FVqImage;
  }

  uint8_t* GetPtr() override { return FFrame != nullptr ? FFrame->data[0] : nullptr; }
  uint8_t* GetPixelPtr(int32_t x, int32_t y) override {
    // A picture of pfNone has sample width 0, so this test also prevents a division by zero below.
    if (FFrame == nullptr || FFrame->data[0] == nullptr || FSampleWidth <= 0) return nullptr;
    // Pixels sharing a sample give the same address: with sample width 2 and sample size 4, x = 5
    // gives 5 / 2 = 2 and an offset of 8 bytes, as does x = 4. The casts keep the products from
    // overflowing 32 bits. Neither coordinate is checked against the picture size.
    return FFrame->data[0] + static_cast<ptrdiff_t>(y) * FFrame->linesize[0] +
           static_cast<ptrdiff_t>(x / FSampleWidth) * FSampleSize;
  }
  uint8_t* GetPtrOfPixelRow(int32_t y) override {
    if (FFrame == nullptr || FFrame->data[0] == nullptr) return nullptr;
    return FFrame->data[0] + static_cast<ptrdiff_t>(y) * FFrame->linesize[0];
  }
  TVqPixelFormat GetPixelFormat() const override { return FPixelFormat; }
  TVqRotationType GetRotateType() const override { return FRotateType; }
  void SetRotateType(TVqRotationType rotation) override { FRotateType = rotation; }
  void SetPixelFormat(TVqPixelFormat format) override {
    if (format == FPixelFormat || FFrame == nullptr) return;
    ConvertFrom(*this, format, FFrame->width, FFrame->height);
  }
  int32_t GetWidth() const override { return FFrame != nullptr ? FFrame->width : 0; }
  int32_t GetHeight() const override { return FFrame != nullptr ? FFrame->height : 0; }
  int32_t GetSampleWidth() const override { return FSampleWidth; }
  int32_t GetSampleSize() const override { return FSampleSize; }
  int32_t GetStride() const override { return FFrame != nullptr ? FFrame->linesize[0] : 0; }
  int64_t GetImageSize() const override {
    if (FFrame == nullptr) return 0;
    int64_t size = static_cast<int64_t>(FFrame->height) * FFrame->linesize[0];
    if (FPixelFormat == pfYUV420P) {
      // For 640x480 with line sizes 640, 320 and 320 this adds 240 * 640 = 153600 to the 307200
      // bytes of plane 0, giving 460800.
      size += static_cast<int64_t>(FFrame->height / 2) * (FFrame->linesize[1] + FFrame->linesize[2]);
    }
    return size;
  }
  AVFrame* GetAVFrame() const override { return FFrame; }
  TAVPicture GetAVPicture() const override {
    TAVPicture picture;
    if (FFrame == nullptr) return picture;
    for (int i = 0; i < 8; ++i) {
      // Only pointers are copied, so the result is valid no longer than this picture keeps its
      // current frame.
      picture.data[i] = FFrame->data[i];
      picture.linesize[i] = FFrame->linesize[i];
    }
    return picture;
  }
  int32_t GetAVPixelFormat() const override { return FAVPixelFormat; }
  int32_t GetHWAdapter() const override { return FHWAdapter; }
  void* GetHWSurface() const override { return nullptr; }
  // The vq:: prefix is required: the member of the same name would otherwise hide the free
  // function.
  bool IsHWPixelFormat() const override { return vq::IsHWPixelFormat(FPixelFormat); }

  IVqMemPtr SaveToVqMem() override {
    IVqMemPtr mem = CreateVqMem();
    try {
      const auto& calls = ImagingCalls();
      if (calls.vqimage_saveToVqMem == nullptr) throw EVqVideoDecoder("Imaging layer not available");
      // Saving has a side effect: GetCVqImage may create the library image, which then owns the
      // frame.
      calls.vqimage_saveToVqMem(GetCVqImage(), mem.get());
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    return mem;
  }

  void LoadFromVqMem(const IVqMemPtr& mem) override {
    // Empty input, like missing library calls below, keeps the current picture; once Release has
    // run, a failure leaves the picture empty.
    if (mem == nullptr || mem->GetSize() == 0) return;
    const auto& calls = ImagingCalls();
    if (calls.vqimage_create == nullptr || calls.vqimage_loadFromVqMem == nullptr) return;
    Release();
    // Held in a local until loading succeeds, so FVqImage never refers to an image that the
    // handler below has destroyed.
    TCVqImage image = calls.vqimage_create();
    try {
      calls.vqimage_loadFromVqMem(image, mem->GetMemBuffer());
    } catch (const std::exception&) {
      if (calls.vqimage_destroy != nullptr) calls.vqimage_destroy(image);
      return;
    }
    FVqImage = image;
    FFrame = calls.vqimage_get_avframe != nullptr ? calls.vqimage_get_avframe(image) : nullptr;
    TakeFormatsFromFrame();
    // Data that loaded but has no matching picture format is discarded together with its library
    // image.
    if (FPixelFormat == pfNone) Release();
  }

  void SaveToBitmap(const std::string& file_name) override {
    if (FFrame == nullptr || FFrame->data[0] == nullptr) return;
    SavePictureFile(FFrame, file_name);
  }

  void LoadFromBitmap(const std::string& file_name, TVqPixelFormat format, int32_t scale_down) override {
    // The result is unused: the call makes an unmapped format raise before the file is read.
    VqPixelFormatToAVPixelFormat(format, true);
    AVFrame* frame = LoadPictureFile(file_name, format, scale_down);
    if (frame == nullptr) return;
    Release();
    FFrame = frame;
    SetFormats(format);
  }

  IVqImagePtr GetSWImage(const TVqImageRequest&, SwsContext*&) override { return nullptr; }

 private:
  // Returns the picture to the empty state, choosing the way to free the frame by its owner.
  // FRotateType and FHWAdapter are deliberately not part of the reset, and ConvertFrom depends on
  // the rotation surviving.
  void Release() {
    if (FVqImage != nullptr) {
      const auto& calls = ImagingCalls();
      if (calls.vqimage_destroy != nullptr) calls.vqimage_destroy(FVqImage);
      FVqImage = nullptr;
      FFrame = nullptr;
    } else if (FFrame != nullptr) {
      av_frame_free(&FFrame);
    }
    FFrame = nullptr;
    FPixelFormat = pfNone;
    FAVPixelFormat = AV_PIX_FMT_NONE;
    FSampleSize = 0;
    FSampleWidth = 0;
  }

  // Records the format the caller names and reads only the FFmpeg format from the frame, so FFrame
  // must be set first. TakeFormatsFromFrame instead derives both from the frame.
  void SetFormats(TVqPixelFormat format) {
    FPixelFormat = format;
    FAVPixelFormat = FFrame != nullptr ? FFrame->format : AV_PIX_FMT_NONE;
    if (format == pfNone) {
      FSampleSize = FSampleWidth = 0;
      return;
    }
    auto group = GetPixelFormatData(format);
    FSampleSize = group.SampleSize;
    FSampleWidth = group.SampleWidth;
  }

  void TakeFormatsFromFrame() {
    int32_t av_format = FFrame != nullptr ? FFrame->format : AV_PIX_FMT_NONE;
    FPixelFormat = AVPixelFormatToVqPixelFormat(av_format, false);
    FAVPixelFormat = av_format;
    if (FPixelFormat == pfNone) {
      FSampleSize = FSampleWidth = 0;
    } else {
      auto group = GetPixelFormatData(FPixelFormat);
      FSampleSize = group.SampleSize;
      FSampleWidth = group.SampleWidth;
    }
  }

  AVFrame* FFrame = nullptr;
  TCVqImage FVqImage = nullptr;
  int32_t FHWAdapter = -1;
  int32_t FSampleSize = 0;
  TVqRotationType FRotateType = rt0;
  int32_t FSampleWidth = 0;
  TVqPixelFormat FPixelFormat = pfNone;
  int32_t FAVPixelFormat = AV_PIX_FMT_NONE;
};

// Where the planes of one picture lie in its block.
struct ImagePlaneLayout {
  int linesize[4] = {};
  size_t offset[4] = {};
  size_t total = 0;
};

// Plane starts (and the block's start) at this alignment, and this much slack after each
// plane: SIMD scalers may read or write a little past a row's end.
constexpr size_t kPlaneAlign = 64;

// Rounds up to a multiple of 64: 100 becomes 163 / 64 * 64 = 128, while 128 stays 128.
size_t AlignUp(size_t value) { return (value + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign; }

// The lines at the alignment AVFrameAllocator uses; false for formats that cannot be laid out
// so (hardware and paletted formats).
bool LayOutPlanes(int32_t av_format, int32_t width, int32_t height, ImagePlaneLayout& layout) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av_format));
  if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0) return false;
  const int align = av_format == AV_PIX_FMT_GRAY8 ? 4 : 1;
  if (av_image_fill_linesizes(layout.linesize, static_cast<AVPixelFormat>(av_format), width) < 0) return false;
  ptrdiff_t linesizes[4];
  for (int i = 0; i < 4; ++i) {
    // Rounds the line size up to the alignment: a GRAY8 row of 10 bytes takes (10 + 3) / 4 * 4 =
    // 12; with alignment 1 nothing changes.
    layout.linesize[i] = (layout.linesize[i] + align - 1) / align * align;
    linesizes[i] = layout.linesize[i];
  }
  size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(av_format), height, linesizes) < 0) return false;
  // Stops at the first absent plane, whose offset stays 0; Get relies on that to recognise it.
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    layout.offset[i] = layout.total;
    // For 640x480 AV_PIX_FMT_YUV420P the planes of 307200, 76800 and 76800 bytes start at 0,
    // 307264 and 384128, and the total is 460992.
    layout.total += AlignUp(sizes[i] + kPlaneAlign);
  }
  // Leaves room for the extra kPlaneAlign bytes that Get adds, so the block itself stays within
  // kMaxVqMemSize.
  return layout.total > 0 && layout.total <= kMaxVqMemSize - kPlaneAlign;
}

// The free callback of a pooled picture's planes: drops the buffer's reference, which sends
// the block back to its pool.
void ReleasePooledPlanes(void* opaque, uint8_t*) { delete static_cast<IVqMemPtr*>(opaque); }

}  // namespace

IVqImagePtr TVqPicturePool::Get(TVqPixelFormat format, int32_t width, int32_t height) {
  const int32_t av_format = VqPixelFormatToAVPixelFormat(format, true);
  ImagePlaneLayout layout;
  if (width <= 0 || height <= 0 || !LayOutPlanes(av_format, width, height, layout)) {
    return CreateVqImageBySizeInPixels(format, width, height);
  }
  // Room to move the start to the alignment: the heap promises less.
  const size_t block = layout.total + kPlaneAlign;
  // Only the byte size is compared, so formats or dimensions that need equally large blocks share
  // the pool.
  if (FPool == nullptr || block != FBlockSize) {
    FPool = CreateVqMemPool(GetDefaultHeap(), kIdlePictures, TVqMemRetention{block, kIdlePictures * block});
    FBlockSize = block;
  }
  IVqMemPtr mem;
  try {
    mem = FPool->GetVqMem(block);
  } catch (const EVqMemOutOfMemory&) {
    return nullptr;
  }
  const auto address = reinterpret_cast<uintptr_t>(mem->GetMemory());
  // Moves the start forward by 0 to 63 bytes: an address 16 past a multiple of 64 moves by 48. It
  // must be computed before mem is moved from below.
  uint8_t* base = mem->GetMemory() + (AlignUp(address) - address);
  // FFmpeg's callback carries only a plain pointer, so the block's reference is placed on the heap
  // and lives until ReleasePooledPlanes deletes it.
  auto* holder = new IVqMemPtr(std::move(mem));
  AVBufferRef* buffer = av_buffer_create(base, layout.total, ReleasePooledPlanes, holder, 0);
  if (buffer == nullptr) {
    // A failed av_buffer_create does not run the callback, so the holder is deleted by hand.
    delete holder;
    return nullptr;
  }
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) {
    // The buffer now owns the holder: dropping this reference runs the callback, and deleting the
    // holder here as well would free it twice.
    av_buffer_unref(&buffer);
    return nullptr;
  }
  // One reference covers all planes, so the block stays in use until the last frame sharing this
  // buffer is freed.
  frame->buf[0] = buffer;
  frame->width = width;
  frame->height = height;
  frame->format = av_format;
  for (int i = 0; i < 4; ++i) {
    frame->linesize[i] = layout.linesize[i];
    // Offset 0 is a real position only for plane 0; for the others it means the plane is absent,
    // and its pointer stays nullptr.
    if (i == 0 || layout.offset[i] != 0) frame->data[i] = base + layout.offset[i];
  }
  frame->extended_data = frame->data;
  auto image = std::make_shared<TVqImage>();
  image->Adopt(frame, format);
  return image;
}

size_t TVqPicturePool::IdleCount() const {
  // Before the first pooled picture FPool is null; the cast then yields nullptr and the count is
  // 0.
  const auto* pool = dynamic_cast<const TVqInterfacePool*>(FPool.get());
  return pool != nullptr ? pool->IdleCount() : 0;
}

IVqImagePtr CreateVqImage() { return std::make_shared<TVqImage>(); }

IVqImagePtr CreateVqImage(const IVqMemPtr& mem) {
  auto image = std::make_shared<TVqImage>();
  image->LoadFromVqMem(mem);
  return image;
}

IVqImagePtr CreateVqImage(TCVqImage library_image) { return std::make_shared<TVqImage>(library_image); }

IVqImagePtr CreateVqImageFromAVFrame(AVFrame* frame, int32_t hw_adapter) {
  return std::make_shared<TVqImage>(frame, hw_adapter);
}

IVqImagePtr CreateVqImageBySizeInPixels(TVqPixelFormat format, int32_t width, int32_t height) {
  auto image = std::make_shared<TVqImage>();
  // The picture object is returned even when no buffers could be made; callers can tell by GetPtr
  // giving nullptr.
  image->AllocateBySize(format, width, height);
  return image;
}

IVqImagePtr CreateConvertedVqImage(const IVqImagePtr& image, TVqPixelFormat format, int32_t width,
                                   int32_t height) {
  auto result = std::make_shared<TVqImage>();
  if (image != nullptr) result->ConvertFrom(*image, format, width, height);
  return result;
}

IVqImagePtr CreateConvertedVqImage(const IVqImagePtr& image, TVqPixelFormat format) {
  // The zero sizes for a null image are never used, since the call below tests the image before
  // converting.
  return CreateConvertedVqImage(image, format, image ? image->GetWidth() : 0, image ? image->GetHeight() : 0);
}

IVqImagePtr CreateScaledVqImage(const IVqImagePtr& image, int32_t width, int32_t height) {
  return CreateConvertedVqImage(image, image ? image->GetPixelFormat() : pfNone, width, height);
}

// On an allocation failure a frame passed in is freed too, so callers must go on with the returned
// pointer and not their own. With pfNone the frame passed in is left untouched.
AVFrame* AVFrameAllocator(AVFrame* frame, int32_t width, int32_t height, TVqPixelFormat format) {
  if (format == pfNone) return nullptr;
  int32_t av_format = VqPixelFormatToAVPixelFormat(format, true);
  if (frame == nullptr) frame = av_frame_alloc();
  if (frame == nullptr) return nullptr;
  if (width <= 0 || height <= 0) return frame;
  frame->width = width;
  frame->height = height;
  frame->format = av_format;
  // Size and format must be set on the frame before this call, which derives the planes from them.
  if (av_frame_get_buffer(frame, av_format == AV_PIX_FMT_GRAY8 ? 4 : 1) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

// Only the local copy of the pointer is cleared; the caller's own is dangling afterwards.
void AVFrameReleaser(AVFrame* frame) { av_frame_free(&frame); }

AVFrame* DLL_AVFrameAllocator(int32_t width, int32_t height, TVqPixelFormat format) {
  return AVFrameAllocator(nullptr, width, height, format);
}

void DLL_AVFrameReleaser(AVFrame* frame) { AVFrameReleaser(frame); }

void DLL_AVFrameLogger(const char* text) { platform::WriteDebuggerOutput(text != nullptr ? text : ""); }

}  // namespace vq
