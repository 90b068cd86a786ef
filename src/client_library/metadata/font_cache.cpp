/*
 * Ties a set of fonts to one renderer at a time: Get switches owner and makes missing fonts, while
 * Release unhooks from the owner and deletes them.
 */
#include "client_library/metadata/font_cache.h"

#include "client_library/render/direct_x.h"
#include "client_library/render/resources.h"

namespace vq {

TVqFontCache::~TVqFontCache() { Release(); }

void TVqFontCache::Release() {
  if (!FOwner) return;
  // Unhooked first, so the old renderer cannot call back into this cache later.
  FOwner->UnRegisterDeviceEvent(this);
  for (auto& [key, id] : FFonts) {
    // A failed make left no font to delete.
    if (id != -1) FOwner->Resources().DeleteFont(id);
  }
  FFonts.clear();
  FOwner = nullptr;
}

int32_t TVqFontCache::Get(TVqDirectX& directx, int32_t key, const std::function<int32_t(TVqDirectX&)>& make) {
  if (FOwner != &directx) {
    Release();
    FOwner = &directx;
    // The renderer's store deletes its fonts when the renderer goes; the cache only forgets.
    directx.RegisterDeviceEvent(
        this,
        [this](TVqDirectX&) {
          FFonts.clear();
          FOwner = nullptr;
        },
        nullptr, nullptr, nullptr);
  }
  if (auto it = FFonts.find(key); it != FFonts.end()) return it->second;
  const int32_t id = make(directx);
  FFonts[key] = id;
  return id;
}

}  // namespace vq
