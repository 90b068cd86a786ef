// The video processor's YUV to RGB conversion against libswscale's own conversion of the same
// planes with the same colour space, byte for byte.
#include "client_library/render/video_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "support/log_capture.h"

namespace vq {
namespace {

// Sends one synthetic picture down two paths, the processor under test and a direct swscale call,
// and counts the pixels that differ. Both paths read the same sample vectors, one through a device
// surface and the other through plane pointers. Further tests cover the colour space a processor
// keeps between blits, its refusal of a format, and the fixed-point helpers. Width and height must
// stay even, because the chroma planes have half of each.
constexpr int kW = 64, kH = 32;

// Packed repeats the samples of the other three: 2048 bytes of Y and 512 each of U and V become
// 4096 bytes, with each chroma row used for two picture rows.
struct Planes {
  std::vector<uint8_t> Y, U, V, Packed;  // Packed: YUYV
};

Planes Pattern() {
  Planes p;
  p.Y.resize(kW * kH);
  p.U.resize(kW / 2 * kH / 2);
  p.V.resize(kW / 2 * kH / 2);
  p.Packed.resize(kW * 2 * kH);
  for (int y = 0; y < kH; ++y) {
    // The remainder is at most 219, so luma stays within 16 to 235 and the cast loses nothing.
    for (int x = 0; x < kW; ++x) p.Y[y * kW + x] = static_cast<uint8_t>(16 + (x * 7 + y * 5) % 220);
  }
  for (int i = 0; i < kW / 2 * kH / 2; ++i) {
    // U rises from 40 and V falls from 200, so swapped chroma planes would show as wrong colours.
    p.U[i] = static_cast<uint8_t>(40 + (i * 13) % 180);
    p.V[i] = static_cast<uint8_t>(200 - (i * 11) % 170);
  }
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; x += 2) {
      uint8_t* q = &p.Packed[y * kW * 2 + x * 2];
      // Rows y and y + 1 of an even y share a chroma row: x = 10 gives sample 1 * 32 + 5 = 37 for
      // both y = 2 and y = 3.
      const int c = (y / 2) * (kW / 2) + x / 2;
      q[0] = p.Y[y * kW + x];
      q[1] = p.U[c];
      q[2] = p.Y[y * kW + x + 1];
      q[3] = p.V[c];
    }
  }
  return p;
}

TVqRenderSurfacePtr Source(IVqRenderDevice& device, TD3DFormat format, const Planes& p) {
  TVqRenderSurfacePtr s;
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(device.CreateOffscreenPlainSurface(kW, kH, format, D3DPOOL_DEFAULT, s), S_OK);
  TVqLockedRect locked;
  EXPECT_EQ(s->LockRect(locked, nullptr, 0), S_OK);
  if (format == D3DFMT_YUY2) {
    // One copy for the whole picture relies on rows that follow each other without padding, 128
    // bytes each here and 64 for YV12 luma.
    std::memcpy(locked.Bits, p.Packed.data(), p.Packed.size());
  } else {
    std::memcpy(locked.Bits, p.Y.data(), p.Y.size());
    std::memcpy(locked.Bits + p.Y.size(), p.V.data(), p.V.size());  // YV12: V before U
    std::memcpy(locked.Bits + p.Y.size() + p.V.size(), p.U.data(), p.U.size());
  }
  s->UnlockRect();
  return s;
}

