// Stored layer maps and shape settings come from configuration files and the site: any document
// loads as a layer map (or is refused with EVqLayerMap, never an allocation sized by its numbers
// alone), and as every shape's settings, whose shapes are then painted and hit-tested.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "client_library/drawing/mem_image.h"
#include "client_library/drawing/polygon_path.h"
#include "client_library/drawing/virtual_paper.h"
#include "support/fuzz_document.h"
#include "support/fuzz_renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr d = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!d) return 0;
  try {
    vq::TVqMemImage map;
    map.LoadFromVqData(d);
    map.GetMaxValue(0);
    vq::RenderPolygonPath(nullptr, 3, true,
                          {vq::CreateVertex({-5, 3}, {}, 0), vq::CreateVertex({40, 20}, {}, 0),
                           vq::CreateVertex({20, 90}, {}, 0), vq::CreateVertex({70, 10}, {}, 0)},
                          1, &map, 0, false);
  } catch (const vq::Exception&) {
  }
  vq::TVqPaperOwnerControl owner(64, 48);
  vq::TVqVirtualPaper paper(&owner, vq::TRect{0, 0, 64, 48}, vq::TVqVirtualPaperMode::pmPolygon);
  const auto add = [&](auto make) {
    try {
      make();
    } catch (const vq::Exception&) {
    }
  };
  add([&] { paper.AddLine(d, true); });
  add([&] { paper.AddPolygon(d, true); });
  add([&] { paper.AddRectangle(d, true); });
  add([&] { paper.AddRectangleWireFromArrayVqData(d); });
  add([&] { paper.AddTripWire(d, true); });
  add([&] { paper.AddTripWireFromArrayVqData(d, true); });
  add([&] { paper.LoadPolysFromVqData(d); });
  add([&] { paper.LoadPolysFromArrayVqData(d); });
  add([&] {
    vq::TVqPaperPerspctivedDirection* p = paper.AddPersDirection(d);
    vq::TVqCalibrationObject* band = p->AddCalibration("band", true, true);
    band->Enabled = true;
    band->LoadAsCenterLine(d);
    band->LoadAsPoly(d, d);
  });
  try {
    paper.Paint(vq::fuzzing::FuzzRenderer(), vq::TVqDXRect::Create(0, 0, 64, 48));
    for (int i = 0; i < paper.GetObjectCount(); ++i) paper.GetObject(i)->IsSelected(10, 10);
    paper.OnMouseDown(vq::TVqMouseButton::mbLeft, 0, 10, 10);
    paper.OnMouseMove(0, 30, 20);
    paper.OnMouseUp(vq::TVqMouseButton::mbLeft, 0, 30, 20);
  } catch (const vq::Exception&) {
  }
  return 0;
}
