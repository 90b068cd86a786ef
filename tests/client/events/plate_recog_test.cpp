// The plate recognition manager over a stand-in site, with the real message catalogue.
#include <gtest/gtest.h>

#include "client/domain/site_manager.h"
#include "client/events/plate_recog_manager.h"
#include "client/client_test_util.h"
#include "data/messages/messages_handler.h"

namespace vq::testing {
namespace {

IVqDataPtr Group(int index, const std::string& name, int color = 0) {
  IVqDataPtr group = CreateVqData();
  group->WriteInteger("GroupIndex", index);
  group->WriteText("GroupName", name);
  group->WriteInteger("GroupColor", color);
  group->WriteText("Description", name + " group");
  return group;
}

// Wraps the groups under "Items", the shape used both for the server's reply and for the manager's
// local copy.
IVqDataPtr Groups(const std::vector<IVqDataPtr>& groups) {
  IVqDataPtr doc = CreateVqData();
  IVqDataPtr items = doc->WriteVqData("Items");
  for (const IVqDataPtr& group : groups) items->AddVqData(group);
  return doc;
}

class PlateRecogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message catalogue is shared by the whole process and group names rewrite it, so each
    // test starts from a newly initialised one. TearDown finalizes it again to keep renamed texts
    // from later tests.
    FinalizeMessages();
    InitMessages();
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    plates_ = CreateClientSiteComponent<TVqClientPlateRecogManager>(ParamsOf(site_));
  }
  void TearDown() override {
    site_->Disconnect();
    FinalizeMessages();
  }
  // The flag goes in through the site manager. The SiteID has to be the connection's own, since a
  // document for another site is ignored.
  void MakeVirtual() {
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("SiteID", site_->site_id);
    info->WriteBoolean("VirtualSite", true);
    site_manager_->RefreshSiteFromVqData(*info);
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientPlateRecogManager> plates_;
};

TEST_F(PlateRecogTest, NamedGroupsRenameTheirEventMessagesWithAPercentKeptAsText) {
  // Taken before the refresh, to compare with afterwards: group 2 comes without a name and must
  // keep this text.
  const std::string group2_before = GetMessage(0x102802);
  site_->SetReply("PlateRecogMgr.GetLicensePlateGroups",
                  Groups({Group(5, "Staff"), Group(7, "50% %s %n off"), Group(2, ""), Group(0, "Zero"), Group(31, "Big")}));
  plates_->OnSiteConnect();
  EXPECT_EQ(site_->Calls(), std::vector<std::string>{"PlateRecogMgr.GetLicensePlateGroups"});
  // A group's message code is 0x102800 plus its index, so group 5 has 0x102805.
  EXPECT_EQ(GetFormattedMessage(0x102805, MessageArgs(5)), "Staff license plate found");
  // The event text is formatted with the group number: the name's "%" stays text.
  EXPECT_EQ(GetFormattedMessage(0x102807, MessageArgs(7)), "50% %s %n off license plate found");
  EXPECT_EQ(GetMessage(0x102802), group2_before);
  // Index 31 would give 0x10281F and index 0 gives 0x102800. Both lie outside the groups, so their
  // names must not create messages.
  EXPECT_FALSE(IsMessageCodeValid(0x10281F));
  EXPECT_EQ(GetMessage(0x102800), "[Unknown message (00102800)]");

  // A rename reaches the catalogue with the next groups; a group without a name keeps it.
  site_->SetReply("PlateRecogMgr.GetLicensePlateGroups", Groups({Group(5, "Visitors"), Group(7, "")}));
  plates_->RefreshLicensePlateGroups();
  EXPECT_EQ(GetMessage(0x102805), "Visitors license plate found");
  // The text kept is the one from the first refresh, not the catalogue's initial one.
  EXPECT_EQ(GetFormattedMessage(0x102807, MessageArgs(7)), "50% %s %n off license plate found");
  // The new reply replaces the earlier five groups rather than being merged with them.
  EXPECT_EQ(plates_->GetDebugData()->ReadVqData("LicensePlateGroups")->ReadVqData("Items")->GetCount(), 2);
}

TEST_F(PlateRecogTest, LookupsAnswerNotFoundOutsideTheGroups) {
  // Before any groups are set the answer is already -1, which cannot be mistaken for colour 0, a
  // value a group can have.
  EXPECT_EQ(plates_->GetGroupColor(5), -1);
  plates_->SetLocalLicensePlateGroups(Groups({Group(5, "Staff", 0xFF00), Group(30, "Last", 7)}));
  EXPECT_EQ(plates_->GetGroupName(5), "Staff");
  EXPECT_EQ(plates_->GetGroupColor(5), 0xFF00);
  EXPECT_EQ(plates_->GetGroupColor(30), 7);
  // 0, 31 and -1 are outside the range of indexes; 6 is inside it but not in the list.
  for (int absent : {0, 31, 6, -1}) {
    EXPECT_EQ(plates_->GetGroupColor(absent), -1) << absent;
    EXPECT_EQ(plates_->GetGroupName(absent), "") << absent;
    EXPECT_EQ(plates_->GetGroup(absent), nullptr) << absent;
  }
}

TEST_F(PlateRecogTest, SetGroupUpdatesTheLocalCopyOnceTheServerAnswered) {
  plates_->SetLocalLicensePlateGroups(Groups({Group(5, "Staff", 1)}));
  // A null group and an index beyond 30 are turned down before the server is asked, as the empty
  // call list shows.
  EXPECT_FALSE(plates_->SetGroup(nullptr));
  EXPECT_FALSE(plates_->SetGroup(Group(31, "Big")));
  EXPECT_TRUE(site_->Calls().empty());
  // No answer: false, nothing changed.
  site_->SetReply("PlateRecogMgr.SetLicensePlateGroup", nullptr);
  EXPECT_FALSE(plates_->SetGroup(Group(5, "Renamed", 2)));
  EXPECT_EQ(plates_->GetGroupName(5), "Staff");
  // An empty document counts as an answer; the null reply before it did not.
  site_->SetReply("PlateRecogMgr.SetLicensePlateGroup", CreateVqData());
  EXPECT_TRUE(plates_->SetGroup(Group(5, "Renamed", 2)));
  EXPECT_EQ(plates_->GetGroupName(5), "Renamed");
  EXPECT_EQ(plates_->GetGroupColor(5), 2);
  EXPECT_EQ(plates_->GetGroup(5)->ReadText("Description"), "Renamed group");
  // A group the local copy does not have is still reported as set.
  EXPECT_TRUE(plates_->SetGroup(Group(9, "New")));
  // The result tells that the server answered. The local copy updates groups it has and does not
  // gain new ones.
  EXPECT_EQ(plates_->GetGroup(9), nullptr);
}

TEST_F(PlateRecogTest, ProcedureNamesAndRequestsAsTheSiteKnowsThem) {
  IVqDataPtr last = CreateVqData();
  last->WriteText("Plate", "ABC-123");
  last->WriteUTCTime("PlateDetectTime", 133000000000000);
  site_->SetReply("PlateRecogMgr.GetLastPlate", last);
  // The spelling is part of the procedure name that the manager calls. A corrected name here would
  // no longer match the call.
  site_->SetReply("PlateRecogMgr.ManualEntrty", CreateVqData());
  site_->SetReply("PlateRecogMgr.AddLicensePlate", CreateVqData());
  site_->SetReply("PlateRecogMgr.DeleteLicensePlate", CreateVqData());
  const TGUID camera = site_->site_id;
  // Filled by GetLastPlate from the reply's PlateDetectTime, next to the plate it returns.
  TUTCTime detected = 0;
  EXPECT_EQ(plates_->GetLastPlate(site_->primary_id, camera, detected), "ABC-123");
  EXPECT_EQ(detected, 133000000000000);
  EXPECT_EQ(site_->Requests().back()->ReadGUID("CameraID"), camera);
  plates_->ManualEntry(site_->primary_id, camera, "XYZ-9");
  EXPECT_EQ(site_->Requests().back()->ReadText("Plate"), "XYZ-9");
  IVqDataPtr plate = CreateVqData();
  plate->WriteText("Plate", "P1");
  plates_->AddLicensePlate(plate);
  // Adding wraps the plate in "LicensePlateItem", while deleting sends its fields at the top level
  // of the request.
  EXPECT_EQ(site_->Requests().back()->ReadVqData("LicensePlateItem")->ReadText("Plate"), "P1");
  plates_->DeleteLicensePlate(plate);
  EXPECT_EQ(site_->Requests().back()->ReadText("Plate"), "P1");
  EXPECT_EQ(site_->Calls(), (std::vector<std::string>{"PlateRecogMgr.GetLastPlate", "PlateRecogMgr.ManualEntrty",
                                                      "PlateRecogMgr.AddLicensePlate", "PlateRecogMgr.DeleteLicensePlate"}));
}

TEST_F(PlateRecogTest, AVirtualSiteIsNotAsked) {
  MakeVirtual();
  plates_->SetLocalLicensePlateGroups(Groups({Group(5, "Kept")}));
  // The two refreshes differ on a virtual site: groups give null and leave the local copy alone,
  // while the list gives an empty document that also becomes the local list.
  EXPECT_EQ(plates_->RefreshLicensePlateGroups(), nullptr);
  EXPECT_EQ(plates_->GetGroupName(5), "Kept");
  IVqDataPtr list = plates_->RefreshLicensePlateList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(plates_->GetLocalLicensePlateList(), list);
  EXPECT_TRUE(site_->Calls().empty());
}

TEST_F(PlateRecogTest, AFailingRefreshAtConnectIsLogged) {
  LogCapture log;
  // No reply is set, so the request is refused. The error must end in the log and not leave
  // OnSiteConnect, and the groups stay null.
  plates_->OnSiteConnect();
  EXPECT_EQ(log.Count("refused: PlateRecogMgr.GetLicensePlateGroups"), 1) << AllLines();
  EXPECT_EQ(plates_->GetLocalLicensePlateGroups(), nullptr);
}

}  // namespace
}  // namespace vq::testing
