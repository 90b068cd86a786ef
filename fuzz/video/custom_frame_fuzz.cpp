// Custom frames and the NAL units inside them come from the network: recognising and
// unpacking never crash, an unpacked frame rebuilds to the same bytes, and the scanner's
// units lie inside the payload and cover it to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "video/custom_frame.h"
#include "video/nal_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqMemPtr frame = vq::CreateVqMemFrom(data, size);
  vq::TVqCustomFrameHeader header;
  vq::IVqMemPtr payload;
  const bool custom = vq::UnpackCustomFrame(frame, header, payload);
  if (custom != vq::IsCustomVideoFrame(frame)) std::abort();
  if (!custom) {
    if (payload != nullptr) std::abort();
    return 0;
  }
  if (payload == nullptr || payload->GetSize() + vq::kCustomFrameHeaderSize != size) std::abort();
  vq::IVqMemPtr rebuilt = vq::CreateCustomVideoFrame(header.Format, header.Width, header.Height,
                                                     payload->GetMemory(), payload->GetSize());
  // Everything but the reserved word is rebuilt.
  if (std::memcmp(rebuilt->GetMemory(), data, 12) != 0 ||
      std::memcmp(rebuilt->GetMemory() + 16, data + 16, size - 16) != 0) {
    std::abort();
  }
  const auto units = vq::DetectNALTypesPresentInFrame(payload->GetMemory(), payload->GetSize(), header.Format);
  const uint8_t* begin = payload->GetMemory();
  const uint8_t* end = begin + payload->GetSize();
  if (units.Types.size() != units.Positions.size() || units.Types.size() != units.Lengths.size()) std::abort();
  for (size_t i = 0; i < units.Positions.size(); ++i) {
    const uint8_t* p = units.Positions[i];
    if (p < begin || units.Lengths[i] < 4 || p + units.Lengths[i] > end) std::abort();
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) std::abort();
    if (i + 1 < units.Positions.size() ? p + units.Lengths[i] != units.Positions[i + 1] : p + units.Lengths[i] != end) {
      std::abort();
    }
  }
  return 0;
}
