// A renderer on a memory device for tests and benchmarks of the render layer: its own resource
// store, adapter list and image link (a basic collection with the three marker pictures the
// renderer loads), video features that allow monitoring, and a recording device over a Cairo
// device of the asked size, so a test reads both the calls and the pixels.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client_library/render/direct_x.h"
#include "client_library/render/image_decode.h"
#include "client_library/render/image_link.h"
#include "client_library/render/recording_device.h"

namespace vq::testing {

// Pictures by name, as PNG bytes.
class PictureCollection final : public IVqVCLImageRequest {
 public:
  void Add(const std::string& name, const TVqBitmap& bitmap) {
    const std::string png = EncodePng(bitmap);
    FPictures[name] = std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
  }
  void AddBytes(const std::string& name, std::vector<uint8_t> bytes) {
    FPictures[name] = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  TVqEncodedPicture GetWICImage(const std::string& name) override {
    auto it = FPictures.find(name);
    return it == FPictures.end() ? nullptr : it->second;
  }
  TVqBitmapPtr GetBitmap(const std::string& name) override {
    auto it = FPictures.find(name);
    if (it == FPictures.end()) return nullptr;
    TVqDecodedPicture p = DecodePicture(it->second->data(), it->second->size());
    return p.Ok ? std::make_shared<TVqBitmap>(std::move(p.Bitmap)) : nullptr;
  }

 private:
  std::map<std::string, TVqEncodedPicture> FPictures;
};

// A bitmap of one colour (A8R8G8B8).
inline TVqBitmap SolidBitmap(int32_t w, int32_t h, uint32_t argb) {
  TVqBitmap b(w, h, 32);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) std::memcpy(b.Row(y) + x * 4, &argb, 4);
  }
  return b;
}

struct RenderHostOptions {
  int32_t Width = 64;
  int32_t Height = 48;
  bool DeviceEx = false;
  TSize MaxTextureSize{8192, 8192};
  // Without recording the renderer draws on the Cairo device itself (Recorder stays null).
  bool Record = true;
  // The renderer's branded textures (status texts, branding pictures) besides the ones it
  // always makes.
  bool LoadTextures = false;
  uint32_t BlendDestColor = 0;
  std::function<TVqEncodedPicture(const std::string&)> BrandingPicture = nullptr;
};

class RenderHost {
 public:
  explicit RenderHost(RenderHostOptions options = {}) {
    Features.ClientCanMonitoring = true;
    Features.D3D9ExSupported = options.DeviceEx;
    Features.Blend_DestColor = options.BlendDestColor;
    Markers = std::make_shared<PictureCollection>();
    Markers->Add("Jump_WhenAppear", SolidBitmap(4, 4, 0xFF00FF00u));
    Markers->Add("Jump_WhenStopped", SolidBitmap(4, 4, 0xFFFF0000u));
    Markers->Add("Stop", SolidBitmap(4, 4, 0xFF0000FFu));
    Link->AddLink(Markers, TVqVCLImageCollectionType::iltBasic);
    TVqDirectXContext context;
    context.Resources = &Resources;
    context.Adapters = &Adapters;
    context.ImageLink = Link.get();
    context.Features = &Features;
    context.DeviceFactory = [this, options](const TVqPresentParameters& p, bool ex) -> IVqRenderDevicePtr {
      TVqCairoDeviceOptions o;
      o.DeviceEx = ex;
      o.MaxTextureSize = options.MaxTextureSize;
      Cairo = CreateCairoRenderDevice(p, o);
      if (!options.Record) return Cairo;
      Recorder = std::make_shared<TVqRecordingDevice>(Cairo);
      return Recorder;
    };
    context.BrandingPicture = options.BrandingPicture;
    DirectX = std::make_unique<TVqDirectX>(0, "test", false, options.Width, options.Height, false,
                                           options.LoadTextures, context);
  }
  ~RenderHost() { DirectX.reset(); }

  IVqCairoDeviceControl& Control() { return dynamic_cast<IVqCairoDeviceControl&>(*Cairo); }
  // The pixel of the device's current render target.
  uint32_t Pixel(int32_t x, int32_t y) { return Cairo->GetRenderTarget(0)->ReadPixel(x, y); }

  TVqVideoFeatures Features;
  TVqDirectXResources Resources;
  TVqDirectXAdapterList Adapters;
  IVqVCLImageLinkPtr Link = CreateVCLImageLink();
  std::shared_ptr<PictureCollection> Markers;
  IVqRenderDevicePtr Cairo;
  std::shared_ptr<TVqRecordingDevice> Recorder;
  std::unique_ptr<TVqDirectX> DirectX;
};

}  // namespace vq::testing
