/*
 * Range-checks times read from documents and converts the three sub-device lists to and from a
 * document. SaveToVqData and LoadFromVqData are the two halves of that form and must agree on
 * their key names; the copying Init runs one straight into the other. Add sorts new entries by
 * category, whereas loading keeps each entry in the list it was stored under, whatever its
 * category says.
 */
#include "playback/playback_common.h"

#include <algorithm>

#include "data/vq_data.h"

namespace vq {

TUTCTime ReadPlaybackTime(const IVqDataPtr& doc, std::string_view name, TUTCTime def) {
  if (!doc || doc->IndexOf(name) < 0) return def;
  const TUTCTime t = doc->ReadUTCTime(name, def);
  // A present value out of range gives 0 and not def: with def 500, a stored -3 reads as 0, while
  // a missing name reads as 500. The default itself is not range-checked.
  if (t < 1 || t > kMaxPlaybackTime) return 0;
  return t;
}

namespace {

// Add compares against these exact strings, and the caller's category is also what SaveList writes
// out.
constexpr std::string_view kCategoryCamera = "Camera";
constexpr std::string_view kCategoryAudio = "AudioSource";
constexpr std::string_view kCategoryDetector = "AlarmManager";

void SaveList(const IVqDataPtr& list, const TVqExportSubDeviceDataArray& entries) {
  for (const TVqExportSubDeviceData& e : entries) {
    IVqDataPtr item = list->AddVqData();
    item->WriteGUID("SiteID", e.SiteID);
    item->WriteGUID("SubDeviceID", e.SubDeviceID);
    item->WriteString("Category", e.Category);
    item->WriteText("DisplayName", e.DisplayName);
    item->WriteBoolean("Enabled", e.Enabled);
    // The key is left out when there is no event, so an entry without one comes back from LoadList
    // with an empty document instead of null.
    if (e.EventData) item->WriteVqData("EventData", e.EventData);
  }
}

TVqExportSubDeviceDataArray LoadList(const IVqDataPtr& list) {
  TVqExportSubDeviceDataArray entries;
  for (int i = 0; i < list->GetCount(); ++i) {
    const IVqDataPtr item = list->ReadVqData(i);
    TVqExportSubDeviceData e;
    e.SiteID = item->ReadGUID("SiteID");
    e.SubDeviceID = item->ReadGUID("SubDeviceID");
    e.Category = item->ReadString("Category");
    e.DisplayName = item->ReadText("DisplayName");
    e.Enabled = item->ReadBoolean("Enabled");
    e.EventData = item->ReadOrAddVqData("EventData");
    entries.push_back(std::move(e));
  }
  return entries;
}

// Matches on the sub-device alone, ignoring the site. Of two entries with the same id only the
// earlier goes, and the order of the rest is kept; an unknown id changes nothing.
void RemoveFirst(TVqExportSubDeviceDataArray& entries, const TGUID& id) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const TVqExportSubDeviceData& e) { return e.SubDeviceID == id; });
  if (it != entries.end()) entries.erase(it);
}

}  // namespace

void TVqExportSubDevices::Init() {
  Audios.clear();
  Cameras.clear();
  Detectors.clear();
}

// The document is complete before any list is replaced, so passing the object itself as source is
// harmless to its entries.
void TVqExportSubDevices::Init(const TVqExportSubDevices& source) { LoadFromVqData(source.SaveToVqData()); }

// Disabled entries count as well, and neither the site nor the category is compared.
bool TVqExportSubDevices::IsContainSubdevice(const TGUIDArray& subdevice_ids) const {
  if (subdevice_ids.empty()) return false;
  auto listed = [&](const TVqExportSubDeviceDataArray& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const TVqExportSubDeviceData& e) {
      return std::find(subdevice_ids.begin(), subdevice_ids.end(), e.SubDeviceID) != subdevice_ids.end();
    });
  };
  return listed(Cameras) || listed(Audios) || listed(Detectors);
}

void TVqExportSubDevices::Add(const TGUID& site_id, const TGUID& subdevice_id, const std::string& category,
                              const std::string& display_name) {
  TVqExportSubDeviceDataArray* target = nullptr;
  if (category == kCategoryCamera) {
    target = &Cameras;
  } else if (category == kCategoryAudio) {
    target = &Audios;
  } else if (category == kCategoryDetector) {
    target = &Detectors;
  } else {
    return;
  }
  // A new entry starts enabled, unlike a default-constructed one, and carries no event.
  target->push_back(TVqExportSubDeviceData{site_id, subdevice_id, category, display_name, true, nullptr});
}

void TVqExportSubDevices::RemoveAudio(const TGUID& audio_id) { RemoveFirst(Audios, audio_id); }
void TVqExportSubDevices::RemoveCamera(const TGUID& camera_id) { RemoveFirst(Cameras, camera_id); }

IVqDataPtr TVqExportSubDevices::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  SaveList(data->WriteVqData("Cameras"), Cameras);
  SaveList(data->WriteVqData("Audios"), Audios);
  SaveList(data->WriteVqData("Detectors"), Detectors);
  return data;
}

void TVqExportSubDevices::LoadFromVqData(const IVqDataPtr& data) {
  Cameras = LoadList(data->ReadOrAddVqData("Cameras"));
  Audios = LoadList(data->ReadOrAddVqData("Audios"));
  Detectors = LoadList(data->ReadOrAddVqData("Detectors"));
}

}  // namespace vq
