// Group trees against a real site connection to a simulated site (a sitesim process on
// loopback, fixtures in tests/alarms/fixtures): the trees load from the site's lists, each
// change is one request of the fifteen group procedures, checked item by item against the
// site's request log, a change the tree refuses is never sent, and the tree outlives the
// connection it was used through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarms/alarms_test_util.h"
#include "alarms/client_alarm_groups.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data_text.h"
#include "site/site_connection.h"
#include "site/site_test_util.h"

namespace vq::testing {
namespace {

// The alarm manager's part in it: its component's procedures on the site's primary server.
class SiteOwner final : public IVqAlarmGroupsSite {
 public:
  explicit SiteOwner(IVqSiteConnectionPtr connection) : connection_(std::move(connection)) {}
  IVqDataPtr CallAlarmGroupsProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override {
    return connection_->CallRegisteredProc("AlarmManager", proc_name, data, timeout_s);
  }
  void Reconnect(IVqSiteConnectionPtr connection) { connection_ = std::move(connection); }

 private:
  IVqSiteConnectionPtr connection_;
};

class AlarmGroupsSiteTest : public CommunicationFixture {
 protected:
  void TearDown() override {
    for (const IVqSiteConnectionPtr& connection : connections_) connection->Disconnect();
    connections_.clear();
    CommunicationFixture::TearDown();
  }
  IVqSiteConnectionPtr Connect(const SiteSim& site) {
    IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
    connections_.push_back(connection);
    return connection;
  }
  std::vector<IVqSiteConnectionPtr> connections_;
};

// The "Data" document of each logged call of the procedure, in log order.
std::vector<std::string> LoggedRequests(const SiteSim& site, const std::string& proc) {
  std::vector<std::string> requests;
  for (const std::string& record : site.Requests("call=AlarmManager." + proc)) {
    const IVqDataPtr call = VqDataFromText(record.substr(record.find('\n') + 1));
    requests.push_back(VqDataToText(call->ReadVqData("Data")));
  }
  return requests;
}

IVqDataPtr Path(const IVqAlarmGroupPtr& group) { return AlarmGroupPathToVqData(group); }

struct Kind {
  const char* item;      // "Detector"
  const char* list;      // "GetDetectors"
  const char* groups;    // "DetectorGroups"
  const char* group_id;  // the fixture's first group
};

TEST_F(AlarmGroupsSiteTest, EachChangeIsOneRequestOfItsProcedure) {
  SiteSim site(1, "../../alarms/fixtures/site.ini");
  IVqSiteConnectionPtr connection = Connect(site);
  auto owner = std::make_shared<SiteOwner>(connection);
  const Kind kinds[] = {{"Detector", "GetDetectors", "DetectorGroups", "{6E0B0000-0000-4000-8000-000000000001}"},
                        {"Partition", "GetPartitions", "PartitionGroups", "{6E0B0000-0000-4000-8000-000000000011}"},
                        {"Action", "GetActions", "ActionGroups", "{6E0B0000-0000-4000-8000-000000000021}"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.item);
    const std::string item = kind.item;
    TVqClientAlarmGroups groups(owner, item);
    const IVqDataPtr reply = connection->CallRegisteredProc("AlarmManager", kind.list, CreateVqData(), 30);
    groups.GetTree()->LoadFromVqData(reply->ReadVqData(kind.groups));
    IVqAlarmGroupPtr existing;
    ASSERT_TRUE(groups.GetTree()->GetGroup({Guid(kind.group_id)}, existing));
    ASSERT_NE(existing, nullptr);
    const TGUID moved_item = existing->GetItems().at(0);

    IVqAlarmGroupPtr made;
    ASSERT_TRUE(groups.CreateGroup(nullptr, u"Made here", made));
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->GetGroupID().IsNull());  // the site's new ID
    EXPECT_TRUE(groups.RenameGroup(made, u"Renamed"));
    EXPECT_EQ(made->GetGroupName(), u"Renamed");
    EXPECT_TRUE(groups.MoveGroup(made, existing));
    EXPECT_EQ(made->GetParent(), existing);
    EXPECT_TRUE(groups.MoveItems({moved_item}, made));
    EXPECT_EQ(made->GetItems(), TGUIDArray{moved_item});
    EXPECT_TRUE(groups.MoveItems({}, made));  // nothing to send
    // Refused locally, so never sent: a group with items, a move under its own subgroup.
    EXPECT_FALSE(groups.DeleteGroup(made));
    EXPECT_FALSE(groups.MoveGroup(existing, made));
    ASSERT_TRUE(groups.MoveItems({moved_item}, nullptr));
    EXPECT_TRUE(groups.DeleteGroup(made));
    EXPECT_TRUE(existing->GetGroups().size() <= 1u);

    // What the site was asked, request by request.
    IVqDataPtr create = CreateVqData();
    create->WriteVqData("Parent", Path(nullptr));
    create->WriteText("GroupName", "Made here");
    IVqDataPtr rename = CreateVqData();
    rename->WriteVqData("Group")->AddGUID(made->GetGroupID());
    rename->WriteText("GroupName", "Renamed");
    IVqDataPtr move = CreateVqData();
    move->WriteVqData("Group")->AddGUID(made->GetGroupID());
    move->WriteVqData("Parent")->AddGUID(existing->GetGroupID());
    IVqDataPtr move_in = CreateVqData();
    move_in->WriteVqData("TargetGroup")->AddGUIDs(TGUIDArray{existing->GetGroupID(), made->GetGroupID()});
    move_in->WriteVqData("Items")->AddGUID(moved_item);
    IVqDataPtr move_out = CreateVqData();
    move_out->WriteVqData("TargetGroup");
    move_out->WriteVqData("Items")->AddGUID(moved_item);
    IVqDataPtr remove = CreateVqData();
    remove->WriteVqData("Group")->AddGUIDs(TGUIDArray{existing->GetGroupID(), made->GetGroupID()});
    EXPECT_EQ(LoggedRequests(site, "Create" + item + "Group"), std::vector<std::string>{VqDataToText(create)});
    EXPECT_EQ(LoggedRequests(site, "Rename" + item + "Group"), std::vector<std::string>{VqDataToText(rename)});
    EXPECT_EQ(LoggedRequests(site, "Move" + item + "Group"), std::vector<std::string>{VqDataToText(move)});
    EXPECT_EQ(LoggedRequests(site, "Move" + item + "sToGroup"),
              (std::vector<std::string>{VqDataToText(move_in), VqDataToText(move_out)}));
    EXPECT_EQ(LoggedRequests(site, "Delete" + item + "Group"), std::vector<std::string>{VqDataToText(remove)});
  }
}

TEST_F(AlarmGroupsSiteTest, TheTreeOutlivesItsConnectionAndItsOwner) {
  SiteSim site(1, "../../alarms/fixtures/site.ini");
  auto owner = std::make_shared<SiteOwner>(Connect(site));
  TVqClientAlarmGroups groups(owner, "Detector");
  IVqAlarmGroupPtr first;
  ASSERT_TRUE(groups.CreateGroup(nullptr, u"First", first));

  // The connection goes: a request fails at the caller and the tree stays as it was.
  connections_.back()->Disconnect();
  IVqAlarmGroupPtr lost;
  EXPECT_ANY_THROW(groups.CreateGroup(nullptr, u"Lost", lost));
  EXPECT_EQ(groups.GetTree()->GetGroups(), TVqAlarmGroupArray{first});

  // The next connection of the same owner: the same tree goes on working.
  owner->Reconnect(Connect(site));
  IVqAlarmGroupPtr second;
  ASSERT_TRUE(groups.CreateGroup(first, u"Second", second));
  EXPECT_EQ(second->GetParent(), first);
  EXPECT_EQ(site.Requests("call=AlarmManager.CreateDetectorGroup").size(), 2u);

  // Without its owner the tree raises "Not connected." and stays usable locally.
  owner.reset();
  EXPECT_THROW(groups.RenameGroup(second, u"Orphan"), EVqCommNotConnected);
  EXPECT_EQ(second->GetGroupName(), u"Second");
  EXPECT_TRUE(groups.GetTree()->MoveGroup(second, nullptr));
}

}  // namespace
}  // namespace vq::testing
