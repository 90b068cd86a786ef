// The OSD command stream comes from cameras: any bytes parse into the objects before the first
// fault (the reader never reads past the end) and the shown layer draws them, at two panel
// sizes, without a crash.
#include <cstddef>
#include <cstdint>

#include "core/mem.h"
#include "data/vq_data.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/render/direct_x.h"
#include "support/fuzz_renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes are the layer's frame width, the rest its stream.
  if (size < 2) return 0;
  const int32_t dx = data[0] | (data[1] << 8);
  vq::IVqDataPtr record = vq::CreateVqData();
  vq::IVqDataPtr d = record->WriteVqData("Data")->WriteVqData("FrameInfo")->WriteVqData("Osd")->WriteVqData("D");
  d->WriteInteger("Dx", dx);
  d->WriteRawData("Buf", data + 2, size - 2);
  d->WriteString("Str", "caption");
  vq::TVqTarvekOSDInfo osd(record, nullptr);
  vq::TVqTarvekOSDNode shown("*", "", true);
  shown.FVisible = true;
  osd.SetLayerStates({&shown});
  vq::TVqMotionInfoRenderingData rd;
  rd.FImageSize = {640, 480};
  rd.FPanel = vq::TVqDXRect::Create(0, 0, 64, 48);
  osd.Draw(vq::fuzzing::FuzzRenderer(), rd);
  rd.FPanel = vq::TVqDXRect::Create(3, 2, 13, 9);
  osd.Draw(vq::fuzzing::FuzzRenderer(), rd);
  return 0;
}
