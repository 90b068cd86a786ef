/*
 * Parks a decoded software picture in a container and rebuilds it on request. The constructor
 * copies the planes one after another into a single block and keeps only its offset, the plane
 * layout and the picture's properties; GetVqImage maps that block and copies it into a new
 * picture. Between those calls no pixels are mapped, so properties are answered from the fields
 * while direct pixel access raises.
 */
#include "video/frame/mmf_image.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vq {

namespace {

// The noreturn attribute lets the overrides below that have a result type end in this call without
// a return statement.
[[noreturn]] void NotImplemented(const char* operation) {
  throw Exception(std::string("TVqMMFImage.") + operation + "(). Not implemented.");
}

struct PlaneLayout {
  int count = 0;
  int32_t line[4] = {};
  int32_t rows[4] = {};
  // A 1920 x 1080 picture in YUV 4:2:0 with lines of 1920, 960 and 960 bytes gives 2073600 +
  // 518400 + 518400 = 3110400.
  uint64_t Bytes() const {
    uint64_t total = 0;
    for (int p = 0; p < count; ++p) total += uint64_t(line[p]) * uint64_t(rows[p]);
    return total;
  }
};

// The planes of a picture's frame, each with its line length and row count.
PlaneLayout LayoutOf(const AVFrame* frame) {
  PlaneLayout layout;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (desc == nullptr) return layout;
  for (int p = 0; p < 4 && frame->data[p] != nullptr; ++p) {
    layout.count = p + 1;
    // Plane 1 of a paletted format is a table of 256 four-byte entries, so neither the chroma
    // height nor the line size applies to it.
    if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1) {
      layout.line[p] = 1024;  // the palette
      layout.rows[p] = 1;
      continue;
    }
    // A negative line size means rows stored bottom-up, which a plain forward copy cannot take;
    // the empty layout makes the constructor raise.
    if (frame->linesize[p] <= 0) return {};
    layout.line[p] = frame->linesize[p];
    // Planes 1 and 2 may have fewer rows, rounded up: 1081 rows at 4:2:0 give 541 chroma rows.
    // Without vertical subsampling the shift is 0, and plane 3 keeps the full height.
    layout.rows[p] = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
  }
  return layout;
}

class TVqMMFImage final : public IVqMMFImage {
 public:
  TVqMMFImage(const IVqImagePtr& image, const IVqMMFContainerPtr& container) : FMMF(container) {
    const AVFrame* frame = image && !image->IsHWPixelFormat() ? image->GetAVFrame() : nullptr;
    if (frame == nullptr || !container) throw Exception("Create MFF image failed.");
    FLayout = LayoutOf(frame);
    FSize = FLayout.Bytes();
    void* view = nullptr;
    if (FLayout.count == 0 || !container->MapWrite(FSize, FOffset, view)) throw Exception("Create MFF image failed.");
    auto* out = static_cast<uint8_t*>(view);
    for (int p = 0; p < FLayout.count; ++p) {
      // Whole lines are copied with their padding, so the stored line length is the source's
      // linesize.
      const size_t bytes = size_t(FLayout.line[p]) * size_t(FLayout.rows[p]);
      std::memcpy(out, frame->data[p], bytes);
      out += bytes;
    }
    container->UnMap(view);
    FWidth = image->GetWidth();
    FHeight = image->GetHeight();
    FPixelFormat = image->GetPixelFormat();
    FSampleSize = image->GetSampleSize();
    FSampleWidth = image->GetSampleWidth();
    FRotateType = image->GetRotateType();
  }

