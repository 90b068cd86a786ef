// Intrusion panels, alarm sounds and I/O sub-devices through real processes: sitesim serving an
// alarm centre with zones and an output (tests/alarms/fixtures/panel), the gateway, and a phone on
// loopback. The user's join asks the site once for its sound settings, once for the panels' states
// and for the I/O sub-devices; the phone's first "GetDetectors" loads the list with its states and
// lists the alarm centre and its objects with their states, in the order of their IDs' stored
// bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::CountText;
using testing::Eventually;
using testing::GatewayPhone;

const std::string kPanelSite = std::string(VQ_SOURCE_DIR) + "/tests/alarms/fixtures/panel.ini";

class GatewayPanelsE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    StartSite({.config = kPanelSite, .args = {"--tls", "off"}, .request_log = true});
    StartGateway({});
    ASSERT_NE(port_, 0);
  }
};

TEST_F(GatewayPanelsE2E, TheJoinLoadsSoundsStatesAndIOAndThePhoneSeesThePanelsObjects) {
  GatewayPhone phone(port_, "demo", "demo");
  // The join's loads, each under the phone user's own login. The I/O list is asked by its own
  // join step and again by each completed device-list refresh (none on this site: it has no
  // device list), so once.
  std::string log;
  ASSERT_TRUE(Eventually([&] {
    log = RequestLog();
    return CountText(log, "call=AlarmManager.GetDetectorSounds") >= 1 &&
           CountText(log, "call=ExternalAlarmManager.GetExternalAlarmStates") >= 1 &&
           CountText(log, "call=IOSubDeviceManager.GetIOSubDeviceList") >= 1;
  })) << log;
  EXPECT_EQ(CountText(log, "call=AlarmManager.GetDetectorSounds"), 1u) << log;
  EXPECT_EQ(CountText(log, "call=ExternalAlarmManager.GetExternalAlarmStates"), 1u) << log;
  EXPECT_EQ(CountText(log, "call=IOSubDeviceManager.GetIOSubDeviceList"), 1u) << log;
  EXPECT_EQ(CountText(log, "call=AlarmManager.GetDetectors"), 1u) << log;

  IVqDataPtr detectors = phone.Call("AlarmManager", "GetDetectors");
  ASSERT_TRUE(detectors);
  ASSERT_EQ(detectors->GetCount(), 4);
  std::vector<TGUID> ids;
  std::vector<std::string> names, states, classes;
  for (int i = 0; i < detectors->GetCount(); ++i) {
    IVqDataPtr detector = detectors->ReadVqData(i);
    ids.push_back(detector->ReadGUID("DetectorID"));
    names.push_back(detector->ReadText("DisplayName"));
    states.push_back(detector->ReadString("State"));
    classes.push_back(detector->ReadString("DetectorClass"));
    // The panel's own items stay on the gateway: a phone gets the detector document.
    EXPECT_FALSE(detector->Exists("Parameters")) << names.back();
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(names, (std::vector<std::string>{"Front door", "Office window", "Siren", "Main panel"}));
  EXPECT_EQ(states, (std::vector<std::string>{"adsSignal", "adsOnline", "adsOnline", "adsOnline"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"ExternalAlarmDetector", "ExternalAlarmDetector",
                                               "ExternalAlarmDetector", "ExternalAlarmCenterDetector"}));
  // The phone's first list loaded the detectors once more, with their states.
  log = RequestLog();
  EXPECT_EQ(CountText(log, "call=AlarmManager.GetDetectors"), 2u) << log;
}

}  // namespace
}  // namespace vq
