// The process-wide diagnostic switches. A program either sets the fields it needs and calls
// Init (the gateway service: the debug log on, its file named), or builds them from a settings
// document with Create, which loads every known key, writes the complete set back into the
// document and then calls Init. Written at start-up only; read afterwards without locks.
//
// Texts are UTF-8 program text; in the settings document they are Text items (UTF-16 on the
// wire), or String items for the 8-bit AutoOpen... fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/debug_log.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqPackedCustomVqDataObject;

struct TVqDebugOptions {
  bool SendOutputDebugString = true;
  TVqDebugLogSettings DebugLog;
  struct {
    bool ShowErrorDialogOnUnknownException = false;
  } Dialogs;
  struct {
    bool Enabled = false;
    int32_t FileSizeInMBs = 0;
    int64_t FileSize = 0;
  } CameraLog;
  struct {
    bool Enabled = false;
    int32_t MaxFileNumber = 0;
    bool RemoveFrameFromFrame = false;
  } CameraFramesLog;
  struct {
    bool TestSetVideoAdjustment = false;
  } CameraTest;
  struct {
    bool Enabled = false;
    int32_t WatchIntervalInMSecs = 0;
    int32_t MinFrameCountInInterval = 0;
  } FrameRateGuard;
  struct {
    bool Enabled = false;
    std::string LogDir;
    int32_t MaxFileNumber = 0;
    bool LogRequests = false;
    bool LogResponses = false;
    bool LogEventReads = false;
    bool LogTestSignals = false;
    bool IncludeCallStackInRequest = false;
    bool DeleteLogFilesOnStartup = false;
    bool DeleteLogFilesOnShutdown = false;
    std::string AutoOpenCommandDataRequest;
    std::string AutoOpenCommandDataResponse;
    std::string AutoOpenCommandDataEvent;
  } CommunicationLog;
  struct {
    bool Enabled = false;
    std::string LogDir;
    int32_t MaxFileNumber = 0;
    bool DeleteLogFilesOnStartup = false;
    bool DeleteLogFilesOnShutdown = false;
  } VqLibLog;
  struct {
    bool ExceptOnTypeDifference = false;
  } VqData;
  struct {
    bool StoreEventsInEventLog = false;
    bool OnlyAlarm = false;
  } AlarmManagerLog;
  struct {
    bool Enabled = false;
    int32_t MaxListLength = 0;
  } SiteManagerLog;
  struct {
    bool Enabled = false;
    int32_t MaxListLength = 0;
  } DomainManagerLog;
  struct {
    bool EnableSecurityRightsPage = false;
    bool RealTimeLPRQueryFilter = false;
    bool ShowUnsupportedDetectors = false;
    bool ShowDetectorsUnsupportedByServer = false;
    bool ShowDebugFrameInfo = false;
    bool ShowDisableRenderingOptions = false;
    bool DontPaintLabelToExportedImages = false;
    bool SkipVersionCheck = false;
  } Client;
  struct {
    std::string StartupTab;
    int32_t LimitCameraBandwidthForClientVideoMonitoringInKbps = 0;
  } Server;
  struct {
    bool DebugMode = false;
    bool ShowDebugInfoInEvents = false;
  } SmartSearch;

  // Puts the defaults in, loads what AData holds, computes CameraLog.FileSize, writes every
  // section with every value back into AData, then calls Init. AData must be a document.
  void Create(const IVqDataPtr& AData);
  // Create without the final Init (the settings object stays bound to this record).
  void LoadSettings(const IVqDataPtr& AData);
  // Completes the record and starts the logs: the debug log, the default log folders, the
  // start-up clearing of the communication and VqLib log folders.
  void Init();

  // The settings object built by Create (bound to this record's fields); null before.
  std::shared_ptr<TVqPackedCustomVqDataObject> Settings;
};

// The process-wide instance.
extern TVqDebugOptions DebugOptions;

}  // namespace vq
