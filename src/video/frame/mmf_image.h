// A decoded picture parked in a memory-mapped container (mmf_container.h) to keep the
// pictures of a whole group out of the process heap during reverse playback; rebuilt into an
// ordinary picture on demand. A parked picture answers its size, format, sample group and
// rotation; pixel access and conversions raise "TVqMMFImage.<operation>(). Not implemented.".
#pragma once

#include "video/frame/mmf_container.h"
#include "video/image.h"

namespace vq {

class IVqMMFImage : public IVqImage {
 public:
  // The parked picture rebuilt in memory (a new picture each call). Raises the base
  // exception "Rebuild MMF image failed." when the container cannot give the bytes back.
  virtual IVqImagePtr GetVqImage() = 0;
};

// Parks image (a software picture with pixels) in container. Any failure, a full container
// included, raises the base exception "Create MFF image failed.".
IVqImagePtr CreateVqMMFImage(const IVqImagePtr& image, const IVqMMFContainerPtr& container);

}  // namespace vq
