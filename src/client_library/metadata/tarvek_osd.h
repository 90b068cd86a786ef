// Tarvek OSD metadata ("TarvekOSD", also the OSD child of every Tarvek detector): a tree of
// named nodes, each with one drawing layer, whose commands come as a binary stream (circles,
// lines, texts, polygons, rectangles, histograms, pictures; layout in tarvek_osd.cpp). Every
// layer starts hidden; the viewer shows layers with SetLayerStates, and a layer's stream is
// parsed the first time it is drawn while visible (once: a failed parse keeps the objects read
// before the fault and is not retried).
//
// Drawing maps a layer's frame coordinates (its width Dx, its height from Dx and the picture's
// aspect) into the panel: all thin lines in one batch, all triangles in another, then what needs
// calls of its own, then the texts and a caption box of the visible layers' captions.
//
// Hostile input: the reader is bounded (osd_stream.h); counts in the stream are checked against
// the bytes left before anything is allocated; a layer with no width (Dx 0) is not drawn;
// histograms draw from a copy of their values. Threading: one viewer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mem.h"
#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/font_cache.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/render/render_types.h"
#include "video/image.h"

namespace vq {

class TVqByteInputStream;
class TVqDirectXResources;
class TVqTarvekOSDInfo;
class TVqTexturePool;

// One drawing object of a layer. Lines and triangles are appended to the pass buffers.
class TVqLayerObject {
 public:
  virtual ~TVqLayerObject() = default;
  virtual int32_t GetLineCount() const { return 0; }
  virtual int32_t GetPolygonCount() const { return 0; }
  virtual void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) {}
  virtual void AddPolygons(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) {}
  virtual void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel,
                              D3DXVECTOR2 scale) {}
  virtual void RenderTexts(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel,
                           D3DXVECTOR2 scale) {}
  void SetCommandType(int32_t type) { FCommandType = type; }
  int32_t GetCommandType() const { return FCommandType; }

 private:
  int32_t FCommandType = 0;
};

// The OSD command types (even: 4-byte ARGB colours; the odd one above: 1-byte colour codes).
enum TVqOSDCommand : uint16_t {
  osdCircle = 2,
  osdFilledCircle = 4,
  osdPoint = 6,
  osdX = 8,
  osdLine = 10,
  osdText = 12,
  osdPolygon = 14,
  osdFilledPolygon = 16,
  osdRect = 18,
  osdFilledRect = 20,
  osdArrow = 22,
  osdHistogram = 25,
  osdPicture = 26,
};

class TVqTarvekOSDLayer {
 public:
  class TPictureItem {
   public:
    explicit TPictureItem(const IVqDataPtr& data);
    int32_t GetID() const { return FID; }
    // Decoded on first use and kept (nullptr when the data is not a picture).
    IVqImagePtr GetImage();

   private:
    int32_t FID = 0;
    IVqImagePtr FImage;
    bool FDecoded = false;
    IVqDataPtr FImageData;
  };

  TVqTarvekOSDLayer(std::string name, std::string id, bool is_public, int32_t frame_size_x, IVqMemPtr commands,
                    const IVqDataPtr& pictures);

  // Parses the stream once; faults are logged ("Error parsing OSD. Msg: ...").
  void Parse();
  // The caption, line feeds made CR LF.
  void SetTextData(const std::string& text);
  IVqImagePtr GetImageItemByID(int32_t id);
  // Frame height from the width and the picture's aspect; false when the layer has no scale.
  bool SetImageAspect(double aspect);
  D3DXVECTOR2 Scale(const TVqDXRect& panel) const;
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel);
  void AddPolygons(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel);
  void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel);
  void RenderTexts(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel);

  std::string FID;
  std::string FName;
  std::string FText;
  bool FParsed = false;
  bool FPublic = true;
  bool FVisible = false;
  std::string FTextData;
  std::vector<std::unique_ptr<TPictureItem>> FPictures;
  int32_t FLineCount = 0;
  int32_t FFrameSizeX = 0;
  int32_t FFrameSizeY = -1;
  int32_t FPolygonCount = 0;
  std::vector<std::unique_ptr<TVqLayerObject>> FLayerObjects;
  IVqMemPtr FCommandBuffer;
};

// Reads one layer's command stream into objects; raises on a fault after appending the objects
// completed before it (the caller logs).
void ParseOSDCommands(TVqByteInputStream& stream, TVqTarvekOSDLayer& layer);

class TVqTarvekOSDNode {
 public:
  using TLayerList = std::vector<std::unique_ptr<TVqTarvekOSDLayer>>;
  // A node, its layer (appended to layers) and its subtree, from a node document.
  TVqTarvekOSDNode(const IVqDataPtr& data, const std::string& parent_id, TLayerList& layers);
  TVqTarvekOSDNode(std::string id, std::string name, bool is_public);
  // A bare node from SaveToVqData's form.
  explicit TVqTarvekOSDNode(const IVqDataPtr& data);

  int32_t GetChildCount() const { return static_cast<int32_t>(FChildren.size()); }
  // nullptr outside 0 .. count - 1.
  TVqTarvekOSDNode* GetChildByIndex(int32_t index) const;
  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);

  std::string FID;
  std::string FName;
  bool FPublic = false;
  bool FVisible = false;
  std::vector<std::unique_ptr<TVqTarvekOSDNode>> FChildren;
};

class TVqTarvekOSDData : public TVqMotionInfoData {
 public:
  explicit TVqTarvekOSDData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;
  int32_t GetLayerCount() const { return static_cast<int32_t>(FLayerList.size()); }
  TVqTarvekOSDLayer* GetLayerByIndex(int32_t index) const;

  std::unique_ptr<TVqTarvekOSDNode> FNodes;
  TVqTarvekOSDNode::TLayerList FLayerList;
};

class TVqTarvekOSDInfo : public TVqDetectorInfo<TVqTarvekOSDInfo, TVqTarvekOSDData> {
 public:
  static constexpr const char* kClassName = "TarvekOSD";
  TVqTarvekOSDInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  ~TVqTarvekOSDInfo() override;

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  bool SupportRotation() const override { return true; }

  TVqTarvekOSDNode* GetOSDNodes() const { return FData->FNodes.get(); }
  const TVqTarvekOSDNode::TLayerList& GetLayerList() const { return FData->FLayerList; }
  // Each layer takes the visibility of the first node with its ID; others keep theirs.
  void SetLayerStates(const std::vector<const TVqTarvekOSDNode*>& nodes);

  // Services of the drawing objects during Draw.
  int32_t GetFontBySize(TVqDirectX& directx, int32_t size);
  TVqTexturePool* GetTexturePool() const { return FTexturePool; }
  // A filled polygon, drawn once every layer's own draws are done.
  void AddFilledPolygon(std::vector<TPoint> points, uint32_t color);

 private:
  void DrawCaptionBox(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, const std::string& text);

  // Fonts by pixel height; the caption font under kCaptionFontKey.
  TVqFontCache FFonts;
  TVqTexturePool* FTexturePool = nullptr;
  std::vector<std::pair<std::vector<TPoint>, uint32_t>> FFilledPolygons;
};

}  // namespace vq
