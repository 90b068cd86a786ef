// A tracker record of 20 figures parsed into its metadata object per second (from the bytes as
// a frame carries them to the figures with their boxes, states, colours, directions and
// trails), against nlohmann-json parsing the same record written as JSON into the same figure
// fields. Prints "tracker_record_parse: ours <x>, reference <y>, ratio <x/y> (higher is
// better)".
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/tracker.h"
#include "support/rate_report.h"

namespace vq {
namespace {

// Times two parsers on matching input. TrackerRecord and TrackerJson build the same figures from
// the same formulas, and each benchmark serialises its input once before the loop, then decodes it
// afresh on each pass. The JSON side copies fields by hand into TJsonFigure, so its keys must
// match those TrackerJson writes. A field changed in one builder needs the same change in the
// other and in the JSON reader, or the ratio no longer compares equal work.
constexpr int kFigures = 20;

// WriteVqData and AddVqData hand back a child that already belongs to its parent, so filling info,
// f or box afterwards still fills the record that is returned.
IVqDataPtr TrackerRecord() {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", "Tracker");
  IVqDataPtr info = record->WriteVqData("Data")->WriteVqData("TrackInfo");
  info->WriteString("OSD", "Tracker running");
  info->WriteString("Status", "Running");
  IVqDataPtr figures = info->WriteVqData("Figures");
  for (int i = 0; i < kFigures; ++i) {
    IVqDataPtr f = figures->AddVqData();
    f->WriteInt64("ID", 1000 + i);
    f->WriteString("Type", i % 2 ? "Human" : "Vehicle");
    IVqDataPtr box = f->WriteVqData("BoundingBox");
    // Boxes shift with the index but keep one size, 400 by 800: figure 19 runs from (1900, 950) to
    // (2300, 1750).
    box->WriteInteger("X1", 100 * i);
    box->WriteInteger("Y1", 50 * i);
    box->WriteInteger("X2", 100 * i + 400);
    box->WriteInteger("Y2", 50 * i + 800);
    f->WriteString("FigureState", i % 3 ? "Active" : "Stopped");
    f->WriteBoolean("Tracked", true);
    f->WriteInt8("Confidence", 80);
    IVqDataPtr dir = f->WriteVqData("DirectionVector");
    dir->WriteInteger("X", 12);
    dir->WriteInteger("Y", -7);
    dir->WriteInteger("TimeMSec", 400);
    IVqDataPtr colours = f->WriteVqData("ObjectColors");
    colours->AddInteger(7);
    colours->AddInteger(3);
    std::vector<int16_t> trail;
    // Points are stored flat as x, y pairs, so 20 points give 40 values ending in 190, 95. The
    // casts are needed because a braced list refuses to narrow int to int16_t.
    for (int k = 0; k < 20; ++k) trail.insert(trail.end(), {int16_t(10 * k), int16_t(5 * k)});
    f->WriteInt16Array("SimplifiedHistory", trail);
    f->WriteUTCTime("StopTimeMs", 133000000000000 + i);
  }
  return record;
}

std::string TrackerJson() {
  nlohmann::json figures = nlohmann::json::array();
  for (int i = 0; i < kFigures; ++i) {
    std::vector<int> trail;
    for (int k = 0; k < 20; ++k) trail.insert(trail.end(), {10 * k, 5 * k});
    // In nlohmann's braced lists, a list made up solely of pairs that start with a string becomes
    // an object, and other lists become arrays. BoundingBox is therefore an object and
    // ObjectColors the array [7,3].
    figures.push_back({{"ID", 1000 + i},
                       {"Type", i % 2 ? "Human" : "Vehicle"},
                       {"BoundingBox", {{"X1", 100 * i}, {"Y1", 50 * i}, {"X2", 100 * i + 400}, {"Y2", 50 * i + 800}}},
                       {"FigureState", i % 3 ? "Active" : "Stopped"},
                       {"Tracked", true},
                       {"Confidence", 80},
                       {"DirectionVector", {{"X", 12}, {"Y", -7}, {"TimeMSec", 400}}},
                       {"ObjectColors", {7, 3}},
                       {"SimplifiedHistory", trail},
                       {"StopTimeMs", 133000000000000 + i}});
  }
  nlohmann::json j = {{"Class", "Tracker"},
                      {"Data", {{"TrackInfo", {{"OSD", "Tracker running"}, {"Status", "Running"}, {"Figures", figures}}}}}};
  return j.dump();
}

// The initial values for id, confidence and stop equal the fallbacks the reader passes to value(),
// so an absent key and an untouched field look the same.
struct TJsonFigure {
  int64_t id = -1;
  std::string type, state;
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, confidence = 127;
  bool tracked = false;
  float dx = 0, dy = 0;
  std::vector<int> colours;
  std::vector<float> trail;
  int64_t stop = 0;
};

void BM_TrackerRecord_Ours(benchmark::State& state) {
  const std::vector<uint8_t> bytes = TrackerRecord()->SaveToBytes();
  for (auto _ : state) {
    IVqDataPtr record = CreateVqData();
    record->LoadFromBuffer(bytes.data(), bytes.size());
    // Building the info object is part of the timed work, as is destroying it and the record at
    // the end of the pass.
    TVqTrackerInfo info(record, nullptr);
    benchmark::DoNotOptimize(info.GetFigure(kFigures - 1)->FRect);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TrackerRecord_NlohmannJson(benchmark::State& state) {
  const std::string text = TrackerJson();
  for (auto _ : state) {
    const nlohmann::json j = nlohmann::json::parse(text);
    // Indexing a const json with operator[] requires the key to exist, so Data, TrackInfo, Figures
    // and the nested keys read this way must stay in TrackerJson. Only the value() reads tolerate
    // an absent key.
    const nlohmann::json& info = j["Data"]["TrackInfo"];
    std::string osd = info.value("OSD", ""), status = info.value("Status", "Disabled");
    std::vector<TJsonFigure> figures;
    for (const nlohmann::json& f : info["Figures"]) {
      TJsonFigure r;
      // The fallback's type decides the type value() returns. A plain int here, or for StopTimeMs,
      // would cut 133000000000000 down to 32 bits.
      r.id = f.value("ID", int64_t{-1});
      r.type = f.value("Type", "");
      const nlohmann::json& box = f["BoundingBox"];
      r.x1 = box.value("X1", 0);
      r.y1 = box.value("Y1", 0);
      r.x2 = box.value("X2", 0);
      r.y2 = box.value("Y2", 0);
      r.state = f.value("FigureState", "");
      r.tracked = f.value("Tracked", false);
      r.confidence = f.value("Confidence", 127);
      const nlohmann::json& dir = f["DirectionVector"];
      // Scales a displacement over TimeMSec to units per second: 1000 / 400 is 2.5, so (12, -7)
      // becomes (30, -17.5).
      const float per_second = 1000.0f / dir.value("TimeMSec", 1000);
      r.dx = dir.value("X", 0) * per_second;
      r.dy = dir.value("Y", 0) * per_second;
      for (const auto& c : f["ObjectColors"]) r.colours.push_back(c.get<int>());
      for (const auto& v : f["SimplifiedHistory"]) r.trail.push_back(v.get<float>());
      r.stop = f.value("StopTimeMs", int64_t{0});
      figures.push_back(std::move(r));
    }
    benchmark::DoNotOptimize(figures.back().x2);
    benchmark::DoNotOptimize(osd);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TrackerRecord_Ours);
BENCHMARK(BM_TrackerRecord_NlohmannJson);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  // The two names must equal the function names given to BENCHMARK, as those are the names the
  // results are registered under.
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "tracker_record_parse", "BM_TrackerRecord_Ours",
                                              "BM_TrackerRecord_NlohmannJson", "records/s", 1e9);
}
