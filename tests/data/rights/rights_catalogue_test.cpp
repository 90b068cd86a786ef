/*
 * Guards the table of access rights against accidental change. Totals and per-unit row counts are
 * pinned as literals, then the whole list is walked to check that paths are unique and parents
 * come first. Sample rows fix the wording, and the final test shows that lookups by path need an
 * exact match. The fixture restarts the message catalogue around the tests, so they start from the
 * same state.
 */
#include "data/rights/rights_catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "data/messages/messages_handler.h"

namespace vq {
namespace {

// Finalizing first makes the setup independent of whether an earlier test or other code in the
// process had already initialized the messages.
class RightsCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FinalizeMessages();
    InitMessages();
  }
  void TearDown() override { FinalizeMessages(); }
};

TEST_F(RightsCatalogueTest, CountsAndOrderArePinned) {
  // The per-unit numbers below add up to this total, for example 31 camera rights, 30 alarm rights
  // and 20 each for site and security manager. Adding a right means updating its unit's count,
  // both totals here and, as the last position is pinned too, the index 167.
  EXPECT_EQ(kCatalogueRightCount, 168u);
  ASSERT_EQ(GetRightCount(), 168u);
  // Pinned by hand from the tables.
  const std::map<std::string, size_t> per_unit = {
      {"VqBaseRights", 1},           {"VqCommonRights", 0},           {"VqExceptionHandlerRights", 0},
      {"VqComponentManagerRights", 0}, {"VqEventLogRights", 2},       {"VqSiteRights", 20},
      {"VqSecurityRights", 0},       {"VqConfigStorageRights", 0},    {"VqMultiIORights", 6},
      {"VqSecurityManagerRights", 20}, {"VqDomainRights", 5},         {"VqDiskManagerRights", 0},
      {"VqDeviceManagerRights", 15}, {"VqCameraManagerRights", 31},   {"VqAudioManagerRights", 6},
      {"VqCommunicationRights", 0},  {"VqAlarmRights", 30},           {"VqDeviceGroupManagerRights", 6},
      {"VqStorageManagerRights", 13}, {"VqStorageFileRights", 0},     {"VqPlaybackRights", 0},
      {"VqLoadBalanceRights", 4},    {"VqLPRRights", 4},              {"VqEventQueryRights", 0},
      {"VqMapRights", 3},            {"VqFileRepositoryRights", 2},
  };
  // The sizes are compared first because the loop runs over the catalogue's units only; a unit
  // that exists in the map but not in the catalogue would otherwise go unnoticed.
  ASSERT_EQ(kCatalogueRightUnitCount, per_unit.size());
  for (size_t i = 0; i < kCatalogueRightUnitCount; ++i) {
    // The lookup uses at(), which throws for a name missing from the map, so a renamed or new unit
    // fails the test instead of quietly counting as zero.
    EXPECT_EQ(kCatalogueRightUnits[i].row_count, per_unit.at(kCatalogueRightUnits[i].name))
        << kCatalogueRightUnits[i].name;
  }
  std::string id, name, description;
  // The first and last positions are pinned to catch a reordering of units, which the counts alone
  // would not reveal. Indexes start at 0, so 167 is the last of 168.
  ASSERT_TRUE(GetRightAt(0, id, name, description));
  EXPECT_EQ(id, "AllAccess");
  ASSERT_TRUE(GetRightAt(167, id, name, description));
  EXPECT_EQ(id, "AllAccess/FileRepository/Change");
  EXPECT_EQ(name, "Change");
  EXPECT_EQ(description, "Add/modify/delete external files");
}

TEST_F(RightsCatalogueTest, EveryPathIsUniqueAndHangsBelowARegisteredParent) {
  std::set<std::string> seen;
  for (size_t i = 0; i < GetRightCount(); ++i) {
    std::string id, name, description;
    ASSERT_TRUE(GetRightAt(i, id, name, description));
    // insert reports false in second when the path was already there, so one call both records the
    // path for later children and detects a duplicate.
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    EXPECT_FALSE(name.empty()) << id;
    EXPECT_FALSE(description.empty()) << id;
    EXPECT_EQ(id.find_first_of(" \t\\"), std::string::npos) << id;
    // The root has no slash, so rfind finds nothing and substr would return the whole ID. The root
    // would then count as its own parent, and the check would prove nothing.
    if (id == "AllAccess") continue;
    // Every right extends one registered before it.
    const std::string parent = id.substr(0, id.rfind('/'));
    EXPECT_TRUE(seen.count(parent)) << id;
  }
}

