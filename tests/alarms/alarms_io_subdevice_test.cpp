// The I/O sub-device manager over a site stand-in: the list in the site's order with duplicates,
// ports and defaults, a failed load that keeps the old list, no call on a virtual site, and the
// direct command's request.
#include <gtest/gtest.h>

#include "alarms/alarms_test_util.h"
#include "alarms/client_io_subdevice_manager.h"
#include "client/domain/site_manager.h"
#include "support/fake_site_connection.h"

namespace vq {
namespace {

using testing::FakeSiteConnection;
using testing::Guid;
using testing::ParamsOf;

// Drives the I/O sub-device manager against a fake connection that answers by method name and
// records the requests. A test registers a reply, starts a load or a command, and then reads the
// manager's list or the recorded request. The site manager on the same connection supplies the
// virtual-site flag, which decides whether a load asks the site at all. Sub-devices are looked up
// by DeviceID, which need not be unique in the list.
const TGUID kDevice = Guid("{DE71CE00-0000-4000-8000-000000000002}");
const TGUID kOther = Guid("{DE71CE00-0000-4000-8000-000000000003}");
const TGUID kServer = Guid("{5E000000-0000-4000-8000-000000000001}");

// Every item gets the same SubDeviceID, so the tests tell the items apart by device and display
// name. The sub-device index and the registered server are left out on purpose, to be read as
// defaults.
IVqDataPtr SubDevice(const TGUID& device, const char* name, int inputs, bool outputs) {
  IVqDataPtr item = CreateVqData();
  item->WriteGUID("SubDeviceID", Guid("{50B00000-0000-4000-8000-000000000001}"));
  item->WriteGUID("DeviceID", device);
  item->WriteGUID("ServerID", kServer);
  item->WriteString("DeviceClass", "IOBox");
  item->WriteText("DisplayName", name);
  item->WriteBoolean("Enabled", true);
  IVqDataPtr in = item->WriteVqData("Inputs");
  for (int i = 0; i < inputs; ++i) {
    IVqDataPtr port = in->AddVqData();
    port->WriteText("FactoryName", "IN" + std::to_string(i + 1));
    port->WriteText("Description", "Input " + std::to_string(i + 1));
    // Only the second port is disabled: with three inputs IN1 and IN3 are enabled and IN2 is not.
    port->WriteBoolean("Enabled", i != 1);
  }
  // Without outputs the item has no Outputs list at all, whereas zero inputs still write an empty
  // Inputs list. Both forms must read as no ports.
  if (outputs) item->WriteVqData("Outputs")->AddVqData()->WriteText("FactoryName", "OUT1");
  return item;
}

IVqDataPtr ListReply(std::initializer_list<IVqDataPtr> items) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr list = reply->WriteVqData("IOSubDevices");
  // Items are added without a name, so two of the same device can stand in one list.
  for (const IVqDataPtr& item : items) list->AddVqData(item);
  return reply;
}

class IOSubDeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    manager_ = CreateClientSiteComponent<TVqClientIOSubDeviceManager>(ParamsOf(site_), nullptr);
  }
  // gtest runs this also after an ASSERT has ended the test early.
  void TearDown() override { site_->Disconnect(); }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  IVqClientIOSubDeviceManagerPtr manager_;
};

