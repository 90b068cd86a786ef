// The shared vocabulary of number-plate readings: the make/model fields of the "MMRData"
// document, the vehicle colour and category tables, the plate's moving direction and type,
// the plate-group record and the standard plate format of Arabic plates. The tables are
// constant; every lookup may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/vq_data.h"

namespace vq {

enum TVqPlateMovingDirection : uint8_t { lmdApproach, lmdAway, lmdUndefined };
enum TVqPlateLanguage : uint8_t { plStandart, plArabic, plUnknow };
enum TVqMMRViewType : uint8_t { vtNone, vtFrontal, vtRear };
extern const TVqEnumInfo kPlateMovingDirectionNames;
extern const TVqEnumInfo kPlateLanguageNames;
extern const TVqEnumInfo kMMRViewTypeNames;

// A colour value: red + green * 256 + blue * 65536; kNoVehicleColor stands for none.
inline constexpr int32_t kNoVehicleColor = 0x1FFFFFFF;

struct TVqVehicleColorData {
  std::string Name;
  std::vector<int32_t> Colors;
  std::string Text;        // empty in the "UNKNOWN" row
  std::string FilterText;  // Text unless the row gives its own
};
struct TVqVehicleCategoryData {
  std::vector<std::string> Names;
  std::string Text;
  std::string FilterText;
};

// 8-bit text of outside data read as UTF-8; a byte that does not start a valid UTF-8
// sequence is read as Windows-1252 (older senders write their code page).
std::string DecodeUtf8OrWindows1252(std::string_view bytes);
// The named String item's stored bytes, decoded as above; empty when absent.
std::string ReadUtf8String(const IVqData& data, std::string_view name);
// The named item of any integer type (Int8, Int16, Integer, Int64; a wider value clamped to
// 32 bits); def when absent or of another type.
int32_t ReadAnyInteger(const IVqData& data, std::string_view name, int32_t def);

// The make/model field readers: the value, and its confidence through `confidence`.
std::string ReadMMRCategory(const IVqData& data, int32_t& confidence);
int32_t ReadMMRColor(const IVqData& data, int32_t& confidence);
std::string ReadMMRMake(const IVqData& data, int32_t& confidence);
std::string ReadMMRModel(const IVqData& data, int32_t& confidence);
TVqMMRViewType ReadMMRView(const IVqData& data, int32_t& confidence);

// "#RRGGBB" -> red + green * 256 + blue * 65536; kNoVehicleColor for an empty text.
int32_t WebColor(std::string_view web_color);
bool FindVehicleColor(int32_t color, TVqVehicleColorData& color_data);
// Codes compared without regard to ASCII case.
bool FindVehicleCategory(std::string_view category, TVqVehicleCategoryData& category_data);
const std::vector<TVqVehicleColorData>& VehicleColorTable();
const std::vector<TVqVehicleCategoryData>& VehicleCategoryTable();

// "StandardPlateFormat" of a plate's custom data, decoded as UTF-8; empty without one.
std::string GetArabianStandardPlateFormatFromCustomData(const IVqDataPtr& custom_data);

struct TVqLPRAdditionalGroupData {
  int32_t GroupIndex = -1;
  int32_t GroupColor = -1;
};
struct TVqLPRGroupDatas {
  int32_t GroupIndex = -1;
  int32_t GroupColor = -1;
  std::vector<TVqLPRAdditionalGroupData> AdditionalGroups;

  void Clear();
  void LoadFromVqData(const IVqDataPtr& data);
  // Makes `data` when it is null.
  void SaveToVqData(IVqDataPtr& data) const;
};

}  // namespace vq
