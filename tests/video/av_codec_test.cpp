/*
 * Tests a thin layer over FFmpeg's codec calls: how error codes become exceptions, one-time
 * initialisation, log routing, decoding and frame allocation. The decoding tests encode their own
 * packets with the test media helper, then allocate, check and open a context, and close and free
 * it at the end. Decoding is tried without and with a packet buffer that the caller keeps between
 * frames, and the second form is checked against the first.
 */
#include "video/av_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "support/log_capture.h"
#include "test_media.h"

namespace vq {
namespace {

TEST(AVCodec, CheckAVErrorRaisesThePartsClassesAndCodes) {
  EXPECT_NO_THROW(CheckAVError(0));
  struct Case {
    int32_t code;
    const char* class_name;
    int32_t kept;
    const char* message;
  };
  // Codes 12 and 22 get a class of their own and are kept as positive whichever sign came in,
  // while 5 and -5 keep their sign. Positive values raise too, so the result of a call that
  // returns a count on success cannot be passed straight to CheckAVError.
  const Case cases[] = {
      {-12, "EAVCodecNoMemory", 12, "AVCodec error: Not enough memory"},
      {12, "EAVCodecNoMemory", 12, "AVCodec error: Not enough memory"},
      {-22, "EAVCodecInvalidArgument", 22, "AVCodec error: Invalid argument"},
      {22, "EAVCodecInvalidArgument", 22, "AVCodec error: Invalid argument"},
      {-5, "EAVCodecError", -5, "AVCodec error code: -5"},
      {5, "EAVCodecError", 5, "AVCodec error code: 5"},
  };
  for (const auto& c : cases) {
    try {
      CheckAVError(c.code);
      FAIL() << c.code;
    } catch (const EAVCodecError& e) {
      EXPECT_STREQ(e.ClassName(), c.class_name) << c.code;
      EXPECT_EQ(e.ErrorCode(), c.kept) << c.code;
      EXPECT_STREQ(e.what(), c.message) << c.code;
    }
  }
  EXPECT_THROW(CheckAVAllocated(nullptr), EAVCodecNoMemory);
  int x = 0;
  EXPECT_NO_THROW(CheckAVAllocated(&x));
}

TEST(AVCodec, OpenAndCloseRefuseNullArguments) {
  EXPECT_EQ(AVCodecClose(nullptr), 0);
  AVCodecContext* ctx = avcodec_alloc_context(nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_THROW(AVCodecOpen(ctx, nullptr), EAVCodecInvalidArgument);
  EXPECT_THROW(AVCodecOpen(nullptr, avcodec_find_decoder(AV_CODEC_ID_H264)), EAVCodecInvalidArgument);
  avcodec_free_context(&ctx);
}

TEST(AVCodec, InitRunsItsWorkOnce) {
  // The first result is not checked because another test in the same process may have initialised
  // already; from the second call on the answer must be false.
  InitAVCodec();
  EXPECT_FALSE(InitAVCodec());
  EXPECT_FALSE(InitAVCodec());
}

// The packet handed to FFmpeg is a padded copy: a buffer of exactly the frame's size (the
// sanitizer build would report FFmpeg's reads past it otherwise).
TEST(AVCodec, FFmpegWarningsAndErrorsGoToTheDebugLogAndChatterIsDropped) {
  InitAVCodec();
  testing::LogCapture capture;
  av_log(nullptr, AV_LOG_ERROR, "broken %d\n", 7);
  av_log(nullptr, AV_LOG_WARNING, "odd\n");
  av_log(nullptr, AV_LOG_INFO, "frame I:1 Avg QP:20\n");
  EXPECT_EQ(capture.Count("FFmpeg error: broken 7"), 1);
  EXPECT_EQ(capture.Count("FFmpeg warning: odd"), 1);
  EXPECT_EQ(capture.Count("Avg QP"), 0);
}

TEST(AVCodec, DecodesFromAnExactlySizedBufferAndOpensContextsFromManyThreads) {
  testing::EncodeOptions o;
  auto packets = testing::EncodeFrames(o, testing::FlatLuma);
  ASSERT_FALSE(packets.empty());
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
      AVCodecContext* ctx = avcodec_alloc_context(codec);
      CheckAVAllocated(ctx);
      // With one thread the decoder holds back no pictures for frame threading, so each packet can
      // give its picture in the same call, as the final count demands.
      ctx->thread_count = 1;
      CheckAVError(avcodec_open(ctx, codec));
      for (const auto& p : packets) {
        auto exact = std::make_unique<uint8_t[]>(p.size());
        std::memcpy(exact.get(), p.data(), p.size());
        AVFrame* frame = av_frame_alloc();
        int32_t got = 0;
        if (avcodec_decode_video(ctx, frame, got, exact.get(), static_cast<int32_t>(p.size())) >= 0 && got == 1 &&
            frame->format != AV_PIX_FMT_NONE) {
          ++decoded;
        }
        FreeAndUnrefFrame(frame);
        EXPECT_EQ(frame, nullptr);
      }
      AVCodecClose(ctx);
      avcodec_free_context(&ctx);
    });
  }
  // The threads use packets and decoded by reference, so they must end before the total is read
  // and the locals go away. A failed decode shows up here as a shortfall: with 10 packets the
  // total must be 40.
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 4 * static_cast<int>(packets.size()));
}

