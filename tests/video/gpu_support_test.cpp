/*
 * Checks how the process decides whether video is decoded on the GPU and what it falls back to
 * when it is not. The state lives in static members of TVqGPUSupport, so each test first sets the
 * switches, the renderer's formats or the device, then asks for the decision, and the fixture
 * clears the state before and after. The tests are written for a machine without a usable GPU
 * device: decoder setup ends in the software format, and the FFmpeg format callback picks a
 * software format.
 */
#include "video/gpu_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "data/vq_data.h"
#include "video/ffmpeg_video_decoder.h"

namespace vq {
namespace {

// Resets the process-wide GPU state around each test.
class GPUSupport : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Only adapter 0 is cleared, so a test that registers a device for another adapter has to clear
  // it itself.
  static void Reset() {
    TVqGPUSupport::Init(false);
    TVqGPUSupport::SetVideoFeatures({});
    TVqGPUSupport::SetGlobalGPUDecodeDevice(0, nullptr);
  }
};

TEST_F(GPUSupport, CanUseDecoderNeedsEveryCondition) {
  struct Case {
    bool ready, enabled, forced;
    TVqPixelFormat format;
    TVqPixelFormat hw_image_format;
    bool usable;
    bool expected;
  };
  // The first two rows succeed and show that forcing replaces the enabled switch. Each later row
  // breaks one condition: readiness, both switches off, a stream format other than the renderer's
  // hardware format, no hardware format at all (0), and an unusable device.
  const Case cases[] = {
      {true, true, false, pfNV12, pfNV12, true, true},     {true, false, true, pfNV12, pfNV12, true, true},
      {false, true, false, pfNV12, pfNV12, true, false},   {true, false, false, pfNV12, pfNV12, true, false},
      {true, true, false, pfYUV420P, pfNV12, true, false}, {true, true, false, pfNV12, 0, true, false},
      {true, true, false, pfNV12, pfNV12, false, false},
  };
  for (const auto& c : cases) {
    TVqGPUSupport::Init(c.enabled);
    TVqGPUSupport::SetHWDecodeReady(c.ready);
    TVqGPUSupport::SetGPUForced(c.forced);
    TVqGPUSupport::SetVideoFeatures({pfRGB32, c.hw_image_format});
    if (!c.usable) {
      // A device that fails to come up makes the GPU unusable for good.
      EXPECT_EQ(CreateDecoderDevice(AV_HWDEVICE_TYPE_VAAPI, 0), nullptr);
      // The failure can only be provoked where no such device exists. The skip leaves the whole
      // test, including the check after the loop.
      if (TVqGPUSupport::DeviceUsable()) GTEST_SKIP() << "a VA-API device exists on this machine";
    }
    EXPECT_EQ(TVqGPUSupport::CanUseDecoder(c.format), c.expected)
        << c.ready << c.enabled << c.forced << c.format << c.hw_image_format << c.usable;
  }
  // The system itself: enabled, but nothing sets the readiness.
  TVqGPUSupport::Init(true);
  EXPECT_FALSE(TVqGPUSupport::CanUseDecoder(pfNV12));
}

TEST_F(GPUSupport, TablesOfFormatsUsageAndDriverAge) {
  EXPECT_EQ(TVqGPUSupport::GetPixelFormatsByType(AV_HWDEVICE_TYPE_DXVA2), TAVPixelFormats{AV_PIX_FMT_DXVA2_VLD});
  EXPECT_EQ(TVqGPUSupport::GetPixelFormatsByType(AV_HWDEVICE_TYPE_CUDA), TAVPixelFormats{AV_PIX_FMT_CUDA});
  EXPECT_EQ(TVqGPUSupport::GetPixelFormatsByType(AV_HWDEVICE_TYPE_QSV), TAVPixelFormats{AV_PIX_FMT_QSV});
  EXPECT_EQ(TVqGPUSupport::GetPixelFormatsByType(AV_HWDEVICE_TYPE_VAAPI), TAVPixelFormats{AV_PIX_FMT_VAAPI});
  EXPECT_TRUE(TVqGPUSupport::GetPixelFormatsByType(AV_HWDEVICE_TYPE_VDPAU).empty());

  // The limit itself is excluded: 0.29 is below it and 0.3 is not.
  EXPECT_TRUE(TVqGPUSupport::IsUsageBelowLimit(0.29));
  EXPECT_FALSE(TVqGPUSupport::IsUsageBelowLimit(0.3));
  EXPECT_TRUE(TVqGPUSupport::IsUsageBelowLimit());

  const TUTCTime day = 24LL * 60 * 60 * 1000;
  const TUTCTime now = 13'400'000'000'000;
  struct Case {
    TUTCTime date;
    bool ok;
  };
  // A driver may be 1095 days old (3 x 365) and is out of date at 1096. A date of 0 counts as
  // unknown and passes, and so does a date in the future.
  const Case ages[] = {{0, true}, {now - 1095 * day, true}, {now - 1096 * day, false}, {now + day, true},
                       {now - 10 * day, true}};
  for (const auto& c : ages) EXPECT_EQ(TVqGPUSupport::IsDriverUpToDate(c.date, now), c.ok) << (now - c.date) / day;
  EXPECT_TRUE(TVqGPUSupport::GPUDriverUpToDate());  // unknown date
}

TEST_F(GPUSupport, NoRendererMeansNoGPU) {
  EXPECT_FALSE(TVqGPUSupport::IsGPUPresent());
  EXPECT_EQ(TVqGPUSupport::GetGlobalGPUDecodeDevice(0), nullptr);
  EXPECT_EQ(TVqGPUSupport::GetGlobalGPUDecodeDevice(-1), nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  // The first entry is the software format and the second the hardware one, where 0 means none.
  // SetupDecoder therefore replaces the NV12 passed in by RGB32 and attaches no device to the
  // context.
  TVqGPUSupport::SetVideoFeatures({pfRGB32, 0});
  TVqPixelFormat format = pfNV12;
  EXPECT_EQ(TVqGPUSupport::SetupDecoder(0, vfCustomVideoH264, format, ctx), AV_HWDEVICE_TYPE_NONE);
  EXPECT_EQ(format, pfRGB32);  // the renderer's software format
  EXPECT_EQ(ctx->hw_device_ctx, nullptr);

  // get_format without a device: logged, and FFmpeg's software choice.
  const int offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  // The offered list ends with AV_PIX_FMT_NONE, as FFmpeg requires. VAAPI comes first but needs a
  // device, so the next entry is taken.
  EXPECT_EQ(TVqGPUSupport::GetFormat(ctx, offered), AV_PIX_FMT_YUV420P);
  auto log = TVqGPUSupport::GetLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "GetFormat: no format found, fallback to sw decode");
  avcodec_free_context(&ctx);

  // Device types without a Linux device answer nothing and leave the GPU usable.
  EXPECT_EQ(CreateDecoderDevice(AV_HWDEVICE_TYPE_CUDA, 0), nullptr);
  EXPECT_EQ(CreateDecoderDevice(AV_HWDEVICE_TYPE_DXVA2, 0), nullptr);
  EXPECT_TRUE(TVqGPUSupport::DeviceUsable());
}

TEST_F(GPUSupport, DecodersComeOnlyForTheGPUFormatsAndTheSettingPersists) {
  EXPECT_NE(TVqGPUSupport::CreateDecoder(vfH264_, pfYUV420P), nullptr);
  EXPECT_EQ(TVqGPUSupport::CreateDecoder(vfCustomVideoH265, pfYUV420P)->GetVideoFormat(), vfCustomVideoH265);
  EXPECT_EQ(TVqGPUSupport::CreateDecoder(vfCustomVideoMPEG4, pfYUV420P), nullptr);

  TVqGPUSupport::Init(true);
  IVqDataPtr saved = TVqGPUSupport::SaveToVqData();
  EXPECT_TRUE(saved->ReadBoolean("Enabled", false));
  TVqGPUSupport::Init(false);
  TVqGPUSupport::LoadFromVqData(saved);
  EXPECT_TRUE(TVqGPUSupport::GPUEnabled());
  // Data without the entry switches the GPU off instead of keeping the value loaded just before.
  TVqGPUSupport::LoadFromVqData(CreateVqData());
  EXPECT_FALSE(TVqGPUSupport::GPUEnabled());
}

}  // namespace
}  // namespace vq
