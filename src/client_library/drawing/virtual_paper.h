// TVqVirtualPaper: the drawing surface on which overlay shapes (paper_shapes.h) are laid out,
// edited with the mouse and painted through the renderer. It owns its shapes in drawing order,
// remembers the selected shape and the one being created, groups shapes into numbered layers,
// and knows the rectangle of its owner control it covers (the client area) and the picture's
// aspect, which the shapes' virtual-coordinate conversions need.
//
// Two kinds of users: an analytics overlay builds a surface for one draw (owner control and
// panel), adds shapes, paints and frees it; an editor keeps one for a control, feeds it the
// control's mouse events and saves or loads its polygons as documents.
//
// Polygons fill by the even-odd rule: the device's stencil pass becomes an even-odd Cairo fill
// of the polygon outlines on the render target (even_odd_fill.h), clipped to the client area;
// in invert mode the client area outside the polygons is filled. A fill through the
// renderer's current texture paints its rectangle through the renderer and keeps the pixels
// outside the even-odd area as they were. Renderers without a stencil paint the polygons on
// one picture in memory, copied into a mask texture that is added over the client area.
//
// Ownership: the surface owns its shapes, the shape being created, the selection list, its
// primitive renderer and its mask texture in the renderer's store; not the owner control or the
// renderer. Threading: the drawing thread; no locks. Failures: exceptions of shapes and event
// handlers pass to the caller; the fills restore the render states they change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_library/drawing/paper_ground_plane.h"
#include "client_library/drawing/paper_shapes.h"
#include "client_library/drawing/object_renderer.h"

namespace vq {

class TVqVirtualPaper;

class TVqSelectionList {
 public:
  explicit TVqSelectionList(TVqVirtualPaper* paper) : FVirtualPaper(paper) {}
  int GetCount() const { return static_cast<int>(FSelections.size()); }
  int ActiveIndex() const { return FActiveIndex; }
  TVqPaperPoints* GetObjectByIndex(int index) const;
  // Whether the set of shapes under the point changed.
  bool Build(int32_t x, int32_t y);
  TVqPaperPoints* Next();
  TVqPaperPoints* Prev();
  void Clear();
  // A shape leaves the list when the surface frees it.
  void Forget(const TVqPaperPoints* shape);

 private:
  std::vector<TVqPaperPoints*> FSelections;
  int FActiveIndex = -1;
  TVqVirtualPaper* FVirtualPaper;
  TPoint FPrevBuildCoord{-1, -1};
};

using TVqPaperObjectEvent = std::function<void(TVqPaperPoints*)>;
using TVqPaperLayerChangeEvent = std::function<void(int32_t)>;
using TVqPaperNotifyEvent = std::function<void(TVqVirtualPaper&)>;

class TVqVirtualPaper {
 public:
  enum class TVqVirtualPaperMouseMode : uint8_t { mmNone, mmCreate, mmMove, mmModify };
  enum class TVqRoundMode : uint8_t { rmDown, rmUp };

  TVqVirtualPaper(IVqPaperOwner* owner, TVqVirtualPaperMode mode, bool transform_mode);
  // The overlays' form: the surface covers `client_area` of the owner.
  TVqVirtualPaper(IVqPaperOwner* owner, const TRect& client_area, TVqVirtualPaperMode mode);
  ~TVqVirtualPaper();
  TVqVirtualPaper(const TVqVirtualPaper&) = delete;
  TVqVirtualPaper& operator=(const TVqVirtualPaper&) = delete;

  // ---- Set-up ----
  void SetDirectX(TVqDirectX* directx);
  void SetClientArea(const TRect& area);
  TRect GetClientArea() const { return FClientArea; }
  void SetZoomableMode(bool enable);
  void SetZoomFactor(float zoom);
  void SetPaperTransform(TVqDirectX& directx, const D3DVIEWPORT9& viewport, const D3DMATRIX& projection,
                         const D3DMATRIX& view, const D3DMATRIX& world);
  void SetImageAspect(double aspect);
  void ChangeImageAspectWithoutReScale(double aspect) { FImageAspect = aspect; }
  void SetPointCorrection(int32_t source_width, int32_t dest_width);
  void SetMaxObjectCount(TVqVirtualPaperMode type, int32_t max);
  void SetStencilTextureCoors(const std::vector<D3DXVECTOR2>& coords);

