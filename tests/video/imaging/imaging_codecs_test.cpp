/*
 * Encodes small generated pictures, decodes them again, and checks the pictures, the header fields
 * and the refusals on the way. The path is picture, encoder, native frame (a 112-byte header and a
 * payload), then parser or decoder. The round-trip tests compare the result with the source sample
 * by sample, while the header tests read or overwrite words at fixed byte offsets. The
 * differential tests depend on call order, because a predicted frame decodes only after its
 * reference picture has been decoded or set. Each test builds its own codec objects, so the
 * process-wide FFmpeg log level is the one setting they share.
 */
#include "video/imaging/imaging_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "data/vq_data.h"
#include "support/expect_raise.h"
#include "video/encode/h26x_video_encoder.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/frame_info.h"
#include "video/imaging/native_frame.h"

namespace vq {
namespace {

using testing::Raises;

// The comma operator makes this initializer call av_log_set_level before the tests run and then
// yield 0. The constant exists only to carry that call.
const int kImagingCodecsQuietCodecs = (av_log_set_level(AV_LOG_ERROR), 0);

// A smooth YUYV picture that moves with the index (JPEG keeps smooth content well).
IVqImagePtr Picture(int w, int h, int index) {
  // The width must be even, since samples are written in pairs of pixels. The modulo terms keep
  // luma in 64 to 191, the second byte in 96 to 159 and the fourth in 97 to 160, so no cast wraps.
  // With index 1 the first pair of row 0 has x = 3, which gives luma 64 + 3 / 4 = 64 and 64 + 4 /
  // 4 = 65.
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfYUYV422, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image->GetPtrOfPixelRow(y);
    for (int pair = 0; pair < w / 2; ++pair) {
      const int x = 2 * pair + index * 3;
      row[pair * 4] = static_cast<uint8_t>(64 + (x + y) / 4 % 128);
      row[pair * 4 + 1] = static_cast<uint8_t>(96 + (y + index) / 8 % 64);
      row[pair * 4 + 2] = static_cast<uint8_t>(64 + (x + 1 + y) / 4 % 128);
      row[pair * 4 + 3] = static_cast<uint8_t>(160 - x / 8 % 64);
    }
  }
  return image;
}

// Both figures run over all bytes of a row, so luma and chroma count alike.
struct Error {
  double mean = 0;
  int max = 0;
};

// Sample differences of two YUYV pictures of one size.
Error Compare(const IVqImagePtr& a, const IVqImagePtr& b) {
  // A function that returns a value can't use ASSERT, so a size mismatch is recorded and the loop
  // still runs. The loop takes its bounds from the first picture, so the second must be at least
  // as large.
  EXPECT_EQ(a->GetWidth(), b->GetWidth());
  EXPECT_EQ(a->GetHeight(), b->GetHeight());
  Error e;
  int64_t sum = 0, count = 0;
  for (int y = 0; y < a->GetHeight(); ++y) {
    const uint8_t* pa = a->GetPtrOfPixelRow(y);
    const uint8_t* pb = b->GetPtrOfPixelRow(y);
    for (int x = 0; x < a->GetWidth() * 2; ++x) {
      // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and counts as 2
      // instead of wrapping to 254.
      const int d = std::abs(pa[x] - pb[x]);
      sum += d;
      e.max = std::max(e.max, d);
      ++count;
    }
  }
  e.mean = static_cast<double>(sum) / static_cast<double>(count);
  return e;
}

// Reads four bytes at a byte offset, in the machine's own byte order. memcpy makes any alignment
// acceptable, but the caller must keep offset + 4 within the frame.
uint32_t HeaderWord(const IVqMemPtr& frame, size_t offset) {
  uint32_t v;
  std::memcpy(&v, frame->GetMemory() + offset, 4);
  return v;
}

TEST(NativeFrame, StandardJpegFramesPassTheMJPEGHeaderTestAndInspect) {
  const IVqMemPtr frame = CorvaneEncodeImage(Picture(64, 48, 0), 80);
  EXPECT_TRUE(IsSTDJPEG(frame));
  EXPECT_EQ(HeaderWord(frame, 8), 112u);
  const TVqFrameInfoResult info = GetFrameInfo(frame);
  EXPECT_EQ(info.Info.VideoFormat, vfSTDMJPEG);
  EXPECT_EQ(info.Info.Width, 64);
  EXPECT_EQ(info.Info.Height, 48);
  EXPECT_EQ(info.Info.FrameType, 0);
  // The elementary frame is the payload without the header. A wrong size ends the test here,
  // before the next lines index into the data.
  ASSERT_EQ(info.ElementaryFrame->GetSize(), frame->GetSize() - 112);
  EXPECT_EQ(info.ElementaryFrame->GetMemory()[0], 0xFF);  // the JPEG's SOI
  EXPECT_EQ(info.ElementaryFrame->GetMemory()[1], 0xD8);
  EXPECT_EQ(GetOriginalVideoImageSizeInPixels(frame), (TVqSize{64, 48}));
  // FFmpeg's MJPEG decoder reads the same frames (behind the 112-byte header).
  IVqImagePtr image = CreateMJPEGVideoDecoder(pfYUV420P, 1)->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetWidth(), 64);
}

