// The debug options built from a settings document: every section and item with its default,
// given values kept, the document completed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "data/vq_data_value.h"
#include "diag/debug_options.h"

namespace vq {
namespace {

// "<section>/<item>=<type>:<value>" for every item, in document order.
std::vector<std::string> Flatten(const IVqDataPtr& doc) {
  // Sections and items are read by index, so the lines keep the document's own order and a moved
  // item changes the result as surely as a changed value.
  std::vector<std::string> out;
  for (int s = 0; s < doc->GetCount(); ++s) {
    IVqDataPtr section = doc->ReadVqData(s);
    for (int i = 0; i < section->GetCount(); ++i) {
      std::string line = doc->GetName(s) + "/" + section->GetName(i) + "=";
      // The letter records the stored type next to the value, so an empty text (T:) and an empty
      // string (S:) stay distinguishable. A type without a case becomes "?", which matches no
      // golden line, so a new kind of item fails the comparison until it gets a case here.
      switch (section->GetValue(i).Type()) {
        case dtBoolean: line += std::string("B:") + (section->ReadBoolean(i) ? "1" : "0"); break;
        case dtInteger: line += "I:" + std::to_string(section->ReadInteger(i)); break;
        case dtText: line += "T:" + section->ReadText(i); break;
        case dtString: line += "S:" + section->ReadString(i); break;
        default: line += "?"; break;
      }
      out.push_back(line);
    }
  }
  return out;
}

// Fifty lines, compared as an ordered list. A new option needs its line at the position where
// LoadSettings writes it, and the second test takes its expected item count from here too.
const std::vector<std::string> kGolden = {
    "OutputDebugString/Enabled=B:1",
    "DebugMessagesLogFile/Enabled=B:0",
    "DebugMessagesLogFile/FileName=T:",
    "Dialogs/ShowErrorDialogOnUnknownException=B:0",
    "CameraLog/Enabled=B:0",
    "CameraLog/LogFileSizeInMBs=I:50",
    "CameraFramesLog/Enabled=B:0",
    "CameraFramesLog/MaxFileNumber=I:10",
    "CameraFramesLog/RemoveFrameFromFrame=B:1",
    "CameraTest/TestSetVideoAdjustment=B:0",
    "FrameRateGuard/Enabled=B:0",
    "FrameRateGuard/WatchIntervalInMSecs=I:0",
    "FrameRateGuard/MinFrameCountInInterval=I:0",
    "CommunicationLog/Enabled=B:0",
    "CommunicationLog/LogDir=T:",
    "CommunicationLog/MaxFileNumber=I:5000",
    "CommunicationLog/LogRequests=B:1",
    "CommunicationLog/LogResponses=B:1",
    "CommunicationLog/LogEventReads=B:1",
    "CommunicationLog/LogTestSignals=B:0",
    "CommunicationLog/IncludeCallStackInRequest=B:0",
    "CommunicationLog/DeleteLogFilesOnStartup=B:1",
    "CommunicationLog/DeleteLogFilesOnShutdown=B:1",
    "CommunicationLog/AutoOpenCommandDataRequest=S:",
    "CommunicationLog/AutoOpenCommandDataResponse=S:",
    "CommunicationLog/AutoOpenCommandDataEvent=S:",
    "VqLibLog/Enabled=B:0",
    "VqLibLog/LogDir=T:",
    "VqLibLog/MaxFileNumber=I:5000",
    "VqLibLog/DeleteLogFilesOnStartup=B:1",
    "VqLibLog/DeleteLogFilesOnShutdown=B:1",
    "VqData/ExceptOnTypeDifference=B:0",
    "AlarmManagerLog/StoreEventsInEventLog=B:0",
    "AlarmManagerLog/OnlyAlarm=B:0",
    "SiteManagerLog/Enabled=B:0",
    "SiteManagerLog/MaxListLength=I:1000",
    "DomainManagerLog/Enabled=B:0",
    "DomainManagerLog/MaxListLength=I:1000",
    "Client/EnableSecurityRightsPage=B:0",
    "Client/RealTimeLPRQueryFilter=B:0",
    "Client/ShowUnsupportedDetectors=B:0",
    "Client/ShowDetectorsUnsupportedByServer=B:0",
    "Client/ShowDebugFrameInfo=B:0",
    "Client/ShowDisableRenderingOptions=B:0",
    "Client/DontPaintLabelToExportedImages=B:0",
    "Client/SkipVersionCheck=B:0",
    "Server/StartupTab=T:",
    "Server/LimitCameraBandwidthForClientVideoMonitoringInKbps=I:0",
    "SmartSearch/DebugMode=B:0",
    "SmartSearch/ShowDebugInfoInEvents=B:0",
};

// LoadSettings works in both directions: it fills the options object and writes the missing items
// back into the document passed in. The test looks at both results.
TEST(DebugOptions, EmptyDocumentIsFilledWithEveryDefault) {
  TVqDebugOptions options;
  IVqDataPtr doc = CreateVqData();
  options.LoadSettings(doc);
  EXPECT_EQ(Flatten(doc), kGolden);
  // The document holds the size in megabytes while the options object holds bytes: 50 becomes
  // 52,428,800. The LL suffix makes the expected product 64-bit.
  EXPECT_EQ(options.CameraLog.FileSize, 50LL * 1048576);
}

TEST(DebugOptions, GivenValuesWinAndTheRestIsCompleted) {
  TVqDebugOptions options;
  IVqDataPtr doc = CreateVqData();
  // WriteVqData returns the nested section, still attached to doc, so the writes through comm
  // below are seen by LoadSettings.
  IVqDataPtr comm = doc->WriteVqData("CommunicationLog");
  comm->WriteBoolean("Enabled", true);
  comm->WriteInteger("MaxFileNumber", 3);
  comm->WriteText("LogDir", "/var/tmp/comm");
  doc->WriteVqData("CameraLog")->WriteInteger("LogFileSizeInMBs", 2);
  options.LoadSettings(doc);
  EXPECT_TRUE(options.CommunicationLog.Enabled);
  EXPECT_EQ(options.CommunicationLog.MaxFileNumber, 3);
  EXPECT_EQ(options.CommunicationLog.LogDir, "/var/tmp/comm");
  EXPECT_TRUE(options.CommunicationLog.LogRequests);  // default of a missing key
  EXPECT_EQ(options.CameraLog.FileSize, 2LL * 1048576);
  // Only the number of lines can match here, because the given values differ from the golden ones.
  // Fifty lines mean that the given items were neither dropped nor written a second time under the
  // same section, and that the missing ones were added.
  EXPECT_EQ(Flatten(doc).size(), kGolden.size());
  // Read from the document and not from the options: completing it must not replace the given 3
  // with the default 5000.
  EXPECT_EQ(doc->ReadVqData("CommunicationLog")->ReadInteger("MaxFileNumber"), 3);
}

}  // namespace
}  // namespace vq
