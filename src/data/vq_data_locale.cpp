/*
 * Copies a locale record into a fresh document and back again; the item names link the two
 * directions, so a name changed in one must change in the other.
 */
#include "data/vq_data_locale.h"

#include "data/vq_data.h"

namespace vq {

IVqDataPtr LocaleToVqData(const TVqLocaleInfo& locale) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("DefaultLCID", locale.DefaultLCID);
  d->WriteInteger("PriLangID", locale.PriLangID);
  d->WriteInteger("SubLangID", locale.SubLangID);
  d->WriteBoolean("FarEast", locale.FarEast);
  d->WriteBoolean("MiddleEast", locale.MiddleEast);
  return d;
}

TVqLocaleInfo VqDataToLocale(const IVqDataPtr& data) {
  TVqLocaleInfo locale;
  // A null document gives the record's own member defaults, the same values the reads below fall
  // back to.
  if (!data) return locale;
  locale.DefaultLCID = data->ReadInteger("DefaultLCID", -1);
  locale.PriLangID = data->ReadInteger("PriLangID", -1);
  locale.SubLangID = data->ReadInteger("SubLangID", -1);
  locale.FarEast = data->ReadBoolean("FarEast", false);
  locale.MiddleEast = data->ReadBoolean("MiddleEast", false);
  return locale;
}

}  // namespace vq
