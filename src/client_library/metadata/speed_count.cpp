/*
 * Loads the speed and count record once, then draws from the loaded fields a status text, a
 * calibration band and up to two bar graphs. GraphRect places each graph by its own aspect, and
 * DrawToTexture renders the values into a temporary texture, stretches it over that place and adds
 * the detection marks. The position of a graph in FGraphs matters: it decides both its place in
 * the stack and which list of detections is marked on it.
 */
#include "client_library/metadata/speed_count.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/vq_data.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "client_library/render/resources.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

constexpr uint32_t kGraphBackground = 0xC8202020u;
constexpr uint32_t kBarBottom = 0xFF004000u;
constexpr uint32_t kBandColor = 0x4000C800u;
constexpr uint32_t kBandBorder = 0xFF00C800u;
// A graph of more values than this is drawn from its first values only (one texel a value).
constexpr size_t kMaxGraphValues = 8192;

// Text beyond 511 characters is cut by snprintf, so a very long object type shortens the line.
// Strings must be passed as C strings, since the arguments go straight to a printf format.
std::string Format(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

using figure_points::Vec;

}  // namespace

// The time stamps are read by position, two to a detection, starting at item 1; item 0 belongs to
// no pair. Five items give pairs (1, 2) and (3, 4); with four items the last one has no partner
// and is ignored.
void TVqSpeedAndCountInfoData::TSpeedAdditionalInfo::LoadFromVqData(const IVqDataPtr& data) {
  FDifferenceTimeMsec = data->ReadInt64("DifferenceTimeMsec");
  FHillTimeStamps.clear();
  const int pairs = data->GetCount() > 0 ? (data->GetCount() - 1) / 2 : 0;
  for (int k = 0; k < pairs; ++k) FHillTimeStamps.push_back({data->ReadInt64(1 + 2 * k), data->ReadInt64(2 + 2 * k)});
}

void TVqSpeedAndCountInfoData::TGraph::LoadFromVqData(const IVqDataPtr& data) {
  const IVqDataPtr values = data->ReadVqData("ValuesByTime");
  FEndTime = values->ReadInt64("EndTimestamp");
  FStartTime = values->ReadInt64("StartTimestamp");
  FValues = values->ReadRawData("Data");
  // The cut comes before the aspect is computed, so the aspect fits the values that are drawn. 200
  // values give 0.5: a graph 400 wide is 200 high.
  if (FValues.size() > kMaxGraphValues) FValues.resize(kMaxGraphValues);
  // A graph without values has no aspect: 0, and it is not drawn.
  FAspect = FValues.empty() ? 0 : 100.0 / double(FValues.size());
}

// Needs at least one value and different start and end times, as it divides by both; DrawToTexture
// checks this before calling. The stamp is rounded to a whole value column first: with 200 values
// over 0 .. 1000, stamp 250 is column 50, a quarter of the way from left to right.
float TVqSpeedAndCountInfoData::TGraph::MarkerX(int64_t time_stamp, float left, float right) const {
  const double n = double(FValues.size());
  // In double precision: the stamps come from the record and may lie anywhere. Stamps far
  // outside the graph's span end at its edges anyway.
  const double t = std::clamp((double(time_stamp) - double(FStartTime)) / (double(FEndTime) - double(FStartTime)), -1.0, 2.0);
  const double x = left + double(RoundHalfEven(n * t)) / n * (right - left);
  // The right limit is applied last, so it wins over the left one when the graph is less than 2
  // wide.
  return float(std::min(std::max(x, double(left)), double(right) - 2));
}

