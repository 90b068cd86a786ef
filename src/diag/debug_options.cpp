/*
 * Fills the diagnostic switches from a settings document and puts them into effect. LoadSettings
 * sets defaults, ties the stored names to fields of the record by pointer, lets the document's
 * values overwrite those fields and writes the full set back. Init then hands the fields to the
 * debug output, the document layer and the log folders, so it has to come after the load. The
 * settings object keeps its pointers into the record, which must therefore stay in place as long
 * as Settings is used.
 */
#include "diag/debug_options.h"

#include "core/runtime.h"
#include "data/vq_data.h"
#include "diag/log_folders.h"
#include "diag/values/packed_object.h"
#include "diag/values/ts_values.h"

namespace vq {

// Starts with the header's initialisers, not with SetDefaults: a program that only calls Init has
// CommunicationLog.MaxFileNumber at 0, where one that calls Create without giving a value gets
// 5000.
TVqDebugOptions DebugOptions;

namespace {

// A UTF-8 program text bound to a record field, persisted as a Text item.
class TextFieldRef final : public TVqTSString {
 public:
  TextFieldRef(std::string* ARef, std::string AName) : TVqTSString(ARef, stNoSynch, std::move(AName)) {}

 protected:
  // Loading and saving both go through Text items; binding the same field with TVqTSStringRef
  // instead would change the item type in the document.
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override { SetValue(AData->ReadText(AIndex)); }
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override {
    AData->WriteText(AName, GetValue());
  }
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override {
    return IsEqual(AData->ReadText(AName, ""));
  }
};

// Builds one named section by chained calls. Members gather in members_ and reach the section in a
// single Add inside Done, so Done comes last and is called once. The builder may be a temporary:
// the returned shared pointer keeps the section alive, while the field pointers stay the caller's
// to keep valid.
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

// The values the record's absent fields stand for; fields the record does not know (the debug
// log's own settings, say) keep what they hold.
void SetDefaults(TVqDebugOptions& o) {
  // Runs before the document is read, so a value set here survives only where the document has
  // none. Switches not listed, such as CommunicationLog.Enabled, keep what they held before, which
  // on a second load is the earlier load's value.
  o.SendOutputDebugString = true;
  o.CameraLog.FileSizeInMBs = 50;
  o.CameraFramesLog.MaxFileNumber = 10;
  o.CameraFramesLog.RemoveFrameFromFrame = true;
  o.FrameRateGuard.Enabled = false;
  o.FrameRateGuard.WatchIntervalInMSecs = 0;
  o.FrameRateGuard.MinFrameCountInInterval = 0;
  o.CommunicationLog.MaxFileNumber = 5000;
  o.CommunicationLog.LogRequests = true;
  o.CommunicationLog.LogResponses = true;
  o.CommunicationLog.LogEventReads = true;
  o.CommunicationLog.LogTestSignals = false;
  o.CommunicationLog.IncludeCallStackInRequest = false;
  o.CommunicationLog.DeleteLogFilesOnStartup = true;
  o.CommunicationLog.DeleteLogFilesOnShutdown = true;
  o.VqLibLog.MaxFileNumber = 5000;
  o.VqLibLog.DeleteLogFilesOnStartup = true;
  o.VqLibLog.DeleteLogFilesOnShutdown = true;
  o.SiteManagerLog.MaxListLength = 1000;
  o.DomainManagerLog.MaxListLength = 1000;
}

// The sections and fields as the record stores them, in its order, bound to o's fields.
TVqSynchronizedObjArray RecordSections(TVqDebugOptions& o) {
  // The quoted names are the stored format and need not match the fields: DebugMessagesLogFile
  // holds DebugLog, and LogFileSizeInMBs holds CameraLog.FileSizeInMBs. Renaming one leaves the
  // value in existing documents unread. A new field needs an entry here and, unless its present
  // value should stand, a line in SetDefaults.
  TVqSynchronizedObjArray sections;
  sections.push_back(Section("OutputDebugString").Bool("Enabled", &o.SendOutputDebugString).Done());
  sections.push_back(Section("DebugMessagesLogFile")
                         .Bool("Enabled", &o.DebugLog.Enabled)
                         .Text("FileName", &o.DebugLog.FileName)
                         .Done());
  sections.push_back(Section("Dialogs")
                         .Bool("ShowErrorDialogOnUnknownException", &o.Dialogs.ShowErrorDialogOnUnknownException)
                         .Done());
  sections.push_back(Section("CameraLog")
                         .Bool("Enabled", &o.CameraLog.Enabled)
                         .Int("LogFileSizeInMBs", &o.CameraLog.FileSizeInMBs)
                         .Done());
  sections.push_back(Section("CameraFramesLog")
                         .Bool("Enabled", &o.CameraFramesLog.Enabled)
                         .Int("MaxFileNumber", &o.CameraFramesLog.MaxFileNumber)
                         .Bool("RemoveFrameFromFrame", &o.CameraFramesLog.RemoveFrameFromFrame)
                         .Done());
  sections.push_back(Section("CameraTest").Bool("TestSetVideoAdjustment", &o.CameraTest.TestSetVideoAdjustment).Done());
  sections.push_back(Section("FrameRateGuard")
                         .Bool("Enabled", &o.FrameRateGuard.Enabled)
                         .Int("WatchIntervalInMSecs", &o.FrameRateGuard.WatchIntervalInMSecs)
                         .Int("MinFrameCountInInterval", &o.FrameRateGuard.MinFrameCountInInterval)
                         .Done());
  auto& cl = o.CommunicationLog;
  // LogDir is bound with Text but the three AutoOpen fields with String, because they hold 8-bit
  // text; the choice is part of the stored format.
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
                         .Bool("Enabled", &o.VqLibLog.Enabled)
                         .Text("LogDir", &o.VqLibLog.LogDir)
                         .Int("MaxFileNumber", &o.VqLibLog.MaxFileNumber)
                         .Bool("DeleteLogFilesOnStartup", &o.VqLibLog.DeleteLogFilesOnStartup)
                         .Bool("DeleteLogFilesOnShutdown", &o.VqLibLog.DeleteLogFilesOnShutdown)
                         .Done());
  sections.push_back(Section("VqData").Bool("ExceptOnTypeDifference", &o.VqData.ExceptOnTypeDifference).Done());
  sections.push_back(Section("AlarmManagerLog")
                         .Bool("StoreEventsInEventLog", &o.AlarmManagerLog.StoreEventsInEventLog)
                         .Bool("OnlyAlarm", &o.AlarmManagerLog.OnlyAlarm)
                         .Done());
  sections.push_back(Section("SiteManagerLog")
                         .Bool("Enabled", &o.SiteManagerLog.Enabled)
                         .Int("MaxListLength", &o.SiteManagerLog.MaxListLength)
                         .Done());
  sections.push_back(Section("DomainManagerLog")
                         .Bool("Enabled", &o.DomainManagerLog.Enabled)
                         .Int("MaxListLength", &o.DomainManagerLog.MaxListLength)
                         .Done());
  sections.push_back(Section("Client")
                         .Bool("EnableSecurityRightsPage", &o.Client.EnableSecurityRightsPage)
                         .Bool("RealTimeLPRQueryFilter", &o.Client.RealTimeLPRQueryFilter)
                         .Bool("ShowUnsupportedDetectors", &o.Client.ShowUnsupportedDetectors)
                         .Bool("ShowDetectorsUnsupportedByServer", &o.Client.ShowDetectorsUnsupportedByServer)
                         .Bool("ShowDebugFrameInfo", &o.Client.ShowDebugFrameInfo)
                         .Bool("ShowDisableRenderingOptions", &o.Client.ShowDisableRenderingOptions)
                         .Bool("DontPaintLabelToExportedImages", &o.Client.DontPaintLabelToExportedImages)
                         .Bool("SkipVersionCheck", &o.Client.SkipVersionCheck)
                         .Done());
  sections.push_back(Section("Server")
                         .Text("StartupTab", &o.Server.StartupTab)
                         .Int("LimitCameraBandwidthForClientVideoMonitoringInKbps",
                              &o.Server.LimitCameraBandwidthForClientVideoMonitoringInKbps)
                         .Done());
  sections.push_back(Section("SmartSearch")
                         .Bool("DebugMode", &o.SmartSearch.DebugMode)
                         .Bool("ShowDebugInfoInEvents", &o.SmartSearch.ShowDebugInfoInEvents)
                         .Done());
  return sections;
}

}  // namespace

