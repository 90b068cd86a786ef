/*
 * Implements the native codecs behind the vqlib handles: raw packed 4:2:2, JPEG pictures and JPEG
 * streams that send differences from a reference picture. A handle is created, configured, used
 * for any number of frames and destroyed; its reference picture links one frame to the next.
 * Encoder and decoder must replace that reference on the same frames and with the same pixels, or
 * predicted frames come out wrong. Work is done in YUYV at full size, and the decoder converts and
 * scales last. ImagingLibraryCalls hands the entry points out as a table of function pointers.
 */
#include "video/imaging/imaging_library.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "data/vq_data.h"
#include "video/av_codec.h"
#include "video/imaging/imaging_codecs.h"
#include "video/imaging/jpeg_yuyv.h"
#include "video/imaging/library_image.h"
#include "video/imaging/mjpeg_diff.h"
#include "video/imaging/native_frame.h"

namespace vq {

namespace {

// These are the formats whose frames may hold a difference instead of a picture, so only they use
// the decoder's reference.
bool IsDiffFormat(TVqVideoFormat f) {
  return f == vfOLDMJPEG1DIFF || f == vfOLDSIMPLEMJPEG1DIFF || f == vfSTDMJPEGDIFF;
}

// A picture converted and scaled (nearest neighbour) into a new frame; raises on failure.
AVFrame* Convert(const AVFrame* source, int width, int height, int av_format, const char* who) {
  AVFrameHolder out(CreateAndAllocFrame(width, height, av_format));
  SwsContext* sws = CreateScaler(source->width, source->height, source->format, width, height, av_format, SWS_POINT);
  const bool ok =
      out.get() != nullptr && sws != nullptr &&
      sws_scale(sws, source->data, source->linesize, 0, source->height, out.get()->data, out.get()->linesize) > 0;
  // The scaler is a raw pointer, so it is freed before the check that may throw; freeing null does
  // nothing. The frame is released by its holder if the throw happens.
  sws_freeContext(sws);
  if (!ok) throw EVqVideoDecoder(std::string(who) + ": cannot convert the picture");
  return out.release();
}

// Makes a separate copy of the pixels, so the stored reference stays intact when the picture it
// came from is handed on, converted or freed. The caller owns the result.
AVFrame* CloneFrame(const AVFrame* source) {
  AVFrame* copy = CreateAndAllocFrame(source->width, source->height, source->format);
  if (copy == nullptr || av_frame_copy(copy, source) < 0) {
    av_frame_free(&copy);
    throw EVqVideoDecoder("Imaging library: no memory for the reference picture");
  }
  return copy;
}

// An empty buffer is an error, not a request for defaults. The defaults in the config functions
// cover only single keys that the document lacks.
IVqDataPtr ReadParams(TCVqMemBuffer params, const char* who) {
  if (params.FData == nullptr || params.FSize == 0) throw EVqVideoDecoder(std::string(who) + ": no parameters");
  return CreateVqDataFromBuffer(params.FData, static_cast<size_t>(params.FSize));
}

// ---- Decoder --------------------------------------------------------------------------------

struct TLibDecoder {
  TVqVideoFormat Format = vfNone;
  // The format delivered to the caller. The reference stays in YUYV whatever is set here.
  int32_t AVFormat = AV_PIX_FMT_YUYV422;
  int32_t ScaleDown = 1;
  AVFrameHolder Reference;  // the last reference picture of a differential stream, YUYV
};

// The handle carries no type, so the cast is right only for one that came from
// vqlib_decoder_create; null is reported by an exception.
TLibDecoder* CastDecoder(TCVqVideoDecoder decoder) {
  if (decoder == nullptr) throw EVqVideoDecoder("Imaging library: no decoder");
  return static_cast<TLibDecoder*>(decoder);
}

// The YUYV picture of one frame; a differential frame is rebuilt on the reference.
AVFrame* DecodeNative(TLibDecoder& d, const uint8_t* data, size_t size) {
  const TVqNativeFrame frame = ParseNativeFrame(data, size);
  const TVqNativeHeader& h = frame.Header;
  // A decoder handles one format for its whole life; a frame of another format is refused before
  // its payload is touched or the reference changes.
  if (h.Format != d.Format) RaiseDecoderInvalidVideoFormat(h.Format);
  const uint8_t* payload = data + frame.ElementaryOffset;
  const size_t length = frame.ElementaryLength;
  if (h.Format == vfRAWIMAGE) {
    // YUYV stores two pixels in 4 bytes, so an odd width is rounded up to a full pair: width 5
    // gives 3 pairs and 12 bytes, width 640 gives 1280.
    const size_t row = static_cast<size_t>((h.Width + 1) / 2) * 4;
    if (length != row * h.Height) throw EVqVideoDecoder("Native frame: raw picture data size does not match its size");
    AVFrameHolder out(
        CreateAndAllocFrame(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), AV_PIX_FMT_YUYV422));
    if (out.get() == nullptr) throw EVqVideoDecoder("Native frame: no memory for the picture");
    for (uint32_t y = 0; y < h.Height; ++y) {
      // Rows are copied one by one because the frame's lines may be padded while the payload's are
      // not.
      std::copy_n(payload + row * y, row, out.get()->data[0] + static_cast<ptrdiff_t>(y) * out.get()->linesize[0]);
    }
    return out.release();
  }
  AVFrameHolder picture(DecodeJpegToYUYV(payload, length, h.Width, h.Height));
  if (!IsDiffFormat(h.Format)) return picture.release();
  // For type 1 the JPEG holds a difference, so it means nothing without a reference of exactly the
  // same size. The sum is written over the decoded difference, which makes picture the finished
  // image from here on.
  if (h.FrameType == 1) {
    const AVFrame* ref = d.Reference.get();
    if (ref == nullptr || ref->width != picture.get()->width || ref->height != picture.get()->height) {
      throw EVqVideoDecoder("MJPEG-DIFF: predicted frame without its reference picture");
    }
    ApplyDiffResidual(ref, picture.get(), picture.get());
  }
  // This has to follow the rebuilding step, so that the finished picture is stored and not the
  // difference. A predicted frame not marked as reference leaves the stored one alone, so losing
  // such a frame does not affect later ones.
  if (h.FrameType == 0 || h.Reference) d.Reference.reset(CloneFrame(picture.get()));
  return picture.release();
}

// ---- Encoder --------------------------------------------------------------------------------

struct TLibEncoder {
  TVqVideoFormat Format = vfNone;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Quality = 75;
  int32_t IFrameInterval = 25;
  int32_t RPFrameInterval = 1000;
  // Counts frames from the last key: 1 right after a key, then one more per frame. It also serves
  // as the sequence number of predicted frames.
  uint32_t SinceKey = 0;
  // Counts the frames sent since the last reference; a reference sets it back to 0.
  uint32_t SinceReference = 0;
  AVFrameHolder Reference;  // the picture as the decoder rebuilds it
};

TLibEncoder* CastEncoder(TCVqVideoEncoder encoder) {
  if (encoder == nullptr) throw EVqVideoEncoder("Imaging library: no encoder");
  return static_cast<TLibEncoder*>(encoder);
}

// Negative sides become 0, which vqlib_encoder_process takes to mean the source picture's own
// size.
int32_t ClampSide(int32_t side) { return std::clamp(side, 0, static_cast<int32_t>(kNativeMaxSide)); }

void EmitFrame(void* out_mem, TVqNativeHeader header, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> frame = BuildNativeFrame(header, payload.data(), payload.size());
  DLL_IVqMemAllocator(out_mem, frame.data(), static_cast<int32_t>(frame.size()));
}

TVqFrameInfo FrameInfo(const uint8_t* data, size_t size) {
  const TVqNativeFrame frame = ParseNativeFrame(data, size);
  TVqFrameInfo info;
  info.Width = static_cast<int32_t>(frame.Header.Width);
  info.Height = static_cast<int32_t>(frame.Header.Height);
  info.VideoFormat = frame.Header.Format;
  info.FrameType = frame.Header.FrameType;
  info.ReferenceFrame = frame.Header.Reference;
  info.ElementaryOffset = frame.ElementaryOffset;
  info.ElementaryLength = frame.ElementaryLength;
  return info;
}

// Bytes that are not a layered native frame have no layers.
int32_t LayerCount(TCVqMemBuffer buffer) {
  const auto* data = static_cast<const uint8_t*>(buffer.FData);
  if (!IsNativeFrame(data, static_cast<size_t>(buffer.FSize))) return 0;
  return static_cast<int32_t>(ParseNativeFrame(data, static_cast<size_t>(buffer.FSize)).Header.LayerCount);
}

// The caller must size the array from the layer count first. A count that differs from the frame's
// actual layers throws before anything is written.
void LayerSizes(TCVqMemBuffer buffer, int32_t* sizes, int32_t count) {
  const auto ranges = NativeLayerRanges(static_cast<const uint8_t*>(buffer.FData), static_cast<size_t>(buffer.FSize));
  if (static_cast<int32_t>(ranges.size()) != count) {
    throw EVqVideoDecoder("Native frame: has " + std::to_string(ranges.size()) + " layers, not " +
                          std::to_string(count));
  }
  for (int32_t i = 0; i < count; ++i) sizes[i] = static_cast<int32_t>(ranges[static_cast<size_t>(i)].second);
}

void ComposeLayers(void* out_mem, const TCVqMemBuffer* layers, int32_t count) {
  std::vector<std::pair<const uint8_t*, size_t>> parts;
  for (int32_t i = 0; i < count; ++i) {
    parts.emplace_back(static_cast<const uint8_t*>(layers[i].FData), static_cast<size_t>(layers[i].FSize));
  }
  const std::vector<uint8_t> joined = ComposeNativeLayers(parts);
  DLL_IVqMemAllocator(out_mem, joined.data(), static_cast<int32_t>(joined.size()));
}

// Each range is an offset from the start of the buffer and a length. At most four layers are
// delivered; with fewer, the remaining outputs are not touched.
void DecomposeLayers(TCVqMemBuffer buffer, void* out_mems[4]) {
  const auto* data = static_cast<const uint8_t*>(buffer.FData);
  const auto ranges = NativeLayerRanges(data, static_cast<size_t>(buffer.FSize));
  for (size_t i = 0; i < ranges.size() && i < 4; ++i) {
    DLL_IVqMemAllocator(out_mems[i], data + ranges[i].first, static_cast<int32_t>(ranges[i].second));
  }
}

}  // namespace

