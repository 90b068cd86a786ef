// Renderer fonts an overlay makes on demand, by pixel height, and deletes when it goes. The
// fonts live in the renderer's resource store; when the renderer is destroyed first, its store
// drops them and the cache forgets them (it follows the renderer's destroy event), so an
// overlay that outlives its renderer never touches either. One viewer thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace vq {

class TVqDirectX;

class TVqFontCache {
 public:
  TVqFontCache() = default;
  ~TVqFontCache();
  TVqFontCache(const TVqFontCache&) = delete;
  TVqFontCache& operator=(const TVqFontCache&) = delete;

  // The font under key, made by make (its ID, -1 when it failed; kept either way, so a failed
  // size is not tried again). A cache used with another renderer lets the old one's fonts go.
  int32_t Get(TVqDirectX& directx, int32_t key, const std::function<int32_t(TVqDirectX&)>& make);
  int32_t Count() const { return static_cast<int32_t>(FFonts.size()); }

 private:
  void Release();

  TVqDirectX* FOwner = nullptr;
  std::map<int32_t, int32_t> FFonts;
};

}  // namespace vq