// The wording is compared exactly, so changing a name or description in the catalogue means
// changing its row here too.
TEST_F(RightsCatalogueTest, SampleRowsOfEveryUnit) {
  struct Row {
    const char* id;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"AllAccess/EventLog/View", "View event log", "View event log list"},
      {"AllAccess/SiteMgr/Site/View", "View site settings", "View site settings"},
      {"AllAccess/SiteMgr/Site/SysDoc/All", "Complete", "Export full system documentation (device passwords allowed)"},
      {"AllAccess/MultiIO/Change/Delete", "Delete MultiIO modules", "Delete MultiIO modules"},
      {"AllAccess/Security/Users/Change/Password", "Change password", "Change user's own password"},
      {"AllAccess/Security/RTSPUsers/View", "View users", "View users list"},
      {"AllAccess/Domain/Change/Add", "Add site", "Add site"},
      {"AllAccess/DeviceMgr/Devices/Change",
       "Change devices", "Add, scan, remove, register and unregister devices and change device settings"},
      {"AllAccess/CameraMgr/PTZ/Use/Manual", "Manual PTZ", "Manual PTZ control, go to presets"},
      {"AllAccess/CameraMgr/Change/OperationMode", "Set operation mode",
       "Modify camera operation mode (eg. Normal or Onboard Storage mode)"},
      {"AllAccess/AudioMgr/AudioSourceMgr", "Audio sources", "Manage audio"},
      {"AllAccess/Alarm/Partitions/Change/Modify/Arm", "Arm partitions", "Arm and disarm partitions"},
      {"AllAccess/Alarm/Detectors/SendExternalEvent", "Send external event",
       "Inject events from outside the system into the alarm system"},
      {"AllAccess/DeviceGroupMgr/Change/Remove", "Remove rules", "Remove storage rules"},
      {"AllAccess/Storage/Buffers/Change/Archive/Rescan", "Rescan archive buffers",
       "Rescan archive buffers for file changes"},
      {"AllAccess/LoadBalanceMgr/ManualStart", "Start manually", "Launch Load Balancing manually"},
      {"AllAccess/LPR/ManualEntry", "Manual entry", "Enter a license plate manually when recognition fails"},
      {"AllAccess/Map/View", "View", "View Map"},
      {"AllAccess/FileRepository", "File Repository", "Managing External Files"},
  };
  for (const Row& r : rows) {
    // Declared inside the loop so that a failed lookup is compared with empty strings, not with
    // the texts of the previous row.
    std::string name, description;
    EXPECT_TRUE(GetRightNameAndDescription(r.id, name, description)) << r.id;
    EXPECT_EQ(name, r.name) << r.id;
    EXPECT_EQ(description, r.description) << r.id;
  }
}

// A lookup does not follow the rule used for granting, where a right also covers what lies below
// it. A different letter case, an extra level below Users/View, a trailing slash and an empty path
// are all refused.
TEST_F(RightsCatalogueTest, LookupsAreExact) {
  std::string name, description;
  EXPECT_FALSE(GetRightNameAndDescription("AllAccess/CameraMgr/PTZ/Use/manual", name, description));
  EXPECT_FALSE(GetRightNameAndDescription("AllAccess/Security/Users/View/More", name, description));
  EXPECT_FALSE(GetRightNameAndDescription("AllAccess/", name, description));
  EXPECT_FALSE(GetRightNameAndDescription("", name, description));
  // Checked once after the four failures: if one of them had written a text and none cleared it
  // again, it would still be here.
  EXPECT_TRUE(name.empty() && description.empty());
}

}  // namespace
}  // namespace vq