TCVqVideoDecoder vqlib_decoder_create(TVqVideoFormat format) {
  // The range test relies on the numeric order of the enumerators, so a format inserted between
  // these two would be accepted. MPEG-4 and H.264 lie in the range but belong to the FFmpeg
  // decoders.
  if (format < vfOLDMJPEG || format > vfSTDMJPEGDIFF || format == vfMPEG4_ || format == vfH264_) {
    RaiseDecoderInvalidVideoFormat(format);
  }
  auto* decoder = new TLibDecoder;
  decoder->Format = format;
  return decoder;
}

void vqlib_decoder_config(TCVqVideoDecoder decoder, TCVqMemBuffer params) {
  TLibDecoder* d = CastDecoder(decoder);
  const IVqDataPtr doc = ReadParams(params, "Imaging decoder");
  const int32_t scale_down = doc->ReadInteger("ScaleDown", 1);
  if (scale_down != 1 && scale_down != 2 && scale_down != 4 && scale_down != 8) {
    throw EVqVideoDecoder("Imaging decoder: invalid scale-down " + std::to_string(scale_down));
  }
  // Both values are checked before either is stored, so a refused configuration leaves the decoder
  // with its previous settings. The reference picture is not reset here.
  const int32_t av_format = VqPixelFormatToAVPixelFormat(doc->ReadInteger("PixelFormat", pfYUYV422), false);
  if (av_format < 0) throw EVqVideoDecoder("Imaging decoder: unsupported pixel format");
  d->ScaleDown = scale_down;
  d->AVFormat = av_format;
}

