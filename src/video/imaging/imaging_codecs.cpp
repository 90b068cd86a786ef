/*
 * Wraps the imaging library's C-style handles and the FFmpeg decoders in the common encoder and
 * decoder interfaces. Settings travel to the library as a serialised name and value document, so
 * the keys written here must match those its config functions read. CreateVqVideoDecoder looks at
 * a frame's format to choose the decoder, and the one-call functions at the end build a codec, use
 * it once and drop it. Differential streams need one codec object kept for the whole stream,
 * because the reference picture lives behind its handle.
 */
#include "video/imaging/imaging_codecs.h"

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/frame_info.h"
#include "video/imaging/imaging_library.h"
#include "video/imaging/library_image.h"
#include "video/rotate/rotate_image.h"

namespace vq {

namespace {

// Owns one library encoder handle and keeps track of whether the latest reference frame was one
// the caller wanted to keep, which decides when a new reference is requested.
class TVqVideoEncoder final : public IVqVideoEncoder {
 public:
  TVqVideoEncoder(TVqVideoFormat format, const IVqDataPtr& params) : FVideoFormat(format) {
    FEncoder = vqlib_encoder_create(format);
    try {
      const IVqMemPtr stream = params->SaveToVqMem();
      vqlib_encoder_config(FEncoder, stream->GetMemBuffer());
    } catch (...) {
      // A destructor does not run when its constructor throws, so the handle is released here
      // before the exception goes on.
      vqlib_encoder_destroy(&FEncoder);
      throw;
    }
  }
  ~TVqVideoEncoder() override { vqlib_encoder_destroy(&FEncoder); }
  TVqVideoEncoder(const TVqVideoEncoder&) = delete;
  TVqVideoEncoder& operator=(const TVqVideoEncoder&) = delete;

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }

  TVqVideoEncodeFrameResult EncodeFrame(const IVqImagePtr& image, TUTCTime,
                                        TVqFrameReference requested_reference) override {
    if (image == nullptr) throw EVqVideoEncoder("Imaging encoder: the image is empty");
    const bool asked = requested_reference == frReferencedFrame;
    // A stored reference is not asked for again until the library makes one of its own accord.
    const int32_t request = asked && !FLastReferenceFrameStored ? 1 : 0;
    IVqMemPtr frame = CreateVqMem();
    vqlib_encoder_process(FEncoder, frame.get(), image->GetCVqImage(), request);
    // The library decides frame type and reference status itself, so they are read back from the
    // header of the frame just written.
    const TVqFrameInfo info = GetFrameInfo(frame->GetMemory(), frame->GetSize());
    TVqVideoEncodeFrameResult result;
    result.CompressedFrame = frame;
    result.FrameType = info.FrameType;
    result.FrameReference = info.ReferenceFrame ? frReferencedFrame : frUnreferencedFrame;
    result.ToStore = asked;
    // Later differences build on the latest reference, so this flag follows reference frames only.
    // If the first frame is a key that was not asked for, the flag is false; the next asked frame
    // sends request 1 and its reference sets the flag, and the asked frame after that sends 0.
    if (info.ReferenceFrame) FLastReferenceFrameStored = asked;
    return result;
  }

 private:
  TCVqVideoEncoder FEncoder = nullptr;
  const TVqVideoFormat FVideoFormat;
  bool FLastReferenceFrameStored = false;
};

// Owns one library decoder handle. Output format and scale are fixed at construction and sent to
// the library once, so a change of either needs a new object.
class TVqVideoDecoder final : public IVqZKVVideoDecoder {
 public:
  TVqVideoDecoder(TVqVideoFormat format, TVqPixelFormat pixel_format, int32_t scale_down)
      : FVideoFormat(format),
        // The library delivers packed 4:2:2 for the planar 4:2:0 requests.
        FPixelFormat(pixel_format == pfYUV420P || pixel_format == pfNV12 ? pfYUYV422 : pixel_format),
        FScaleDown(scale_down) {
    FDecoder = vqlib_decoder_create(format);
    try {
      IVqDataPtr params = CreateVqData();
      params->WriteInteger("ScaleDown", FScaleDown);
      params->WriteInteger("PixelFormat", FPixelFormat);
      const IVqMemPtr stream = params->SaveToVqMem();
      vqlib_decoder_config(FDecoder, stream->GetMemBuffer());
    } catch (...) {
      vqlib_decoder_destroy(&FDecoder);
      throw;
    }
  }
  ~TVqVideoDecoder() override { vqlib_decoder_destroy(&FDecoder); }
  TVqVideoDecoder(const TVqVideoDecoder&) = delete;
  TVqVideoDecoder& operator=(const TVqVideoDecoder&) = delete;

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }
  int32_t GetScaleDown() override { return FScaleDown; }
  void SetTargetDirectXAdapter(int32_t) override {}
  // A null image leaves the current reference as it is. An image object that holds no picture does
  // reach the library, which then drops its reference.
  void SetBaseImage(const IVqImagePtr& base_image) override {
    if (base_image == nullptr) return;
    vqlib_decoder_setBaseImage(FDecoder, base_image->GetCVqImage());
  }

