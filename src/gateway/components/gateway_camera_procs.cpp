/*
 * Carries the phone's camera calls to the site and hides from the answers what the user may not
 * see. Camera lists pass through UpdateCameraList, which remembers each camera's real server, puts
 * the gateway's own ID in its place and works out the masks of zones the user has no right to. PTZ
 * and picture calls later use that memory to find the server, asking the site for a list when a
 * camera is unknown, and pictures are re-encoded with the masks drawn in. The server map and the
 * mask data have a lock each, and neither is held during a call to the site.
 */
#include "gateway/components/gateway_camera_procs.h"

#include "client/devices/camera.h"
#include "client/devices/camera_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_stream.h"
#include "video/sharing/single_picture.h"

namespace vq {
namespace {

// For lists the gateway asks for itself, where the timeout of the phone's call is not passed down;
// a PTZ or picture call for an unknown camera can wait this long in addition to its own timeout.
constexpr int32_t kSiteListTimeoutS = 300;

bool WantsCompressedReply(const IVqDataPtr& data) {
  return data && data->ReadVqData("__Compressions")->StringExists("ZLib");
}

// The client keeps its cameras (their servers and masks outlive a site login); the component
// only routes the calls to them.
class TVqGatewayCameraManager final : public IVqGatewayComponent {
 public:
  explicit TVqGatewayCameraManager(IVqGatewayComponentContext& context) : context_(context) {}
  IVqDataPtr OnGetCameraList(const TVqGatewayCallArgs& call) {
    return context_.GetCameras().GetCameraList(call.Data, call.TimeoutS);
  }
  IVqDataPtr OnSetPTZCommand(const TVqGatewayCallArgs& call) {
    return context_.GetCameras().SetPTZCommand(call.Data, call.TimeoutS);
  }
  IVqDataPtr OnGetImage(const TVqGatewayCallArgs& call) {
    return context_.GetCameras().GetImage(call.Data, call.TimeoutS);
  }
  // Not tied to one procedure, so the called name is passed on with the data.
  IVqDataPtr OnOther(const TVqGatewayCallArgs& call) {
    return context_.GetCameras().CallCameraProc(call.ProcName, call.Data, call.TimeoutS);
  }