// Lets decoding start at a predicted frame by supplying its reference from outside. An image
// without a picture clears the reference, after which predicted frames fail until a key frame
// arrives. The size is not checked here; DecodeNative compares it with the frame.
void vqlib_decoder_setBaseImage(TCVqVideoDecoder decoder, TCVqImage image) {
  TLibDecoder* d = CastDecoder(decoder);
  const AVFrame* source = vqlib_vqimage_get_avframe(image);
  if (source == nullptr || source->data[0] == nullptr) {
    d->Reference.reset();
    return;
  }
  d->Reference.reset(Convert(source, source->width, source->height, AV_PIX_FMT_YUYV422, "Imaging decoder"));
}

void vqlib_decoder_process(TCVqVideoDecoder* decoder, TCVqImage image, const uint8_t* data, size_t size) {
  if (decoder == nullptr) throw EVqVideoDecoder("Imaging library: no decoder");
  TLibDecoder* d = CastDecoder(*decoder);
  // Decoding runs at full size in YUYV and updates the reference. Scaling comes afterwards and
  // touches only the delivered picture, so the reference still matches the next difference.
  AVFrameHolder picture(DecodeNative(*d, data, size));
  const AVFrame* p = picture.get();
  if (d->AVFormat != p->format || d->ScaleDown != 1) {
    const int w = std::max(1, p->width / d->ScaleDown), h = std::max(1, p->height / d->ScaleDown);
    // Convert finishes reading from p before reset frees the frame it points to; p must not be
    // used after this line.
    picture.reset(Convert(p, w, h, d->AVFormat, "Imaging decoder"));
  }
  vqlib_vqimage_take_picture(image, picture.get());
}