// A decoder's kept input buffer: the pictures are those of a fresh copy per frame, the memory
// is the same from frame to frame while the frames fit, and a buffer someone still references
// is never written over.
TEST(AVCodec, AKeptPacketBufferDecodesAsFreshCopiesAndIsReusedOnlyWhileNoOneHoldsIt) {
  testing::EncodeOptions o;
  o.frames = 12;
  auto packets = testing::EncodeFrames(o, testing::FlatLuma);
  ASSERT_EQ(packets.size(), 12u);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  auto open = [&] {
    AVCodecContext* ctx = avcodec_alloc_context(codec);
    CheckAVAllocated(ctx);
    ctx->thread_count = 1;
    CheckAVError(avcodec_open(ctx, codec));
    return ctx;
  };
  AVCodecContext* kept_ctx = open();
  AVCodecContext* fresh_ctx = open();
  TVqPacketBuffer kept;
  const uint8_t* memory = nullptr;
  size_t capacity = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    AVFrameHolder a(av_frame_alloc()), b(av_frame_alloc());
    int32_t got_a = 0, got_b = 0;
    ASSERT_GE(avcodec_decode_video(kept_ctx, a.get(), got_a, p.data(), int32_t(p.size()), kept), 0) << i;
    // Both contexts get the packets in the same order, since a predicted frame decodes correctly
    // only after the frames it refers to.
    ASSERT_GE(avcodec_decode_video(fresh_ctx, b.get(), got_b, p.data(), int32_t(p.size())), 0) << i;
    ASSERT_EQ(got_a, 1);
    ASSERT_EQ(got_b, 1);
    // Rows are compared over the width alone, because linesize may add padding bytes that are not
    // part of the picture.
    for (int y = 0; y < a.get()->height; ++y) {
      ASSERT_EQ(std::memcmp(a.get()->data[0] + y * a.get()->linesize[0], b.get()->data[0] + y * b.get()->linesize[0],
                            size_t(a.get()->width)),
                0)
          << "frame " << i << " row " << y;
    }
    ASSERT_GE(kept.GetCapacity(), p.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    // Grown only for a frame larger than the buffer (the key frame comes first).
    if (memory != nullptr && p.size() + AV_INPUT_BUFFER_PADDING_SIZE <= capacity) {
      EXPECT_EQ(kept.GetMemory(), memory) << "frame " << i;
    }
    memory = kept.GetMemory();
    capacity = kept.GetCapacity();
  }
  // A reference held elsewhere: the next frame goes to other memory, the held bytes stay.
  AVPacket* packet = kept.Fill(packets[1].data(), int32_t(packets[1].size()));
  ASSERT_NE(packet, nullptr);
  // The extra reference stands for a decoder that keeps its input after the call. It also keeps
  // the block allocated, so the address cannot be handed out again and the pointer comparison
  // below is meaningful.
  AVBufferRef* held = av_buffer_ref(packet->buf);
  kept.Release();
  ASSERT_NE(held, nullptr);
  ASSERT_NE(kept.Fill(packets[2].data(), int32_t(packets[2].size())), nullptr);
  EXPECT_NE(kept.GetMemory(), held->data);
  EXPECT_EQ(std::memcmp(held->data, packets[1].data(), packets[1].size()), 0);
  // FFmpeg's bitstream readers may run past the end of a packet, so the padding must be there and
  // be zero.
  for (int k = 0; k < AV_INPUT_BUFFER_PADDING_SIZE; ++k) ASSERT_EQ(held->data[packets[1].size() + size_t(k)], 0);
  kept.Release();
  av_buffer_unref(&held);
  AVCodecClose(kept_ctx);
  avcodec_free_context(&kept_ctx);
  AVCodecClose(fresh_ctx);
  avcodec_free_context(&fresh_ctx);
}

TEST(AVCodec, CreateAndAllocFrameAllocatesTightLinesOrNothing) {
  AVFrame* frame = CreateAndAllocFrame(322, 240, AV_PIX_FMT_YUV420P);
  ASSERT_NE(frame, nullptr);
  // Lines are exactly as wide as the picture, with 322 / 2 = 161 for the half-width chroma; an
  // aligned layout would round them up, for instance 322 to 352 at 32 bytes.
  EXPECT_EQ(frame->linesize[0], 322);
  EXPECT_EQ(frame->linesize[1], 161);
  FreeAndUnrefFrame(frame);
  EXPECT_EQ(CreateAndAllocFrame(0, 240, AV_PIX_FMT_YUV420P), nullptr);
  EXPECT_EQ(CreateAndAllocFrame(320, 240, AV_PIX_FMT_NONE), nullptr);
}

}  // namespace
}  // namespace vq