  // A frame the library cannot decode gives nullptr; the frame object reports it.
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance) override {
    if (mem == nullptr) RaiseNoImageDecoded();
    // This raw handle is non-null only while nothing else owns the picture. It is cleared once the
    // image object has taken over, so an exception from the rotation below does not make the
    // handler destroy the picture a second time.
    TCVqImage library_image = nullptr;
    try {
      library_image = vqlib_vqimage_create();
      vqlib_decoder_process(&FDecoder, library_image, mem->GetMemory(), mem->GetSize());
      IVqImagePtr image = CreateVqImage(library_image);
      library_image = nullptr;  // the picture owns it now
      // The turn works on packed 4:2:2 only; with another output format the picture is returned
      // unrotated.
      if (rotation != rt0 && FPixelFormat == pfYUYV422) image = RotateYUYVVqImage(image, rotation);
      return image;
    } catch (const std::exception& e) {
      vqlib_vqimage_destroy(library_image);
      DebugPrintProcException(e);
      return nullptr;
    }
  }

 private:
  TCVqVideoDecoder FDecoder = nullptr;
  const TVqVideoFormat FVideoFormat;
  const TVqPixelFormat FPixelFormat;
  const int32_t FScaleDown;
};

// Adapts the MPEG-4 and H.264 decoders, which take elementary data, to frames that carry the
// native header. The format is fixed at construction, and the inner decoder keeps its state from
// frame to frame.
class TVqCorvaneMPEGVideoDecoder final : public IVqVideoDecoder {
 public:
  TVqCorvaneMPEGVideoDecoder(TVqVideoFormat format, TVqPixelFormat pixel_format, int32_t scale_down)
      : FVideoFormat(format) {
    if (format == vfMPEG4_) {
      FDecoder = CreateMPEG4VideoDecoder(pixel_format, scale_down);
    } else if (format == vfH264_) {
      FDecoder = CreateH264VideoDecoder(pixel_format, scale_down);
    } else {
      RaiseDecoderInvalidVideoFormat(format);
    }
  }

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }
  int32_t GetScaleDown() override { return FDecoder != nullptr ? FDecoder->GetScaleDown() : 1; }
  void SetTargetDirectXAdapter(int32_t adapter) override {
    if (FDecoder != nullptr) FDecoder->SetTargetDirectXAdapter(adapter);
  }
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) override {
    if (mem == nullptr) RaiseNoImageDecoded();
    const TVqFrameInfoResult info = GetFrameInfo(mem);
    // The inner decoder was created for one codec, so a frame of another format is refused before
    // its data gets there.
    if (info.Info.VideoFormat != FVideoFormat) RaiseDecoderInvalidVideoFormat(info.Info.VideoFormat);
    // Only the elementary part is passed on, without the native header around it.
    return FDecoder->DecodeFrame(info.ElementaryFrame, rotation, perf);
  }

 private:
  IVqVideoDecoderPtr FDecoder;
  const TVqVideoFormat FVideoFormat;
};

}  // namespace

IVqVideoEncoderPtr CreateVqVideoEncoder(TVqVideoFormat format, const IVqDataPtr& params) {
  return std::make_shared<TVqVideoEncoder>(format, params);
}

IVqVideoEncoderPtr CreateVqVideoEncoder_STDMJPEG(int32_t width, int32_t height, int32_t quality) {
  IVqDataPtr params = CreateVqData();
  params->WriteInteger("Width", width);
  params->WriteInteger("Height", height);
  // The library's config reads this exact key for vfSTDMJPEG. Written without the blank, the value
  // would not be found and the default of 75 would apply.
  params->WriteInteger("Quality ", quality);
  return CreateVqVideoEncoder(vfSTDMJPEG, params);
}

IVqVideoEncoderPtr CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(int32_t width, int32_t height, int32_t jpeg_quality) {
  IVqDataPtr params = CreateVqData();
  params->WriteInteger("Width", width);
  params->WriteInteger("Height", height);
  params->WriteInteger("JPEGQuality", jpeg_quality);
  // 16 is the only depth the library's config accepts; another value makes it throw.
  params->WriteInteger("Bits", 16);
  // With 25, frames 0, 25, 50 and so on are key frames. Each key also restarts the reference
  // count, so the interval of 1000 below is not reached, and references between keys come from
  // requests alone.
  params->WriteInteger("IFrameInterval", 25);
  params->WriteInteger("RPFrameInterval", 1000);
  return CreateVqVideoEncoder(vfSTDMJPEGDIFF, params);
}

// The frame is only inspected for its format here; it still has to be passed to DecodeFrame.
// Creating the decoder from a stream's first frame and keeping it is what lets later predicted
// frames find their reference.
IVqVideoDecoderPtr CreateVqVideoDecoder(const IVqMemPtr& frame, TVqPixelFormat pixel_format, int32_t scale_down) {
  if (frame == nullptr || frame->GetSize() == 0) RaiseInvalidFrame();
  const TVqVideoFormat format = GetVideoFormat(frame);
  if (format == vfMPEG4_ || format == vfH264_) {
    return std::make_shared<TVqCorvaneMPEGVideoDecoder>(format, pixel_format, scale_down);
  }
  return std::make_shared<TVqVideoDecoder>(format, pixel_format, scale_down);
}

// The encoder is set to the picture's own size, so no scaling takes place. The time argument is
// passed as 0 because the library encoder ignores it.
IVqMemPtr CorvaneEncodeImage(const IVqImagePtr& image, int32_t quality) {
  if (image == nullptr) throw EVqVideoEncoder("Imaging encoder: the image is empty");
  return CreateVqVideoEncoder_STDMJPEG(image->GetWidth(), image->GetHeight(), quality)
      ->EncodeFrame(image, 0, frUnreferencedFrame)
      .CompressedFrame;
}

// Each call starts with a fresh decoder and so without a reference picture. A predicted frame of a
// differential format therefore yields nullptr here; a key frame decodes normally.
IVqImagePtr CorvaneDecodeImage(const IVqMemPtr& frame, TVqRotationType rotation, TVqPixelFormat pixel_format,
                               int32_t scale_down) {
  return CreateVqVideoDecoder(frame, pixel_format, scale_down)->DecodeFrame(frame, rotation, nullptr);
}

}  // namespace vq