  // ---- Adding shapes (AVirtual: the coordinates are virtual picture coordinates) ----
  TVqPaperDot* AddDot(int32_t x, int32_t y, bool is_virtual, uint32_t size);
  TVqPaperLine* AddLine(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual);
  TVqPaperLine* AddLine(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual, uint32_t color,
                        uint32_t border_color);
  TVqPaperLine* AddLine(const IVqDataPtr& data, bool is_virtual);
  TVqPaperPolygon* AddPolygon(const std::vector<TPoint>& points, bool is_virtual);
  TVqPaperPolygon* AddPolygon(const std::vector<int16_t>& points, bool is_virtual);
  TVqPaperPolygon* AddPolygon(const std::vector<TPoint>& points, bool is_virtual, uint32_t color,
                              uint32_t border_color);
  // Nothing (nullptr) for a missing document or one of fewer than 3 items.
  TVqPaperPolygon* AddPolygon(const IVqDataPtr& data, bool is_virtual);
  TVqPaperThresholdDirection* AddThresholdedDirection(int32_t x, int32_t y, int32_t length, double direction_deg,
                                                      double threshold_deg, bool show_threshold);
  TVqPaperThresholdDirection* AddThresholdedDirection(int32_t x, int32_t y, int32_t length);
  TVqPaperDirection* AddDirection(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual);
  TVqPaperRectangle* AddRectangle(int32_t x, int32_t y, int32_t x1, int32_t y1, bool is_virtual);
  TVqPaperRectangle* AddRectangle(const IVqDataPtr& data, bool is_virtual);
  TVqPaperRectangle* AddRectangleWireFromArrayVqData(const IVqDataPtr& data);
  TVqPaperTripWire* AddTripWire(const IVqDataPtr& coords, bool is_virtual);
  TVqPaperTripWire* AddTripWireFromArrayVqData(const IVqDataPtr& coords, bool is_virtual);
  TVqPaperTripWire* AddTripWire(const std::vector<TPoint>& points, bool is_virtual);
  TVqPaperPerspctivedDirection* AddPersDirection(int32_t sx, int32_t sy, int32_t sx1, int32_t sy1, int32_t ex,
                                                 int32_t ey, int32_t ex1, int32_t ey1, int32_t start_thickness,
                                                 int32_t end_thickness, bool is_virtual);
  TVqPaperPerspctivedDirection* AddPersDirection(const IVqDataPtr& data);
  TVqPaperPerspctiveCalibrator* AddPersCalibrator(int32_t sx, int32_t sy, int32_t sx1, int32_t sy1, int32_t ex,
                                                  int32_t ey, int32_t ex1, int32_t ey1, TPoint height_a,
                                                  TPoint height_b, bool is_virtual);
  // Nothing (nullptr) for fewer than 3 points.
  TVqPaperArrow* AddArrow(const std::vector<TPoint>& mask, bool is_virtual);

  // ---- Saving and loading polygons (layer -1: every layer) ----
  IVqDataPtr SavePolysToVqData(int32_t layer) const;
  IVqDataPtr SavePolysToArrayVqData(int32_t layer) const;
  // The same for the picture turned by `rotation`: each array turned as the mask of a frame of
  // frame_width x frame_height (a quarter turn swaps the sides).
  IVqDataPtr SavePolysToArrayVqData(int32_t layer, TVqRotationType rotation, int32_t frame_width,
                                    int32_t frame_height) const;
  void LoadPolysFromVqData(const IVqDataPtr& data);
  void LoadPolysFromArrayVqData(const IVqDataPtr& data);

