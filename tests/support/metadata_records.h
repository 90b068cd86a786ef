// Metadata records as cameras send them, for the analytics metadata tests: the common record
// {"Class", "Data" with an optional "Version"}, tracker figures, Int16 masks and crossed-segment
// lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/motion_info_base.h"

namespace vq::testing {

// A record of `cls` whose "Data" document is handed back in `data`; version 0 writes 1.0, the
// version a record without one has (a record with an empty "Data" gives no member at all).
inline IVqDataPtr MetadataRecord(const char* cls, int32_t version, IVqDataPtr& data) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", cls);
  data = record->WriteVqData("Data");
  data->WriteInteger("Version", version ? version : 0x10000);
  return record;
}

inline void AddTrackerFigure(const IVqDataPtr& figures, int64_t id, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  IVqDataPtr f = figures->AddVqData();
  f->WriteInt64("ID", id);
  f->WriteBoolean("Tracked", true);
  f->WriteString("FigureState", "Active");
  IVqDataPtr box = f->WriteVqData("BoundingBox");
  box->WriteInteger("X1", x1);
  box->WriteInteger("Y1", y1);
  box->WriteInteger("X2", x2);
  box->WriteInteger("Y2", y2);
}

// One Int16 polygon (x0, y0, x1, y1, ...) appended to the list `key` of data.
inline void AddInt16Area(const IVqDataPtr& data, const char* key, std::initializer_list<int16_t> values) {
  const std::vector<int16_t> v(values);
  data->ReadOrAddVqData(key)->AddInt16Array(v);
}

inline void AddIntegerList(const IVqDataPtr& data, const char* key, std::initializer_list<int32_t> values) {
  IVqDataPtr list = data->WriteVqData(key);
  for (int32_t v : values) list->AddInteger(v);
}

// A segment list {X0, Y0, X1, Y1} under `key`.
inline void AddLines(const IVqDataPtr& data, const char* key, std::initializer_list<std::vector<int32_t>> lines) {
  IVqDataPtr list = data->WriteVqData(key);
  for (const auto& c : lines) {
    IVqDataPtr l = list->AddVqData();
    l->WriteInteger("X0", c[0]);
    l->WriteInteger("Y0", c[1]);
    l->WriteInteger("X1", c[2]);
    l->WriteInteger("Y1", c[3]);
  }
}

// Rendering data of a panel w x h at the origin.
inline TVqMotionInfoRenderingData PanelOf(float w = 96, float h = 96) {
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, w, h);
  return rd;
}

// The member the factory makes of a record, as T (nullptr when it makes none or another).
template <class T>
std::shared_ptr<T> MakeMember(const IVqDataPtr& record, IVqVideoFrame* frame = nullptr) {
  return std::dynamic_pointer_cast<T>(CreateMetadataMotionInfo(record, frame));
}

}  // namespace vq::testing