 private:
  // Held by reference: the context must outlive this component.
  IVqGatewayComponentContext& context_;
};

}  // namespace

// The connection is asked for through the function at each use and not stored, so a method has to
// expect null each time.
TVqGatewayCameraProcs::TVqGatewayCameraProcs(const TGUID& own_server_id, std::function<IVqSiteConnectionPtr()> site)
    : FOwnServerID(own_server_id), FSite(std::move(site)) {}

// A call without data gives the null ID, which the callers treat as naming no camera.
TGUID TVqGatewayCameraProcs::CallCameraID(const IVqDataPtr& data) { return data ? data->ReadGUID("CameraID") : TGUID{}; }

// The phone has seen only the gateway's ID as the server, so the real one is looked up by camera.
// Null comes back when no camera is named or the site's fresh list does not give its server
// either; an exception while listing goes on to the caller.
IVqDataPtr TVqGatewayCameraProcs::SetPTZCommand(const IVqDataPtr& data, int32_t timeout_s) {
  const TGUID camera_id = CallCameraID(data);
  if (camera_id.IsNull()) return nullptr;
  const TGUID server_id = FindCameraServerID(camera_id);
  return server_id.IsNull() ? nullptr : CameraManager_SetPTZCommand(server_id, data, timeout_s);
}

IVqDataPtr TVqGatewayCameraProcs::GetImage(const IVqDataPtr& data, int32_t timeout_s) {
  const TGUID camera_id = CallCameraID(data);
  if (camera_id.IsNull()) return nullptr;
  const TGUID server_id = FindCameraServerID(camera_id);
  return server_id.IsNull() ? nullptr : CameraManager_GetImage(server_id, data, timeout_s);
}

// Sent without a server ID, so the server map is not consulted, and the reply is passed back
// unchanged. Data that names no camera is refused before the site is asked.
IVqDataPtr TVqGatewayCameraProcs::CallCameraProc(const std::string& proc_name, const IVqDataPtr& data,
                                                 int32_t timeout_s) {
  if (CallCameraID(data).IsNull()) return nullptr;
  IVqSiteConnectionPtr site = FSite();
  if (!site) return nullptr;
  return site->CallRegisteredProc("CameraManager", proc_name, data, timeout_s);
}

IVqDataPtr TVqGatewayCameraProcs::CameraManager_GetCameraList(const IVqDataPtr& data, int32_t timeout_s) {
  IVqSiteConnectionPtr site = FSite();
  if (!site) return nullptr;
  IVqDataPtr reply = site->CallRegisteredProc("CameraManager", "GetCameraList", data, timeout_s);
  // A phone that asked for compression gets the site's reply packed: unpack it first, or the
  // server IDs would go out unreplaced and no mask would be worked out.
  ClientDecompressResponse(reply);
  // Edits the reply in place, so it has to come after unpacking and before the reply is packed
  // again for the phone.
  UpdateCameraList(reply);
  return reply && WantsCompressedReply(data) ? ServerCompressResponse(reply) : reply;
}

// Works in two passes: the first swaps the server IDs under their lock, the second works out masks
// and takes the other lock only to store them. Cameras missing from this reply keep what was
// remembered of them, and an empty reply changes nothing.
void TVqGatewayCameraProcs::UpdateCameraList(const IVqDataPtr& reply) {
  if (!reply || reply->GetCount() == 0) return;
  const IVqDataPtr cameras = reply->ReadOrAddVqData("Cameras");
  {
    std::lock_guard<std::mutex> g(FCameraServerLock);
    for (int i = 0; i < cameras->GetCount(); ++i) {
      if (cameras->GetDataType(i) != dtVqData) continue;  // not a camera: passed on untouched
      const IVqDataPtr camera = cameras->ReadVqData(i);
      // The real ID must be saved before the next line overwrites it; afterwards the reply no
      // longer holds it. If a camera is listed twice, the later entry wins.
      FCameraServerList[camera->ReadGUID("CameraID")] = camera->ReadGUID("ServerID");
      camera->WriteGUID("ServerID", FOwnServerID);
    }
  }
  for (int i = 0; i < cameras->GetCount(); ++i) {
    if (cameras->GetDataType(i) != dtVqData) continue;
    const IVqDataPtr camera = cameras->ReadVqData(i);
    const TGUID camera_id = camera->ReadGUID("CameraID");
    // Missing nodes are added to the reply itself, so the "HasRight" marks set by GetPrivacyZones
    // reach the phone with the list.
    const IVqDataPtr zones = camera->ReadOrAddVqData("Config")->ReadOrAddVqData("PrivacyZones");
    // Rights are asked with no lock held.
    TVqMaskArray masks = GetPrivacyZones(camera_id, zones);
    std::lock_guard<std::mutex> g(FPrivacyLock);
    // Two facts are kept together under one lock: a listed camera without an entry in
    // FPrivacyZones has nothing hidden, while an unlisted one is unknown. Storing the masks
    // without this mark would make readers treat the camera as unknown.
    FListedCameras.insert(camera_id);
    if (masks.empty()) {
      FPrivacyZones.erase(camera_id);
    } else {
      FPrivacyZones[camera_id] = std::move(masks);
    }
  }
}

// Returns one mask for each zone not granted to the user. A right counts only when the site
// confirms it: a bad zone name, no connection or a failed check leaves the zone hidden. With one
// zone granted, one refused and one with an unreadable name, two masks come back.
TVqMaskArray TVqGatewayCameraProcs::GetPrivacyZones(const TGUID& camera_id, const IVqDataPtr& privacy_zones) {
  TVqMaskArray result;
  const IVqDataPtr zones = privacy_zones->ReadOrAddVqData("Zones");
  IVqSiteConnectionPtr site = FSite();
  for (int i = 0; i < zones->GetCount(); ++i) {
    const IVqDataPtr zone = zones->ReadVqData(i);
    const std::string name = zones->GetName(i);
    TGUID zone_id{};
    bool granted = false;
    if (!TryNameToGUID(name, zone_id)) {
      DebugPrintFmt("[Camera] Zone of camera %s has no valid ID (\"%s\"): masked", GUIDToName(camera_id).c_str(),
                    name.c_str());
    } else if (site) {
      try {
        granted = site->CheckRight(GetCameraPrivacyZoneAccessRight(camera_id, zone_id));
      } catch (const std::exception& e) {
        DebugPrintProcException(e);  // unknown means hidden
      }
    }
    // Only a real sub-document can take the mark; an item of another type is still masked below.
    if (zones->GetDataType(i) == dtVqData) zone->WriteBoolean("HasRight", granted);
    if (granted) continue;
    TVqMask mask = LoadMaskFromVqData(zone->ReadVqData("Masks"));
    // A hidden zone whose mask covers nothing would leave the picture open, so the whole picture
    // is masked instead.
    if (!MaskCoversAnything(mask)) mask = WholePictureMask();
    result.push_back(std::move(mask));
  }
  return result;
}

// Answers from the last list when it holds the camera, otherwise lists once and looks again. A
// failed listing is logged and not thrown; a camera still unlisted then gets the whole-picture
// mask.
TVqMaskArray TVqGatewayCameraProcs::GetCameraPrivacyZones(const TGUID& camera_id) {
  {
    std::lock_guard<std::mutex> g(FPrivacyLock);
    if (FListedCameras.contains(camera_id)) {
      auto it = FPrivacyZones.find(camera_id);
      return it == FPrivacyZones.end() ? TVqMaskArray{} : it->second;
    }
  }
  try {
    // Called with FPrivacyLock released, because UpdateCameraList takes the same non-recursive
    // mutex.
    ListCamerasOnSite();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  std::lock_guard<std::mutex> g(FPrivacyLock);
  if (!FListedCameras.contains(camera_id)) return {WholePictureMask()};
  auto it = FPrivacyZones.find(camera_id);
  return it == FPrivacyZones.end() ? TVqMaskArray{} : it->second;
}

// Does not ask the site. No value means the camera is unknown; an empty array means it is known
// and nothing is hidden, so callers must not treat the two alike.
std::optional<TVqMaskArray> TVqGatewayCameraProcs::GetListedCameraPrivacyZones(const TGUID& camera_id) const {
  std::lock_guard<std::mutex> g(FPrivacyLock);
  if (!FListedCameras.contains(camera_id)) return std::nullopt;
  auto it = FPrivacyZones.find(camera_id);
  return it == FPrivacyZones.end() ? TVqMaskArray{} : it->second;
}

// Takes the zones from the client's own camera manager and checks the rights afresh. Without a
// connection, a manager of the expected type or the camera in it, the last listed masks are used,
// and these may be missing too.
std::optional<TVqMaskArray> TVqGatewayCameraProcs::GetCurrentCameraPrivacyZones(const TGUID& camera_id) {
  if (IVqSiteConnectionPtr site = FSite()) {
    auto cameras =
        std::dynamic_pointer_cast<TVqClientCameraManager>(site->GetManager(TVqClientComponentOrder::CameraManager));
    if (IVqCameraPtr camera = cameras ? cameras->GetCamera(camera_id) : nullptr) {
      // A copy of the camera's zones: the "HasRight" marks written on the way stay in it.
      IVqDataPtr zones = camera->GetPrivacyZones();
      // A camera without zones gets an empty document, which yields an empty mask list: known,
      // with nothing hidden.
      return GetPrivacyZones(camera_id, zones ? zones : CreateVqData());
    }
  }
  return GetListedCameraPrivacyZones(camera_id);
}

TGUID TVqGatewayCameraProcs::GetCameraServerID(const TGUID& camera_id) const {
  std::lock_guard<std::mutex> g(FCameraServerLock);
  auto it = FCameraServerList.find(camera_id);
  return it == FCameraServerList.end() ? TGUID{} : it->second;
}

// Lists the cameras at most once per call; the null ID means the server is still unknown after
// that.
TGUID TVqGatewayCameraProcs::FindCameraServerID(const TGUID& camera_id) {
  TGUID server_id = GetCameraServerID(camera_id);
  if (server_id.IsNull()) {
    ListCamerasOnSite();
    server_id = GetCameraServerID(camera_id);
  }
  return server_id;
}

// The reply serves only to refresh the remembered servers and masks and is then dropped. Without a
// connection both stay as they were.
void TVqGatewayCameraProcs::ListCamerasOnSite() {
  IVqSiteConnectionPtr site = FSite();
  if (!site) return;
  UpdateCameraList(site->CallCompressedRegisteredProc("CameraManager", "GetCameraList", nullptr, kSiteListTimeoutS));
}

IVqDataPtr TVqGatewayCameraProcs::CameraManager_SetPTZCommand(const TGUID& server_id, const IVqDataPtr& data,
                                                              int32_t timeout_s) {
  IVqSiteConnectionPtr site = FSite();
  if (!site) return nullptr;
  return site->CallRegisteredProc(server_id, "CameraManager", "SetPTZCommand", data, timeout_s);
}

IVqDataPtr TVqGatewayCameraProcs::CameraManager_GetImage(const TGUID& server_id, const IVqDataPtr& data,
                                                         int32_t timeout_s) {
  // GetImage has already made sure that data is not null and names a camera.
  const TGUID camera_id = data->ReadGUID("CameraID");
  // The user's rights now, as live video has them: a right taken back since the phone last
  // listed the cameras hides its zone at once. Unknown zones are worked out on the site, and
  // a camera it does not list for the user is wholly masked.
  std::optional<TVqMaskArray> current = GetCurrentCameraPrivacyZones(camera_id);
  // Tests whether there is an answer, not whether it holds masks: an empty array is a full answer
  // and must not set off another listing.
  const TVqMaskArray masks = current ? std::move(*current) : GetCameraPrivacyZones(camera_id);
  IVqSiteConnectionPtr site = FSite();
  if (!site) return nullptr;
  IVqDataPtr reply = site->CallRegisteredProc(server_id, "CameraManager", "GetImage", data, timeout_s);
  if (!reply || !reply->Exists("Image")) return reply;
  // Taken from the site's reply because RecompressSnapshot returns a new document that holds only
  // the image.
  IVqDataPtr display_settings = reply->ReadOrAddVqData("DisplaySettings");
  if (IVqDataPtr recompressed = RecompressSnapshot(camera_id, *data, reply->ReadVqMem("Image"), masks)) {
    recompressed->WriteVqData("DisplaySettings", display_settings);
    return recompressed;
  }
  // The site's own picture would show what the user may not see.
  if (!masks.empty()) {
    throw EVqSite("The picture of camera %s has privacy zones hidden from this user and cannot be sent.",
                  kMsgGatewaySnapshotMasked, {TMessageArg::Text(GUIDToName(camera_id))});
  }
  // Reached only with no masks, so a picture that could not be re-encoded, for example one that is
  // too large, goes out as the site sent it.
  return reply;
}

// Null means that there is no re-encoded picture, whatever the reason; the caller then decides
// whether the original may be sent.
IVqDataPtr TVqGatewayCameraProcs::RecompressSnapshot(const TGUID& camera_id, const IVqData& request,
                                                     const IVqMemPtr& image, const TVqMaskArray& masks) {
  if (!image || image->GetSize() == 0) return nullptr;
  // Checked before any decoding, so an oversized picture costs no more than this comparison; one
  // of exactly the limit is still processed.
  if (image->GetSize() > kMaxSnapshotBytes) {
    DebugPrintFmt("[Camera] Picture of camera %s of %zu bytes not re-encoded (at most %zu)",
                  GUIDToName(camera_id).c_str(), image->GetSize(), kMaxSnapshotBytes);
    return nullptr;
  }
  std::vector<std::string> features;
  if (request.Exists("ClientFeatures")) {
    features = request.ReadVqData("ClientFeatures")->ReadStrings();
    // The list comes from the phone's request, so its length is cut before it is used.
    if (features.size() > kMaxSnapshotFeatures) features.resize(kMaxSnapshotFeatures);
  }
  TVqVideoStreamParams params;
  params.CameraID = camera_id;
  params.TargetWidth = request.ReadInteger("Width", 800);
  params.TargetHeight = request.ReadInteger("Height", 480);
  params.Priority = 255;
  auto stream = std::make_shared<TVqVideoStream>(params);
  // Sizes are clamped by the transcoder; a picture it cannot decode or encode gives nothing.
  TVqClientOutput output;
  output.Width = params.TargetWidth;
  output.Height = params.TargetHeight;
  output.Quality = 100;
  output.TurnsPictures = ClientTurnsPictures(features);
  output.Codec = request.ReadString("Codec", "mjpeg");
  // The masks go into the encoding call with the picture, so the bytes read from "Frame" below are
  // the only ones returned.
  const IVqDataPtr result =
      EncodeSinglePicture(output, stream, CreateKeyVideoFrame(image, Clock().UTCNow()), {}, masks).Record;
  if (!result || !result->Exists("Frame")) return nullptr;
  IVqDataPtr reply = CreateVqData();
  reply->WriteVqMem("Image", result->ReadVqMem("Frame"));
  return reply;
}

// Sets up both halves: the factory for the object that remembers servers and masks, and the
// component whose handlers reach such an object through the context's GetCameras.
void RegisterGatewayCameraProcs(TVqGatewayDispatchTable& table) {
  table.SetCameras([](const TGUID& own_server_id, std::function<IVqSiteConnectionPtr()> site) {
    return std::make_unique<TVqGatewayCameraProcs>(own_server_id, std::move(site));
  });
  using Cameras = TVqGatewayCameraManager;
  table.RegisterProcs<Cameras>("CameraManager",
                               {{"GetCameraList", &Cameras::OnGetCameraList},
                                {"SetPTZCommand", &Cameras::OnSetPTZCommand},
                                {"GetImage", &Cameras::OnGetImage},
                                {"", &Cameras::OnOther}});
}

}  // namespace vq
