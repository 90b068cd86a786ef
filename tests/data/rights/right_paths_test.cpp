#include "data/rights/right_paths.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

struct Case {
  std::vector<std::string> granted;
  std::string query;
  bool expected;
};

TEST(RightPathsTest, MatchingTable) {
  const std::vector<std::string> view = {"AllAccess/CameraMgr/View"};
  const std::vector<Case> cases = {
      // A granted right covers itself and everything below it, never a sibling that merely
      // shares its leading bytes.
      {view, "AllAccess/CameraMgr/View", true},
      {view, "AllAccess/CameraMgr/View/Monitoring", true},
      {view, "AllAccess/CameraMgr/View/", true},
      {view, "AllAccess/CameraMgr/Viewer", false},
      {view, "AllAccess/CameraMgr", false},
      {view, "allaccess/cameramgr/view", false},
      {{"AllAccess"}, "AllAccess", true},
      {{"AllAccess"}, "AllAccess/Anything/Below", true},
      {{"AllAccess"}, "AllAccessX", false},
      // "/*" asks for anything at or below the path.
      {{"AllAccess/CameraMgr/Access"}, "AllAccess/CameraMgr/*", true},
      {{"AllAccess/CameraMgr"}, "AllAccess/CameraMgr/*", true},
      {{"AllAccess"}, "AllAccess/CameraMgr/*", true},
      {{"AllAccess/CameraMgrX/Access"}, "AllAccess/CameraMgr/*", false},
      {{"AllAccess/CameraMgrX"}, "AllAccess/CameraMgr/*", false},
      {{"AllAccess/Alarm/Detectors/View"}, "AllAccess/*", true},
      {{"AllAccessories/Alarm"}, "AllAccess/*", false},
      // Empty lists and IDs.
      {{}, "AllAccess", false},
      {{}, "AllAccess/*", false},
      {{}, "", false},
      {{""}, "", true},
      {{"AllAccess"}, "", false},
      // A trailing slash in a granted item grants that exact ID only.
      {{"AllAccess/CameraMgr/"}, "AllAccess/CameraMgr/", true},
      {{"AllAccess/CameraMgr/"}, "AllAccess/CameraMgr/View", false},
      // The first granting item wins; order does not change the answer.
      {{"AllAccess/SiteMgr", "AllAccess/CameraMgr/View"}, "AllAccess/CameraMgr/View/Detectors", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRightListContainsID(c.granted, c.query), c.expected)
        << "query \"" << c.query << "\" against " << c.granted.size() << " item(s)"
        << (c.granted.empty() ? "" : ", first \"" + c.granted[0] + "\"");
  }
}

// Any list with GetItems() (the locked string lists) is matched on a copy of its items.
struct FakeList {
  std::vector<std::string> items;
  int calls = 0;
  std::vector<std::string> GetItems() {
    ++calls;
    return items;
  }
};

TEST(RightPathsTest, ListsAreReadOnceThroughGetItems) {
  FakeList list{{"AllAccess/CameraMgr"}};
  EXPECT_TRUE(CheckRightListContainsID(list, "AllAccess/CameraMgr/*"));
  EXPECT_EQ(list.calls, 1);
}

}  // namespace
}  // namespace vq
