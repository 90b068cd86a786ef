/*
 * Writes the state that the diagnostic locks share: the creation line and the names of the options
 * set.
 */
#include "diag/sync/synchron_object.h"

#include "data/vq_data.h"

namespace vq {

IVqDataPtr TVqSynchronObject::SaveToVqData() {
  IVqDataPtr data = CreateVqData();
  data->WriteText("CreateLine", FCreateLine);
  return data;
}

void WriteLogFlags(IVqData& data, uint32_t flags, const std::vector<const char*>& names) {
  if (flags == 0) return;
  IVqDataPtr list = data.WriteVqData("LogFlags");
  for (size_t i = 0; i < names.size(); ++i) {
    // Flags 6 add names[1] and names[2].
    if (flags & (1u << i)) list->AddString(names[i]);
  }
}

}  // namespace vq