TEST(NativeFrame, DamagedHeadersAreRefusedByName) {
  // One good frame serves all the cases. Each works on a fresh copy of it, so damage never adds up
  // and the expected message belongs to that case's change alone.
  const IVqMemPtr good = CorvaneEncodeImage(Picture(32, 16, 0), 80);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // The lambdas below hold this helper by reference, which works because the table is used only
  // inside this test. The offsets are bytes: 16 and 20 are the sides, 28 is the layer count, and
  // the layer sizes start at 32.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const Case cases[] = {
      {"short", [](std::vector<uint8_t>& b) { b.resize(111); }, "shorter than its header"},
      {"version", [&](std::vector<uint8_t>& b) { put32(b, 0, 3); }, "unknown version"},
      {"mark", [](std::vector<uint8_t>& b) { b[4] = 'X'; }, "no CVNF mark"},
      {"header size", [&](std::vector<uint8_t>& b) { put32(b, 8, 113); }, "header size"},
      {"payload longer", [&](std::vector<uint8_t>& b) { put32(b, 12, 0xFFFFFFF0u); }, "payload size"},
      {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(0); }, "payload size"},
      {"zero width", [&](std::vector<uint8_t>& b) { put32(b, 16, 0); }, "out of range"},
      {"huge",
       [&](std::vector<uint8_t>& b) {
         // Both sides are raised together. The expected text differs from the zero-width one, so
         // 16384 must get past the range check and be stopped by a separate size limit.
         put32(b, 16, 16384);
         put32(b, 20, 16384);
       },
       "larger than 8K"},
      {"format", [](std::vector<uint8_t>& b) { b[24] = 8; }, "not a native format"},
      {"frame type", [](std::vector<uint8_t>& b) { b[26] = 2; }, "frame type"},
      {"flags", [](std::vector<uint8_t>& b) { b[27] = 4; }, "unknown flags"},
      {"one layer", [&](std::vector<uint8_t>& b) { put32(b, 28, 1); }, "layer count"},
      {"five layers", [&](std::vector<uint8_t>& b) { put32(b, 28, 5); }, "layer count"},
      {"layers past the end",
       [&](std::vector<uint8_t>& b) {
         // The count has to be a valid one, here 2, or the layer count check would refuse the
         // frame before the oversized first layer is looked at.
         put32(b, 28, 2);
         put32(b, 32, 0x7FFFFFFF);
       },
       "runs past"},
      {"unused layer size", [&](std::vector<uint8_t>& b) { put32(b, 36, 7); }, "unused layer"},
      {"reserved", [](std::vector<uint8_t>& b) { b[100] = 1; }, "reserved bytes"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(good->GetMemory(), good->GetMemory() + good->GetSize());
    c.damage(bytes);
    EXPECT_TRUE(Raises<EVqVideoDecoder>([&] { ParseNativeFrame(bytes.data(), bytes.size()); },
                                        [&](const EVqVideoDecoder& e) {
                                          // The text is searched for as a substring, so a message
                                          // may carry more detail around it. The case name is
                                          // printed on failure because all cases share these
                                          // lines.
                                          EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                                              << c.name << ": " << e.what();
                                        }))
        << c.name;
    // Through the codec objects a damaged frame is a decoder error, never a picture.
    EXPECT_THROW(CorvaneDecodeImage(CreateVqMemFrom(bytes.data(), bytes.size()), rt0, pfYUYV422, 1), EVqVideoDecoder)
        << c.name;
  }
  // At 200 bytes the block is longer than the header, so it has to be refused for its contents and
  // not for its length.
  const uint8_t garbage[200] = {};
  EXPECT_THROW(GetFrameInfo(garbage, sizeof garbage), EVqVideoDecoder);
  EXPECT_TRUE(
      Raises<EVqVideoDecoder>([] { CreateVqVideoDecoder(CreateVqMem(), pfYUYV422, 1); },
                              [](const EVqVideoDecoder& e) { EXPECT_STREQ(e.what(), "DecodeImage: Invalid frame"); }));
}

