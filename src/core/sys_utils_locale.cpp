/*
 * Stores locale settings as named values and reads them back. The two functions must agree on each
 * name and type, because the names are the only link between what one writes and what the other
 * looks up.
 */
#include "core/sys_utils.h"
#include "data/vq_data.h"

namespace vq {

IVqDataPtr LocaleToVqData(const TVqLocaleInfo& locale) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("DefaultLCID", locale.DefaultLCID);
  data->WriteInteger("PriLangID", locale.PriLangID);
  data->WriteInteger("SubLangID", locale.SubLangID);
  data->WriteBoolean("FarEast", locale.FarEast);
  data->WriteBoolean("MiddleEast", locale.MiddleEast);
  return data;
}

TVqLocaleInfo VqDataToLocale(const IVqDataPtr& data) {
  TVqLocaleInfo locale;
  // Null data gives the defaults of TVqLocaleInfo itself; the fallback values below play no part.
  if (!data) return locale;
  locale.DefaultLCID = data->ReadInteger("DefaultLCID", -1);
  locale.PriLangID = data->ReadInteger("PriLangID", -1);
  locale.SubLangID = data->ReadInteger("SubLangID", -1);
  locale.FarEast = data->ReadBoolean("FarEast", false);
  locale.MiddleEast = data->ReadBoolean("MiddleEast", false);
  return locale;
}

}  // namespace vq
