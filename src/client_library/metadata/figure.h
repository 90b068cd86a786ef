// Figures, areas and masks of the analytics overlays: TVqFigure, one object a detector reports
// (box, type, state, confidence, direction, trail, colours) with its drawing, label layout and
// mouse selection; the mapping of virtual coordinates into a viewer's panel (aspect correction
// and digital zoom); areas and masks drawn into the panel; the corner-bracket box.
//
// Ownership: figures belong to the lists of the data object that parsed them. Threading: read
// and drawn on the viewer's thread. Failures: a figure record that would divide by zero (a
// direction over 0 ms) raises EVqMotionInfo, so the factory drops the record; a trail longer
// than the 50 points a figure holds is cut to 50.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client_library/metadata/motion_info_base.h"
#include "client_library/render/render_types.h"
#include "video/areas/areas.h"

namespace vq {

inline constexpr uint32_t FigureColorActive = 0xFFFFFF00u;
inline constexpr uint32_t FigureColorUntracked = 0xFFC0C0C0u;
inline constexpr uint32_t FigureColorAlarm = 0xFFFF0000u;
inline constexpr uint32_t FigureColorNoAlarm = 0xFF00FF00u;
inline constexpr uint32_t FigureColorStopped = 0xFFFF8000u;
inline constexpr uint32_t FigureColorStoppedFaded = 0x80FF8000u;
const TVqDXRect& WholeImageRect();

inline constexpr int32_t kFigurePathLength = 50;
using TVqFigurePath = std::array<D3DXVECTOR2, kFigurePathLength>;

enum class TVqFigureState : uint8_t { fsActive, fsStopped, fsUnknown };

class TVqFigure {
 public:
  // Fields the constructors set; nothing is read (LoadFromVqData reads, see Make).
  explicit TVqFigure(std::string id_name, TSize source_frame_resolution = {});
  // A copy of base (Assign) under another ID key.
  TVqFigure(const TVqFigure& base, std::string id_name);
  virtual ~TVqFigure() = default;
  TVqFigure& operator=(const TVqFigure&) = delete;

  // A figure of this class made and read from data (nullptr data: defaults).
  static std::unique_ptr<TVqFigure> Make(const IVqDataPtr& data, const std::string& id_name,
                                         TSize source_frame_resolution = {});

  virtual uint32_t GetColor() const { return FColor; }
  virtual bool IsSelectable() const { return FState == TVqFigureState::fsStopped; }
  virtual void RenderFigure(TVqDirectX& directx, const TRect& rect);
  virtual void LoadFromVqData(const IVqDataPtr& data);
  virtual void Draw(TVqDirectX& directx, const TVqDXRect& override_place);
  virtual void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);

  // Copies the parsed and drawn state (not the ID key, display mode, colours text, position
  // in metres or previous alarm percentage).
  void Assign(const TVqFigure& other);
  void SetRenderOptions(TVqRenderFigureOptions options) { FRenderOptions |= options; }
  TVqDXRect GetScreenRect(const TVqMotionInfoRenderingData& render_data) const;
  bool IsSelected(const TVqMotionInfoRenderingData& render_data) const;
  bool OnMouseMove(const TVqMotionInfoRenderingData& render_data);
  bool UpdateSelection(const TVqDXRect& screen_rect, const TVqMotionInfoRenderingData& render_data);

  int64_t FID = -1;
  TRect FRect;
  std::string FType;
  uint32_t FColor = 0;
  std::string FIDName;
  bool FTracked = false;
  D3DXVECTOR2 FDirection;
  int32_t FConfidence = 127;
  TVqDisplayMode FDisplayMode = dmLive;
  std::string FObjectColors;
  bool FHasDirection = false;
  TVqRenderFigureOptions FRenderOptions = 0;
  D3DXVECTOR2 FPositionInMeter;
  float FOldAlarmPercent = 0;
  TVqFigureState FState = TVqFigureState::fsUnknown;
  TVqFigurePath FHistory{};
  bool FSelected = false;
  TUTCTime FCurrentTime = 0;
  TUTCTime FStopTimestamp = 0;
  int32_t FHistoryLength = 0;
  bool FStoppedVisible = false;
  TVqDXRect FLastDisplayRect;
  TUTCTime FAppearanceTimestamp = 0;
  TSize FSourceFrameResolution;