TEST(ImagingCodecs, MJPEGRoundTripAtEveryOutputFormatAndScale) {
  const IVqImagePtr source = Picture(128, 64, 1);
  const IVqMemPtr frame = CorvaneEncodeImage(source, 90);
  const IVqImagePtr back = CorvaneDecodeImage(frame, rt0, pfYUYV422, 1);
  // A null picture must stop the test here, since Compare dereferences both pictures.
  ASSERT_NE(back, nullptr);
  const Error e = Compare(source, back);
  EXPECT_LT(e.mean, 1.5);
  EXPECT_LE(e.max, 12);

  // The delivered format can differ from the one asked for. Requests for pfYUV420P and pfNV12 come
  // back as pfYUYV422, while pfRGB32 and pfUYVY422 are delivered as asked.
  struct Case {
    TVqPixelFormat asked, delivered;
    int scale_down;
  };
  for (const Case& c : {Case{pfYUV420P, pfYUYV422, 1}, Case{pfNV12, pfYUYV422, 2}, Case{pfRGB32, pfRGB32, 4},
                        Case{pfUYVY422, pfUYVY422, 8}}) {
    const IVqImagePtr image = CorvaneDecodeImage(frame, rt0, c.asked, c.scale_down);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetPixelFormat(), c.delivered) << c.asked;
    // The scale divides both sides: at 8 the 128x64 source comes back as 16x8.
    EXPECT_EQ(image->GetWidth(), 128 / c.scale_down) << c.asked;
    EXPECT_EQ(image->GetHeight(), 64 / c.scale_down) << c.asked;
  }
}

TEST(ImagingCodecs, PackedPicturesComeTurnedOthersDoNot) {
  const IVqMemPtr frame = CorvaneEncodeImage(Picture(64, 32, 0), 90);
  const IVqImagePtr turned = CorvaneDecodeImage(frame, rt90, pfNV12, 1);
  ASSERT_NE(turned, nullptr);
  EXPECT_EQ(turned->GetPixelFormat(), pfYUYV422);
  // A quarter turn swaps the sides, so 64x32 becomes 32x64, and the picture reports rt90 as
  // already applied.
  EXPECT_EQ(turned->GetWidth(), 32);
  EXPECT_EQ(turned->GetHeight(), 64);
  EXPECT_EQ(turned->GetRotateType(), rt90);
  // The same request in pfRGB32 keeps its 64 columns and reports rt0. A caller must therefore read
  // GetRotateType to learn whether the turn is still to be done.
  const IVqImagePtr rgb = CorvaneDecodeImage(frame, rt90, pfRGB32, 1);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->GetWidth(), 64);
  EXPECT_EQ(rgb->GetRotateType(), rt0);
}

