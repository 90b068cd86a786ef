// The renderer's own textures: status texts drawn as outlined text into bitmaps, the privacy
// tile, and the branding pictures of a branded client.
#include <cstring>
#include <string>

#include "core/debug_log.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/outlined_text.h"

namespace vq {

namespace {

constexpr auto kCentre = TVqStringAlignment::saCenter;

// A VCL colour (0x00BBGGRR) as opaque ARGB.
uint32_t OpaqueFromVCL(uint32_t c) {
  return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Diagonal stripes ten pixels wide, white on black, that repeat every 40 pixels both ways: the
// black turns transparent in the texture, so a lane drawn through it shows its colour in bands.
TVqBitmap TrafficStripeBitmap() {
  constexpr int32_t kSide = 40;
  TVqBitmap b(kSide, kSide, 32);
  for (int32_t y = 0; y < kSide; ++y) {
    for (int32_t x = 0; x < kSide; ++x) {
      const uint32_t v = ((x + y) / 10) % 2 == 0 ? 0xFFFFFFFFu : 0xFF000000u;
      std::memcpy(b.Row(y) + x * 4, &v, 4);
    }
  }
  return b;
}

}  // namespace

void TVqDirectX::LoadTextures(bool no_branding) {
  const TVqTextBitmapColors& colors = FContext.TextBitmapColors;
  if (!no_branding) {
    // The big status texts stand on the neutral colour rather than the host's background.
    const auto text_texture = [&](const char* text) {
      const TVqBitmap b = CreateOutlinedTextBitmapEx(text, colors.Neutral, OpaqueFromVCL(colors.Shadow),
                                                     OpaqueFromVCL(colors.Text), OpaqueFromVCL(colors.Outline), 2, 3,
                                                     {1024, 768}, 70, kCentre, kCentre);
      return CreateTextureFromBitmap(b, {512, 512}, 3);
    };
    FBuiltIn.WaitFor = text_texture("Waiting\n\rfor\n\rrefresh");
    FBuiltIn.NoData = text_texture("No data");
    FBuiltIn.NoImage = text_texture("No image");
    const auto lost_texture = [&](const char* text) {
      const TVqBitmap b = CreateOutlinedTextBitmapEx(text, 0x202020, 0xFF505050u, 0xFFFF0000u, 0xFF800000u, 1, 1,
                                                     {512, 64}, 40, kCentre, kCentre);
      return CreateAlphaTextureFromBitmap(b, 0x202020, 225, 40);
    };
    FBuiltIn.CamLost = lost_texture("Camera lost");
    FBuiltIn.ServerLost = lost_texture("Server lost");
  }
  {
    const TVqBitmap b = CreateOutlinedTextBitmapEx("Privacy Zone", 0x141414, 0xFF404040u, 0xFFC00000u, 0xFFC80000u,
                                                   2, 3, {640, 480}, 90, kCentre, kCentre);
    FBuiltIn.Privacy = CreateTextureFromBitmap(b, {256, 256}, 3);
  }
  const auto obsolete_texture = [&](int32_t outline, TSize size, int32_t font_size) {
    const TVqBitmap b = CreateOutlinedTextBitmapEx("Out of date", 0x202020, 0xFF505050u, 0xFFC0C0C0u, 0xFF800000u,
                                                   outline, 1, size, font_size, kCentre, kCentre);
    return CreateAlphaTextureFromBitmap(b, 0x202020, 225, 40);
  };
  FBuiltIn.Obsolete = obsolete_texture(1, {512, 64}, 40);
  FBuiltIn.PrevHObsolete = obsolete_texture(2, {512, 64}, 60);
  FBuiltIn.PrevVObsolete = obsolete_texture(3, {512, 128}, 90);
  if (!no_branding) LoadBrandingPictures();
}

void TVqDirectX::LoadBrandingPictures() {
  struct Picture {
    const char* Name;
    int32_t Side;  // 0: the picture's own size
    int32_t Levels;
    bool BackBufferFormat;
    int32_t TVqBuiltInTextures::*Into;
  };
  // The panel logo is loaded at its own size: the display feature that asks for it is always on.
  static constexpr Picture kPictures[] = {
      {"CompanyLogo", 0, 1, true, &TVqBuiltInTextures::CorvaneLogo},
      {"EPTZIcon", 32, 1, false, &TVqBuiltInTextures::EPTZStatus},
      {"DPTZIcon", 32, 1, false, &TVqBuiltInTextures::DPTZStatus},
      {"MotionDetectedSimple", 32, 1, false, &TVqBuiltInTextures::RunningMan},
      {"ReducedFPSStatus", 32, 1, false, &TVqBuiltInTextures::ReducedFPSStatus},
      {"RecordingStatus", 32, 1, false, &TVqBuiltInTextures::RecordingStatus},
      {"people", 256, 1, false, &TVqBuiltInTextures::People},
      {"Trash", 32, 1, false, &TVqBuiltInTextures::Trash},
      {"TrafficStripePattern", 40, 1, false, &TVqBuiltInTextures::TrafficStripe},
      {"CorvanePanelLogo", 0, 0, false, &TVqBuiltInTextures::CorvanePanelLogo},
  };
  for (const Picture& p : kPictures) {
    const TVqEncodedPicture stream = FContext.BrandingPicture ? FContext.BrandingPicture(p.Name) : nullptr;
    if (!stream) continue;
    const TD3DFormat format = p.BackBufferFormat && FFeatures->BackBufferFormat ? FFeatures->BackBufferFormat
                                                                                 : D3DFMT_A8R8G8B8;
    int32_t id = -1;
    if (Failed(FResources->CreateTextureFromStream(this, stream, p.Side, p.Side, p.Levels, 0, format,
                                                   D3DPOOL_DEFAULT, id))) {
      DebugPrint(std::string("[DirectX] The branding picture ") + p.Name + " does not make a texture");
      continue;
    }
    FBuiltIn.*p.Into = id;
  }
  if (FBuiltIn.TrafficStripe == -1) FBuiltIn.TrafficStripe = CreateAlphaTextureFromBitmap(TrafficStripeBitmap(), 0, 0, 0);
  if (FBuiltIn.CorvanePanelLogo != -1) {
    if (const TVqRenderTexturePtr logo = TextureOf(FBuiltIn.CorvanePanelLogo)) {
      const TVqSurfaceDesc& d = logo->GetDesc();
      FBuiltIn.CorvanePanelLogoSize = {d.Width, d.Height};
    }
  }
}

}  // namespace vq
