// The renderer's resource store: every texture, surface, font and swap chain a renderer uses
// across frames lives here and is addressed by a small integer ID (-1 for none). IDs index
// arrays of records; a deleted record keeps its slot until its ID is recycled by the next
// creation of its kind. Records are allocated one by one and never move, so a record pointer
// from a lookup stays valid while later creations grow the arrays (it then describes whatever
// resource holds that ID). A second delete of an ID that is already deleted is refused, so an
// ID never goes onto the free list twice.
//
// The store also releases and re-creates the default-pool objects of a renderer around a device
// reset, deletes everything of a renderer when it is destroyed, retries a creation once after
// asking its owner to free video memory, and keeps the small texture pools that reuse scratch
// textures by size, format and tag.
//
// Threading: creation, deletion and font re-creation hold the store's lock; lookups, pools and
// the device-event passes run without it on the drawing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_library/render/dx_rect.h"
#include "client_library/render/fast_font.h"
#include "client_library/render/render_device.h"
#include "client_library/render/video_processor.h"
#include "video/pixel_format.h"

namespace vq {

class TVqDirectX;

struct TVqAdditionalImageData {
  TVqRotationType RotationType = rt0;
  TVqDXVAColorSpaceData ColorSpaceData;
  static TVqAdditionalImageData FromImage(const IVqImagePtr& image);
};

enum class TVqDirectXResourceLocation : uint8_t {
  LOCATION_FILE,
  LOCATION_RESOURCE,
  LOCATION_MEMORY,
  LOCATION_FILE_IN_MEMORY
};
enum class TVqSurfaceType : uint8_t { stSURFACE, stDEPTHSURFACE, stRENDERTARGET, stLEVEL };
enum class TVqDirectXFontType : uint8_t { ftNormal, ftFast };

struct TVqAnimatedTextureControl {
  uint32_t FPhaseIndex = 0;
  uint32_t FLastPhaseChange = 0;
  uint32_t FPhaseChangeInterval = 0;
};

using TVqEncodedPicture = std::shared_ptr<const std::vector<uint8_t>>;

struct TVqDirectXTexture {
  int32_t Tag = 0;
  std::string Name;
  TD3DPool Pool = 0;
  uint32_t Usage = 0;
  uint32_t Width = 0;
  uint32_t Depth = 0;
  uint32_t Height = 0;
  uint32_t Levels = 0;
  TD3DFormat Format = 0;
  bool Deleted = false;
  TVqDirectX* DirectX = nullptr;
  TVqRenderTexturePtr Texture;
  TVqDirectXResourceLocation Location = TVqDirectXResourceLocation::LOCATION_RESOURCE;
  int32_t SurfaceID = -1;
  int32_t DepthSencilSurfaceID = -1;
  bool NeedDepthSencil = false;
  bool NeedSurfaceLevel = false;
  TVqEncodedPicture Stream;
  bool Animated = false;
  uint32_t PhaseCount = 1;
  TVqDXRect PhaseTextRect = TVqDXRect::Create(0, 0, 1, 1);
  int32_t OnePhaseWidth = 0;
  TVqAdditionalImageData ImageData;

  void SetPhase(TVqAnimatedTextureControl& control);
  void UpdatePhase(TVqAnimatedTextureControl& control);
  void NextPhase(TVqAnimatedTextureControl& control);
};

struct TVqDirectXSurface {
  TD3DPool Pool = 0;
  int32_t Width = 0;
  TVqSurfaceType _Type = TVqSurfaceType::stSURFACE;
  int32_t Height = 0;
  TD3DFormat Format = 0;
  bool Deleted = false;
  TVqDirectX* DirectX = nullptr;
  TVqRenderSurfacePtr Surface;
  bool Lockable = false;
  TD3DMultiSample MultiSample = 0;
  int32_t MultiSampleQuality = 0;
  TVqAdditionalImageData ImageData;
};

struct TVqDirectXFont {
  std::u16string Name;
  double Scale = 1.0;
  int32_t Width = 0;
  bool Italic = false;
  int32_t Height = 0;
  uint32_t Weight = 0;
  uint8_t CharSet = 0;
  uint8_t Quality = 0;
  bool Deleted = false;
  TVqDirectX* DirectX = nullptr;
  // Both kinds draw through the glyph-cache font on this platform.
  IVqFastDirectXFontPtr FastFont;
  TVqDirectXFontType FontType = TVqDirectXFontType::ftFast;
  uint32_t MipLevels = 0;
  int32_t ScaleFontID = -1;
  uint8_t PitchAndFamily = 0;
  uint8_t OutputPrecision = 0;
  TVqInitialFontCacheSize InitialCacheSize = TVqInitialFontCacheSize::ifc256;