void TVqSpeedAndCountInfoData::TGraph::DrawToTexture(TVqDirectX& directx, const TVqDXRect& rect,
                                                     const TSpeedAdditionalInfo& info) const {
  const auto n = static_cast<int32_t>(FValues.size());
  if (n == 0) return;
  int32_t texture = -1;
  // One texel column per value and 100 rows, so a value is its bar's height in texels. If the
  // texture can't be made, the whole graph is left out, frame and marks included.
  if (directx.Resources().CreateTexture(&directx, n, 100, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                        texture) < 0 ||
      texture == -1) {
    return;
  }
  // Deletes the texture on every way out from here. The blend and filter switches are set to fixed
  // values, not to what they were before the call.
  struct Release {
    TVqDirectX& D;
    int32_t& Id;
    ~Release() {
      D.SetAlphaBlend(false);
      D.SetFilter(true);
      D.Resources().DeleteTexture(Id);
    }
  } release{directx, texture};
  {
    directx.ActivateRenderTargetTexture(texture);
    // The inner scope ends the use of the texture as a render target before it is bound as a
    // source below; the device can't do both at once.
    struct Back {
      TVqDirectX& D;
      int32_t Id;
      ~Back() { D.DeActivateRenderTargetTexture(Id); }
    } back{directx, texture};
    directx.ClearTarget(kGraphBackground);
    std::vector<TVqScreenVertex> bars;
    bars.reserve(size_t(n) * 2);
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t v = FValues[size_t(i)];
      // Green grows with the value: 0 gives 64, 50 gives 160 and 100 gives 255. Without the cap a
      // value above 100 would carry over into the red byte when shifted.
      const uint32_t g = std::min<uint32_t>(uint32_t(RoundHalfEven(v / 100.0 * 191)) + 64, 255);
      bars.push_back(CreateVertex({float(i), 100}, {}, kBarBottom));
      // Rows count downwards, so value 40 runs from row 100 up to row 60. A value above 100 leaves
      // the texture at the top and is clipped.
      bars.push_back(CreateVertex({float(i), float(100 - v)}, {}, 0xFF000000u | (g << 8)));
    }
    directx.SetTexture(-1);
    directx.D3DDevice()->SetFVF(kScreenVertexFVF);
    directx.D3DDevice()->DrawPrimitiveUP(TD3DPrimitiveType::LineList, uint32_t(n), bars.data(), sizeof(TVqScreenVertex));
  }
  directx.SetFilter(false);
  directx.SetAlphaBlend(true);
  directx.SetTexture(texture);
  directx.RenderTexturedRect(rect, 0x60FFFFFFu);
  directx.SetTexture(-1);
  // Equal times would make MarkerX divide by zero; the marks are skipped then, but the frame is
  // still drawn.
  if (FEndTime != FStartTime) {
    const float y = rect.FTop + 5;
    for (size_t k = 0; k < info.FHillTimeStamps.size(); ++k) {
      const THill& h = info.FHillTimeStamps[k];
      const float x0 = MarkerX(h.FTimeStamp0, rect.FLeft, rect.FRight);
      const float x1 = MarkerX(h.FTimeStamp1, rect.FLeft, rect.FRight);
      // The first detection of the list is red, the later ones blue.
      directx.RenderLine({x0, y}, {x1, y}, k == 0 ? 0xFFFF0000u : 0xFF0000FFu);
    }
  }
  directx.RenderRect(rect, 0xFF808080u, uint8_t{1});
}

TVqSpeedAndCountInfoData::TVqSpeedAndCountInfoData(const IVqDataPtr& data) {
  FCount = data->ReadInteger("Count");
  FObjectType = data->ReadString("ObjectType", "?");
  // A record without a speed gives -1, which StatusText takes as no speed to show.
  FSpeedKmPerH = data->ReadDouble("SpeedKmPerH", -1);
  FObjectLength = data->ReadDouble("ObjectLength");
  FVehicleLength = data->ReadDouble("VehicleLength");
  FSynSpeedKmPerH = data->ReadDouble("SyncronizedSpeedKmPerH");
  FTimeWindowInSec = data->ReadInteger("TimeWindowInSec");
  FShowAdvancedInfo = data->ReadBoolean("ShowAdvancedInfo");
  FSpeedDetectorStatus = data->ReadString("SpeedDetectorStatus");
  FObjectCountPerTimeWindow = data->ReadInteger("ObjectCountPerTimeWindow");
  FAvgSpeedPerTimeWindowKmPerH = data->ReadDouble("SpeedAvgKmPerHPerTimeWindow");
  FObjectCounterDetectorStatus = data->ReadString("ObjectCounterDetectorStatus");
  FSpeedAdditionalInfo.LoadFromVqData(data->ReadVqData("SpeedAdditionalInfo"));
  // The synchronised list keeps its own detections for its own graph.
  FSynSpeedAdditionalInfo.LoadFromVqData(data->ReadVqData("SyncronizedSpeedAdditionalInfo"));
  // The order is kept as it comes: graph 0 goes to the bottom, graph 1 above it, and later graphs
  // are loaded but not drawn.
  const IVqDataPtr graphs = data->ReadVqData("MonitorInfo");
  for (int i = 0; i < graphs->GetCount(); ++i) {
    TGraph g;
    g.LoadFromVqData(graphs->ReadVqData(i));
    FGraphs.push_back(std::move(g));
  }
  const IVqDataPtr lines = data->ReadVqData("Lines");
  for (int i = 0; i < lines->GetCount(); ++i) {
    const IVqDataPtr l = lines->ReadVqData(i);
    FLines.push_back({{l->ReadInteger("X0Virtual"), l->ReadInteger("Y0Virtual")},
                      {l->ReadInteger("X1Virtual"), l->ReadInteger("Y1Virtual")},
                      l->ReadInteger("ThicknessVirtual")});
  }
}