 protected:
  // The label's lines over the box (type, confidence, colours).
  void RenderLabel(TVqDirectX& directx, const TRect& rect, bool highlight);
};

// Alpha blending on for an overlay's draw, off again at its end, also on error.
class TVqOverlayBlend {
 public:
  explicit TVqOverlayBlend(TVqDirectX& directx);
  ~TVqOverlayBlend();
  TVqOverlayBlend(const TVqOverlayBlend&) = delete;
  TVqOverlayBlend& operator=(const TVqOverlayBlend&) = delete;

 private:
  TVqDirectX& FDirectX;
};

// Draws each tracked figure (or every figure with show_untracked) in order, adding options to
// each; nullptr entries are skipped.
void RenderFigures(const std::vector<TVqFigure*>& figures, TVqDirectX& directx,
                   const TVqMotionInfoRenderingData& render_data, TVqRenderFigureOptions options,
                   bool show_untracked);

// Maps an area into the panel (screen_points) and draws it: filled in color with a border in
// border_color, or (both 0) as a red outline. Areas under three points give nothing.
void DrawColorArea(std::vector<TPoint>& screen_points, const TVqArea& area,
                   const TVqMotionInfoRenderingData& render_data, TVqDirectX& directx, uint32_t color,
                   uint32_t border_color);
void DrawArea(std::vector<TPoint>& screen_points, const TVqArea& area, const TVqMotionInfoRenderingData& render_data,
              TVqDirectX& directx);
void DrawColorMask(TVqMask& screen_mask, const TVqMask& mask, const TVqMotionInfoRenderingData& render_data,
                   TVqDirectX& directx, uint32_t color, uint32_t border_color);
void DrawMask(TVqMask& screen_mask, const TVqMask& mask, const TVqMotionInfoRenderingData& render_data,
              TVqDirectX& directx);
// The first area of a mask in pixels of a picture `width` wide; without areas the whole
// width x height picture.
std::vector<TPoint> FirstAreaInPixels(const TVqMask& mask, int32_t width, int32_t height);
// The screen point of an area point (the mapping DrawColorArea uses).
TPoint AreaPointToPanel(TPoint point, const TVqMotionInfoRenderingData& render_data);

// Where a watched-direction arrow starts (the panel's centre when the location's X or Y is -1,
// else the location mapped into the panel) and how long it is (a sixth of the panel's width).
void DirectionArrowPlace(TPoint location, const TVqMotionInfoRenderingData& render_data, TPoint& start,
                         int32_t& length);
// Corner brackets of a box.
void RenderSpecRect(TVqDirectX& directx, const TVqDXRect& rect, uint32_t color, int32_t width);

TPoint CorrectVirtualPoint(TPoint point, int32_t image_width, int32_t dest_width);
TPoint MagnifyVirtualPoint(TPoint point, const TVqMotionInfoRenderingData& render_data);
// Screen points as the float outline the even-odd fill takes.
std::vector<D3DXVECTOR2> ScreenOutline(const std::vector<TPoint>& points);
TRect MagnifyVirtualRect(const TRect& rect, const TVqMotionInfoRenderingData& render_data);

std::string LocalizeTrackerObjectType(const std::string& type);
// Record texts (types, states, names) are compared in ASCII lower case.
std::string AsciiLower(std::string_view text);

// Each channel of from and to (ARGB) as a fraction of 255, blended by t in single precision,
// converted back as the renderer converts float colours.
uint32_t BlendColor(uint32_t from, uint32_t to, float t);

}  // namespace vq
