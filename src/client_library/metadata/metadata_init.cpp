// Start-up of the analytics metadata: every member class registers here, once, before the
// factory is handed to the frame code, so no frame is parsed against a half-filled registry; the
// block-motion settings conversion registers with the client's detector-settings registry.
#include <mutex>

#include "client/devices/motion_detector_settings.h"
#include "client_library/metadata/area_detectors.h"
#include "client_library/metadata/block_motion.h"
#include "client_library/metadata/custom_render.h"
#include "client_library/metadata/face_tracker.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/plates.h"
#include "client_library/metadata/privacy_masks.h"
#include "client_library/metadata/quorin.h"
#include "client_library/metadata/smart_live.h"
#include "client_library/metadata/speed_count.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tarvek_detectors.h"
#include "client_library/metadata/tarvek_motion.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/metadata/tracker.h"
#include "client_library/metadata/vendor_trackers.h"

namespace vq {

namespace {

// Has the plain function form whose address is registered below, and passes the record and its
// source frame on unchanged.
IVqMotionInfoPtr FrameFactory(const IVqDataPtr& record, IVqVideoFrame* source_frame) {
  return CreateMetadataMotionInfo(record, source_frame);
}

// Shared by all calls of InitAnalyticsMetadata. Its constructor is constexpr, so the flag is ready
// even if start-up code of another source file calls in early.
std::once_flag g_init_once;

}  // namespace

// Can be called repeatedly and from several threads: one call does the work, and calls that
// overlap it wait until it has finished. If a registration throws, the flag stays unset and the
// next call runs the whole list again from the top, including the entries that had already
// succeeded.
void InitAnalyticsMetadata() {
  std::call_once(g_init_once, [] {
    // Kept ahead of every registration below, so whatever it prepares is in place before the first
    // class is added.
    InitMotionInfoClassLists();
    // A new member class needs its own line in this list, and its header among the includes,
    // because the template is instantiated with the class itself.
    RegisterMotionInfoClass<TVqTarvekTrackerInfo>();
    RegisterMotionInfoClass<TVqTrackerInfo>();
    RegisterMotionInfoClass<TVqTripWireInfo>();
    RegisterMotionInfoClass<TVqTarvekOSDInfo>();
    RegisterMotionInfoClass<TVqCustomRenderInfo>();
    RegisterMotionInfoClass<TVqTarvekEntryInfo>();
    RegisterMotionInfoClass<TVqTarvekIMInfo>();
    RegisterMotionInfoClass<TVqTarvekDirectionInfo>();
    RegisterMotionInfoClass<TVqTarvekTripwireInfo>();
    RegisterMotionInfoClass<TVqTurnInfo>();
    RegisterMotionInfoClass<TVqEntryInfo>();
    RegisterMotionInfoClass<TVqDisappearInfo>();
    RegisterMotionInfoClass<TVqDirectionInfo>();
    RegisterMotionInfoClass<TVqCrowdInfo>();
    RegisterMotionInfoClass<TVqAppearInfo>();
    RegisterMotionInfoClass<TVqIntelligentMotionInfo>();
    RegisterMotionInfoClass<TVqUnStoppingInfo>();
    RegisterMotionInfoClass<TVqPeopleCounterInfo>();
    RegisterMotionInfoClass<TVqObjectCounterInfo>();
    RegisterMotionInfoClass<TVqSpeedingInfo>();
    RegisterMotionInfoClass<TVqTrafficInfo>();
    RegisterMotionInfoClass<TVqPrivacyMasksInfo>();
    RegisterMotionInfoClass<TVqSpeedAndCountInfo>();
    RegisterMotionInfoClass<TVqFaceTrackerInfo>();
    RegisterMotionInfoClass<TVqPlateRecogInfo>();
    RegisterMotionInfoClass<TVqLPReaderInfo>();
    RegisterMotionInfoClass<TVqTCPEventReceiverInfo>();
    RegisterMotionInfoClass<TVqBlockMotionInfo>();
    RegisterMotionInfoClass<TVqSimpleMotionInfo>();
    RegisterMotionInfoClass<TVqCoverInfo>();
    RegisterMotionInfoClass<TVqTarvekRotationInfo>();
    RegisterMotionInfoClass<TVqStolenObjectInfo>();
    RegisterMotionInfoClass<TVqTarvekAbandonedObjectInfo>();
    RegisterMotionInfoClass<TVqTarvekPeopleCounterInfo>();
    RegisterMotionInfoClass<TVqQuorinMultiTripwireInfo>();
    RegisterMotionInfoClass<TVqQuorinRedStopInfo>();
    RegisterMotionInfoClass<TVqHikvisionTrackerInfo>();
    RegisterMotionInfoClass<TVqSmartMetaInfo>();
    RegisterMotionInfoClass<TVqSmartLiveLineInfo>();
    RegisterMotionInfoClass<TVqSmartLiveAreaInfo>();
    RegisterMotionInfoClass<TVqSmartLiveMotionInfo>();
    RegisterMotionInfoClass<TVqSmartLiveDirectionInfo>();
    // These members come from a table that pairs a class name with its maker, so a new row in the
    // table is registered without a change here. They go in through the overload that takes both
    // values instead of a template argument.
    for (const TVqQuorinMember& m : QuorinMembers()) RegisterMotionInfoClass(m.ClassName, m.Make);
    // New class registrations belong above this call, which is the point where frames can start to
    // be parsed.
    RegisterMotionInfoFactory(&FrameFactory);
    // A camera's motion detector goes to its device as raster masks, not the client's polygons.
    RegisterMotionDetectorSettingsDataConvertProc(kMotionDetectorClass, &ConvertBlockMotionDetectorSettingsData);
  });
}

}  // namespace vq
