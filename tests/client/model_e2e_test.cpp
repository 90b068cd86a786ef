// The monitor-module, live-view, audio-source and map managers on a real site connection to a
// simulated site (a sitesim process on loopback) answering from tests/client/fixtures/modules:
// what they load at connect, read back from the site's request log, and what a virtual site is
// never asked.
#include <gtest/gtest.h>

#include "client/client_components.h"
#include "client/devices/audio_source_manager.h"
#include "client/views/ilv_manager.h"
#include "client/views/map_manager.h"
#include "client/views/monitor_module_manager.h"
#include "client_site_fixture.h"
#include "data/vq_data_text.h"
#include "site/site_test_util.h"

namespace vq::testing {
namespace {

const std::string kModelSite = "../../client/fixtures/modules/site.ini";
const std::string kVirtualModelSite = "../../client/fixtures/modules/site_virtual.ini";

// The registered procedures the site was asked for, in order, of the components named.
std::vector<std::string> ModelCalls(const SiteSim& site) {
  static const std::vector<std::string> kComponents = {"MonitorModuleMgr.", "IntelligentLiveViewMgr.",
                                                       "AudioSourceManager.", "MapManager.", "SiteManager."};
  std::vector<std::string> calls;
  for (const std::string& record : site.Requests("call=")) {
    const size_t at = record.find("call=") + 5;
    const std::string call = record.substr(at, record.find_first_of(" \n", at) - at);
    for (const std::string& component : kComponents) {
      if (call.rfind(component, 0) == 0) calls.push_back(call);
    }
  }
  return calls;
}

template <class T>
std::shared_ptr<T> Component(const IVqSiteConnectionPtr& connection, const char* id) {
  auto component = std::dynamic_pointer_cast<T>(connection->GetComponent(id));
  EXPECT_NE(component, nullptr) << id;
  return component;
}

class ModelSiteTest : public ClientSiteFixture {};

TEST_F(ModelSiteTest, ManagersLoadTheSitesMonitorsPresetsAudioSourcesAndMapsAtConnect) {
  SiteSim site(1, kModelSite);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  connection->CallComponentsOnSiteConnect();
  EXPECT_EQ(ModelCalls(site),
            (std::vector<std::string>{"SiteManager.GetSiteInfo", "MonitorModuleMgr.GetMonitors",
                                      "AudioSourceManager.GetAudioSourceList",
                                      "IntelligentLiveViewMgr.GetPresetList", "MapManager.GetMaps"}))
      << site.RequestLog();

  auto monitors = Component<TVqMonitorModuleManager>(connection, "MonitorModuleMgr");
  auto presets = Component<TVqClientIntelligentLiveViewMgr>(connection, "IntelligentLiveViewMgr");
  auto audio = Component<TVqClientAudioSourceManager>(connection, "AudioSourceManager");
  auto maps = Component<TVqClientMapMgr>(connection, "MapManager");
  ASSERT_TRUE(monitors && presets && audio && maps);

  monitors->Lock();
  ASSERT_EQ(monitors->GetFarMonitorCount(), 2);
  // The live view of the module's last monitor reached the other one.
  const TGUID live_view = StringToGUID("{A0D10000-0000-4000-8000-000000000001}");
  EXPECT_EQ(monitors->GetFarMonitorByIndex(0)->GetActiveILVID(), live_view);
  EXPECT_EQ(monitors->GetFarMonitorByIndex(1)->GetActiveILVID(), live_view);
  EXPECT_EQ(monitors->GetFarMonitorByIndex(1)->GetServerID(), StringToGUID("{5A17E000-0000-4000-8000-000000000400}"));
  monitors->UnLock();

  EXPECT_TRUE(presets->GetAvailable());
  TVqIntelligentLiveViewPresets copies;
  presets->CopyPresets(copies);
  EXPECT_EQ(VqDataToText(copies.SaveToVqData()),
            VqDataToText(VqDataFromText(ReadFile(std::string(VQ_SOURCE_DIR) +
                                                 "/tests/client/fixtures/modules/site/IntelligentLiveViewMgr.GetPresetList.txt"))));

  ASSERT_EQ(audio->GetAudioSourceCount(), 2);
  EXPECT_NE(std::dynamic_pointer_cast<TVqOnvifAudioClientSource>(
                audio->GetAudioSource(StringToGUID("{A0D10000-0000-4000-8000-000000000026}"))),
            nullptr);
  EXPECT_EQ(maps->GetMapDataList()->GetCount(), 1);
  EXPECT_TRUE(maps->HasMap(StringToGUID("{A0D10000-0000-4000-8000-0000000000E1}")));
  EXPECT_EQ(maps->GetModelHashTable()->ReadText("chair"), "0f3a");

  // A command to a monitor goes to the server that hosts it, under the user's login.
  monitors->Lock();
  TVqFarMonitorPtr target = monitors->GetFarMonitorByIndex(0);
  monitors->UnLock();
  EXPECT_THROW(monitors->SetFarILV(target, live_view), std::exception);  // the site has no such command
  EXPECT_EQ(site.Requests("call=MonitorModuleMgr.SetILV").size(), 1u) << site.RequestLog();
  connection->Disconnect();
}

TEST_F(ModelSiteTest, AVirtualSiteIsNotAskedForMonitorsPresetsOrAudioSources) {
  SiteSim site(1, kVirtualModelSite);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  connection->CallComponentsOnSiteConnect();
  // The map manager asks every site; the others stay silent once the site says it is virtual.
  EXPECT_EQ(ModelCalls(site), (std::vector<std::string>{"SiteManager.GetSiteInfo", "MapManager.GetMaps"}))
      << site.RequestLog();
  auto presets = Component<TVqClientIntelligentLiveViewMgr>(connection, "IntelligentLiveViewMgr");
  ASSERT_NE(presets, nullptr);
  EXPECT_FALSE(presets->GetAvailable());
  connection->Disconnect();
}

}  // namespace
}  // namespace vq::testing
