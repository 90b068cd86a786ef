// The platform's locale record as a document, for the runtime's debug data.
#pragma once

#include <cstdint>

#include "data/vq_data_fwd.h"

namespace vq {

struct TVqLocaleInfo {
  int32_t DefaultLCID = -1;
  int32_t PriLangID = -1;
  int32_t SubLangID = -1;
  bool FarEast = false;
  bool MiddleEast = false;
};

// A new document with Integer items "DefaultLCID", "PriLangID", "SubLangID" and Boolean
// items "FarEast", "MiddleEast".
IVqDataPtr LocaleToVqData(const TVqLocaleInfo& locale);
// The record from such a document: a missing number gives -1, a missing flag False.
TVqLocaleInfo VqDataToLocale(const IVqDataPtr& data);

}  // namespace vq
