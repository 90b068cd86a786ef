// Custom-render metadata ("FrameInfo"): named OSD texts and named layers of drawing commands in
// a small text language, drawn when the viewer has not switched them off. A layer's text is a
// list of commands separated by ";"; a command is its name, one space and its arguments, which
// are separated by single spaces (two spaces make an empty argument):
//   frame_size_x W                      declares the layer's frame width (height from the aspect)
//   line R G B A Width X1 Y1 X2 Y2      Width 1: one-pixel line; else a thick line of Width - 1
//   circle / circlef R G B A Radius X Y outline / filled circle
//   poly / polyf R G B A N X1 Y1 ...    outline / filled polygon of N points
//   str R G B A  R G B A  X Y Size words...   text on a background
//   pic Index Alpha X1 Y1 X2 Y2         the layer's picture Index, framed in grey
// Colours are A << 24 | R << 16 | G << 8 | B (not clamped). Coordinates are frame coordinates;
// commands before the first valid frame_size_x end the layer's drawing. Integers that do not
// parse take the command's default.
//
// Hostile input: every argument index is checked; a command missing arguments raises
// EVqMotionInfo out of Draw (what was drawn stays); a polygon's point count is checked against
// the arguments present before anything is allocated; a frame width of 0 or below counts as
// undeclared. Threading: one viewer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/font_cache.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/render/render_types.h"
#include "video/image.h"

namespace vq {

// "12" -> 12; "" or "x" -> def.
int32_t StrToIntDef(const std::string& text, int32_t def);

class TVqCustomRenderLayer {
 public:
  TVqCustomRenderLayer(std::string name, const std::string& command, const IVqDataPtr& pictures);
  TVqCustomRenderLayer(const TVqCustomRenderLayer&) = delete;
  TVqCustomRenderLayer& operator=(const TVqCustomRenderLayer&) = delete;

  void Render(TVqDirectX& directx, const TVqDXRect& panel, double image_aspect, bool render_texts);
  void RenderTexts(TVqDirectX& directx, const TVqDXRect& panel);

  const std::string& Name() const { return FName; }
  // The commands in order: name and argument text.
  const std::vector<std::pair<std::string, std::string>>& Commands() const { return FLayerObjects; }
  int32_t LineCount() const { return FLineCount; }
  int32_t PictureCount() const { return static_cast<int32_t>(FPictures.size()); }
  int32_t FrameSizeX() const { return FFrameSizeX; }
  int32_t FrameSizeY() const { return FFrameSizeY; }

 private:
  int32_t FontBySize(TVqDirectX& directx, int32_t size, bool text_half);

  std::string FName;
  TVqFontCache FFonts;
  std::vector<IVqImagePtr> FPictures;
  int32_t FLineCount = 0;
  int32_t FFrameSizeX = -1;
  int32_t FFrameSizeY = -1;
  std::vector<std::pair<std::string, std::string>> FLayerObjects;
};

class TVqCustomRenderInfoData : public TVqMotionInfoData {
 public:
  explicit TVqCustomRenderInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::vector<std::pair<std::string, std::string>> FOSDs;
  std::vector<std::unique_ptr<TVqCustomRenderLayer>> FLayers;
  TUTCTime FTimeStamp = 0;
};

class TVqCustomRenderInfo : public TVqDetectorInfo<TVqCustomRenderInfo, TVqCustomRenderInfoData> {
 public:
  static constexpr const char* kClassName = "FrameInfo";
  using TStates = std::vector<std::pair<std::string, int32_t>>;

  TVqCustomRenderInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;

  std::vector<std::string> GetOSDNames() const;
  std::vector<std::string> GetLayerNames() const;
  // State 1 shows, any other hides; names without a state show.
  void SetOSDStates(TStates states) { FOSDStates = std::move(states); }
  void SetLayerStates(TStates states) { FLayerStates = std::move(states); }
  void SetRenderingText(bool enable) { FEnableRenderTexts = enable; }
  // The OSD block the next Draw writes ("name:" CR LF text CR LF per shown OSD).
  std::string OSDText() const;

 private:
  TStates FOSDStates;
  TStates FLayerStates;
  bool FEnableRenderTexts = true;
};

}  // namespace vq
