// Merging the site's list replies into a list of alarm objects and its group tree: objects
// the site still lists keep their identity, replies of every server age are read alike, and
// items without an ID are skipped.
#include <gtest/gtest.h>

#include <stdexcept>

#include "alarms/alarm_detector.h"
#include "alarms/alarm_object_list.h"
#include "alarms/alarm_partition.h"
#include "alarms/alarms_test_util.h"

namespace vq::testing {
namespace {

using DetectorList = TVqAlarmObjectList<TVqAlarmDetector>;

const TGUID kMotion = Guid("{DE7E0000-0000-4000-8000-000000000001}");
const TGUID kInput = Guid("{DE7E0000-0000-4000-8000-000000000002}");
const TGUID kProbe = Guid("{DE7E0000-0000-4000-8000-000000000003}");

class AlarmObjectListTest : public ::testing::Test {
 protected:
  void Sync(const IVqDataPtr& reply) {
    list_.Sync(
        reply, "Detectors", "DetectorGroups", groups_.get(),
        [this](const TGUID& id, const IVqDataPtr& item) {
          ++made_;
          return TVqAlarmDetector::CreateFromVqData(kAlarmSiteID, id, item);
        },
        [this](const DetectorList::Ptr&) { ++released_; });
  }
  TGUIDArray IDs() const {
    TGUIDArray ids;
    for (const auto& detector : list_.Objects()) ids.push_back(detector->GetItemID());
    return ids;
  }