void TVqDebugOptions::LoadSettings(const IVqDataPtr& AData) {
  // Defaults go in first: loading touches just the fields the document gives, so setting them
  // afterwards would wipe what was loaded.
  SetDefaults(*this);
  auto settings = std::make_shared<TVqPackedCustomVqDataObject>(stNoSynch);
  settings->Add(RecordSections(*this));
  // Copying a loaded record copies this shared pointer too, so the copy's Settings still reads and
  // writes the fields of the original.
  Settings = settings;

  // What the record gives replaces the defaults; the record then holds the complete set, so
  // whoever edits it next sees every field.
  settings->LoadFromVqDataIfGiven(AData);
  // Megabytes to bytes: 50 << 20 is 52428800. The shift is done unsigned, so 2048 gives 2147483648
  // instead of a negative number; the result fits 32 bits up to 4095. It comes after the load,
  // since the document may have replaced the default 50.
  CameraLog.FileSize = static_cast<int64_t>(static_cast<uint32_t>(CameraLog.FileSizeInMBs) << 20);
  // Saved before the debugger check below, so that running under a debugger does not leave
  // ExceptOnTypeDifference switched on in the document. Folder names that Init fills in are not
  // stored here either, as Create calls Init later.
  settings->SaveToVqData(AData);
  // Under a debugger a type difference in a document is a bug worth stopping at.
  VqData.ExceptOnTypeDifference = VqData.ExceptOnTypeDifference || IsDebugging();
}

void TVqDebugOptions::Create(const IVqDataPtr& AData) {
  LoadSettings(AData);
  Init();
}

void TVqDebugOptions::Init() {
  SetSendOutputDebugString(SendOutputDebugString);
  SetVqDataExceptOnTypeDifference(VqData.ExceptOnTypeDifference);
  // The default folder must be in place before the next line, which clears whatever LogDir names.
  // Clearing follows the delete switch alone and happens even when Enabled is false; with the
  // header's initialisers that switch is off, while after LoadSettings it is on unless the
  // document says otherwise.
  if (CommunicationLog.LogDir.empty()) CommunicationLog.LogDir = ProgramDataDir() + "CommunicationLog";
  if (CommunicationLog.DeleteLogFilesOnStartup) ClearLogDir(CommunicationLog.LogDir);
  if (VqLibLog.LogDir.empty()) VqLibLog.LogDir = ProgramDataDir() + "VqLibLog";
  if (VqLibLog.DeleteLogFilesOnStartup) ClearLogDir(VqLibLog.LogDir);
  StartDebugLog(DebugLog);
}

}  // namespace vq
