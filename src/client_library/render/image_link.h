// The image link: the registry through which rendering code obtains named pictures without
// depending on whoever holds them. An owner of a picture collection registers a request object
// for it; rendering code asks for a picture by collection and name, as a bitmap or as a
// texture of a renderer's resource store. Pictures are encoded files (PNG or JPEG); a texture
// is made from the decoded picture (32-bit, straight alpha) and, when that path fails, from the
// encoded bytes through the store's stream loader.
//
// Ownership: one process-wide link (VCLImageLink); requests are shared with their owners.
// Threading: the collection list is locked per operation; textures are made on the caller's
// thread (the renderer's). Failures: every refusal raises EVqVCLImageLinkException.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/guid.h"
#include "client_library/render/bitmap.h"
#include "client_library/render/render_types.h"
#include "client_library/render/resources.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqVCLImageLinkException, Exception);

enum class TVqVCLImageCollectionType : uint8_t { iltBasic, iltCustom };

class IVqVCLImageRequest {
 public:
  virtual ~IVqVCLImageRequest() = default;
  // The encoded picture of that name, nullptr when there is none.
  virtual TVqEncodedPicture GetWICImage(const std::string& image_name) = 0;
  virtual TVqBitmapPtr GetBitmap(const std::string& image_name) = 0;
};
using IVqVCLImageRequestPtr = std::shared_ptr<IVqVCLImageRequest>;

class TVqDirectX;

class IVqVCLImageLink {
 public:
  virtual ~IVqVCLImageLink() = default;
  virtual TGUID AddLink(IVqVCLImageRequestPtr link, TVqVCLImageCollectionType type) = 0;
  virtual void RemoveLink(const TGUID& collection_id) = 0;
  virtual TVqBitmapPtr RequestImage(const TGUID& collection_id, const std::string& image_name) = 0;
  // Only format 21 (A8R8G8B8) is made.
  virtual int32_t RequestTexture(const TGUID& collection_id, const std::string& image_name, TVqDirectX& directx,
                                 TD3DPool pool, TD3DFormat format) = 0;
  virtual int32_t RequestTexture(const std::string& image_name, TVqDirectX& directx, TD3DPool pool,
                                 TD3DFormat format) = 0;
  virtual int32_t RequestTexture(TVqVCLImageCollectionType type, const std::string& image_name, TVqDirectX& directx,
                                 TD3DPool pool, TD3DFormat format) = 0;
  virtual TGUID BuiltInCollectionID(TVqVCLImageCollectionType type) = 0;
};
using IVqVCLImageLinkPtr = std::shared_ptr<IVqVCLImageLink>;

IVqVCLImageLinkPtr CreateVCLImageLink();
// The process-wide link.
IVqVCLImageLink& VCLImageLink();

}  // namespace vq
