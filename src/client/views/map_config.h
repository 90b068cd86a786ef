// A map's display settings (dynamic preview, jump on alarm, fly animation, default view), the
// document the map manager sends with "UpdateMapsConfig". The item "DefautlView" keeps the
// spelling of the site's format.
#pragma once

#include <cstdint>

#include "data/vq_data_fwd.h"

namespace vq {

enum TMapRenderingMode : int32_t { map2D, map3D };
enum TVqMapStoreType : int32_t { stImage, stModel, stWorldMap };

const char* MapStoreTypeName(TVqMapStoreType type);

struct TVqMapConfig {
  int32_t DynamicMaxActive = 5;
  double DynamicPreviewSize = 0.5;
  double DynamicPreviewRadius = 0.2;
  bool DynamicPreviewEnable = true;
  bool EnableJumpOnAlarm = true;
  bool EnableFlyAnimation = true;
  TMapRenderingMode DefaultView = map3D;

  // {"DynamicPreview": {MaxActive, Size, Radius, Enabled}, "Misc": {EnableJumpOnAlarm,
  // EnableFlyAnimation, DefautlView}}.
  IVqDataPtr SaveToVqData() const;
  // Every field from its item; a missing item (or section, or an unknown view name) gives the
  // field's default.
  void LoadFromVqData(const IVqData& data);
  bool operator==(const TVqMapConfig&) const = default;
};

}  // namespace vq