std::string TVqSpeedAndCountInfoData::GetMotionDetectorClassName() const { return TVqSpeedAndCountInfo::kClassName; }

TVqSpeedAndCountInfo::TVqSpeedAndCountInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

std::string TVqSpeedAndCountInfo::StatusText() const {
  const TVqSpeedAndCountInfoData& d = *FData;
  if (d.FShowAdvancedInfo) {
    // The window is whole minutes, rounded down: 90 seconds show as 1 min.
    return Format("Time Window(TW): %d min | Object Count: %d | ObjectCount(in TW): %d | Speed: %0.2f km/h | "
                  "AvgSpeed(in TW): %0.2f km/h | FSynSpeed: %0.2f km/h",
                  d.FTimeWindowInSec / 60, d.FCount, d.FObjectCountPerTimeWindow, d.FSpeedKmPerH,
                  d.FAvgSpeedPerTimeWindowKmPerH, d.FSynSpeedKmPerH) +
           "\n\r" +
           Format("ObjectType: %s | VehicleLength: %0.2f m | ObjectLength: %0.2f m", d.FObjectType.c_str(),
                  d.FVehicleLength, d.FObjectLength);
  }
  // A speed of 0 or less drops the object type along with the speed, leaving the figures of the
  // time window.
  if (d.FSpeedKmPerH > 0) {
    return Format("Count density: %d | Speed: %0.2f km/h | AvgSpeed: %0.2f km/h  | ObjectType: %s",
                  d.FObjectCountPerTimeWindow, d.FSpeedKmPerH, d.FAvgSpeedPerTimeWindowKmPerH, d.FObjectType.c_str());
  }
  return Format("Count density: %d | AvgSpeed: %0.2f km/h", d.FObjectCountPerTimeWindow, d.FAvgSpeedPerTimeWindowKmPerH);
}

// Both graphs are half the panel's width. On a panel 800 wide, graph 0 with 200 values is 400 by
// 200, and graph 1 with 400 values is 400 by 100, placed directly above it. If graph 0 has no
// values its height counts as 0 and graph 1 moves down to the panel's bottom. On false, rect is
// left untouched.
bool TVqSpeedAndCountInfo::GraphRect(const TVqMotionInfoRenderingData& rd, size_t index, TVqDXRect& rect) const {
  if (index > 1 || index >= FData->FGraphs.size() || FData->FGraphs[index].FValues.empty()) return false;
  const float w = float(RoundHalfEven(rd.FPanel.GetWidth() * 0.5));
  const TVqDXRect& p = rd.FPanel;
  const float h0 = FData->FGraphs[0].FValues.empty() ? 0 : float(w * FData->FGraphs[0].FAspect);
  if (index == 0) {
    rect.Init(p.FRight - w, p.FBottom - h0, p.FRight, p.FBottom);
  } else {
    rect.Init(p.FRight - w, p.FBottom - float(w * FData->FGraphs[1].FAspect) - h0, p.FRight, p.FBottom - h0);
  }
  return true;
}

void TVqSpeedAndCountInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  directx.RenderText(StatusText(), rd.FPanel.ToRect(), DT_CENTER | DT_WORDBREAK, true, false);
  if (FDrawCalibrationData && FData->FLines.size() >= 2) {
    // The band from line 0 to line 1.
    const auto& l = FData->FLines;
    const std::vector<TPoint> band = {MagnifyVirtualPoint(l[0].FStart, rd), MagnifyVirtualPoint(l[0].FEnd, rd),
                                      MagnifyVirtualPoint(l[1].FEnd, rd), MagnifyVirtualPoint(l[1].FStart, rd)};
    directx.RenderFilledPolygon(band, kBandColor);
    // Virtual thickness is divided by 100 and never goes under 1: 250 draws 2.5 wide, 40 draws 1.
    directx.RenderLine(Vec(band[0]), Vec(band[1]), kBandBorder, std::max(1.0f, float(l[0].FThicknessVirtual) / 100));
    directx.RenderLine(Vec(band[3]), Vec(band[2]), kBandBorder, std::max(1.0f, float(l[1].FThicknessVirtual) / 100));
  }
  // Indexed together with FGraphs, so the synchronised list must stay first to match graph 0.
  const TVqSpeedAndCountInfoData::TSpeedAdditionalInfo* marks[] = {&FData->FSynSpeedAdditionalInfo,
                                                                   &FData->FSpeedAdditionalInfo};
  for (size_t i = 0; i < 2; ++i) {
    TVqDXRect rect;
    if (GraphRect(rd, i, rect)) FData->FGraphs[i].DrawToTexture(directx, rect, *marks[i]);
  }
}

}  // namespace vq
