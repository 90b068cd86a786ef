#include "diag/debug_options.h"

#include "core/runtime.h"
#include "data/vq_data.h"
#include "diag/comm_log.h"
#include "diag/values/packed_object.h"
#include "diag/values/ts_values.h"

namespace vq {

TVqDebugOptions DebugOptions;

namespace {

// A UTF-8 program text bound to a record field, persisted as a Text item.
class TextFieldRef final : public TVqTSString {
 public:
  TextFieldRef(std::string* ARef, std::string AName) : TVqTSString(ARef, stNoSynch, std::move(AName)) {}

 protected:
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override { SetValue(AData->ReadText(AIndex)); }
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override {
    AData->WriteText(AName, GetValue());
  }
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override {
    return IsEqual(AData->ReadText(AName, ""));
  }
};

class Section {
 public:
  explicit Section(const char* name) : section_(std::make_shared<TVqPackedVqDataObject>(stNoSynch, name)) {}
  Section& Bool(const char* name, bool* field) {
    members_.push_back(std::make_shared<TVqTSBooleanRef>(field, stNoSynch, name));
    return *this;
  }
  Section& Int(const char* name, int32_t* field) {
    members_.push_back(std::make_shared<TVqTSIntegerRef>(field, stNoSynch, name));
    return *this;
  }
  Section& Text(const char* name, std::string* field) {
    members_.push_back(std::make_shared<TextFieldRef>(field, name));
    return *this;
  }
  Section& String(const char* name, std::string* field) {
    members_.push_back(std::make_shared<TVqTSStringRef>(field, stNoSynch, name));
    return *this;
  }
  IVqSynchronizedCustomVqDataObjectPtr Done() {
    section_->Add(members_);
    return section_;
  }

