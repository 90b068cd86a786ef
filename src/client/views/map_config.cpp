/*
 * Turns a map's display settings into a document with two sections and back, and gives the store
 * types the names that requests carry. Saving and loading meet only through the section names, the
 * item names and the shared table of view names, so a change on one side needs the same change on
 * the other.
 */
#include "client/views/map_config.h"

#include <string_view>

#include "data/vq_data.h"

namespace vq {

namespace {

// Indexed by the enum's value, so the order must follow TMapRenderingMode: map3D is 1 and gives
// "map3D".
constexpr std::string_view kRenderingModeNames[] = {"map2D", "map3D"};
constexpr std::string_view kStoreTypeNames[] = {"stImage", "stModel", "stWorldMap"};

}  // namespace

// The range test comes before the lookup: stModel (1) gives "stModel", while a cast value such as
// 3 gives an empty string instead of reading past the table.
const char* MapStoreTypeName(TVqMapStoreType type) {
  return type >= stImage && type <= stWorldMap ? kStoreTypeNames[type].data() : "";
}

IVqDataPtr TVqMapConfig::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  IVqDataPtr preview = data->WriteVqData("DynamicPreview");
  preview->WriteInteger("MaxActive", DynamicMaxActive);
  preview->WriteDouble("Size", DynamicPreviewSize);
  preview->WriteDouble("Radius", DynamicPreviewRadius);
  preview->WriteBoolean("Enabled", DynamicPreviewEnable);
  IVqDataPtr misc = data->WriteVqData("Misc");
  misc->WriteBoolean("EnableJumpOnAlarm", EnableJumpOnAlarm);
  misc->WriteBoolean("EnableFlyAnimation", EnableFlyAnimation);
  misc->WriteEnum("DefautlView", kRenderingModeNames, DefaultView);
  return data;
}

void TVqMapConfig::LoadFromVqData(const IVqData& data) {
  // Fallbacks come from a fresh object, not from this one: a MaxActive of 9 goes back to 5 when
  // the item is missing.
  const TVqMapConfig defaults;
  IVqDataPtr preview = data.ReadVqData("DynamicPreview");
  DynamicMaxActive = preview->ReadInteger("MaxActive", defaults.DynamicMaxActive);
  DynamicPreviewSize = preview->ReadDouble("Size", defaults.DynamicPreviewSize);
  DynamicPreviewRadius = preview->ReadDouble("Radius", defaults.DynamicPreviewRadius);
  DynamicPreviewEnable = preview->ReadBoolean("Enabled", defaults.DynamicPreviewEnable);
  IVqDataPtr misc = data.ReadVqData("Misc");
  EnableJumpOnAlarm = misc->ReadBoolean("EnableJumpOnAlarm", defaults.EnableJumpOnAlarm);
  EnableFlyAnimation = misc->ReadBoolean("EnableFlyAnimation", defaults.EnableFlyAnimation);
  DefaultView = static_cast<TMapRenderingMode>(misc->ReadEnumDef("DefautlView", kRenderingModeNames, defaults.DefaultView));
}

}  // namespace vq