  DetectorList list_;
  IVqAlarmGroupsPtr groups_ = TVqAlarmGroups::Create();
  int made_ = 0;
  int released_ = 0;
};

TEST_F(AlarmObjectListTest, ARefreshThatChangesOneDetectorKeepsEveryObject) {
  const IVqDataPtr reply = AlarmFixture("AlarmManager.GetDetectors");
  Sync(reply);
  ASSERT_EQ(IDs(), (TGUIDArray{kMotion, kInput, kProbe}));
  const auto objects = list_.Objects();
  // The input is in no group: it is added at the top, after the tree's own item.
  EXPECT_EQ(groups_->GetItems(), (TGUIDArray{kProbe, kInput}));
  IVqAlarmGroupPtr yard = groups_->GetGroups().at(0);
  EXPECT_EQ(yard->GetItems(), TGUIDArray{kMotion});

  IVqDataPtr changed = reply->Clone();
  changed->ReadVqData("Detectors")->ReadVqData(GUIDToName(kInput))->WriteText("DisplayName", "Renamed gate");
  Sync(changed);
  EXPECT_EQ(list_.Objects(), objects);
  EXPECT_EQ(made_, 3);
  EXPECT_EQ(released_, 0);
  for (const auto& detector : objects) EXPECT_FALSE(detector->GetDeletedFromSite());
  EXPECT_EQ(list_.Find(kInput)->GetDisplayName(), u"Renamed gate");
  EXPECT_EQ(list_.Find(kMotion)->GetDisplayName(), u"Yard motion");

  // One gone: released as deleted from the site; the others stay themselves.
  IVqDataPtr fewer = reply->Clone();
  fewer->ReadVqData("Detectors")->Remove(GUIDToName(kMotion));
  Sync(fewer);
  EXPECT_EQ(IDs(), (TGUIDArray{kInput, kProbe}));
  EXPECT_TRUE(objects[0]->GetDeletedFromSite());
  EXPECT_TRUE(objects[0]->GetReleased());
  EXPECT_EQ(list_.Find(kInput), objects[1]);
  EXPECT_EQ(released_, 1);
}

// What older or partial replies look like, and what the list holds after each.
TEST_F(AlarmObjectListTest, EveryReplyFormIsReadByTheItemsName) {
  const IVqDataPtr full = AlarmFixture("AlarmManager.GetDetectors");
  // Detectors without the tree: the list is the nested one, the tree is emptied but for the
  // listed items at its top.
  Sync(Without(full, {"DetectorGroups"}));
  EXPECT_EQ(IDs(), (TGUIDArray{kMotion, kInput, kProbe}));
  EXPECT_TRUE(groups_->GetGroups().empty());
  EXPECT_EQ(groups_->GetItems(), (TGUIDArray{kMotion, kInput, kProbe}));
  const auto objects = list_.Objects();

  // A flat list (the reply is the item document) reads the same objects.
  Sync(full->ReadVqData("Detectors"));
  EXPECT_EQ(list_.Objects(), objects);

  // Items that are no documents or carry no ID change nothing and make nothing.
  IVqDataPtr odd = CreateVqData();
  IVqDataPtr items = odd->WriteVqData("Detectors");
  items->AppendDataFrom(full->ReadVqData("Detectors"));
  items->WriteString("{DE7E0000-0000-4000-8000-0000000000FF}", "not a document");
  items->WriteVqData("{DE7E0000-0000-4000-8000-0000000000FE}")->WriteText("DisplayName", "no ID");
  Sync(odd);
  EXPECT_EQ(list_.Objects(), objects);
  EXPECT_EQ(list_.Find(TGUID{}), nullptr);
  EXPECT_EQ(made_, 3);

  // A tree without items: the site lists no detector.
  Sync(Without(full, {"Detectors"}));
  EXPECT_EQ(list_.Count(), 0u);
  for (const auto& detector : objects) EXPECT_TRUE(detector->GetDeletedFromSite());
}

TEST(AlarmObjectListRelease, ReleaseAllDoesNotMarkDeleted) {
  TVqAlarmObjectList<TVqAlarmPartition> list;
  list.Sync(
      AlarmFixture("AlarmManager.GetPartitions"), "Partitions", "PartitionGroups", nullptr,
      [](const TGUID& id, const IVqDataPtr& item) {
        return TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, id, item);
      },
      nullptr);
  const auto objects = list.Objects();
  ASSERT_EQ(objects.size(), 2u);
  list.ReleaseAll(nullptr);
  EXPECT_EQ(list.Count(), 0u);
  for (const auto& partition : objects) {
    EXPECT_TRUE(partition->GetReleased());
    EXPECT_FALSE(partition->GetDeletedFromSite());
  }
}

TEST(AlarmObjectListRelease, AMergeThatFailsHalfWayLeavesTheListAndDropsNothing) {
  TVqAlarmObjectList<TVqAlarmPartition> list;
  const auto make = [](const TGUID& id, const IVqDataPtr& item) {
    return TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, id, item);
  };
  const IVqDataPtr full = AlarmFixture("AlarmManager.GetPartitions");
  list.Sync(full, "Partitions", "PartitionGroups", nullptr, make, nullptr);
  const auto before = list.Objects();
  ASSERT_EQ(before.size(), 2u);
  // The reply keeps the second partition only and adds a new one whose making fails: the first
  // partition must not be released for a merge that did not happen.
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr items = reply->WriteVqData("Partitions");
  const IVqDataPtr listed = full->ReadVqData("Partitions");
  items->WriteVqData(listed->GetName(1), listed->ReadVqData(1));
  IVqDataPtr added = items->WriteVqData("{BA570000-0000-4000-8000-0000000000AA}");
  added->WriteGUID("PartitionID", Guid("{BA570000-0000-4000-8000-0000000000AA}"));
  EXPECT_THROW(list.Sync(
                   reply, "Partitions", "PartitionGroups", nullptr,
                   [](const TGUID&, const IVqDataPtr&) -> std::shared_ptr<TVqAlarmPartition> {
                     throw std::runtime_error("cannot make");
                   },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(list.Objects(), before);
  for (const auto& partition : before) {
    EXPECT_FALSE(partition->GetDeletedFromSite());
    EXPECT_FALSE(partition->GetReleased());
  }
}

}  // namespace
}  // namespace vq::testing
