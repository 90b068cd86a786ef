// A camera list comes from the site's server: whatever it holds, the gateway's rewrite must
// end with every listed camera showing the gateway as its server and every zone the user
// cannot see masked with a mask that covers something (privacy fails closed), and the masks
// must survive the turn for a rotated picture.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>

#include "core/guid.h"
#include "data/vq_data.h"
#include "gateway/components/gateway_camera_procs.h"
#include "video/areas/areas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vq;
  IVqDataPtr reply;
  try {
    reply = CreateVqDataFromBuffer(data, size);
  } catch (const std::exception&) {
    return 0;  // not a document: refused before the gateway sees it
  }
  static const TGUID kGateway = *TryStringToGUID("{6A7E0000-0000-4000-8000-0000000000FF}");
  // No site connection: no right can be confirmed, so every zone must come out masked.
  TVqGatewayCameraProcs procs(kGateway, [] { return IVqSiteConnectionPtr(); });
  procs.UpdateCameraList(reply);
  if (reply->GetCount() == 0) return 0;
  const IVqDataPtr cameras = reply->ReadVqData("Cameras");
  std::map<TGUID, int> zones_of;  // a camera listed twice counts as last listed
  for (int i = 0; i < cameras->GetCount(); ++i) {
    if (cameras->GetDataType(i) != dtVqData) continue;
    const IVqDataPtr camera = cameras->ReadVqData(i);
    if (camera->ReadGUID("ServerID") != kGateway) std::abort();
    zones_of[camera->ReadGUID("CameraID")] =
        camera->ReadVqData("Config")->ReadVqData("PrivacyZones")->ReadVqData("Zones")->GetCount();
  }
  for (const auto& [camera_id, zones] : zones_of) {
    TVqMaskArray masks = procs.GetCameraPrivacyZones(camera_id);
    if (zones > 0 && masks.size() != static_cast<size_t>(zones)) std::abort();
    for (TVqMask& mask : masks) {
      if (!MaskCoversAnything(mask)) std::abort();
      RotateMask(mask, rt90, 480, 640);
      CalculateMaskBound(mask);
    }
  }
  return 0;
}
