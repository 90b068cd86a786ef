// The gateway's alarm manager for a client that is no phone: the RTSP server's own login is
// refused every alarm call, so no arm or execute can run over its site connection, and the site
// never sees the request.
#include <gtest/gtest.h>

#include "alarms/client_alarm_manager.h"
#include "client/client_components.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_client.h"
#include "gateway/gateway_errors.h"
#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::SiteSim;

const bool kCatalogue = testing::RegisterSiteCatalogue();

class GatewayAlarmClientTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateCommunicationManager(nullptr, nullptr, false);
    RegisterClientComponents();
    RegisterClientAlarmManager();
  }
  void TearDown() override {
    UnregisterClientAlarmManager();
    UnregisterClientComponents();
    ReleaseCommunicationManager();
  }
};

TEST_F(GatewayAlarmClientTypeTest, TheRtspServersLoginIsRefusedAlarmCalls) {
  SiteSim site(1);
  TVqGatewayClientParams params;
  params.ClientType = ctRTSPGateway;
  params.NetworkAddresses = {site.Address(0)};
  params.LoginID = CreateGUID();
  params.LoginName = "admin";
  params.Password = TPasswordWithText::Create("", "admin-secret", "");
  auto client = std::make_shared<TVqGatewayClient>(params);
  client->Connect();
  IVqDataPtr execute = CreateVqData();
  execute->WriteGUID("ActionID", CreateGUID());
  for (const char* proc : {"ExecuteAction", "SetPartitionArmedState", "GetDetectors"}) {
    SCOPED_TRACE(proc);
    try {
      client->ProcessCall("AlarmManager", proc, execute, 0);
      FAIL() << "served";
    } catch (const EVqSite& e) {
      EXPECT_EQ(e.MessageCode(), kMsgGatewayNotAllowed);
    }
  }
  client->Disconnect();
  EXPECT_TRUE(site.Requests("call=AlarmManager.ExecuteAction").empty());
  EXPECT_TRUE(site.Requests("call=AlarmManager.SetPartitionArmedState").empty());
}

}  // namespace
}  // namespace vq