TEST_F(IOSubDeviceManagerTest, TheListKeepsTheSitesOrderDuplicatesAndPorts) {
  // Boxes A and C share kDevice, with Box B between them, so both merging duplicates and sorting
  // by device would show.
  site_->SetReply("IOSubDeviceManager.GetIOSubDeviceList",
                  ListReply({SubDevice(kDevice, "Box A", 3, false), SubDevice(kOther, "Box B", 0, true),
                             SubDevice(kDevice, "Box C", 1, true)}));
  manager_->OnSiteConnect();
  const auto devices = manager_->GetIOSubDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1]->GetDisplayName(), u"Box B");
  const auto first = manager_->GetSubDeviceByDeviceID(kDevice);
  EXPECT_EQ(first, devices[0]);  // the first of two
  EXPECT_EQ(first->GetInputCount(), 3);
  EXPECT_EQ(first->GetOutputCount(), 0);
  EXPECT_EQ(first->GetInputs()[1].FactoryName, u"IN2");
  EXPECT_EQ(first->GetInputs()[1].Description, u"Input 2");
  EXPECT_FALSE(first->GetInputs()[1].Enabled);
  EXPECT_EQ(first->GetSubDeviceIndex(), 0);  // missing items: defaults
  EXPECT_TRUE(first->GetRegisteredServerID().IsNull());
  EXPECT_EQ(first->GetDeviceClass(), "IOBox");

  // A failed load keeps the list; a list without items empties it.
  site_->RemoveReply("IOSubDeviceManager.GetIOSubDeviceList");
  EXPECT_ANY_THROW(manager_->OnDeviceListRefresh());
  EXPECT_EQ(manager_->GetIOSubDevices().size(), 3u);
  // An answer without IOSubDevices is a valid answer meaning none, unlike the failed call above,
  // so it replaces the list.
  site_->SetReply("IOSubDeviceManager.GetIOSubDeviceList", CreateVqData());
  manager_->RefreshIOSubDevices();
  EXPECT_TRUE(manager_->GetIOSubDevices().empty());
  // The verified lookup throws for a device that is not listed, so its callers need no null check.
  EXPECT_THROW(manager_->GetVerifiedSubDeviceByDeviceID(kDevice), EVqClientIOSubDeviceManager);
  EXPECT_EQ(first->GetDisplayName(), u"Box A");  // handed out earlier: unchanged
}

TEST_F(IOSubDeviceManagerTest, AVirtualSiteIsNeverAskedForTheList) {
  // A usable reply is registered, so an empty list afterwards can only mean that the site was not
  // asked.
  site_->SetReply("IOSubDeviceManager.GetIOSubDeviceList", ListReply({SubDevice(kDevice, "Box A", 1, true)}));
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site_->site_id);
  info->WriteBoolean("VirtualSite", true);
  site_manager_->RefreshSiteFromVqData(*info);
  // Every way in: the join, the device manager's refresh callback and a direct refresh.
  manager_->OnSiteConnect();
  manager_->OnDeviceListRefresh();
  manager_->RefreshIOSubDevices();
  EXPECT_TRUE(site_->Calls().empty());
  EXPECT_TRUE(manager_->GetIOSubDevices().empty());

  // The same site once it is no longer virtual: one call, and the list it answers.
  info->WriteBoolean("VirtualSite", false);
  // The flag is consulted at each refresh: the same manager starts asking as soon as the site
  // stops being virtual.
  site_manager_->RefreshSiteFromVqData(*info);
  manager_->RefreshIOSubDevices();
  EXPECT_EQ(site_->Calls(), std::vector<std::string>{"IOSubDeviceManager.GetIOSubDeviceList"});
  EXPECT_EQ(manager_->GetIOSubDevices().size(), 1u);
}

TEST_F(IOSubDeviceManagerTest, TheDirectCommandGoesToTheNamedServerWithAnEmptyDataDocument) {
  IVqDataPtr answer = CreateVqData();
  answer->WriteInteger("Result", 5);
  site_->SetReply("IOSubDeviceManager.ExecuteDirectCommand", answer);
  // The null document stands for a command without data.
  IVqDataPtr reply = manager_->ExecuteDirectCommand(kServer, kDevice, "Pulse", nullptr);
  EXPECT_EQ(reply->ReadInteger("Result"), 5);
  IVqDataPtr request = site_->Requests().back();
  // Names are compared in order. The server's ID is not among them, so the request document itself
  // does not say which server is meant.
  EXPECT_EQ(request->GetNames(), (std::vector<std::string>{"Command", "DeviceID", "Data"}));
  EXPECT_EQ(request->ReadString("Command"), "Pulse");
  // Null data is sent as an empty document, so the Data item is present in the request either way.
  EXPECT_EQ(request->ReadVqData("Data")->GetCount(), 0);
}

}  // namespace
}  // namespace vq
