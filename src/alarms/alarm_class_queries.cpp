/*
 * Asks the site for its detector and action classes and turns the documents of each reply into
 * class descriptors. The server and virtual queries take their list from a named item of the
 * reply. The system and on-board queries share QueryDetectorClasses, where the reply itself is the
 * list and one outdated class may be dropped.
 */
#include "alarms/alarm_class_queries.h"

#include <algorithm>

#include "client/component/client_component.h"
#include "data/vq_data.h"
#include "diag/debug_options.h"

namespace vq {
namespace {

// Entries that are not documents are skipped, so the result can be shorter than the list:
// document, integer, document gives two descriptors in the same order.
std::vector<IVqAlarmDetectorClassDescriptorPtr> DetectorClassesOf(const IVqDataPtr& list) {
  std::vector<IVqAlarmDetectorClassDescriptorPtr> classes;
  for (int i = 0; i < list->GetCount(); ++i) {
    if (list->GetDataType(i) != dtVqData) continue;
    classes.push_back(TVqAlarmDetectorClassDescriptor::CreateFromVqData(list->ReadVqData(i)));
  }
  return classes;
}

}  // namespace

std::vector<IVqAlarmDetectorClassDescriptorPtr> TVqAlarmClassQueries::GetServerDetectorClasses() {
  return DetectorClassesOf(
      call_("GetServerDetectorClasses", nullptr, kClientCallTimeoutS)->ReadVqData("ServerDetectorClasses"));
}

std::vector<IVqAlarmDetectorClassDescriptorPtr> TVqAlarmClassQueries::GetVirtualDetectorClasses() {
  IVqDataPtr request = CreateVqData();
  // The item is written only when the option is on; otherwise the request leaves it out rather
  // than sending false.
  if (DebugOptions.Client.ShowDetectorsUnsupportedByServer) request->WriteBoolean("ShowUnsupportedByServer", true);
  request->WriteBoolean("SmartSearchSupported", true);
  return DetectorClassesOf(
      call_("GetVirtualDetectorClasses", request, kClientCallTimeoutS)->ReadVqData("VirtualDetectorClasses"));
}

std::vector<IVqAlarmDetectorClassDescriptorPtr> TVqAlarmClassQueries::GetSystemDetectorClasses() {
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("ShowSystem", true);
  return QueryDetectorClasses(request);
}

std::vector<IVqAlarmDetectorClassDescriptorPtr> TVqAlarmClassQueries::GetOnBoardDetectorClasses(
    const TGUID& device_id, bool show_system_detectors) {
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("ShowOnBoard", true);
  request->WriteGUID("DeviceID", device_id);
  request->WriteBoolean("ShowSystem", show_system_detectors);
  if (DebugOptions.Client.ShowDetectorsUnsupportedByServer) request->WriteBoolean("ShowUnsupportedByServer", true);
  return QueryDetectorClasses(request);
}

// Order is kept except for the replaced entry: A, LicensePlateRecognition, B, LPR becomes A, LPR,
// B. Without both names the list comes back untouched.
std::vector<IVqAlarmDetectorClassDescriptorPtr> TVqAlarmClassQueries::QueryDetectorClasses(const IVqDataPtr& request) {
  std::vector<IVqAlarmDetectorClassDescriptorPtr> classes =
      DetectorClassesOf(call_("GetDetectorClasses", request, kClientCallTimeoutS));
  const auto named = [](const char* name) {
    return [name](const IVqAlarmDetectorClassDescriptorPtr& c) { return c->GetAlarmObjectClassName() == name; };
  };
  if (std::none_of(classes.begin(), classes.end(), named("AlarmDetectorLPR"))) return classes;
  auto older = std::find_if(classes.begin(), classes.end(), named("AlarmDetectorLicensePlateRecognition"));
  if (older == classes.end()) return classes;
  *older = classes.back();
  // The last class now stands in two places, so the spare goes. If the older class was itself
  // last, it was assigned to itself and this removes it.
  classes.pop_back();
  return classes;
}

std::vector<IVqAlarmActionClassDescriptorPtr> TVqAlarmClassQueries::GetActionClasses() {
  IVqDataPtr reply = call_("GetActionClasses", nullptr, kClientCallTimeoutS);
  std::vector<IVqAlarmActionClassDescriptorPtr> classes;
  for (int i = 0; i < reply->GetCount(); ++i) {
    if (reply->GetDataType(i) != dtVqData) continue;
    classes.push_back(TVqAlarmActionClassDescriptor::CreateFromVqData(reply->ReadVqData(i)));
  }
  return classes;
}

}  // namespace vq