// Clears the caller's handle after deleting, so a second call finds null, and deleting null does
// nothing.
void vqlib_decoder_destroy(TCVqVideoDecoder* decoder) {
  if (decoder == nullptr) return;
  delete static_cast<TLibDecoder*>(*decoder);
  *decoder = nullptr;
}

// Encoding covers fewer formats than decoding: plain and differential standard MJPEG. The new
// encoder holds defaults until vqlib_encoder_config is called.
TCVqVideoEncoder vqlib_encoder_create(TVqVideoFormat format) {
  if (format != vfSTDMJPEG && format != vfSTDMJPEGDIFF) {
    throw EVqVideoEncoder("Imaging encoder: format " + std::to_string(format) + " cannot be encoded");
  }
  auto* encoder = new TLibEncoder;
  encoder->Format = format;
  return encoder;
}

void vqlib_encoder_config(TCVqVideoEncoder encoder, TCVqMemBuffer params) {
  TLibEncoder* e = CastEncoder(encoder);
  const IVqDataPtr doc = ReadParams(params, "Imaging encoder");
  e->Width = ClampSide(doc->ReadInteger("Width", 0));
  e->Height = ClampSide(doc->ReadInteger("Height", 0));
  if (e->Format == vfSTDMJPEG) {
    // Out-of-range values are pulled in, not refused: 0 becomes 1 and 150 becomes 100. The plain
    // format has no intervals or reference, so its setup ends here.
    e->Quality = std::clamp(doc->ReadInteger("Quality ", 75), 1, 100);
    return;
  }
  e->Quality = std::clamp(doc->ReadInteger("JPEGQuality", 75), 1, 100);
  const int32_t bits = doc->ReadInteger("Bits", 16);
  if (bits != 16) throw EVqVideoEncoder("Imaging encoder: " + std::to_string(bits) + " bits per pixel not supported");
  e->IFrameInterval = std::max(1, doc->ReadInteger("IFrameInterval", 25));
  e->RPFrameInterval = std::max(1, doc->ReadInteger("RPFrameInterval", 1000));
  // Dropping the reference makes the next frame a key, so differences are not taken across a
  // change of size or quality.
  e->SinceKey = 0;
  e->SinceReference = 0;
  e->Reference.reset();
}