TEST(ImagingCodecs, DifferentialStreamDecodesWithinTheQualitysError) {
  const int w = 160, h = 96;
  IVqVideoEncoderPtr encoder = CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(w, h, 85);
  EXPECT_EQ(encoder->GetVideoFormat(), vfSTDMJPEGDIFF);
  IVqVideoDecoderPtr decoder;
  Error key_error;
  // Sixty frames take in three key frames, at 0, 25 and 50, with runs of predicted frames after
  // each.
  for (int i = 0; i < 60; ++i) {
    const IVqImagePtr source = Picture(w, h, i);
    const TVqVideoEncodeFrameResult r = encoder->EncodeFrame(source, 0, frUnreferencedFrame);
    const bool key = i % 25 == 0;
    ASSERT_EQ(r.FrameType, key ? 0 : 1) << "frame " << i;
    // Unreferenced frames are requested throughout, yet a key frame has to be reported as
    // referenced because the frames after it build on it.
    EXPECT_EQ(r.FrameReference, key ? frReferencedFrame : frUnreferencedFrame) << "frame " << i;
    // The decoder is made from the first frame and then kept, since it holds the reference picture
    // that predicted frames are added to. A new one for each frame would have none.
    if (decoder == nullptr) decoder = CreateVqVideoDecoder(r.CompressedFrame, pfYUYV422, 1);
    const IVqImagePtr back = decoder->DecodeFrame(r.CompressedFrame, rt0, nullptr);
    ASSERT_NE(back, nullptr) << "frame " << i;
    const Error e = Compare(source, back);
    // Frame 0 sets the limits for the whole stream. A key error of mean 0.5 and max 3, for
    // example, would allow 2.0 and 8. The limits don't grow with the index, so errors must not
    // pile up from frame to frame.
    if (i == 0) key_error = e;
    // A difference is coded at half scale: twice the key frame's error, and one for rounding.
    EXPECT_LE(e.mean, 2 * key_error.mean + 1) << "frame " << i;
    EXPECT_LE(e.max, 2 * key_error.max + 2) << "frame " << i;
  }
}

