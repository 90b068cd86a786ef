// Alarm group trees on their own: queries, changes, the document form, the depth limit, and
// groups that share an ID.
#include <gtest/gtest.h>

#include "alarms/alarm_groups.h"
#include "alarms/alarms_test_util.h"
#include "alarms/client_alarm_groups.h"
#include "data/vq_data_text.h"

namespace vq::testing {
namespace {

// Exercises alarm group trees held in memory, and the client wrapper that sends tree changes to a
// site. Most tests build the Tree fixture, change it through its root and read the result back
// through the group pointers they kept. A null group stands for the root, both as an argument and
// as a result. The document tests load and save whole trees and compare the output, also after a
// load that throws. A group belongs to a tree by object identity, so an equal name or ID does not
// make it a member.
const TGUID kItemA = Guid("{17E30000-0000-4000-8000-00000000000A}");
const TGUID kItemB = Guid("{17E30000-0000-4000-8000-00000000000B}");
const TGUID kItemC = Guid("{17E30000-0000-4000-8000-00000000000C}");

// root: [A]; yard: [B] { fence: [] }; house: []
struct Tree {
  IVqAlarmGroupsPtr root = TVqAlarmGroups::Create();
  IVqAlarmGroupPtr yard, fence, house;
  // Uses EXPECT because gtest's fatal ASSERT macros return a value expression and so cannot be
  // used in a constructor. A failed step is reported, but the building goes on.
  Tree() {
    EXPECT_TRUE(root->CreateGroup(nullptr, u"Yard", yard));
    // The yard must exist by now: a null parent here would put the fence under the root.
    EXPECT_TRUE(root->CreateGroup(yard, u"Fence", fence));
    EXPECT_TRUE(root->CreateGroup(nullptr, u"House", house));
    EXPECT_TRUE(root->AddItem(nullptr, kItemA));
    EXPECT_TRUE(root->AddItem(yard, kItemB));
  }
};

TEST(AlarmGroupsTree, PathsSearchesAndMoves) {
  Tree t;
  IVqAlarmGroupPtr found;
  // The empty path is the root itself, so the call succeeds with a null group. Only the return
  // value tells this apart from a path that leads nowhere.
  EXPECT_TRUE(t.root->GetGroup({}, found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(t.root->GetGroup(t.fence->GetGroupPath(), found));
  EXPECT_EQ(found, t.fence);
  // The first step of the path is right and the second names no group under the yard, so a partly
  // matching path fails as a whole.
  EXPECT_FALSE(t.root->GetGroup({t.yard->GetGroupID(), kItemC}, found));
  EXPECT_EQ(t.fence->GetGroupPath(), (TGUIDArray{t.yard->GetGroupID(), t.fence->GetGroupID()}));

  // True with a null group means that the item lies directly under the root.
  EXPECT_TRUE(t.root->FindItemGroup(kItemA, found));
  EXPECT_EQ(found, nullptr);
  // The second argument says whether subgroups are searched too: B lies in the yard, so only the
  // deep search from the root finds it.
  EXPECT_TRUE(t.root->Contains(kItemA, false));
  EXPECT_FALSE(t.root->Contains(kItemB, false));
  EXPECT_TRUE(t.root->Contains(kItemB, true));
  EXPECT_TRUE(t.root->FindItemGroup(kItemB, found));
  EXPECT_EQ(found, t.yard);
  EXPECT_TRUE(t.root->ContainsGroup(t.fence, true));
  EXPECT_FALSE(t.root->ContainsGroup(t.fence, false));
  EXPECT_TRUE(t.yard->ContainsGroup(t.fence, false));

  EXPECT_FALSE(t.yard->CanMoveTo(nullptr));  // already under the root
  EXPECT_TRUE(t.fence->CanMoveTo(nullptr));
  EXPECT_FALSE(t.yard->CanMoveTo(t.fence));  // under its own subgroup
  EXPECT_FALSE(t.yard->CanMoveTo(t.yard));
  EXPECT_FALSE(t.root->MoveGroup(t.yard, t.fence));
  // The fence leaves the yard's list and enters the house's in one step, so its parent link and
  // both lists are checked.
  EXPECT_TRUE(t.root->MoveGroup(t.fence, t.house));
  EXPECT_EQ(t.fence->GetParent(), t.house);
  EXPECT_TRUE(t.yard->GetGroups().empty());
  ASSERT_EQ(t.house->GetGroups().size(), 1u);

  // Another tree's groups are refused everywhere.
  Tree other;
  // The other tree has the same names and shape, so only a check of ownership can refuse these
  // calls.
  EXPECT_FALSE(t.root->AddItem(other.yard, kItemC));
  EXPECT_FALSE(t.root->MoveGroup(t.fence, other.yard));
  EXPECT_FALSE(t.root->DeleteGroup(other.house));
  EXPECT_FALSE(t.root->ContainsGroup(other.fence, true));
}

TEST(AlarmGroupsTree, DeletesAddsAndItemMoves) {
  Tree t;
  EXPECT_FALSE(t.root->DeleteGroup(t.yard));  // holds B
  EXPECT_EQ(t.root->GetGroups().size(), 2u);
  // With B gone the yard's whole branch holds no item, which is what lets the next delete through.
  EXPECT_TRUE(t.root->RemoveItem(kItemB));
  EXPECT_TRUE(t.root->DeleteGroup(t.yard));  // its empty subgroup goes with it
  // The test's own pointer keeps the fence object alive, but the tree no longer counts it as a
  // member.
  EXPECT_FALSE(t.root->Owns(t.fence));
  EXPECT_FALSE(t.root->DeleteGroup(t.yard));  // gone already
  EXPECT_EQ(t.root->GetGroups(), TVqAlarmGroupArray{t.house});

  // Adding does not look for duplicates: the house holds [C, C] after both calls, and one
  // RemoveItem takes away a single entry, leaving [C].
  EXPECT_TRUE(t.root->AddItem(t.house, kItemC));
  EXPECT_TRUE(t.root->AddItem(t.house, kItemC));
  EXPECT_EQ(t.house->GetItems().size(), 2u);
  EXPECT_TRUE(t.root->RemoveItem(kItemC));
  EXPECT_EQ(t.house->GetItems(), TGUIDArray{kItemC});

  EXPECT_TRUE(t.root->AddItem(t.house, kItemB));
  // Unknown items are skipped; an item of the target goes to its end.
  EXPECT_TRUE(t.root->MoveItems({kItemC, Guid("{17E30000-0000-4000-8000-0000000000FF}"), kItemA}, t.house));
  // The house held [C, B]. C is taken out and appended, then A arrives from the root, which gives
  // [B, C, A] in the order of the request.
  EXPECT_EQ(t.house->GetItems(), (TGUIDArray{kItemB, kItemC, kItemA}));
  EXPECT_TRUE(t.root->GetItems().empty());
  EXPECT_FALSE(t.root->HasItems(false));
  EXPECT_TRUE(t.root->HasItems(true));
}

// Two groups of one ID (the site's trees allow it): each change takes the group it was given.
TEST(AlarmGroupsTree, GroupsSharingAnIDAreChangedByIdentity) {
  IVqAlarmGroupsPtr root = TVqAlarmGroups::Create();
  const TGUID same = Guid("{6E0B0000-0000-4000-8000-0000000000AA}");
  IVqAlarmGroupPtr first, second, target;
  ASSERT_TRUE(root->CreateGroup(nullptr, same, u"First", first));
  ASSERT_TRUE(root->CreateGroup(nullptr, same, u"Second", second));
  ASSERT_TRUE(root->CreateGroup(nullptr, u"Target", target));
  ASSERT_TRUE(root->AddItem(first, kItemA));
  // The first group stands earlier under the same ID and holds an item, so a delete that searched
  // by ID could meet it instead and be refused.
  EXPECT_TRUE(root->DeleteGroup(second));
  EXPECT_EQ(root->GetGroups(), (TVqAlarmGroupArray{first, target}));
  // The variable is reused: from here on it holds the third group, again with the shared ID.
  ASSERT_TRUE(root->CreateGroup(nullptr, same, u"Third", second));
  EXPECT_TRUE(root->MoveGroup(second, target));
  EXPECT_EQ(root->GetGroups(), (TVqAlarmGroupArray{first, target}));
  EXPECT_EQ(target->GetGroups(), TVqAlarmGroupArray{second});
  EXPECT_EQ(first->GetItems(), TGUIDArray{kItemA});
}

TEST(AlarmGroupsTree, DocumentRoundTripAndReplacedGroups) {
  const IVqDataPtr doc = AlarmFixture("AlarmManager.GetDetectors")->ReadVqData("DetectorGroups");
  IVqAlarmGroupsPtr root = TVqAlarmGroups::Create();
  root->LoadFromVqData(doc);
  EXPECT_EQ(VqDataToText(root->SaveToVqData()), VqDataToText(doc));
  IVqAlarmGroupPtr yard;
  ASSERT_TRUE(root->GetGroup({Guid("{6E0B0000-0000-4000-8000-000000000001}")}, yard));
  ASSERT_NE(yard, nullptr);
  EXPECT_EQ(yard->GetGroupName(), u"Yard");
  IVqAlarmGroupPtr fence = yard->GetGroups().at(0);
  EXPECT_EQ(fence->GetParent(), yard);
  // The links upwards must lead to the very objects the test holds, not to equal ones.
  EXPECT_EQ(fence->GetRoot(), root);
  IVqAlarmGroupsPtr copy = TVqAlarmGroups::Create();
  copy->LoadFromVqData(root->SaveToVqData());
  // The copy is loaded from saved output, so a second trip through the document form must still
  // give the fixture's exact bytes.
  EXPECT_EQ(copy->SaveToVqData()->SaveToBytes(), doc->SaveToBytes());
  // A load makes new groups: the old ones are no longer part of the tree.
  root->LoadFromVqData(doc);
  // The reloaded tree has a group with the yard's ID again, yet the old pointer is refused.
  EXPECT_FALSE(root->Owns(yard));
  EXPECT_FALSE(root->RemoveItem(Guid("{17E30000-0000-4000-8000-0000000000FF}")));
  EXPECT_FALSE(root->AddItem(yard, kItemC));
}

// Nested groups n levels deep under the root.
IVqDataPtr Nested(int levels) {
  IVqDataPtr top = CreateVqData();
  IVqDataPtr level = top;
  // Each pass adds one group and descends into it, so Nested(2) is a group within a group. The
  // innermost one gets neither an Items nor a Groups list, and loading has to accept that.
  for (int i = 0; i < levels; ++i) {
    level->WriteVqData("Items");
    level = level->WriteVqData("Groups")->AddVqData();
    level->WriteGUID("GroupID", CreateGUID());
  }
  return top;
}

TEST(AlarmGroupsTree, DepthIsLimitedOnLoadCreateAndMove) {
  IVqAlarmGroupsPtr root = TVqAlarmGroups::Create();
  root->LoadFromVqData(Nested(kAlarmGroupMaxDepth));
  IVqAlarmGroupPtr deepest = root->GetGroups().at(0);
  while (!deepest->GetGroups().empty()) deepest = deepest->GetGroups().at(0);
  // A group directly under the root has depth 1, so a document nested exactly to the limit still
  // loads.
  EXPECT_EQ(deepest->Depth(), kAlarmGroupMaxDepth);
  IVqAlarmGroupPtr made;
  EXPECT_FALSE(root->CreateGroup(deepest, u"Too deep", made));
  EXPECT_EQ(made, nullptr);

  IVqAlarmGroupPtr small, child;
  ASSERT_TRUE(root->CreateGroup(nullptr, u"Small", small));
  ASSERT_TRUE(root->CreateGroup(small, u"Child", child));
  EXPECT_FALSE(root->CanMoveGroup(small, deepest->GetParent()));  // child would go one too deep
  // The new parent is at the limit minus one. The child alone lands on the limit, while the small
  // group would have pushed its child one past it.
  EXPECT_TRUE(root->CanMoveGroup(child, deepest->GetParent()));

  // Taken before the failing load, to show that a document one level too deep changes nothing.
  const std::vector<uint8_t> before = root->SaveToVqData()->SaveToBytes();
  EXPECT_THROW(root->LoadFromVqData(Nested(kAlarmGroupMaxDepth + 1)), EVqAlarmGroups);
  EXPECT_EQ(root->SaveToVqData()->SaveToBytes(), before);
  // Equal bytes would also fit a tree rebuilt from new objects; ownership shows that the old
  // groups themselves are still in place.
  EXPECT_TRUE(root->Owns(small));
}

// A site that answers every request with the same document and counts them.
class FixedAnswerSite final : public IVqAlarmGroupsSite {
 public:
  explicit FixedAnswerSite(IVqDataPtr answer) : answer_(std::move(answer)) {}
  IVqDataPtr CallAlarmGroupsProc(const std::string&, const IVqDataPtr&, int32_t) override {
    // Counts before answering, so a request whose answer is then rejected is counted as well.
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  IVqDataPtr answer_;
};

TEST(AlarmGroupsClient, ACreateAnswerWithoutGroupIDMakesNoGroup) {
  // The answer is an empty document, so the site seems to accept the request but names no GroupID.
  auto site = std::make_shared<FixedAnswerSite>(CreateVqData());
  TVqClientAlarmGroups groups(site, "Partition");
  IVqAlarmGroupPtr made;
  EXPECT_THROW(groups.CreateGroup(nullptr, u"Nameless", made), EVqAlarmGroups);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(groups.GetTree()->GetGroups().empty());
  // One call was made, so the exception came from reading the answer and not from a check before
  // sending.
  EXPECT_EQ(site->calls, 1);
  // Refused before any request: another tree's group, a group no longer in the tree.
  Tree other;
  EXPECT_FALSE(groups.CreateGroup(other.yard, u"Elsewhere", made));
  EXPECT_FALSE(groups.RenameGroup(other.yard, u"Elsewhere"));
  EXPECT_FALSE(groups.DeleteGroup(other.house));
  EXPECT_EQ(site->calls, 1);
}

}  // namespace
}  // namespace vq::testing
