// The clip preview search over batches of events: the first simple or signal event after the
// clip's start, other classes before motion, technical events never; a batch that would not
// move the search is stepped past, so the search ends.
#include "client_library/export/clip_preview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "data/vq_data.h"

namespace vq {
namespace {

constexpr TUTCTime kClipStart = 1765800000000;

struct Ev {
  TUTCTime at;  // ms after the clip start
  const char* type;
  const char* category = "ecNormal";
  const char* detector_class = "AlarmDetectorDoor";
};

IVqEventPtr Make(const Ev& e) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("DetectorClassName", e.detector_class);
  d->WriteUTCTime("EventTime", kClipStart + e.at);
  d->WriteString("DetectorEventType", e.type);
  d->WriteString("EventCategory", e.category);
  return TVqEvent::Create(d);
}

TEST(ExportClipPreview, FirstSignalAfterTheStartAndTheSearchAlwaysEnds) {
  struct Case {
    const char* name;
    // The batch the site gives for a search time (ms after the clip start); times without an
    // entry give no events.
    std::map<TUTCTime, std::vector<Ev>> batches;
    TUTCTime found;  // -1: none
    std::vector<TUTCTime> asked;
  };
  const std::vector<Case> cases = {
      {"restores move the search to the next batch",
       {{0, {{10, "detRestore"}, {20, "detRestore"}}}, {20, {{20, "detRestore"}, {35, "detSignal"}}}},
       35,
       {0, 20}},
      {"other classes before motion",
       {{0, {{5, "detSignal", "ecNormal", "AlarmDetectorMotion"}, {9, "detSignal"}}}},
       9,
       {0}},
      {"motion when there is nothing else", {{0, {{5, "detSignal", "ecNormal", "AlarmDetectorMotion"}}}}, 5, {0}},
      // A batch of technical events alone used to leave the search time where it was, and the
      // same batch was asked for again for ever.
      {"a batch of technical events is stepped past",
       {{0, {{3, "detSignal", "ecTechnical"}, {8, "detSignal", "ecTechnical"}}}, {9, {{12, "detSignal"}}}},
       12,
       {0, 9}},
      {"restores at the search time itself are stepped past",
       {{0, {{0, "detRestore"}, {0, "detRestore"}}}, {1, {}}},
       -1,
       {0, 1}},
      {"the clip's end ends the search", {{0, {{10, "detRestore"}}}, {10, {{60000, "detRestore"}}}}, -1, {0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TUTCTime> asked;
    const IVqEventPtr found = FindClipPreviewEvent(
        kClipStart, kClipStart + 30000,
        [&](TUTCTime from) {
          asked.push_back(from - kClipStart);
          if (asked.size() > 100) ADD_FAILURE() << "the search does not end";
          auto batch = std::make_unique<std::vector<IVqEventPtr>>();
          const auto it = c.batches.find(from - kClipStart);
          if (it != c.batches.end() && asked.size() <= 100) {
            for (const Ev& e : it->second) batch->push_back(Make(e));
          }
          return batch;
        },
        [] { return false; });
    EXPECT_EQ(found != nullptr ? found->GetEventTime() - kClipStart : -1, c.found);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(ExportClipPreview, ACancelStopsBetweenBatches) {
  int batches = 0;
  bool cancel = false;
  const IVqEventPtr found = FindClipPreviewEvent(
      kClipStart, kClipStart + 30000,
      [&](TUTCTime from) {
        ++batches;
        cancel = true;
        auto batch = std::make_unique<std::vector<IVqEventPtr>>();
        batch->push_back(Make({from - kClipStart + 100, "detRestore"}));
        return batch;
      },
      [&] { return cancel; });
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(batches, 1);
}

}  // namespace
}  // namespace vq