  // ---- Shapes, selection, layers ----
  int GetObjectCount() const { return static_cast<int>(FObjects.size()); }
  TVqPaperPoints* GetObject(int index) const;
  int IndexOfObject(const TVqPaperPoints* shape) const;
  template <class T>
  T* GetObjectByClass(int index) const {
    for (const auto& o : FObjects) {
      if (auto* t = dynamic_cast<T*>(o.get()); t != nullptr && index-- == 0) return t;
    }
    return nullptr;
  }
  template <class T>
  int GetObjectCountByClass() const {
    int n = 0;
    for (const auto& o : FObjects) n += dynamic_cast<T*>(o.get()) != nullptr;
    return n;
  }
  TVqPaperLine* GetLine(int index) const { return GetObjectByClass<TVqPaperLine>(index); }
  TVqPaperPolygon* GetPolygon(int index) const { return GetObjectByClass<TVqPaperPolygon>(index); }
  TVqPaperThresholdDirection* GetDirection(int index) const {
    return GetObjectByClass<TVqPaperThresholdDirection>(index);
  }
  TVqPaperRectangle* GetRectangle(int index) const { return GetObjectByClass<TVqPaperRectangle>(index); }
  TVqPaperLine* GetLineByVirtualCoords(TPoint start, TPoint end) const;
  int GetObjectCountByLayer(int32_t layer) const;
  bool IsObjectCreating() const { return FCreatingObject != nullptr; }
  TVqPaperPoints* CreatingObject() const { return FCreatingObject.get(); }
  TVqPaperPoints* Selected() const { return FSelected; }
  void SetSelected(TVqPaperPoints* shape);
  void ClearSelectionList() { FSelectionList.Clear(); }
  void Delete(TVqPaperPoints* shape, bool repaint);
  void DeleteSelected() { Delete(FSelected, true); }
  void Clear(bool restore_aspect);
  void AddLayer();
  void DeleteCurrentLayer();
  void DeleteObjectsInCurrentLayer();
  int32_t LayerCount() const { return FLayerCount; }
  int32_t CurrentLayer() const { return FCurrentLayer; }
  void SetCurrentLayer(int32_t layer, bool select_first);
  TVqSelectionList& SelectionList() { return FSelectionList; }

  // ---- Coordinates ----
  int32_t OwnerWidth() const;
  int32_t OwnerHeight() const;
  TPoint GetVirtualPoint(int32_t x, int32_t y) const;
  float GetCorrectedPointY(float y) const;
  std::vector<TPoint> PointsFromNormalizedRange(const TVqVectorArray& points) const;
  TVqVectorArray PointsToNormalizedRange(const std::vector<TPoint>& points) const;
  TVqDXRect RectFromNormalizedRange(const TVqDXRect& r) const;
  TVqDXRect RectToNormalizedRange(const TVqDXRect& r) const;
  TVqDXRect GetTransformedTextRect(D3DXVECTOR2 pos, const TRect& offsets) const;

  // ---- Painting ----
  // The overlays' form: into the panel of the current render target.
  void Paint(TVqDirectX& directx, const TVqDXRect& panel);
  // The editor's form: into the owner control's client area.
  void Paint(TVqDirectX& directx);
  void RenderPolysDependOnHardware();
  void RenderPolysWithStencil();
  // Paints every polygon on one picture and adds it over the client area through the mask
  // texture; without a texture the polygons draw their outlines only.
  void RenderPolysWithBitmap();
  // The mask picture of the client area's size: black, with each polygon (the one being
  // created first) painted by DrawToBitmap.
  TVqBitmap CreateBitmapFromPolygons(TPoint target_size) const;
  // Fills the mask texture (made, or made again, at the client area's size) with the polygons'
  // picture; false, with the outlines drawn instead, when there is no texture.
  bool CreateBitmapTextureFromBitmap();
  int32_t MaskTextureID() const { return FMaskTextureID; }
  void RenderLabelForPoint(TVqDirectX& directx, const std::string& label, TPoint point, uint32_t format,
                           int32_t bound);

