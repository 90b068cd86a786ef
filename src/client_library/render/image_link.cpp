/*
 * Keeps a list of collection IDs with their request objects and turns an image name into a bitmap
 * or a texture. AddLink hands out the ID that the other calls look up; the overloads without an ID
 * take it from FBuiltInIDs. The lock covers only the list and those IDs, never the call into a
 * request object. Texture requests try DirectPath first and use the store's stream loader when it
 * gives no texture.
 */
#include "client_library/render/image_link.h"

#include "client_library/render/direct_x.h"
#include "client_library/render/image_decode.h"

namespace vq {

namespace {

class TVqVCLImageLink final : public IVqVCLImageLink {
 public:
  // The first basic collection gets a new ID, and later basic ones take it over, replacing the
  // earlier request, so an ID a caller has kept goes on working. Custom collections get a new ID
  // each time.
  TGUID AddLink(IVqVCLImageRequestPtr link, TVqVCLImageCollectionType type) override {
    std::lock_guard<std::mutex> guard(FLock);
    const int t = static_cast<int>(type);
    if (type == TVqVCLImageCollectionType::iltBasic && !(FBuiltInIDs[t] == GUID_NULL)) {
      for (auto& [id, request] : FLinks) {
        if (id == FBuiltInIDs[t]) {
          request = std::move(link);
          return id;
        }
      }
      // Reached when the basic collection was removed earlier: RemoveLink leaves FBuiltInIDs
      // alone, so the new request returns under the old ID.
      FLinks.emplace_back(FBuiltInIDs[t], std::move(link));
      return FBuiltInIDs[t];
    }
    const TGUID id = CreateGUID();
    FLinks.emplace_back(id, std::move(link));
    if (type != TVqVCLImageCollectionType::iltCustom) FBuiltInIDs[t] = id;
    return id;
  }

  // An unknown ID is ignored. A request another thread has already looked up lives on through its
  // shared pointer until that call ends.
  void RemoveLink(const TGUID& collection_id) override {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FLinks.begin(); it != FLinks.end(); ++it) {
      if (it->first == collection_id) {
        FLinks.erase(it);
        return;
      }
    }
  }

  TGUID BuiltInCollectionID(TVqVCLImageCollectionType type) override {
    std::lock_guard<std::mutex> guard(FLock);
    return FBuiltInIDs[static_cast<int>(type)];
  }

  TVqBitmapPtr RequestImage(const TGUID& collection_id, const std::string& image_name) override {
    // Find releases the lock before GetBitmap runs, so a request may call back into the link
    // without deadlocking on the non-recursive mutex.
    IVqVCLImageRequestPtr request = Find(collection_id);
    if (!request) throw EVqVCLImageLinkException("TVqVCLImageLink.RequestImage(). Collection not found.");
    TVqBitmapPtr bitmap = request->GetBitmap(image_name);
    if (!bitmap) throw EVqVCLImageLinkException("TVqVCLImageLink.RequestImage(). Image " + image_name + " not found.");
    return bitmap;
  }

  int32_t RequestTexture(const TGUID& collection_id, const std::string& image_name, TVqDirectX& directx,
                         TD3DPool pool, TD3DFormat format) override {
    IVqVCLImageRequestPtr request = Find(collection_id);
    if (!request) throw EVqVCLImageLinkException("TVqVCLImageLink.RequestTexture(). Collection not found.");
    const TVqEncodedPicture picture = request->GetWICImage(image_name);
    if (!picture || picture->empty()) {
      throw EVqVCLImageLinkException("TVqVCLImageLink.RequestTexture(). Image " + image_name + " not found.");
    }
    // DirectPath copies four bytes per pixel, which fits this format. The test follows the lookup,
    // so a missing image is reported as such whatever the format.
    if (format != D3DFMT_A8R8G8B8) {
      throw EVqVCLImageLinkException("TVqVCLImageLink.RequestTexture(). Unsupported input format.");
    }
    TVqDirectXResources& resources = directx.Resources();
    int32_t id = DirectPath(*picture, directx, pool, format);
    if (id < 0) {
      // The stream loader decodes on its own and keeps the bytes to make the texture again
      // after a device reset.
      resources.CreateTextureFromStream(&directx, picture, 0, 0, 0, 0, format, pool, id);
    }
    // The loader's result shows only in `id`, which is still -1 from DirectPath unless the loader
    // stored a texture.
    if (id < 0) {
      throw EVqVCLImageLinkException("TVqVCLImageLink.RequestTexture(). Failed to create texture. Image: " +
                                     image_name);
    }
    return id;
  }

