// Event information of the worked examples, shared by the event tests, the relay's
// end-to-end test and the benchmark.
#pragma once

#include "data/vq_data.h"

namespace vq::testing {

// A plate reading: ABC123 on white with black characters, HU, approaching, 87 %, a white
// Ford Focus car. Its readable line is
// "ABC123,White,Black,HU,Approaching (87%) (Car, White, Ford Focus)".
inline IVqDataPtr PlateEventInfo() {
  IVqDataPtr info = CreateVqData();
  info->WriteString("Plate", "ABC123");
  IVqDataPtr colors = info->WriteVqData("PlateColors");
  colors->WriteVqData("BackColor")->WriteString("ColorName", "lprWhite");
  colors->WriteVqData("FontColor")->WriteString("ColorName", "lprBlack");
  info->WriteText("CountryCode", "HU");
  info->WriteString("Direction", "lmdApproach");
  info->WriteInteger("Confidence", 87);
  IVqDataPtr mmr = info->WriteVqData("MMRData");
  mmr->WriteString("Category", "CAR");
  mmr->WriteInteger("Color", 0xFFFFFF);
  mmr->WriteString("Make", "Ford");
  mmr->WriteString("Model", "Focus");
  return info;
}
inline constexpr const char* kPlateEventInfoText = "ABC123,White,Black,HU,Approaching (87%) (Car, White, Ford Focus)";

}  // namespace vq::testing