std::vector<uint8_t> Reference(TD3DFormat format, const Planes& p, int dw, int dh, int matrix, int in_full,
                               int out_full) {
  const AVPixelFormat in = format == D3DFMT_YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
  SwsContext* ctx = sws_getContext(kW, kH, in, dw, dh, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
  // leaves the picture unadjusted.
  sws_setColorspaceDetails(ctx, sws_getCoefficients(matrix), in_full, sws_getCoefficients(SWS_CS_DEFAULT), out_full, 0,
                           1 << 16, 1 << 16);
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  if (format == D3DFMT_YUY2) {
    planes[0] = p.Packed.data();
    strides[0] = kW * 2;
  } else {
    // swscale takes U before V through separate pointers, so the surface's V-first layout plays no
    // part here.
    planes[0] = p.Y.data();
    planes[1] = p.U.data();
    planes[2] = p.V.data();
    strides[0] = kW;
    strides[1] = strides[2] = kW / 2;
  }
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  uint8_t* dst[4] = {out.data()};
  int dst_strides[4] = {dw * 4};
  sws_scale(ctx, planes, strides, 0, kH, dst, dst_strides);
  sws_freeContext(ctx);
  return out;
}

// ColorSpace and the last three fields state the same conversion in two vocabularies and must
// agree: {1, 1, 2, 1} goes with SWS_CS_ITU709, full range in and studio range out.
struct ConversionCase {
  const char* Name;
  TD3DFormat Format;
  TVqDXVAColorSpaceData ColorSpace;
  int DestWidth, DestHeight;
  int SwsMatrix, InFull, OutFull;
};

TEST(RenderVideoProcessorTest, ConversionMatchesSwscale) {
  const ConversionCase cases[] = {
      {"4:2:0 BT.709 full range in, studio range out", D3DFMT_YV12, {1, 1, 2, 1}, kW, kH, SWS_CS_ITU709, 1, 0},
      {"4:2:0 BT.601 studio range in, full range out", D3DFMT_YV12, {2, 2, 1, 2}, kW, kH, SWS_CS_ITU601, 0, 1},
      {"4:2:2 defaults (unknown in, studio out)", D3DFMT_YUY2, {0, 0, 2, 0}, kW, kH, SWS_CS_ITU601, 0, 0},
      {"4:2:2 SMPTE 240M scaled down", D3DFMT_YUY2, {1, 3, 1, 3}, kW / 2, kH / 2, SWS_CS_SMPTE240M, 1, 1},
  };
  const Planes planes = Pattern();
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVqPresentParameters p;
    p.BackBufferWidth = kW;
    p.BackBufferHeight = kH;
    IVqRenderDevicePtr device = CreateCairoRenderDevice(p);
    TVqDXVAVideoProcessor processor(device.get(), D3DFMT_X8R8G8B8, c.Format);
    ASSERT_TRUE(processor.IsSupported());
    TVqRenderSurfacePtr dest;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(kW, kH, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, dest), S_OK);
    // The scaled case fills only the top left 32 x 16 of the 64 x 32 surface, and only that part
    // is compared.
    const TRect dest_rect{0, 0, c.DestWidth, c.DestHeight};
    ASSERT_EQ(processor.ProcessBlt(Source(*device, c.Format, planes), nullptr, dest, &dest_rect, &c.ColorSpace), S_OK);
    const std::vector<uint8_t> expected =
        Reference(c.Format, planes, c.DestWidth, c.DestHeight, c.SwsMatrix, c.InFull, c.OutFull);
    // Counting gives one failure per case instead of up to 2048.
    int differing = 0;
    for (int y = 0; y < c.DestHeight; ++y) {
      for (int x = 0; x < c.DestWidth; ++x) {
        const uint8_t* e = &expected[(static_cast<size_t>(y) * c.DestWidth + x) * 4];
        // swscale writes blue, green, red, alpha; its alpha byte is left out and opaque is
        // expected instead.
        const uint32_t want = 0xFF000000u | (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
        if (dest->ReadPixel(x, y) != want) ++differing;
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(RenderVideoProcessorTest, ColourSpaceStaysForLaterBlitsWithoutOne) {
  TVqPresentParameters p;
  IVqRenderDevicePtr device = CreateCairoRenderDevice(p);
  TVqDXVAVideoProcessor processor(device.get(), D3DFMT_X8R8G8B8, D3DFMT_YV12);
  EXPECT_EQ(processor.CurrentColorSpace(), (TVqDXVAColorSpaceData{0, 1, 1, 0}));
  TVqRenderSurfacePtr dest;
  device->CreateOffscreenPlainSurface(kW, kH, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, dest);
  const TVqRenderSurfacePtr source = Source(*device, D3DFMT_YV12, Pattern());
  const TVqDXVAColorSpaceData given{1, 1, 2, 1};
  processor.ProcessBlt(source, nullptr, dest, nullptr, &given);
  // Passes no colour space, so the one given to the blit before must still be in force.
  processor.ProcessBlt(source, nullptr, dest, nullptr, nullptr);
  EXPECT_EQ(processor.CurrentColorSpace(), given);
  // S_FALSE counts as success under SUCCEEDED, so a caller has to compare with S_OK to notice that
  // the source was null.
  EXPECT_EQ(processor.ProcessBlt(nullptr, nullptr, dest, nullptr, nullptr), S_FALSE);
}

TEST(RenderVideoProcessorTest, UnsupportedFormatsLeaveAnInertProcessorAndItsLogLines) {
  // Starts before the processor is built, because the lines counted below are logged during
  // construction.
  testing::LogCapture capture;
  TVqPresentParameters p;
  IVqRenderDevicePtr device = CreateCairoRenderDevice(p);
  TVqDXVAVideoProcessor processor(device.get(), D3DFMT_A4R4G4B4, D3DFMT_YV12);
  EXPECT_FALSE(processor.IsSupported());
  EXPECT_EQ(capture.Count("Candidate[0]"), 1);
  EXPECT_EQ(capture.Count("No suitable video processor found."), 1);
  EXPECT_EQ(capture.Count("Creating DXVA Video Processor FAILED."), 1);
}

TEST(RenderVideoProcessorTest, FixedPointAndScalerHook) {
  EXPECT_EQ(DXVA2FloatToFixed(1.5f), 0x00018000u);
  // -0.5 * 65536 = -32768, which is 0xFFFF8000 in two's complement.
  EXPECT_EQ(DXVA2FloatToFixed(-0.5f), 0xFFFF8000u);
  EXPECT_EQ(DXVA2_Fixed32OpaqueAlpha, 0x00010000u);
  EXPECT_EQ(CheckPAL(), 2);
}

}  // namespace
}  // namespace vq