  HRESULT Recreate();
};

struct TVqDirectXSwapChain {
  bool Deleted = false;
  TVqDirectX* DirectX = nullptr;
  TVqRenderSwapChainPtr SwapChain;
  bool UseRendererSize = false;
  TVqPresentParameters PresentParameters;
};

// Effects and sprites: nothing creates them on this platform; the store keeps their kinds so
// that IDs, resets and deletion treat every kind alike.
struct TVqDirectXEffect {
  bool Deleted = false;
  TVqDirectX* DirectX = nullptr;
};
using TVqDirectXSprite = TVqDirectXEffect;

class TVqDirectXResources;

class TVqTexturePool {
 public:
  explicit TVqTexturePool(TVqDirectXResources& owner) : FOwner(owner) {}
  ~TVqTexturePool();
  TVqTexturePool(const TVqTexturePool&) = delete;
  TVqTexturePool& operator=(const TVqTexturePool&) = delete;
  // The first texture of the pool with this size, format and tag; else a new one (the oldest
  // is deleted once the pool holds more than 10). -1 when the creation fails.
  int32_t GetTexture(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format, int32_t uniq,
                     TD3DPool pool, uint32_t usage);
  const std::vector<int32_t>& TextureIDs() const { return FTextureIDs; }

 private:
  TVqDirectXResources& FOwner;
  std::vector<int32_t> FTextureIDs;
};

// Records of one kind: slots that never move, and the IDs of deleted ones waiting for reuse.
template <class TRecord>
class TVqResourceSlots {
 public:
  TRecord* Get(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < FItems.size() ? FItems[id].get() : nullptr;
  }
  int32_t Add(TRecord&& record) {
    if (!FFree.empty()) {
      const int32_t id = FFree.front();
      FFree.erase(FFree.begin());
      *FItems[id] = std::move(record);
      return id;
    }
    FItems.push_back(std::make_unique<TRecord>(std::move(record)));
    return static_cast<int32_t>(FItems.size() - 1);
  }
  // Lets the record's objects go (release) and marks it deleted; refused (false) for an ID
  // outside the array or already deleted.
  template <class F>
  bool Delete(int32_t id, F release) {
    TRecord* r = Get(id);
    if (!r || r->Deleted) return false;
    release(*r);
    return MarkDeleted(id);
  }
  // The IDs of the live records of one renderer.
  std::vector<int32_t> LiveIDsOf(const TVqDirectX* directx) const {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < Count(); ++i) {
      if (!FItems[i]->Deleted && FItems[i]->DirectX == directx) ids.push_back(i);
    }
    return ids;
  }
  // Refused (false) for an ID outside the array or already deleted.
  bool MarkDeleted(int32_t id) {
    TRecord* r = Get(id);
    if (!r || r->Deleted) return false;
    r->Deleted = true;
    FFree.push_back(id);
    return true;
  }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const std::vector<int32_t>& FreeIDs() const { return FFree; }

 private:
  std::vector<std::unique_ptr<TRecord>> FItems;
  std::vector<int32_t> FFree;
};

class TVqDirectXResources {
 public:
  TVqDirectXResources() = default;
  TVqDirectXResources(const TVqDirectXResources&) = delete;
  TVqDirectXResources& operator=(const TVqDirectXResources&) = delete;

  // ---- Creation: the device's result; id -1 on failure (D3DERR_INVALIDCALL without a device) ----
  HRESULT CreateTexture(TVqDirectX* directx, int32_t width, int32_t height, int32_t levels, uint32_t usage,
                        TD3DFormat format, TD3DPool pool, int32_t& id);
  // A texture from an encoded picture (PNG or JPEG); 0 for size, levels or usage: the picture's.
  // A picture larger than the texture is cut to it.
  HRESULT CreateTextureFromStream(TVqDirectX* directx, const TVqEncodedPicture& stream, int32_t width,
                                  int32_t height, int32_t mip_levels, uint32_t usage, TD3DFormat format, TD3DPool pool,
                                  int32_t& id);
  HRESULT CreateSurface(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format, TD3DPool pool,
                        int32_t& id);
  HRESULT CreateDepthStencil(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format, int32_t& id);
  HRESULT CreateRenderTarget(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format,
                             TD3DMultiSample multi_sample, int32_t quality, bool lockable, int32_t& id);
  // Pictures have no hardware surfaces here: always 1 with id -1.
  int32_t CreateSurfaceFromImage(TVqDirectX* directx, const IVqImagePtr& image, int32_t& id);
  HRESULT CreateFont(TVqDirectX* directx, int32_t height, int32_t width, uint32_t weight, uint32_t mip_levels,
                     bool italic, uint8_t char_set, uint8_t output_precision, uint8_t quality,
                     uint8_t pitch_and_family, const std::u16string& name, int32_t& id);
  HRESULT CreateFont(TVqDirectX* directx, int32_t height, int32_t width, uint32_t weight, uint32_t mip_levels,
                     bool italic, uint8_t char_set, uint8_t output_precision, uint8_t quality,
                     uint8_t pitch_and_family, const std::u16string& name, TVqInitialFontCacheSize cache_size,
                     int32_t& id);
  // An additional swap chain (the renderer's back-buffer size when use_renderer_size).
  HRESULT CreateSwapChain(TVqDirectX* directx, const TVqPresentParameters& params, bool use_renderer_size,
                          int32_t& id);

