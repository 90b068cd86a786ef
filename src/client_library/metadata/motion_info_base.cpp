/*
 * Keeps a process-wide table of metadata class names and their constructors, and turns a frame's
 * metadata record into the matching object. A class must be registered before a record that needs
 * it arrives: the factory derives a versioned name from the record, looks up the constructor and
 * calls it with the table already unlocked. The table is created on first use and guarded by its
 * own mutex, while the display flags are a separate relaxed atomic.
 */
#include "client_library/metadata/motion_info_base.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/guid.h"
#include "core/version.h"
#include "data/vq_data.h"
#include "video/frame/video_frame.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

const TGUID TrackerDetectorID = StringToGUID("{9382B5E9-7672-4720-A4C9-27ECE8992E27}");

namespace {

std::atomic<uint16_t> g_display_feature_flags{0x1FF};

struct Registry {
  std::mutex Lock;
  std::vector<std::pair<std::string, TVqMotionInfoConstructor>> Classes;
};

Registry*& RegistryPtr() {
  static Registry* registry = nullptr;
  return registry;
}

// Both this flag and the static pointer above are constant-initialised, so a class can register
// itself from another unit's static initialiser whatever order the units start in.
std::once_flag g_registry_once;

Registry& MotionInfoClasses() {
  InitMotionInfoClassLists();
  return *RegistryPtr();
}

}  // namespace

uint16_t GetDisplayFeatureFlags() { return g_display_feature_flags.load(std::memory_order_relaxed); }
void SetDisplayFeatureFlags(uint16_t flags) { g_display_feature_flags.store(flags, std::memory_order_relaxed); }

double TVqMotionInfoRenderingData::GetImageAspect() const {
  if (FImageSize.X > 0 && FImageSize.Y != 0) return static_cast<double>(FImageSize.X) / FImageSize.Y;
  return 4.0 / 3.0;
}

// An 800 x 600 panel and an image 1080 lines high give 1080 * 800 / 600 = 1440. A panel of zero
// height would divide by zero, so the image keeps its own width.
int32_t TVqMotionInfoRenderingData::GetDestWidthForCorrection() const {
  if (FPanel.GetHeight() == 0) return FImageSize.X;
  return RoundHalfEven(static_cast<double>(FImageSize.Y) * FPanel.GetWidth() / FPanel.GetHeight());
}

IVqDataPtr TVqBaseDisplayDetectorSettings::SaveToVqData() const { return CreateVqData(); }

TVqMotionInfo::TVqMotionInfo(const IVqDataPtr&, IVqVideoFrame*) {}

bool TVqMotionInfo::CanShow() const { return (GetDisplayFeatureFlags() & kDisplayFeatureAnalytics) != 0; }

void TVqMotionInfo::SetRenderFigureOption(TVqRenderFigureOption option, bool enable) {
  if (enable) {
    FFigureRenderOptions |= RenderFigureOptionBit(option);
  } else {
    // The complement is computed as an int, so it is cast back to the 8-bit set: option 2 is
    // cleared with 0xFB, which leaves the other bits alone.
    FFigureRenderOptions &= static_cast<TVqRenderFigureOptions>(~RenderFigureOptionBit(option));
  }
}

void InitMotionInfoClassLists() {
  // Never destroyed: members may be looked up while other statics go away.
  std::call_once(g_registry_once, [] { RegistryPtr() = new Registry(); });
}

void RegisterMotionInfoClass(std::string name, TVqMotionInfoConstructor constructor) {
  Registry& r = MotionInfoClasses();
  std::lock_guard guard(r.Lock);
  r.Classes.emplace_back(std::move(name), constructor);
}

std::vector<std::string> GetMotionInfoClassNames() {
  Registry& r = MotionInfoClasses();
  std::lock_guard guard(r.Lock);
  std::vector<std::string> names;
  names.reserve(r.Classes.size());
  for (const auto& entry : r.Classes) names.push_back(entry.first);
  return names;
}

TVqMotionInfoConstructor GetMotionInfoClass(std::string_view name) {
  Registry& r = MotionInfoClasses();
  std::lock_guard guard(r.Lock);
  for (const auto& [class_name, constructor] : r.Classes) {
    if (class_name == name) return constructor;
  }
  return nullptr;
}

IVqDataPtr RecordData(const IVqDataPtr& record) { return record ? record->ReadVqData("Data") : CreateVqData(); }

TVqMotionInfoPtr CreateMetadataMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame) {
  if (!record) return nullptr;
  const std::string class_name = record->ReadString("Class");
  const IVqDataPtr data = record->ReadVqData("Data");
  // A missing "Data" item reads as an empty document, so this test covers both cases.
  if (data->GetCount() == 0) return nullptr;
  const auto version = static_cast<uint32_t>(data->ReadInteger("Version", 0x10000));
  const std::string versioned = GetVersionedDetectorClassName(class_name, TVqVersion::FromInteger(version));
  const TVqMotionInfoConstructor constructor = GetMotionInfoClass(versioned);
  // No second lookup is tried under the plain class name when the versioned one is unknown.
  if (!constructor) return nullptr;
  try {
    return constructor(record, source_frame);
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
    return nullptr;
  }
}

TVqMotionInfoPtr GetFrameMotionInfo(IVqVideoFrame* frame, const TGUID& detector_id) {
  if (!frame) return nullptr;
  return std::dynamic_pointer_cast<TVqMotionInfo>(frame->GetMotionInfos().GetMotionInfo(detector_id));
}

}  // namespace vq