TEST(ImagingCodecs, PredictedFramesNeedTheirReference) {
  IVqVideoEncoderPtr encoder = CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(64, 32, 80);
  const auto key = encoder->EncodeFrame(Picture(64, 32, 0), 0, frUnreferencedFrame);
  const auto predicted = encoder->EncodeFrame(Picture(64, 32, 1), 0, frUnreferencedFrame);
  ASSERT_EQ(predicted.FrameType, 1);
  // Without a reference picture there is nothing to add the difference to: no picture.
  EXPECT_EQ(CorvaneDecodeImage(predicted.CompressedFrame, rt0, pfYUYV422, 1), nullptr);
  // A base picture given from outside (the frame object's decoded key frame) serves.
  const IVqImagePtr base = CorvaneDecodeImage(key.CompressedFrame, rt0, pfYUYV422, 1);
  // SetBaseImage is reached through this interface, hence the cast, which gives null if the
  // decoder doesn't implement it. The decoder is new and has not seen the key frame.
  auto decoder =
      std::dynamic_pointer_cast<IVqZKVVideoDecoder>(CreateVqVideoDecoder(predicted.CompressedFrame, pfYUYV422, 1));
  ASSERT_NE(decoder, nullptr);
  // The base has to be in place before DecodeFrame, because the difference is added to it during
  // that call.
  decoder->SetBaseImage(base);
  const IVqImagePtr back = decoder->DecodeFrame(predicted.CompressedFrame, rt0, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_LT(Compare(Picture(64, 32, 1), back).mean, 3);
}

TEST(ImagingCodecs, AStoredReferenceIsNotAskedForAgainUntilTheLibraryMakesOne) {
  IVqVideoEncoderPtr encoder = CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(64, 32, 60);
  struct Step {
    int frame;
    bool asked;
    TVqFrameReference reference;
  };
  // Steps must be in ascending frame order, as the encoder can't go back. At frame 2 the request
  // is turned down, because the reference made at frame 1 still stands.
  std::vector<Step> expected = {{0, false, frReferencedFrame},    // key frame, unasked
                                {1, true, frReferencedFrame},     // asked: a reference P-frame
                                {2, true, frUnreferencedFrame},   // asked again: nothing asked of the library
                                {3, false, frUnreferencedFrame},  // ...
                                {25, false, frReferencedFrame},   // the library's own key frame
                                {26, true, frReferencedFrame}};   // so asking works again
  int index = 0;
  for (const Step& s : expected) {
    // Frames between two steps are encoded unasked to move the encoder on. After the step for
    // frame 3 the index is 4, so 4 to 24 are encoded here and the step itself encodes 25, the next
    // key frame.
    for (; index < s.frame; ++index) encoder->EncodeFrame(Picture(64, 32, index), 0, frUnreferencedFrame);
    const auto r = encoder->EncodeFrame(Picture(64, 32, index++), 0, s.asked ? frReferencedFrame : frUnreferencedFrame);
    EXPECT_EQ(r.FrameReference, s.reference) << "frame " << s.frame;
    // ToStore follows the request and not the outcome: at frame 2 it is true although the frame is
    // unreferenced.
    EXPECT_EQ(r.ToStore, s.asked) << "frame " << s.frame;
  }
}

TEST(ImagingCodecs, ParameterItemsAreReadByTheirExactNamesAndClamped) {
  // Goes through the whole path, from parameter items to encoder to one coded frame, and reads the
  // quality back from the header. It thus shows the value really used, after defaults and
  // clamping.
  auto quality_of = [](TVqVideoFormat format, const std::vector<std::pair<const char*, int32_t>>& items) {
    IVqDataPtr params = CreateVqData();
    for (const auto& [name, value] : items) params->WriteInteger(name, value);
    const auto r = CreateVqVideoEncoder(format, params)->EncodeFrame(Picture(32, 16, 0), 0, frUnreferencedFrame);
    return HeaderWord(r.CompressedFrame, 48);  // the quality the frame was coded at
  };
  EXPECT_EQ(quality_of(vfSTDMJPEG, {{"Quality ", 37}}), 37u);
  // An unknown name is ignored without an error, so the default of 75 applies.
  EXPECT_EQ(quality_of(vfSTDMJPEG, {{"Quality", 37}}), 75u) << "without the blank it is not the quality item";
  // Out-of-range values move to the nearest end of 1 to 100 and don't throw: -20 becomes 1 and
  // 5000 becomes 100.
  EXPECT_EQ(quality_of(vfSTDMJPEG, {{"Quality ", -20}}), 1u);
  EXPECT_EQ(quality_of(vfSTDMJPEG, {{"Quality ", 5000}}), 100u);
  // The differential format reads its quality under another name, without a trailing blank. A Bits
  // value of 16 is accepted, while 12 is refused with an exception.
  EXPECT_EQ(quality_of(vfSTDMJPEGDIFF, {{"JPEGQuality", 44}, {"Bits", 16}}), 44u);
  EXPECT_THROW(quality_of(vfSTDMJPEGDIFF, {{"Bits", 12}}), EVqVideoEncoder);
  EXPECT_THROW(quality_of(vfMPEG4_, {}), EVqVideoEncoder);
  // The factories write the same items.
  const auto mjpeg = CreateVqVideoEncoder_STDMJPEG(32, 16, 21)->EncodeFrame(Picture(64, 64, 0), 0, frUnreferencedFrame);
  EXPECT_EQ(HeaderWord(mjpeg.CompressedFrame, 48), 21u);
  EXPECT_EQ(GetFrameInfo(mjpeg.CompressedFrame).Info.Width, 32) << "scaled to the configured size";
  const auto diff =
      CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(32, 16, 33)->EncodeFrame(Picture(32, 16, 0), 0, frUnreferencedFrame);
  EXPECT_EQ(HeaderWord(diff.CompressedFrame, 48), 33u);
}

TEST(ImagingCodecs, NativeH264FramesGoThroughFFmpegAndMustMatchTheirDecoder) {
  IVqH26xVideoEncoderPtr h264 = CreateH264VideoEncoder(64, 48, 200000, 30, 30, false);
  // This must come before EncodeFrame. The test needs the bare H.264 stream, since
  // BuildNativeFrame puts the header on it below.
  h264->DoNotPackOutputFrame();
  IVqImagePtr picture = Picture(64, 48, 0);
  const IVqMemPtr elementary = h264->EncodeFrame(picture, 0, frUnreferencedFrame).CompressedFrame;
  TVqNativeHeader header;
  header.Width = 64;
  header.Height = 48;
  header.Format = vfH264_;
  const auto bytes = BuildNativeFrame(header, elementary->GetMemory(), elementary->GetSize());
  const IVqMemPtr frame = CreateVqMemFrom(bytes.data(), bytes.size());
  IVqVideoDecoderPtr decoder = CreateVqVideoDecoder(frame, pfYUV420P, 1);
  EXPECT_EQ(decoder->GetVideoFormat(), vfH264_);
  const IVqImagePtr image = decoder->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetWidth(), 64);

  // The payload stays the same and only the format field changes, so the refusal comes from
  // comparing that field with the format the decoder was created for.
  header.Format = vfMPEG4_;
  const auto other = BuildNativeFrame(header, elementary->GetMemory(), elementary->GetSize());
  EXPECT_TRUE(
      Raises<EVqVideoDecoder>([&] { decoder->DecodeFrame(CreateVqMemFrom(other.data(), other.size()), rt0, nullptr); },
                              [](const EVqVideoDecoder& e) { EXPECT_STREQ(e.what(), "Invalid video format: 5"); }));
}

