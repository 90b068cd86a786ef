/*
 * Writes a detector's settings either as they are or in the form its device takes, with the
 * conversion picked by class name from a process-wide registry. DefaultConvertProc doubles as the
 * "none registered" marker: SaveToDeviceVqData compares function addresses with it and then saves
 * the plain settings.
 */
#include "client/devices/motion_detector_settings.h"

#include <mutex>
#include <utility>
#include <vector>

#include "data/vq_data.h"

namespace vq {

namespace {

struct ConvertProcs {
  std::mutex Lock;
  std::vector<std::pair<std::string, TVqMotionDetectorSettingsDataConvertProc>> Procs;
};

std::once_flag g_convert_once;
ConvertProcs* g_convert_procs = nullptr;

ConvertProcs& Procs() {
  // Created on first use, so another file's static initialiser can register a class whatever the
  // order of initialisation.
  InitConvertProcList();
  return *g_convert_procs;
}

}  // namespace

IVqDataPtr DefaultConvertProc(const IVqDataPtr& settings) { return settings; }

void InitConvertProcList() {
  // Never destroyed: lookups may come while other statics go away.
  std::call_once(g_convert_once, [] { g_convert_procs = new ConvertProcs(); });
}

void RegisterMotionDetectorSettingsDataConvertProc(const std::string& class_name,
                                                   TVqMotionDetectorSettingsDataConvertProc proc) {
  ConvertProcs& p = Procs();
  std::lock_guard guard(p.Lock);
  // A repeated class name is appended, not rejected. The lookup goes from the front, so the later
  // entry is never returned.
  p.Procs.emplace_back(class_name, proc);
}

TVqMotionDetectorSettingsDataConvertProc GetMotionDetectorSettingsDataConvertProc(const std::string& class_name) {
  ConvertProcs& p = Procs();
  std::lock_guard guard(p.Lock);
  for (const auto& [name, proc] : p.Procs) {
    if (name == class_name) return proc;
  }
  return &DefaultConvertProc;
}

IVqDataPtr TVqMotionDetectorSettings::SaveToDeviceVqData() const {
  const TVqMotionDetectorSettingsDataConvertProc convert = GetMotionDetectorSettingsDataConvertProc(FClassName);
  if (convert == &DefaultConvertProc) return SaveToVqData();
  // Conversions are not called with null settings. Null settings and a null result both lead to an
  // empty "Data" below.
  const IVqDataPtr converted = FData ? convert(FData) : nullptr;
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", FClassName);
  record->WriteVqData("Data", converted ? converted->ReadVqData("Config") : CreateVqData());
  return record;
}

IVqDataPtr TVqMotionDetectorSettings::SaveToVqData() const {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", FClassName);
  record->WriteVqData("Data", FData ? FData : CreateVqData());
  return record;
}

IVqMotionDetectorSettingsPtr CreateMotionDetectorSettings(const IVqDataPtr& record,
                                                          const std::string& default_class_name) {
  return std::make_shared<TVqMotionDetectorSettings>(record->ReadString("Class", default_class_name),
                                                     record->ReadOrAddVqData("Data"));
}

}  // namespace vq