void vqlib_encoder_process(TCVqVideoEncoder encoder, void* out_mem, TCVqImage image, int32_t request) {
  TLibEncoder* e = CastEncoder(encoder);
  const AVFrame* source = vqlib_vqimage_get_avframe(image);
  if (source == nullptr || source->data[0] == nullptr) throw EVqVideoEncoder("Imaging encoder: the image is empty");
  const int w = e->Width > 0 ? e->Width : source->width;
  const int h = e->Height > 0 ? e->Height : source->height;
  AVFrameHolder picture;
  // Both JPEG and difference coding work on YUYV at the target size. The converted copy is held by
  // picture until the function returns, which keeps source valid.
  if (source->format != AV_PIX_FMT_YUYV422 || source->width != w || source->height != h) {
    picture.reset(Convert(source, w, h, AV_PIX_FMT_YUYV422, "Imaging encoder"));
    source = picture.get();
  }
  TVqNativeHeader header;
  header.Width = static_cast<uint32_t>(w);
  header.Height = static_cast<uint32_t>(h);
  header.Format = e->Format;
  header.Quality = static_cast<uint32_t>(e->Quality);
  if (e->Format == vfSTDMJPEG) {
    // Every frame of this format stands alone; the flag merely echoes the request.
    header.Reference = request != 0;
    EmitFrame(out_mem, header, EncodeYUYVToJpeg(source, e->Quality));
    return;
  }

  const AVFrame* ref = e->Reference.get();
  // A key is needed when there is no reference to subtract, when its size no longer fits, or when
  // the interval is used up. With IFrameInterval 25 the count is 1 after a key and reaches 25 at
  // the 25th frame after it, which becomes the next key.
  const bool key =
      ref == nullptr || ref->width != w || ref->height != h || e->SinceKey >= static_cast<uint32_t>(e->IFrameInterval);
  // The + 1 counts the present frame. With RPFrameInterval 5, frame 4 after a key tests 3 + 1 and
  // stays unreferenced, while frame 5 tests 4 + 1 and becomes a reference.
  const bool reference = key || request != 0 || e->SinceReference + 1 >= static_cast<uint32_t>(e->RPFrameInterval);
  header.FrameType = key ? 0 : 1;
  header.Reference = reference;
  header.Sequence = key ? 0 : e->SinceKey;
  std::vector<uint8_t> payload;
  if (key) {
    payload = EncodeYUYVToJpeg(source, e->Quality);
  } else {
    AVFrameHolder residual(CreateAndAllocFrame(w, h, AV_PIX_FMT_YUYV422));
    if (residual.get() == nullptr) throw EVqVideoEncoder("Imaging encoder: no memory for the difference picture");
    // The difference is taken from the last reference, not from the previous frame, which is why
    // frames between references do not depend on one another.
    MakeDiffResidual(source, ref, residual.get());
    payload = EncodeYUYVToJpeg(residual.get(), e->Quality);
  }
  if (reference) {
    // The reference as the decoder will rebuild it, so later differences correct its error.
    AVFrameHolder rebuilt(DecodeJpegToYUYV(payload.data(), payload.size(), header.Width, header.Height));
    // The rebuilt difference is added to the old reference, repeating what DecodeNative does. ref
    // points into e->Reference, so this must happen before the reset below frees it.
    if (!key) ApplyDiffResidual(ref, rebuilt.get(), rebuilt.get());
    e->Reference.reset(rebuilt.release());
  }
  EmitFrame(out_mem, header, payload);
  // A key restarts at 1 and not 0, so the frame after it carries sequence 1 while the key itself
  // carries 0.
  e->SinceKey = key ? 1 : e->SinceKey + 1;
  e->SinceReference = reference ? 0 : e->SinceReference + 1;
}

void vqlib_encoder_destroy(TCVqVideoEncoder* encoder) {
  if (encoder == nullptr) return;
  delete static_cast<TLibEncoder*>(*encoder);
  *encoder = nullptr;
}

// The frame and layer helpers are local to this source file, so this table is how other code
// reaches them. CorvaneDecodeImage comes from the codec layer above, which itself calls back into
// the decoder functions here.
TVqImagingCalls ImagingLibraryCalls() {
  TVqImagingCalls calls;
  calls.vqimage_create = vqlib_vqimage_create;
  calls.vqimage_create_avframe = vqlib_vqimage_create_avframe;
  calls.vqimage_get_avframe = vqlib_vqimage_get_avframe;
  calls.vqimage_saveToVqMem = vqlib_vqimage_saveToVqMem;
  calls.vqimage_loadFromVqMem = vqlib_vqimage_loadFromVqMem;
  calls.vqimage_destroy = vqlib_vqimage_destroy;
  calls.getFrameInfo = FrameInfo;
  calls.getLayerCount = LayerCount;
  calls.getLayerSizes = LayerSizes;
  calls.composeFromLayers = ComposeLayers;
  calls.decomposeToLayers = DecomposeLayers;
  calls.CorvaneDecodeImage = CorvaneDecodeImage;
  return calls;
}

}  // namespace vq
