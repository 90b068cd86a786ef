// The custom-render language comes from other components of the video system: any text parses,
// and drawing it either draws or refuses a command with the system's exception, never a crash
// or an allocation sized by the text alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/exception.h"
#include "data/vq_data.h"
#include "client_library/metadata/custom_render.h"
#include "client_library/render/direct_x.h"
#include "support/fuzz_renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vq::IVqDataPtr record = vq::CreateVqData();
  vq::IVqDataPtr inner = record->WriteVqData("Data");
  inner->WriteVqData("OSD")->WriteStringRaw("Speed", text.substr(0, 16));
  inner->WriteVqData("Layers")->WriteStringRaw("L", text);
  vq::TVqCustomRenderInfo info(record, nullptr);
  vq::TVqMotionInfoRenderingData rd;
  rd.FImageSize = {1920, 1080};
  rd.FPanel = vq::TVqDXRect::Create(0, 0, 64, 36);
  try {
    info.Draw(vq::fuzzing::FuzzRenderer(), rd);
  } catch (const vq::Exception&) {
  }
  return 0;
}