  // ---- Mouse ----
  void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y);
  void OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);

  // ---- Properties ----
  TVqVirtualPaperMode Mode = TVqVirtualPaperMode::pmPolygon;
  int32_t MaxObject = 2147483647;
  TPoint DefaultPos;
  bool UseDefaultPos = false;
  bool StencilTextureMode = false;
  bool ForceRenderPolys = false;
  bool JustSameRender = false;
  bool JustSameSelection = false;
  bool UseCurrentTexture = false;
  bool InvertPolygonMode = false;
  bool HoldObjectsInsideClientArea = false;
  float DefaultDirectionSize = 2.0f;
  TVqPaperObjectEvent OnCreateObject;
  TVqPaperObjectEvent OnAfterCreateObject;
  TVqPaperObjectEvent OnBeforeDeleteObject;
  TVqPaperObjectEvent OnSelectionChange;
  TVqPaperLayerChangeEvent OnLayerChange;
  TVqPaperNotifyEvent OnAfterStencilClear;

  double ImageAspect() const { return FImageAspect; }
  float ZoomFactor() const { return FZoomFactor; }
  bool ZoomView() const { return FTransformMode; }
  int32_t CorrectSourceWidth() const { return FCorrectSourceWidth; }
  int32_t CorrectDestWidth() const { return FCorrectDestWidth; }
  TVqDirectXObjectRenderer& DirectXRenderer() { return *FDirectXRenderer; }
  IVqPaperOwner* Owner() const { return FOwner; }
  TVqDirectX* DirectX() const { return FDirectX; }
  TVqVirtualPaperMouseMode MouseMode() const { return FMouseMode; }
  bool InModify() const { return FInModify; }

 private:
  template <class T>
  T* Adopt(std::unique_ptr<T> shape);
  void Remove(TVqPaperPoints* shape);
  void FillPolygon(TVqPaperPolygon& polygon, std::vector<std::vector<TPoint>>& parity);
  void ReleaseMaskTexture();
  bool DoSelected(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  bool SelectAt(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  bool DispatchMouseMove(TShiftState shift, int32_t x, int32_t y);
  bool DispatchMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  bool CreationAllowed() const;
  void StartCreating(std::unique_ptr<TVqPaperPoints> shape);
  void FinishCreating();
  void DiscardCreating();
  void Repaint();
  void DrawShapes(TVqDirectX& directx);

  IVqPaperOwner* FOwner;
  TVqDirectX* FDirectX = nullptr;
  std::vector<std::unique_ptr<TVqPaperPoints>> FObjects;
  bool FInModify = false;
  TVqPaperPoints* FSelected = nullptr;
  TRect FOwnerArea;
  TVqVirtualPaperMouseMode FMouseMode = TVqVirtualPaperMouseMode::mmNone;
  TRect FClientArea;
  int32_t FLayerCount = 1;
  float FZoomFactor = 1.0f;
  std::array<int32_t, kPaperModeCount> FMaxObjects;
  double FImageAspect = 0.75;
  int32_t FCurrentLayer = 0;
  bool FHasClientArea = false;
  TVqRoundMode FXSide = TVqRoundMode::rmUp;
  TVqRoundMode FYSide = TVqRoundMode::rmUp;
  TVqSelectionList FSelectionList{this};
  std::unique_ptr<TVqPaperPoints> FCreatingObject;
  std::unique_ptr<TVqDirectXObjectRenderer> FDirectXRenderer;
  int32_t FCorrectDestWidth = -1;
  std::array<D3DXVECTOR2, 4> FStencilTextCoors{};
  int32_t FCorrectSourceWidth = -1;
  bool FUseStencilTextCoors = false;
  D3DMATRIX FView;
  D3DMATRIX FWorld;
  D3DVIEWPORT9 FViewPort;
  D3DMATRIX FPorjection;
  bool FTransformMode = false;
  int32_t FMaskTextureID = -1;
};

// Pixels per texture repeat of the tiled stencil fill, shared by all surfaces.
void SetPaintPaperTextCoorGenerationDivider(int32_t divider);
void SetDefaultPaintPaperTextCoorGenerationDivider();
int32_t PaintPaperTextCoorGenerationDivider();

}  // namespace vq
