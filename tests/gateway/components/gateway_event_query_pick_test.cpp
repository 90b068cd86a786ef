// What "StartEventQuery" answers from the events its searches found: the requested side of the
// start, nearest first up to Count, the search's own rule for a Count of 0 or below, the cut at
// the answer's bound, and searches in parts merged in time order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "events/event.h"
#include "gateway/components/gateway_client_event_query.h"

namespace vq {
namespace {

constexpr TUTCTime kPickStart = 13411000000000;

// One search's results at kPickStart + each offset (ms), oldest first as a search keeps them.
TVqEventQueryResults Results(std::vector<int> offsets) {
  std::sort(offsets.begin(), offsets.end());
  TVqEventQueryResults results;
  for (int offset : offsets) {
    IVqDataPtr data = CreateVqData();
    data->WriteUTCTime("EventTime", kPickStart + offset);
    results.emplace_back(kPickStart + offset, TVqEvent::Create(data));
  }
  return results;
}

std::vector<int> Offsets(const TVqEventQueryPick& pick) {
  std::vector<int> offsets;
  for (const IVqEventPtr& event : pick.Events()) offsets.push_back(static_cast<int>(event->GetEventTime() - kPickStart));
  return offsets;
}

TEST(GatewayEventQueryPick, TakesTheRequestedSideUpToCountAsTheSearchDoes) {
  struct Case {
    const char* what;
    std::vector<int> found;
    int32_t count;
    bool forward;
    std::vector<int> picked;
  } cases[] = {
      {"forward, nearest first", {-1, 0, 1, 2, 3}, 2, true, {1, 2}},
      {"backward, nearest first", {-3, -2, -1, 0}, 2, false, {-2, -1}},
      {"the start itself is never taken", {0}, 5, true, {}},
      {"nor backward", {0}, 5, false, {}},
      {"nothing on that side", {-5, -4}, 3, true, {}},
      {"fewer than asked", {1, 2}, 10, true, {1, 2}},
      // Count 0: the scan's stop test holds after the first examined event unless it was taken.
      {"count 0, the oldest is after the start", {1, 2, 3}, 0, true, {1, 2, 3}},
      {"count 0, the oldest is not", {-1, 1, 2}, 0, true, {}},
      {"count 0 backward, the newest is before", {-3, -2, -1}, 0, false, {-3, -2, -1}},
      {"count 0 backward, the newest is not", {-2, -1, 4}, 0, false, {}},
      {"count 0, nothing found", {}, 0, true, {}},
      {"a count below 0 never stops the scan", {-1, 1, 2}, -1, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVqEventQueryPick pick(kPickStart, c.count, c.forward);
    pick.Add(Results(c.found));
    EXPECT_EQ(Offsets(pick), c.picked);
  }
}

TEST(GatewayEventQueryPick, AnswersHoldAtMostTheBoundNearestTheStart) {
  std::vector<int> found;
  for (int i = -1500; i <= 1500; ++i) found.push_back(i);
  for (int32_t count : {kGatewayEventQueryMaxCount + 1, 5000, 0}) {
    SCOPED_TRACE(count);
    TVqEventQueryPick after(kPickStart + 0, count, true);
    after.Add(Results(found));
    const std::vector<int> picked = Offsets(after);
    if (count == 0) {
      EXPECT_TRUE(picked.empty());  // the oldest found lies before the start
      continue;
    }
    ASSERT_EQ(picked.size(), size_t(kGatewayEventQueryMaxCount));
    EXPECT_EQ(picked.front(), 1);
    EXPECT_EQ(picked.back(), kGatewayEventQueryMaxCount);
    TVqEventQueryPick before(kPickStart, count, false);
    before.Add(Results(found));
    const std::vector<int> back = Offsets(before);
    ASSERT_EQ(back.size(), size_t(kGatewayEventQueryMaxCount));
    EXPECT_EQ(back.front(), -kGatewayEventQueryMaxCount);
    EXPECT_EQ(back.back(), -1);
  }
}

// Detectors beyond one search's share are searched in parts: the answer is the one a single
// search of them all would give, in time order across the parts.
TEST(GatewayEventQueryPick, PartsMergeInTimeOrder) {
  const std::vector<std::vector<int>> parts = {{5, 1, 9, -4}, {2, 8, -7}, {3, 7, 4, 6}};
  std::vector<int> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  for (int32_t count : {3, 0, 100}) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + (forward ? " forward" : " backward"));
      TVqEventQueryPick merged(kPickStart + (forward ? 0 : 6), count, forward);
      for (const auto& part : parts) merged.Add(Results(part));
      TVqEventQueryPick single(kPickStart + (forward ? 0 : 6), count, forward);
      single.Add(Results(all));
      EXPECT_EQ(Offsets(merged), Offsets(single));
      const std::vector<int> picked = Offsets(merged);
      EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end()));
    }
  }
  TVqEventQueryPick three(kPickStart, 3, true);
  for (const auto& part : parts) three.Add(Results(part));
  EXPECT_EQ(Offsets(three), (std::vector<int>{1, 2, 3}));
  // Count 0: the first examined event is the oldest of all the parts, here one of the last.
  TVqEventQueryPick zero(kPickStart - 5, 0, true);
  zero.Add(Results({1, 2}));
  zero.Add(Results({-6}));
  EXPECT_TRUE(Offsets(zero).empty());
}

}  // namespace
}  // namespace vq
