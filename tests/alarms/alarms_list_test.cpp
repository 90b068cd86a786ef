// Merging the site's list replies into a list of alarm objects and its group tree: objects
// the site still lists keep their identity, replies of every server age are read alike, and
// items without an ID are skipped.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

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

// An item that is, value for value, the one its object was last loaded from is not loaded again
// (the object keeps its record); any difference in it, however small or deep, loads it, and so
// does anything that moved the object since that load.
TEST_F(AlarmObjectListTest, AnItemIsLoadedAgainUnlessItIsTheOneTheObjectWasLoadedFrom) {
  const auto item_of = [](const IVqDataPtr& reply) { return reply->ReadVqData("Detectors")->ReadVqData(GUIDToName(kMotion)); };
  Sync(AlarmFixture("AlarmManager.GetDetectors"));
  const auto motion = list_.Find(kMotion);
  ASSERT_TRUE(motion);
  auto loaded = motion->Fields();
  Sync(AlarmFixture("AlarmManager.GetDetectors"));  // the same values in other documents
  EXPECT_EQ(motion->Fields(), loaded) << "an unchanged item is loaded again";

  struct Case {
    const char* what;
    std::function<void(IVqData&)> change;
  };
  const Case cases[] = {
      {"a text in a nested list",
       [](IVqData& item) { item.ReadVqData("EventMessages")->ReadVqData(0)->WriteText("MessageText", "Motion began"); }},
      {"two items in another order",
       [](IVqData& item) {
         const std::u16string description = item.ReadTextW("Description");
         item.Remove("Description");
         item.WriteTextW("Description", description);
       }},
      {"a value of another type with the same bytes",
       [](IVqData& item) {
         const int at = item.IndexOf("DisplayName");
         std::string bytes = item.GetValue(at).Bytes();
         item.SetSlot(at, VqCaller::current()).SetStringBytes(std::move(bytes));
       }},
      {"an item the object does not read", [](IVqData& item) { item.WriteInteger("Unread", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IVqDataPtr changed = AlarmFixture("AlarmManager.GetDetectors");
    c.change(*item_of(changed));
    loaded = motion->Fields();
    Sync(changed);
    EXPECT_NE(motion->Fields(), loaded) << "the changed item was not loaded";
    Sync(AlarmFixture("AlarmManager.GetDetectors"));
    EXPECT_EQ(motion->GetDisplayName(), u"Yard motion");
  }

  // A reply the caller changes in place after the merge: the object compares with its own copy.
  const IVqDataPtr reused = AlarmFixture("AlarmManager.GetDetectors");
  item_of(reused)->WriteText("DisplayName", "Front yard");
  Sync(reused);
  ASSERT_EQ(motion->GetDisplayName(), u"Front yard");
  item_of(reused)->WriteText("DisplayName", "Yard motion");
  Sync(reused);
  EXPECT_EQ(motion->GetDisplayName(), u"Yard motion");

  // A state set since the load: the listed state is loaded again, though a reader still holds
  // the record that load built (so the object's note of it has not lapsed).
  Sync(AlarmFixture("AlarmManager.GetDetectors"));
  ASSERT_EQ(motion->GetState(), adsOnline);
  const auto held = motion->Fields();
  motion->SetState(adsSignal);
  Sync(AlarmFixture("AlarmManager.GetDetectors"));
  EXPECT_EQ(motion->GetState(), adsOnline);
  EXPECT_EQ(made_, 3);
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