  IVqImagePtr GetVqImage() override {
    IVqImagePtr image = CreateVqImageBySizeInPixels(FPixelFormat, FWidth, FHeight);
    AVFrame* frame = image ? image->GetAVFrame() : nullptr;
    void* view = nullptr;
    if (frame == nullptr || !FMMF->MapRead(FOffset, FSize, view)) throw Exception("Rebuild MMF image failed.");
    const auto* in = static_cast<const uint8_t*>(view);
    const PlaneLayout target = LayoutOf(frame);
    // The new picture may pad its lines differently, so rows are copied singly: from stored lines
    // of 1984 bytes into lines of 1920, each row copies 1920 bytes while the source still advances
    // by 1984.
    for (int p = 0; p < FLayout.count && p < target.count; ++p) {
      const int32_t rows = std::min(FLayout.rows[p], target.rows[p]);
      const size_t line = size_t(std::min(FLayout.line[p], target.line[p]));
      for (int32_t y = 0; y < rows; ++y) std::memcpy(frame->data[p] + size_t(y) * size_t(target.line[p]), in + size_t(y) * size_t(FLayout.line[p]), line);
      in += size_t(FLayout.line[p]) * size_t(FLayout.rows[p]);
    }
    FMMF->UnMap(view);
    // Takes the rotation last set on this object, which may differ from the source picture's.
    image->SetRotateType(FRotateType);
    return image;
  }

  TCVqImage GetCVqImage() override { NotImplemented("GetCVqImage"); }
  uint8_t* GetPtr() override { NotImplemented("GetPtr"); }
  uint8_t* GetPixelPtr(int32_t, int32_t) override { NotImplemented("GetPixelPtr"); }
  uint8_t* GetPtrOfPixelRow(int32_t) override { NotImplemented("GetPtrOfPixelRow"); }
  TVqPixelFormat GetPixelFormat() const override { return FPixelFormat; }
  TVqRotationType GetRotateType() const override { return FRotateType; }
  void SetRotateType(TVqRotationType rotation) override { FRotateType = rotation; }
  void SetPixelFormat(TVqPixelFormat) override { NotImplemented("SetPixelFormat"); }
  int32_t GetWidth() const override { return FWidth; }
  int32_t GetHeight() const override { return FHeight; }
  int32_t GetSampleWidth() const override { return FSampleWidth; }
  int32_t GetSampleSize() const override { return FSampleSize; }
  int32_t GetStride() const override { return FLayout.line[0]; }
  int64_t GetImageSize() const override { return static_cast<int64_t>(FSize); }
  AVFrame* GetAVFrame() const override { NotImplemented("GetAVFrame"); }
  TAVPicture GetAVPicture() const override { NotImplemented("GetAVPicture"); }
  int32_t GetAVPixelFormat() const override { NotImplemented("GetAVPixelFormat"); }
  int32_t GetHWAdapter() const override { return -1; }
  void* GetHWSurface() const override { return nullptr; }
  bool IsHWPixelFormat() const override { return false; }
  IVqMemPtr SaveToVqMem() override { NotImplemented("SaveToVqMem"); }
  void LoadFromVqMem(const IVqMemPtr&) override { NotImplemented("LoadFromVqMem"); }
  void SaveToBitmap(const std::string&) override { NotImplemented("SaveToBitmap"); }
  void LoadFromBitmap(const std::string&, TVqPixelFormat, int32_t) override { NotImplemented("LoadFromBitmap"); }
  IVqImagePtr GetSWImage(const TVqImageRequest&, SwsContext*&) override { return nullptr; }

 private:
  IVqMMFContainerPtr FMMF;
  uint64_t FSize = 0;
  uint64_t FOffset = 0;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TVqPixelFormat FPixelFormat = pfNone;
  int32_t FSampleSize = 0;
  int32_t FSampleWidth = 0;
  TVqRotationType FRotateType = rt0;
  PlaneLayout FLayout;
};

}  // namespace

// Never gives nullptr: a missing or hardware picture, an unusable layout or a full container
// raises from the constructor.
IVqImagePtr CreateVqMMFImage(const IVqImagePtr& image, const IVqMMFContainerPtr& container) {
  return std::make_shared<TVqMMFImage>(image, container);
}

}  // namespace vq