  int32_t RequestTexture(const std::string& image_name, TVqDirectX& directx, TD3DPool pool,
                         TD3DFormat format) override {
    // Before a basic collection is registered the ID is still the initial one, which no entry has,
    // so the call raises "Collection not found".
    return RequestTexture(BuiltInCollectionID(TVqVCLImageCollectionType::iltBasic), image_name, directx, pool, format);
  }

  int32_t RequestTexture(TVqVCLImageCollectionType type, const std::string& image_name, TVqDirectX& directx,
                         TD3DPool pool, TD3DFormat format) override {
    return RequestTexture(BuiltInCollectionID(type), image_name, directx, pool, format);
  }

 private:
  // Returns a copy of the shared pointer, so the request outlives the lock and a RemoveLink on
  // another thread.
  IVqVCLImageRequestPtr Find(const TGUID& id) {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& [key, request] : FLinks) {
      if (key == id) return request;
    }
    return nullptr;
  }

  // Decoded picture into a new texture of its size; -1 when any step fails (nothing is left).
  static int32_t DirectPath(const std::vector<uint8_t>& bytes, TVqDirectX& directx, TD3DPool pool, TD3DFormat format) {
    const TVqDecodedPicture picture = DecodePicture(bytes.data(), bytes.size());
    if (!picture.Ok) return -1;
    TVqDirectXResources& resources = directx.Resources();
    int32_t id = -1;
    if (Failed(resources.CreateTexture(&directx, picture.Bitmap.Width, picture.Bitmap.Height, 0,
                                       D3DUSAGE_AUTOGENMIPMAP, format, pool, id)) ||
        id < 0) {
      return -1;
    }
    const TVqRenderTexturePtr texture = resources.GetTexture(id)->Texture;
    TVqLockedRect locked;
    if (Failed(texture->LockRect(0, locked, nullptr, D3DLOCK_DISCARD))) {
      // Without this the empty texture would stay in the store while the caller goes on to make a
      // second one.
      resources.DeleteTexture(id);
      return -1;
    }
    const auto& desc = texture->GetDesc();
    // Locked rows lie Pitch bytes apart, which need not equal the bitmap's stride, so both row
    // lengths and both sizes are passed.
    CopyPixelsClipped(locked.Bits, locked.Pitch, desc.Width, desc.Height, picture.Bitmap.Pixels.data(),
                      picture.Bitmap.Stride(), picture.Bitmap.Width, picture.Bitmap.Height, 4);
    texture->UnlockRect(0);
    return id;
  }

  // Guards FLinks and FBuiltInIDs. No method may call another locking method while holding it.
  std::mutex FLock;
  std::vector<std::pair<TGUID, IVqVCLImageRequestPtr>> FLinks;
  // Indexed by the collection type; only the basic slot is ever written.
  TGUID FBuiltInIDs[2] = {};
};

}  // namespace

IVqVCLImageLinkPtr CreateVCLImageLink() { return std::make_shared<TVqVCLImageLink>(); }

IVqVCLImageLink& VCLImageLink() {
  // Created on the first call; C++ makes that initialisation safe when several threads arrive at
  // once.
  static IVqVCLImageLinkPtr link = CreateVCLImageLink();
  return *link;
}

}  // namespace vq