TEST(ImagingCodecs, LayersJoinAndSplitBackToTheSameBytes) {
  // One picture at three qualities gives frames that share their dimensions but differ in content,
  // so layers returned in the wrong order would be noticed.
  const IVqMemPtr a = CorvaneEncodeImage(Picture(64, 32, 0), 90);
  const IVqMemPtr b = CorvaneEncodeImage(Picture(64, 32, 0), 30);
  const IVqMemPtr c = CorvaneEncodeImage(Picture(64, 32, 0), 10);
  // A plain frame counts as one layer, although a stored layer count of 1 is refused as damage.
  EXPECT_EQ(GetLayerCount(a), 1);
  EXPECT_EQ(GetLayerSizes(a), std::vector<int32_t>{static_cast<int32_t>(a->GetSize())});
  // The vectors compare pointers, so a plain frame must come back as the same object and not as a
  // copy.
  EXPECT_EQ(DecomposeToLayers(a), std::vector<IVqMemPtr>{a});

  const IVqMemPtr joined = ComposeFromLayers({a, b, c});
  EXPECT_EQ(GetLayerCount(joined), 3);
  EXPECT_EQ(GetLayerSizes(joined),
            (std::vector<int32_t>{static_cast<int32_t>(a->GetSize()), static_cast<int32_t>(b->GetSize()),
                                  static_cast<int32_t>(c->GetSize())}));
  const std::vector<IVqMemPtr> layers = DecomposeToLayers(joined);
  ASSERT_EQ(layers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const IVqMemPtr& want = i == 0 ? a : i == 1 ? b : c;
    ASSERT_EQ(layers[i]->GetSize(), want->GetSize());
    // The comparison covers the headers too, so splitting has to restore each layer's own header,
    // not just its payload.
    EXPECT_EQ(0, std::memcmp(layers[i]->GetMemory(), want->GetMemory(), want->GetSize())) << "layer " << i;
  }
  // The joined frame shows its first layer.
  EXPECT_EQ(GetFrameInfo(joined).ElementaryFrame->GetSize(), a->GetSize() - kNativeHeaderSize);
  ASSERT_NE(CorvaneDecodeImage(joined, rt0, pfYUYV422, 1), nullptr);
  // A layered header must repeat its first layer's fields.
  std::vector<uint8_t> altered(joined->GetMemory(), joined->GetMemory() + joined->GetSize());
  // Flipping the lowest bit turns 90 into 91, still a valid quality. The frame can then be refused
  // only because it no longer agrees with its first layer.
  altered[48] ^= 1;  // the quality
  EXPECT_THROW(GetFrameInfo(altered.data(), altered.size()), EVqVideoDecoder);
  // Five layers are too many, and in the next line a frame that already has layers can't itself
  // become a layer.
  EXPECT_THROW(ComposeFromLayers({a, b, c, a, b}), EVqVideoDecoder);
  EXPECT_THROW(ComposeFromLayers({a, joined}), EVqVideoDecoder);
}

TEST(ImagingCodecs, PicturesGoToAndFromBuffers) {
  const IVqImagePtr source = Picture(48, 20, 2);
  const IVqMemPtr saved = source->SaveToVqMem();
  // The samples alone take 48 * 20 * 2 = 1920 bytes, and the saved form must be larger because it
  // also describes the picture.
  ASSERT_GT(saved->GetSize(), 48u * 20 * 2);
  IVqImagePtr back = CreateVqImage(saved);
  ASSERT_EQ(back->GetPixelFormat(), pfYUYV422);
  EXPECT_EQ(Compare(source, back).max, 0);
  // Damaged buffers leave the picture empty.
  for (size_t cut : {size_t{0}, size_t{10}, saved->GetSize() - 1}) {
    IVqMemPtr damaged = CreateVqMemFrom(saved->GetMemory(), cut);
    IVqImagePtr image = CreateVqImage(damaged);
    EXPECT_EQ(image->GetPtr(), nullptr) << cut;
  }
}

}  // namespace
}  // namespace vq