  // ---- Lookup (no lock; nullptr outside the array; deleted records as they are) ----
  TVqDirectXTexture* GetTexture(int32_t id) const { return FTextures.Get(id); }
  TVqDirectXSurface* GetSurface(int32_t id) const { return FSurfaces.Get(id); }
  TVqDirectXFont* GetFont(int32_t id) const { return FFonts.Get(id); }
  TVqDirectXSwapChain* GetSwapChain(int32_t id) const { return FSwapChains.Get(id); }
  TVqDirectXFont* GetDrawFont(int32_t id, double& scale) const;
  TVqTexturePool* GetTexturePool(const std::string& name);

  // ---- Deletion (locked): false for an ID outside the array or already deleted; id := -1 ----
  bool DeleteTexture(int32_t& id);
  bool DeleteSurface(int32_t& id);
  bool DeleteFont(int32_t& id);
  bool DeleteSwapChain(int32_t& id);
  bool DeleteEffect(int32_t& id);
  bool DeleteSprite(int32_t& id);

  // ---- Device events of a renderer ----
  void LostResources(TVqDirectX* directx);
  void ResetResources(TVqDirectX* directx);
  void DeleteResources(TVqDirectX* directx);
  void RecreateFonts(TVqDirectX* directx, double scale);

  bool DeviceValid() const { return FDeviceValid; }
  void SetAutoDepthStencil(bool on) { FAutoDepthStencil = on; }
  // Called once per creation that reports out of video memory, before its one retry.
  void SetOnOutOfVideoMemory(std::function<void(TVqDirectXResources&)> handler) {
    FOnOutOfVideoMemory = std::move(handler);
  }
  const TVqResourceSlots<TVqDirectXTexture>& Textures() const { return FTextures; }
  const TVqResourceSlots<TVqDirectXSurface>& Surfaces() const { return FSurfaces; }

 private:
  template <class F>
  HRESULT WithRetry(F make);
  HRESULT MakeTexture(TVqDirectXTexture& t);
  HRESULT LoadTexture(TVqDirectXTexture& t);
  HRESULT MakeSurface(TVqDirectXSurface& s);
  // Makes the surface the record describes (with the retry) and stores the record.
  HRESULT AddSurface(TVqDirectXSurface s, int32_t& id);

  std::recursive_mutex FLock;
  bool FDeviceValid = true;
  bool FAutoDepthStencil = false;
  TVqResourceSlots<TVqDirectXFont> FFonts;
  TVqResourceSlots<TVqDirectXEffect> FEffects;
  TVqResourceSlots<TVqDirectXSprite> FSprites;
  TVqResourceSlots<TVqDirectXTexture> FTextures;
  TVqResourceSlots<TVqDirectXSurface> FSurfaces;
  TVqResourceSlots<TVqDirectXSwapChain> FSwapChains;
  std::map<std::string, std::unique_ptr<TVqTexturePool>> FTexturePools;
  std::function<void(TVqDirectXResources&)> FOnOutOfVideoMemory;
};

// Renderers by adapter ordinal, for decoders that look for a GPU decoder device.
class TVqDirectXAdapterList {
 public:
  void Register(int32_t adapter, TVqDirectX* directx);
  void Unregister(TVqDirectX* directx);
  // Raises Exception "DirectX not found" for an adapter without renderer.
  TVqDirectX* GetDirectX(int32_t adapter) const;

 private:
  mutable std::mutex FLock;
  std::map<int32_t, TVqDirectX*> FDirectXList;
};

// The process-wide store and adapter list a host's renderers use unless given others.
TVqDirectXResources& DirectXResources();
TVqDirectXAdapterList& DirectXAdapterList();

// The GPU decoder device of an adapter's renderer: nullptr for a negative adapter, and always
// on this platform, where nothing decodes on a GPU; an adapter without renderer raises.
void* GetGlobalGPUDecodeDevice(int32_t adapter);

}  // namespace vq