 private:
  std::shared_ptr<TVqPackedVqDataObject> section_;
  TVqSynchronizedObjArray members_;
};

}  // namespace

void TVqDebugOptions::LoadSettings(const IVqDataPtr& AData) {
  // 1. Defaults ("unchanged" fields keep what the record holds).
  SendOutputDebugString = true;
  CameraLog.FileSizeInMBs = 50;
  CameraFramesLog.MaxFileNumber = 10;
  CameraFramesLog.RemoveFrameFromFrame = true;
  FrameRateGuard.Enabled = false;
  FrameRateGuard.WatchIntervalInMSecs = 0;
  FrameRateGuard.MinFrameCountInInterval = 0;
  CommunicationLog.MaxFileNumber = 5000;
  CommunicationLog.LogRequests = true;
  CommunicationLog.LogResponses = true;
  CommunicationLog.LogEventReads = true;
  CommunicationLog.LogTestSignals = false;
  CommunicationLog.IncludeCallStackInRequest = false;
  CommunicationLog.DeleteLogFilesOnStartup = true;
  CommunicationLog.DeleteLogFilesOnShutdown = true;
  VqLibLog.MaxFileNumber = 5000;
  VqLibLog.DeleteLogFilesOnStartup = true;
  VqLibLog.DeleteLogFilesOnShutdown = true;
  SiteManagerLog.MaxListLength = 1000;
  DomainManagerLog.MaxListLength = 1000;

  // 2. The settings object over the record, in the record's order.
  auto settings = std::make_shared<TVqPackedCustomVqDataObject>(stNoSynch);
  TVqSynchronizedObjArray sections;
  sections.push_back(Section("OutputDebugString").Bool("Enabled", &SendOutputDebugString).Done());
  sections.push_back(
      Section("DebugMessagesLogFile").Bool("Enabled", &DebugLog.Enabled).Text("FileName", &DebugLog.FileName).Done());
  sections.push_back(
      Section("Dialogs").Bool("ShowErrorDialogOnUnknownException", &Dialogs.ShowErrorDialogOnUnknownException).Done());
  sections.push_back(
      Section("CameraLog").Bool("Enabled", &CameraLog.Enabled).Int("LogFileSizeInMBs", &CameraLog.FileSizeInMBs).Done());
  sections.push_back(Section("CameraFramesLog")
                         .Bool("Enabled", &CameraFramesLog.Enabled)
                         .Int("MaxFileNumber", &CameraFramesLog.MaxFileNumber)
                         .Bool("RemoveFrameFromFrame", &CameraFramesLog.RemoveFrameFromFrame)
                         .Done());
  sections.push_back(Section("CameraTest").Bool("TestSetVideoAdjustment", &CameraTest.TestSetVideoAdjustment).Done());
  sections.push_back(Section("FrameRateGuard")
                         .Bool("Enabled", &FrameRateGuard.Enabled)
                         .Int("WatchIntervalInMSecs", &FrameRateGuard.WatchIntervalInMSecs)
                         .Int("MinFrameCountInInterval", &FrameRateGuard.MinFrameCountInInterval)
                         .Done());
  auto& cl = CommunicationLog;
  sections.push_back(Section("CommunicationLog")
                         .Bool("Enabled", &cl.Enabled)
                         .Text("LogDir", &cl.LogDir)
                         .Int("MaxFileNumber", &cl.MaxFileNumber)
                         .Bool("LogRequests", &cl.LogRequests)
                         .Bool("LogResponses", &cl.LogResponses)
                         .Bool("LogEventReads", &cl.LogEventReads)
                         .Bool("LogTestSignals", &cl.LogTestSignals)
                         .Bool("IncludeCallStackInRequest", &cl.IncludeCallStackInRequest)
                         .Bool("DeleteLogFilesOnStartup", &cl.DeleteLogFilesOnStartup)
                         .Bool("DeleteLogFilesOnShutdown", &cl.DeleteLogFilesOnShutdown)
                         .String("AutoOpenCommandDataRequest", &cl.AutoOpenCommandDataRequest)
                         .String("AutoOpenCommandDataResponse", &cl.AutoOpenCommandDataResponse)
                         .String("AutoOpenCommandDataEvent", &cl.AutoOpenCommandDataEvent)
                         .Done());
  sections.push_back(Section("VqLibLog")
                         .Bool("Enabled", &VqLibLog.Enabled)
                         .Text("LogDir", &VqLibLog.LogDir)
                         .Int("MaxFileNumber", &VqLibLog.MaxFileNumber)
                         .Bool("DeleteLogFilesOnStartup", &VqLibLog.DeleteLogFilesOnStartup)
                         .Bool("DeleteLogFilesOnShutdown", &VqLibLog.DeleteLogFilesOnShutdown)
                         .Done());
  sections.push_back(Section("VqData").Bool("ExceptOnTypeDifference", &VqData.ExceptOnTypeDifference).Done());
  sections.push_back(Section("AlarmManagerLog")
                         .Bool("StoreEventsInEventLog", &AlarmManagerLog.StoreEventsInEventLog)
                         .Bool("OnlyAlarm", &AlarmManagerLog.OnlyAlarm)
                         .Done());
  sections.push_back(Section("SiteManagerLog")
                         .Bool("Enabled", &SiteManagerLog.Enabled)
                         .Int("MaxListLength", &SiteManagerLog.MaxListLength)
                         .Done());
  sections.push_back(Section("DomainManagerLog")
                         .Bool("Enabled", &DomainManagerLog.Enabled)
                         .Int("MaxListLength", &DomainManagerLog.MaxListLength)
                         .Done());
  sections.push_back(Section("Client")
                         .Bool("EnableSecurityRightsPage", &Client.EnableSecurityRightsPage)
                         .Bool("RealTimeLPRQueryFilter", &Client.RealTimeLPRQueryFilter)
                         .Bool("ShowUnsupportedDetectors", &Client.ShowUnsupportedDetectors)
                         .Bool("ShowDetectorsUnsupportedByServer", &Client.ShowDetectorsUnsupportedByServer)
                         .Bool("ShowDebugFrameInfo", &Client.ShowDebugFrameInfo)
                         .Bool("ShowDisableRenderingOptions", &Client.ShowDisableRenderingOptions)
                         .Bool("DontPaintLabelToExportedImages", &Client.DontPaintLabelToExportedImages)
                         .Bool("SkipVersionCheck", &Client.SkipVersionCheck)
                         .Done());
  sections.push_back(Section("Server")
                         .Text("StartupTab", &Server.StartupTab)
                         .Int("LimitCameraBandwidthForClientVideoMonitoringInKbps",
                              &Server.LimitCameraBandwidthForClientVideoMonitoringInKbps)
                         .Done());
  sections.push_back(Section("SmartSearch")
                         .Bool("DebugMode", &SmartSearch.DebugMode)
                         .Bool("ShowDebugInfoInEvents", &SmartSearch.ShowDebugInfoInEvents)
                         .Done());
  settings->Add(sections);
  Settings = settings;

  // 3-5. Load what is given, derive, write the complete set back.
  settings->LoadFromVqDataIfGiven(AData);
  CameraLog.FileSize = static_cast<int64_t>(static_cast<uint32_t>(CameraLog.FileSizeInMBs) << 20);
  settings->SaveToVqData(AData);
  // 6. A debugger attached at start makes type differences raise.
  VqData.ExceptOnTypeDifference = VqData.ExceptOnTypeDifference || IsDebugging();
}

void TVqDebugOptions::Create(const IVqDataPtr& AData) {
  LoadSettings(AData);
  Init();
}

void TVqDebugOptions::Init() {
  SetSendOutputDebugString(SendOutputDebugString);
  SetVqDataExceptOnTypeDifference(VqData.ExceptOnTypeDifference);
  if (CommunicationLog.LogDir.empty()) CommunicationLog.LogDir = ProgramDataDir() + "CommunicationLog";
  if (CommunicationLog.DeleteLogFilesOnStartup) ClearLogDir(CommunicationLog.LogDir);
  if (VqLibLog.LogDir.empty()) VqLibLog.LogDir = ProgramDataDir() + "VqLibLog";
  if (VqLibLog.DeleteLogFilesOnStartup) ClearLogDir(VqLibLog.LogDir);
  StartDebugLog(DebugLog);
}

}  // namespace vq
