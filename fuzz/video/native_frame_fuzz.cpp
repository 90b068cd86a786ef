// Native frames come from the network and from recordings: parsing, inspection, decoding and
// the layer split never crash or read outside the bytes; a frame that parses has its
// elementary data inside it, and its layers split and join back to the same bytes.
// (A frame that parses is in its one canonical form: reserved bytes 0, a layered frame's header
// repeating its first layer's.) The same
// bytes are also read as a stored picture, which never raises, and as a JPEG without the frame
// header, whose size is read from its own markers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "video/frame_info.h"
#include "video/imaging/imaging_codecs.h"
#include "video/imaging/native_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqMemPtr frame = vq::CreateVqMemFrom(data, size);
  vq::CreateVqImage(frame);  // the stored-picture form; bad bytes leave it empty
  // The same bytes as a picture sent without the frame header: a size is read or none.
  const vq::TVqSize jpeg = vq::ReadJPEGPictureSize(data, size);
  if (jpeg.cx < 0 || jpeg.cy < 0 || jpeg.cx > 65535 || jpeg.cy > 65535) std::abort();
  vq::TVqNativeFrame parsed;
  try {
    parsed = vq::ParseNativeFrame(data, size);
  } catch (const vq::EVqVideoDecoder&) {
    if (vq::IsNativeFrame(data, size)) std::abort();
    return 0;
  }
  if (parsed.ElementaryOffset < vq::kNativeHeaderSize || parsed.ElementaryOffset > size ||
      parsed.ElementaryLength > size - parsed.ElementaryOffset) {
    std::abort();
  }
  const std::vector<vq::IVqMemPtr> layers = vq::DecomposeToLayers(frame);
  if (layers.size() > 1) {
    const vq::IVqMemPtr joined = vq::ComposeFromLayers(layers);
    // Byte for byte but the version word, which a rebuilt frame sets to the current one.
    if (joined->GetSize() != size || std::memcmp(joined->GetMemory() + 4, data + 4, size - 4) != 0) std::abort();
  }
  try {
    vq::CorvaneDecodeImage(frame, vq::rt90, vq::pfYUYV422, 1);
    vq::CorvaneDecodeImage(frame, vq::rt0, vq::pfRGB32, 2);
  } catch (const vq::Exception&) {
    // A decoder for the format may be refused (MPEG-4 and H.264 go to FFmpeg's decoders).
  }
  return 0;
}
