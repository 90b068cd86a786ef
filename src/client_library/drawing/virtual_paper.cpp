/*
 * Holds the shapes of one drawing surface, paints them through a DirectX object and turns mouse
 * input into selecting, changing and creating shapes. The surface owns its shapes; the selection
 * list and the selected pointer only borrow them, so both must let go before a shape is destroyed.
 * A press goes first to selection and, if nothing there uses it, to creation, which keeps the new
 * shape apart from the others until it is finished or dropped. Painting fills polygons by stencil
 * or by an added mask texture, as the hardware allows, then draws the shapes with the current
 * layer on top. Coordinate helpers convert between pixels, virtual units and the 0 to 1 range,
 * using the client area once one is set and the owner's size before that.
 */
#include "client_library/drawing/virtual_paper.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "client_library/drawing/even_odd_fill.h"
#include "client_library/drawing/finally.h"
#include "client_library/drawing/paper_geometry.h"
#include "video/areas/areas.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/virtual_coords.h"

namespace vq {

namespace {

// One value shared by all surfaces of the process and read at each textured fill, so a change
// shows at the next paint of any of them.
std::atomic<int32_t> g_text_coor_divider{8};


// Copies the points as floats, so an ordinary fill keeps fractions that the integer points of the
// inverted fill do not have.
std::vector<D3DXVECTOR2> Outline(const TVqPaperPoints& s) {
  std::vector<D3DXVECTOR2> v;
  v.reserve(size_t(s.GetPointCount()));
  for (int i = 0; i < s.GetPointCount(); ++i) v.push_back(s.GetPointByIndex(i));
  return v;
}

}  // namespace

// The value is stored unchecked; FillPolygon raises anything below 1 to 1 before dividing by it.
void SetPaintPaperTextCoorGenerationDivider(int32_t divider) { g_text_coor_divider = divider; }
void SetDefaultPaintPaperTextCoorGenerationDivider() { g_text_coor_divider = 8; }
int32_t PaintPaperTextCoorGenerationDivider() { return g_text_coor_divider; }

// ---- TVqSelectionList --------------------------------------------------------------------------

TVqPaperPoints* TVqSelectionList::GetObjectByIndex(int index) const {
  // An index of -1, which stands for no active entry, gives nullptr like any other index out of
  // range.
  return index >= 0 && index < GetCount() ? FSelections[size_t(index)] : nullptr;
}

// Collects the shapes under a point and returns true only if the caller has to choose a selection
// anew. False means the same pixel or the same shapes as last time, and then the active index is
// left alone so that a double click can go on cycling.
bool TVqSelectionList::Build(int32_t x, int32_t y) {
  if (FPrevBuildCoord == TPoint{x, y}) return false;
  FPrevBuildCoord = {x, y};
  std::vector<TVqPaperPoints*> candidates;
  for (int i = 0; i < FVirtualPaper->GetObjectCount(); ++i) {
    TVqPaperPoints* s = FVirtualPaper->GetObject(i);
    if (s == nullptr) continue;
    if (FVirtualPaper->JustSameSelection && s->ObjectType() != FVirtualPaper->Mode) continue;
    if (s->IsSelected(x, y)) candidates.push_back(s);
  }
  // An empty result deliberately does not count as unchanged: a click on bare ground returns true,
  // which lets SelectAt drop the selection.
  if (!candidates.empty() && candidates == FSelections) return false;
  FSelections = std::move(candidates);
  FActiveIndex = -1;
  // The first hit on the current layer becomes active. The next loop overrides it if the selected
  // shape is among the hits, whatever its layer, so that Next and Prev step on from the selection.
  for (size_t i = 0; i < FSelections.size(); ++i) {
    if (FSelections[i]->Layer() == FVirtualPaper->CurrentLayer()) {
      FActiveIndex = static_cast<int>(i);
      break;
    }
  }
  for (size_t i = 0; i < FSelections.size(); ++i) {
    if (FSelections[i] == FVirtualPaper->Selected()) FActiveIndex = static_cast<int>(i);
  }
  return true;
}

// Steps forward with wrap-around and passes over the shape already selected, so a double click on
// overlapping shapes reaches another one. With three entries and index 2, the next index tried is
// 0. A single entry is returned even if it is selected.
TVqPaperPoints* TVqSelectionList::Next() {
  if (FSelections.empty()) return nullptr;
  if (FSelections.size() == 1) {
    FActiveIndex = 0;
    return FSelections[0];
  }
  // The loop is bounded by the number of entries, so it ends even if no entry differs from the
  // selection.
  for (size_t n = 0; n < FSelections.size(); ++n) {
    FActiveIndex = FActiveIndex + 1 >= GetCount() ? 0 : FActiveIndex + 1;
    if (FSelections[size_t(FActiveIndex)] != FVirtualPaper->Selected()) return FSelections[size_t(FActiveIndex)];
  }
  return nullptr;
}

TVqPaperPoints* TVqSelectionList::Prev() {
  if (FSelections.empty()) return nullptr;
  // Both 0 and -1 wrap to the last entry. Unlike Next, this can return the shape that is already
  // selected.
  FActiveIndex = FActiveIndex - 1 < 0 ? GetCount() - 1 : FActiveIndex - 1;
  return FSelections[size_t(FActiveIndex)];
}

void TVqSelectionList::Clear() {
  FSelections.clear();
  FActiveIndex = -1;
  // Forgetting the last position makes the next Build scan again even if the click falls on the
  // same pixel.
  FPrevBuildCoord = {-1, -1};
}

// Must run before the shape is destroyed, because the list holds plain pointers; Remove takes care
// of that order.
void TVqSelectionList::Forget(const TVqPaperPoints* shape) {
  const auto it = std::find(FSelections.begin(), FSelections.end(), shape);
  if (it == FSelections.end()) return;
  FSelections.erase(it);
  // Keeps the index inside the shortened list: with three entries and index 2, losing one gives 1,
  // and losing the last remaining entry gives -1.
  FActiveIndex = std::min(FActiveIndex, GetCount() - 1);
}

// ---- Construction and set-up -------------------------------------------------------------------

TVqVirtualPaper::TVqVirtualPaper(IVqPaperOwner* owner, TVqVirtualPaperMode mode, bool transform_mode)
    : Mode(mode), FOwner(owner), FTransformMode(transform_mode) {
  // The largest int32_t means no limit per type until SetMaxObjectCount sets one.
  FMaxObjects.fill(2147483647);
  // Identity matrices let GetTransformedTextRect give a defined result in transform mode before
  // SetPaperTransform has been called.
  FView = FWorld = FPorjection = D3DMATRIX::Identity();
  if (transform_mode)
    FDirectXRenderer = std::make_unique<TVqDirectXTransformedRenderer>();
  else
    FDirectXRenderer = std::make_unique<TVqDirectXObjectRenderer>();
  SetSelected(nullptr);
}

TVqVirtualPaper::TVqVirtualPaper(IVqPaperOwner* owner, const TRect& client_area, TVqVirtualPaperMode mode)
    : TVqVirtualPaper(owner, mode, false) {
  SetClientArea(client_area);
}

TVqVirtualPaper::~TVqVirtualPaper() {
  // The texture is released through FDirectX, so the object last given to SetDirectX must still
  // exist here. After that the borrowed pointers are dropped, and the shapes they refer to go
  // last.
  ReleaseMaskTexture();
  FCreatingObject.reset();
  FSelectionList.Clear();
  FSelected = nullptr;
  FObjects.clear();
}

// Both Paint forms call this each time; as long as the device stays the same, the mask texture is
// kept and reused.
void TVqVirtualPaper::SetDirectX(TVqDirectX* directx) {
  if (directx != FDirectX) ReleaseMaskTexture();  // it lives in the old renderer's store
  FDirectX = directx;
  FDirectXRenderer->SetDirectX(directx);
}

// The first call only stores the area. A later call with a different one has the shapes rescale
// themselves, while a call with an equal area leaves them untouched.
void TVqVirtualPaper::SetClientArea(const TRect& area) {
  if (FHasClientArea && !TVqDXRect::FromRect(area).CompareRect(TVqDXRect::FromRect(FClientArea))) {
    const TVqDXRect r = TVqDXRect::FromRect(area);
    // FClientArea still holds the old area here, so a shape that asks for OwnerWidth or
    // OwnerHeight while rescaling gets the old size; the new one comes as the argument.
    for (auto& o : FObjects) o->ReScaleObject(r);
  }
  FClientArea = area;
  FOwnerArea = area;
  FHasClientArea = true;
}

// The new renderer has no device yet. It gets one from the next SetDirectX, which both Paint forms
// call before they draw.
void TVqVirtualPaper::SetZoomableMode(bool enable) {
  FTransformMode = enable;
  if (enable)
    FDirectXRenderer = std::make_unique<TVqDirectXTransformedRenderer>();
  else
    FDirectXRenderer = std::make_unique<TVqDirectXObjectRenderer>();
}

// Outside transform mode the value is dropped, not remembered, so SetZoomableMode(true) has to
// come first.
void TVqVirtualPaper::SetZoomFactor(float zoom) {
  // A zoom of 0 or below would divide every tolerance by nothing.
  if (FTransformMode && zoom > 0) FZoomFactor = zoom;
}

void TVqVirtualPaper::SetPaperTransform(TVqDirectX& directx, const D3DVIEWPORT9& viewport,
                                        const D3DMATRIX& projection, const D3DMATRIX& view, const D3DMATRIX& world) {
  if (!FTransformMode) return;
  SetDirectX(&directx);
  if (IVqRenderDevice* dev = directx.D3DDevice()) {
    dev->SetTexture(0, nullptr);
    dev->SetViewport(viewport);
    dev->SetFVF(kWorldVertexFVF);
    dev->SetTransform(TD3DTransformType::View, view);
    dev->SetTransform(TD3DTransformType::World, world);
    dev->SetTransform(TD3DTransformType::Projection, projection);
  }
  // The matrices are kept even without a device, because GetTransformedTextRect projects label
  // positions itself instead of asking the device.
  FView = view;
  FWorld = world;
  FViewPort = viewport;
  FPorjection = projection;
}

void TVqVirtualPaper::SetImageAspect(double aspect) {
  // The aspect is height over width: 0.75 makes a 640 wide picture 480 high. Differences up to
  // 0.0001 are ignored, so rounding noise does not make the shapes adjust.
  if (std::fabs(FImageAspect - aspect) <= 0.0001) return;
  FImageAspect = aspect;
  // The new aspect is stored before the shapes are told, so a shape that converts coordinates
  // through this surface already gets the new value.
  for (auto& o : FObjects) o->DoImageAspectChange();
}

void TVqVirtualPaper::SetPointCorrection(int32_t source_width, int32_t dest_width) {
  FCorrectSourceWidth = source_width;
  FCorrectDestWidth = dest_width;
}

void TVqVirtualPaper::SetMaxObjectCount(TVqVirtualPaperMode type, int32_t max) {
  // Lowering the limit removes no shapes; it only stops CreationAllowed from permitting more of
  // that type.
  FMaxObjects[static_cast<size_t>(type)] = max;
}

void TVqVirtualPaper::SetStencilTextureCoors(const std::vector<D3DXVECTOR2>& coords) {
  // Only a list of exactly four corners is used; any other count, such as an empty list, returns
  // to the plain mapping. The corners matter only to fills in StencilTextureMode that use the
  // current texture.
  FUseStencilTextCoors = coords.size() == 4;
  if (FUseStencilTextCoors) std::copy(coords.begin(), coords.end(), FStencilTextCoors.begin());
}

// ---- Adding shapes -----------------------------------------------------------------------------

template <class T>
T* TVqVirtualPaper::Adopt(std::unique_ptr<T> shape) {
  // The surface takes ownership and returns a borrowed pointer, valid until the shape is removed
  // or the surface cleared. The pointer stays good when FObjects grows, since the vector moves
  // only the owning pointers.
  T* s = shape.get();
  FObjects.push_back(std::move(shape));
  // Set directly and not through SetSelected, so the shape's selected flag and the current layer
  // stay as they are.
  FSelected = s;
  // The same pointer is used again for the second callback and the return value, so a handler must
  // not remove the shape here.
  if (OnCreateObject) OnCreateObject(s);
  if (OnSelectionChange) OnSelectionChange(s);
  return s;
}

// The Add functions check neither MaxObject nor the limits per type; those apply only to shapes
// drawn with the mouse.
TVqPaperDot* TVqVirtualPaper::AddDot(int32_t x, int32_t y, bool is_virtual, uint32_t size) {
  return Adopt(std::make_unique<TVqPaperDot>(FOwner, this, x, y, is_virtual, size));
}

TVqPaperLine* TVqVirtualPaper::AddLine(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperLine>(FOwner, this, sx, sy, ex, ey, is_virtual));
}

TVqPaperLine* TVqVirtualPaper::AddLine(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual,
                                       uint32_t color, uint32_t border_color) {
  TVqPaperLine* l = AddLine(sx, sy, ex, ey, is_virtual);
  // The colours come after Adopt has run the callbacks, so OnCreateObject sees the line without
  // them. The polygon overload with colours behaves the same.
  l->SetColors(color, border_color);
  return l;
}

TVqPaperLine* TVqVirtualPaper::AddLine(const IVqDataPtr& data, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperLine>(FOwner, this, data, is_virtual));
}

TVqPaperPolygon* TVqVirtualPaper::AddPolygon(const std::vector<TPoint>& points, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperPolygon>(FOwner, this, points, is_virtual));
}

TVqPaperPolygon* TVqVirtualPaper::AddPolygon(const std::vector<int16_t>& points, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperPolygon>(FOwner, this, points, is_virtual));
}

TVqPaperPolygon* TVqVirtualPaper::AddPolygon(const std::vector<TPoint>& points, bool is_virtual, uint32_t color,
                                             uint32_t border_color) {
  TVqPaperPolygon* p = AddPolygon(points, is_virtual);
  p->Color = color;
  p->BorderColor = border_color;
  return p;
}

TVqPaperPolygon* TVqVirtualPaper::AddPolygon(const IVqDataPtr& data, bool is_virtual) {
  // Missing data or fewer than three entries gives nullptr, with no shape added and no callback
  // run. LoadPolysFromVqData relies on this to pass over unusable entries.
  if (!data || data->GetCount() < 3) return nullptr;
  return Adopt(std::make_unique<TVqPaperPolygon>(FOwner, this, data, is_virtual));
}

TVqPaperThresholdDirection* TVqVirtualPaper::AddThresholdedDirection(int32_t x, int32_t y, int32_t length,
                                                                     double direction_deg, double threshold_deg,
                                                                     bool show_threshold) {
  return Adopt(std::make_unique<TVqPaperThresholdDirection>(FOwner, this, x, y, length, direction_deg, threshold_deg,
                                                            show_threshold));
}

TVqPaperThresholdDirection* TVqVirtualPaper::AddThresholdedDirection(int32_t x, int32_t y, int32_t length) {
  return AddThresholdedDirection(x, y, length, 0.0, 0.0, false);
}

TVqPaperDirection* TVqVirtualPaper::AddDirection(int32_t sx, int32_t sy, int32_t ex, int32_t ey, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperDirection>(FOwner, this, sx, sy, ex, ey, is_virtual));
}

TVqPaperRectangle* TVqVirtualPaper::AddRectangle(int32_t x, int32_t y, int32_t x1, int32_t y1, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperRectangle>(FOwner, this, x, y, x1, y1, is_virtual));
}

TVqPaperRectangle* TVqVirtualPaper::AddRectangle(const IVqDataPtr& data, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperRectangle>(FOwner, this, data, is_virtual));
}

TVqPaperRectangle* TVqVirtualPaper::AddRectangleWireFromArrayVqData(const IVqDataPtr& data) {
  return Adopt(std::make_unique<TVqPaperRectangle>(FOwner, this, data));
}

TVqPaperTripWire* TVqVirtualPaper::AddTripWire(const IVqDataPtr& coords, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperTripWire>(FOwner, this, coords, is_virtual, false));
}

TVqPaperTripWire* TVqVirtualPaper::AddTripWireFromArrayVqData(const IVqDataPtr& coords, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperTripWire>(FOwner, this, coords, is_virtual, true));
}

TVqPaperTripWire* TVqVirtualPaper::AddTripWire(const std::vector<TPoint>& points, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperTripWire>(FOwner, this, points, is_virtual));
}

TVqPaperPerspctivedDirection* TVqVirtualPaper::AddPersDirection(int32_t sx, int32_t sy, int32_t sx1, int32_t sy1,
                                                                int32_t ex, int32_t ey, int32_t ex1, int32_t ey1,
                                                                int32_t start_thickness, int32_t end_thickness,
                                                                bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperPerspctivedDirection>(FOwner, this, sx, sy, sx1, sy1, ex, ey, ex1, ey1,
                                                              start_thickness, end_thickness, is_virtual));
}

TVqPaperPerspctivedDirection* TVqVirtualPaper::AddPersDirection(const IVqDataPtr& data) {
  return Adopt(std::make_unique<TVqPaperPerspctivedDirection>(FOwner, this, data));
}

TVqPaperPerspctiveCalibrator* TVqVirtualPaper::AddPersCalibrator(int32_t sx, int32_t sy, int32_t sx1, int32_t sy1,
                                                                 int32_t ex, int32_t ey, int32_t ex1, int32_t ey1,
                                                                 TPoint height_a, TPoint height_b, bool is_virtual) {
  return Adopt(std::make_unique<TVqPaperPerspctiveCalibrator>(FOwner, this, sx, sy, sx1, sy1, ex, ey, ex1, ey1,
                                                              height_a, height_b, is_virtual));
}

TVqPaperArrow* TVqVirtualPaper::AddArrow(const std::vector<TPoint>& mask, bool is_virtual) {
  // A mask of fewer than three points encloses no area, so nothing is added and the caller gets
  // nullptr.
  if (mask.size() < 3) return nullptr;
  return Adopt(std::make_unique<TVqPaperArrow>(FOwner, this, mask, is_virtual));
}

// ---- Saving and loading polygons ---------------------------------------------------------------

IVqDataPtr TVqVirtualPaper::SavePolysToVqData(int32_t layer) const {
  // Collects the polygons only; other shapes are passed over. A layer of -1 takes polygons of
  // every layer, and if none match the result is an empty container, not null.
  IVqDataPtr d = CreateVqData();
  for (const auto& o : FObjects) {
    const auto* p = dynamic_cast<const TVqPaperPolygon*>(o.get());
    if (p != nullptr && (layer == -1 || p->Layer() == layer)) d->AddVqData(p->SaveToVqData(true));
  }
  return d;
}

IVqDataPtr TVqVirtualPaper::SavePolysToArrayVqData(int32_t layer) const {
  return SavePolysToArrayVqData(layer, rt0, 0, 0);
}

IVqDataPtr TVqVirtualPaper::SavePolysToArrayVqData(int32_t layer, TVqRotationType rotation, int32_t frame_width,
                                                   int32_t frame_height) const {
  // A quarter turn swaps the frame's sides; a half turn keeps them.
  const bool quarter = rotation == rt90 || rotation == rt270;
  // With a 1920 by 1080 frame, rt90 and rt270 give 1080 by 1920, while rt180 keeps 1920 by 1080.
  const int32_t turned_width = quarter ? frame_height : frame_width;
  const int32_t turned_height = quarter ? frame_width : frame_height;
  IVqDataPtr d = CreateVqData();
  for (const auto& o : FObjects) {
    const auto* p = dynamic_cast<const TVqPaperPolygon*>(o.get());
    if (p == nullptr || (layer != -1 && p->Layer() != layer)) continue;
    std::vector<int16_t> values = p->SaveToArray(true);
    // Turns the local copy, so the polygon on the surface keeps its position.
    RotateMask(values, rotation, turned_width, turned_height);
    d->AddInt16Array(values);
  }
  return d;
}

void TVqVirtualPaper::LoadPolysFromVqData(const IVqDataPtr& data) {
  // Loading adds to the shapes already there. Each polygon goes through Adopt, so the callbacks
  // run once per polygon and the last one added stays selected.
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) AddPolygon(data->ReadVqData(i), true);
}

void TVqVirtualPaper::LoadPolysFromArrayVqData(const IVqDataPtr& data) {
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) AddPolygon(data->ReadInt16Array(i), true);
}

// ---- Shapes, selection, layers -----------------------------------------------------------------

TVqPaperPoints* TVqVirtualPaper::GetObject(int index) const {
  return index >= 0 && index < GetObjectCount() ? FObjects[size_t(index)].get() : nullptr;
}

// Compares addresses without looking into the shape, so null or a shape of another surface simply
// gives -1, and Remove then does nothing.
int TVqVirtualPaper::IndexOfObject(const TVqPaperPoints* shape) const {
  for (size_t i = 0; i < FObjects.size(); ++i) {
    if (FObjects[i].get() == shape) return static_cast<int>(i);
  }
  return -1;
}

// Converts the two points to pixels and looks for an exact match in the same order, so the same
// line given from its other end is not found. The owner's width is used for the conversion, not
// the client area's. Classes derived from TVqPaperLine can match too.
TVqPaperLine* TVqVirtualPaper::GetLineByVirtualCoords(TPoint start, TPoint end) const {
  const int32_t w = FOwner ? FOwner->Width() : 0;
  const TPoint s = ConvertVirtualToScreen(start, w), e = ConvertVirtualToScreen(end, w);
  for (const auto& o : FObjects) {
    auto* l = dynamic_cast<TVqPaperLine*>(o.get());
    if (l != nullptr && l->GetPointCount() >= 2 && l->GetIntPointByIndex(0) == s && l->GetIntPointByIndex(1) == e)
      return l;
  }
  return nullptr;
}

int TVqVirtualPaper::GetObjectCountByLayer(int32_t layer) const {
  return static_cast<int>(std::count_if(FObjects.begin(), FObjects.end(), [&](const auto& o) { return o->Layer() == layer; }));
}

void TVqVirtualPaper::SetSelected(TVqPaperPoints* shape) {
  FSelected = shape;
  if (shape != nullptr) {
    shape->SetSelectedFlag(true);
    // Selecting a shape brings its layer to the front. Passing false keeps SetCurrentLayer from
    // replacing this selection with the layer's first shape. OnLayerChange therefore runs before
    // OnSelectionChange.
    SetCurrentLayer(shape->Layer(), false);
  }
  if (OnSelectionChange) OnSelectionChange(FSelected);
}

void TVqVirtualPaper::Remove(TVqPaperPoints* shape) {
  const int i = IndexOfObject(shape);
  if (i < 0) return;
  // The list and the selection let go of the shape before the erase destroys it. No callback runs
  // here; Delete and DeleteObjectsInCurrentLayer add those.
  FSelectionList.Forget(shape);
  if (FSelected == shape) FSelected = nullptr;
  FObjects.erase(FObjects.begin() + i);
}

void TVqVirtualPaper::Delete(TVqPaperPoints* shape, bool repaint) {
  if (shape == nullptr) return;
  // The handler runs while the shape is still alive and in place. If it removes the shape itself,
  // the Remove below finds nothing and does no harm.
  if (OnBeforeDeleteObject) OnBeforeDeleteObject(shape);
  Remove(shape);
  // Drops the selection even if another shape was selected, and reports it through
  // OnSelectionChange.
  SetSelected(nullptr);
  if (repaint) Repaint();
}

void TVqVirtualPaper::Clear(bool restore_aspect) {
  // The selection goes first, so its handler still runs with the shapes in existence.
  // OnBeforeDeleteObject is not called for them, and a shape still being created is kept.
  SetSelected(nullptr);
  FSelectionList.Clear();
  FObjects.clear();
  if (restore_aspect) FImageAspect = 0.75;
}

void TVqVirtualPaper::AddLayer() {
  // Layers are numbered from 0 without gaps, so the old count is the new layer's number: with
  // layers 0 and 1 the new one is 2. OnLayerChange does not run for this switch.
  FCurrentLayer = FLayerCount;
  ++FLayerCount;
  SetSelected(nullptr);
}

void TVqVirtualPaper::DeleteCurrentLayer() {
  // At least one layer has to remain.
  if (FLayerCount == 1) return;
  // Goes backwards because Remove shifts the later entries down. Higher layers move down to close
  // the gap: deleting layer 1 of 0 to 3 turns 2 into 1 and 3 into 2. OnBeforeDeleteObject is not
  // called here.
  for (int i = GetObjectCount() - 1; i >= 0; --i) {
    TVqPaperPoints* s = FObjects[size_t(i)].get();
    if (s->Layer() == FCurrentLayer)
      Remove(s);
    else if (s->Layer() > FCurrentLayer)
      s->SetLayer(s->Layer() - 1);
  }
  // Deleting layer 2 moves to layer 1. Deleting layer 0 stays at 0, which now holds the shapes of
  // the former layer 1; the number has not changed, so OnLayerChange stays silent.
  SetCurrentLayer(std::max(FCurrentLayer - 1, 0), true);
  --FLayerCount;
}

void TVqVirtualPaper::DeleteObjectsInCurrentLayer() {
  for (int i = GetObjectCount() - 1; i >= 0; --i) {
    // A handler may remove further shapes, which can leave the index past the end: if it removes
    // two of five while i is 4, the next i of 3 no longer exists.
    if (i >= GetObjectCount()) continue;
    TVqPaperPoints* s = FObjects[size_t(i)].get();
    if (s->Layer() != FCurrentLayer) continue;
    // The shape goes also when the handler raises.
    Finally remove([&] {
      if (FSelected == s) SetSelected(nullptr);
      Remove(s);
    });
    // The removal above waits for the end of this pass, so the handler still gets a living shape.
    if (OnBeforeDeleteObject) OnBeforeDeleteObject(s);
  }
}

// A number outside the existing layers is ignored without a callback. With select_first the first
// shape of the layer becomes the selection, or null if the layer is empty.
void TVqVirtualPaper::SetCurrentLayer(int32_t layer, bool select_first) {
  if (layer >= FLayerCount || layer < 0) return;
  // Compared before the assignment, so that choosing the current layer again does not report a
  // layer change.
  const bool changed = layer != FCurrentLayer;
  FCurrentLayer = layer;
  if (select_first) {
    FSelectionList.Clear();
    TVqPaperPoints* first = nullptr;
    for (auto& o : FObjects) {
      if (o->Layer() == layer) {
        o->SetSelectedFlag(true);
        first = o.get();
        break;
      }
      o->SetSelectedFlag(false);
    }
    FSelected = first;
    if (OnSelectionChange) OnSelectionChange(first);
  }
  if (changed && OnLayerChange) OnLayerChange(FCurrentLayer);
}

// ---- Coordinates -------------------------------------------------------------------------------

int32_t TVqVirtualPaper::OwnerWidth() const {
  // The client area takes precedence once it is set. With neither an area nor an owner the size is
  // 0, which the conversions below have to allow for.
  if (FHasClientArea) return FClientArea.Right - FClientArea.Left;
  return FOwner ? FOwner->Width() : 0;
}

int32_t TVqVirtualPaper::OwnerHeight() const {
  if (FHasClientArea) return FClientArea.Bottom - FClientArea.Top;
  return FOwner ? FOwner->Height() : 0;
}

TPoint TVqVirtualPaper::GetVirtualPoint(int32_t x, int32_t y) const {
  const int32_t w = OwnerWidth(), h = OwnerHeight();
  // Both virtual conversions work from the width, so y is first moved from the real height to the
  // height the image aspect implies. On an 800 by 500 area with aspect 0.75, y 250 becomes 250 /
  // 500 * 600 = 300. With no height y is passed on unchanged.
  const int32_t py = h != 0 ? RoundHalfEven(double(y) / h * (w * FImageAspect)) : y;
  return {vqlib_getVirtualXByPixelX(x, w), vqlib_getVirtualYByPixelY(py, w)};
}

float TVqVirtualPaper::GetCorrectedPointY(float y) const {
  // Undoes the height step of GetVirtualPoint: on the same 800 by 500 area, 300 * (500 / 600)
  // gives 250 again. A zero width or aspect returns y as it came.
  const double scaled = OwnerWidth() * FImageAspect;
  if (scaled == 0) return y;
  return float(RoundHalfEven(y * (OwnerHeight() / scaled)));
}

std::vector<TPoint> TVqVirtualPaper::PointsFromNormalizedRange(const TVqVectorArray& points) const {
  std::vector<TPoint> r;
  r.reserve(points.size());
  // Points scale by the size less one, so that 1.0 lands on the last pixel: 639 at a width of 640.
  for (const D3DXVECTOR2& v : points)
    r.push_back({RoundHalfEven(v.x * double(OwnerWidth() - 1)), RoundHalfEven(v.y * double(OwnerHeight() - 1))});
  return r;
}

TVqVectorArray TVqVirtualPaper::PointsToNormalizedRange(const std::vector<TPoint>& points) const {
  TVqVectorArray r;
  r.reserve(points.size());
  // The inverse of the function above. A side one pixel long would divide by zero, so its
  // coordinate becomes 0.
  const double w = OwnerWidth() - 1, h = OwnerHeight() - 1;
  for (const TPoint& p : points) r.push_back({w != 0 ? float(p.X / w) : 0.0f, h != 0 ? float(p.Y / h) : 0.0f});
  return r;
}

TVqDXRect TVqVirtualPaper::RectFromNormalizedRange(const TVqDXRect& r) const {
  // Rectangle edges scale by the full size, unlike points: a right edge of 1.0 at a width of 640
  // gives 640, not 639.
  const float w = float(OwnerWidth()), h = float(OwnerHeight());
  return TVqDXRect::Create(r.FLeft * w, r.FTop * h, r.FRight * w, r.FBottom * h);
}

TVqDXRect TVqVirtualPaper::RectToNormalizedRange(const TVqDXRect& r) const {
  const float w = float(OwnerWidth()), h = float(OwnerHeight());
  // A surface without width or height gives an empty rectangle instead of a division by zero.
  if (w == 0 || h == 0) return TVqDXRect::Create(0, 0, 0, 0);
  return TVqDXRect::Create(r.FLeft / w, r.FTop / h, r.FRight / w, r.FBottom / h);
}

TVqDXRect TVqVirtualPaper::GetTransformedTextRect(D3DXVECTOR2 pos, const TRect& o) const {
  // The four fields of o are margins around the point, not a position: margins of 5 around (100,
  // 50) give 95, 45, 105, 55. In transform mode the point is projected first, while the margins
  // stay in pixels, so the box keeps its size at any zoom.
  D3DXVECTOR2 p = pos;
  if (FTransformMode) {
    // Row vectors through world, view and projection, then the viewport.
    const auto mul = [](const float v[4], const D3DMATRIX& m, float out[4]) {
      for (int c = 0; c < 4; ++c) out[c] = v[0] * m.m[0][c] + v[1] * m.m[1][c] + v[2] * m.m[2][c] + v[3] * m.m[3][c];
    };
    float a[4] = {pos.x, pos.y, 0, 1}, b[4], c[4], d[4];
    mul(a, FWorld, b);
    mul(b, FView, c);
    mul(c, FPorjection, d);
    // Dividing by w gives -1 to 1 across the viewport. In a viewport 800 wide starting at 0, x 0
    // becomes 400. The y sign is turned because clip space points up and pixels count down. A w of
    // 0 leaves the point unprojected.
    if (d[3] != 0) {
      p.x = float(FViewPort.X + (1 + d[0] / d[3]) * FViewPort.Width / 2.0);
      p.y = float(FViewPort.Y + (1 - d[1] / d[3]) * FViewPort.Height / 2.0);
    }
  }
  return TVqDXRect::Create(p.x - o.Left, p.y - o.Top, p.x + o.Right, p.y + o.Bottom);
}

// ---- Painting ----------------------------------------------------------------------------------

void TVqVirtualPaper::Repaint() {
  if (FOwner) FOwner->Repaint();
}

void TVqVirtualPaper::DrawShapes(TVqDirectX& directx) {
  // The first pass draws the other layers and the second the current one, so the current layer
  // always lies on top. Within a pass, later shapes cover earlier ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < FObjects.size(); ++i) {
      TVqPaperPoints* s = FObjects[i].get();
      if ((s->Layer() == FCurrentLayer) != (pass == 1)) continue;
      if (JustSameRender && s->ObjectType() != Mode) continue;
      s->Draw(directx, FClientArea, s == FSelected);
    }
  }
}

void TVqVirtualPaper::Paint(TVqDirectX& directx, const TVqDXRect& panel) {
  SetDirectX(&directx);
  FOwnerArea = panel.ToRect();
  // Fills come first so that outlines and the shape being created are drawn over them. This form
  // ignores ForceRenderPolys and leaves the client area alone; the panel only sets FOwnerArea and
  // serves the polygon in progress.
  if (Mode == TVqVirtualPaperMode::pmPolygon) RenderPolysDependOnHardware();
  if (FCreatingObject) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(FCreatingObject.get()))
      p->DrawCreating(directx, panel.ToRect());
    else
      FCreatingObject->Draw(directx, FOwner ? FOwner->GetClientRect() : FClientArea, true);
  }
  DrawShapes(directx);
}

void TVqVirtualPaper::Paint(TVqDirectX& directx) {
  // The first paint without an area takes the owner's. From then on the stored area counts, so a
  // later change of the owner's size has to come in through SetClientArea.
  if (!FHasClientArea && FOwner) SetClientArea(FOwner->GetClientRect());
  SetDirectX(&directx);
  if (Mode == TVqVirtualPaperMode::pmPolygon || ForceRenderPolys) RenderPolysDependOnHardware();
  if (FCreatingObject) {
    if (auto* w = dynamic_cast<TVqPaperTripWire*>(FCreatingObject.get()))
      w->DrawCreating(directx, FClientArea);
    else if (auto* p = dynamic_cast<TVqPaperPolygon*>(FCreatingObject.get()))
      p->DrawCreating(directx, FClientArea);
    else
      FCreatingObject->Draw(directx, FOwner ? FOwner->GetClientRect() : FClientArea, true);
  }
  DrawShapes(directx);
}

void TVqVirtualPaper::RenderPolysDependOnHardware() {
  if (FDirectX == nullptr) return;
  // With pdtBorder nothing is filled, and the polygons show only what DrawShapes draws.
  switch (FDirectX->Features().PolygonDrawType) {
    case TVqPolygonDrawType::pdtStencil: RenderPolysWithStencil(); break;
    case TVqPolygonDrawType::pdtBitmap: RenderPolysWithBitmap(); break;
    case TVqPolygonDrawType::pdtBorder: break;
  }
}

void TVqVirtualPaper::FillPolygon(TVqPaperPolygon& polygon, std::vector<std::vector<TPoint>>& parity) {
  // A polygon skipped here is not added to the parity either, so it has no effect on the inverted
  // fills that follow.
  if (!polygon.Visible() || !polygon.Enabled() || polygon.GetPointCount() < 3) return;
  // An inverted fill paints outside the polygon, and StencilTextureMode spreads its texture over
  // the whole client area; both need the full rectangle. An ordinary fill is cut to the polygon's
  // bound.
  TRect r = FClientArea;
  if (!StencilTextureMode && !InvertPolygonMode) r = CropRect(polygon.Bound(), FClientArea);
  // The device's pixels of the polygon's bound include its right and bottom edge.
  if (!StencilTextureMode && !InvertPolygonMode) {
    // A bound ending at 20 is filled up to 21, since the rectangle's own right edge is exclusive,
    // but never beyond the client area.
    r.Right = std::min(r.Right + 1, FClientArea.Right);
    r.Bottom = std::min(r.Bottom + 1, FClientArea.Bottom);
  }
  std::vector<std::vector<D3DXVECTOR2>> outlines;
  if (InvertPolygonMode) {
    // The stencil keeps the parity of every polygon filled so far; each fill paints where it is even.
    parity.push_back(polygon.GetPointList(false));
    // Each inverted fill tests against all outlines gathered so far. A pixel inside both of two
    // polygons is odd for the first fill and skipped, then even for the second and painted.
    for (const auto& p : parity) {
      outlines.emplace_back();
      for (const TPoint& q : p) outlines.back().push_back(PointToVector(q));
    }
  } else {
    outlines.push_back(Outline(polygon));
  }
  if (!UseCurrentTexture) {
    // Without a texture every form of the fill rectangle paints the plain colour.
    FillEvenOdd(*FDirectX, outlines, r, InvertPolygonMode, polygon.LayerColor(), true);
    return;
  }
  const TVqDXRect rect = TVqDXRect::FromRect(r);
  DrawThroughEvenOdd(*FDirectX, outlines, r, InvertPolygonMode, [&] {
    if (!StencilTextureMode) {
      // The texture repeats every D pixels of the target, wherever the rectangle lies.
      const float d = float(std::max(PaintPaperTextCoorGenerationDivider(), 1));
      FDirectX->RenderTexturedRect(rect, polygon.LayerColor(),
                                   TVqDXRect::Create(r.Left / d, r.Top / d, r.Right / d, r.Bottom / d));
    } else if (FUseStencilTextCoors) {
      FDirectX->RenderTexturedRect(rect, polygon.LayerColor(), FStencilTextCoors[0], FStencilTextCoors[1],
                                   FStencilTextCoors[2], FStencilTextCoors[3]);
    } else {
      FDirectX->RenderTexturedRect(rect, polygon.LayerColor());
    }
  });
}

void TVqVirtualPaper::RenderPolysWithStencil() {
  if (FDirectX == nullptr) return;
  // Runs before the drawing states are set. With UseCurrentTexture, a texture bound by the handler
  // stays bound for the fills; otherwise it is unbound below.
  if (OnAfterStencilClear) OnAfterStencilClear(*this);
  // Restores the states on every way out, also when a fill throws, so that later drawing does not
  // inherit blending.
  Finally restore([&] {
    FDirectX->SetFilter(true);
    FDirectX->SetAlphaBlend(false);
  });
  if (UseCurrentTexture) {
    FDirectX->SetFilter(true);
  } else {
    FDirectX->SetTexture(-1);
    FDirectX->SetFilter(false);
  }
  FDirectX->SetBlendOp(1);
  FDirectX->SetAlphaTest(false);
  FDirectX->SetAlphaBlend(true);
  // Lives for one paint only. The polygon being created goes in first, so in inverted mode it
  // affects the fills of all that follow.
  std::vector<std::vector<TPoint>> parity;
  if (FMouseMode == TVqVirtualPaperMouseMode::mmCreate) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(FCreatingObject.get())) FillPolygon(*p, parity);
  }
  for (auto& o : FObjects) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(o.get())) FillPolygon(*p, parity);
  }
}

void TVqVirtualPaper::ReleaseMaskTexture() {
  // A negative ID means there is no mask, so calling this twice does nothing the second time.
  if (FMaskTextureID < 0) return;
  if (FDirectX != nullptr) {
    // Only the record this surface made: an ID freed with its renderer may hold another's now.
    const TVqDirectXTexture* t = FDirectX->Resources().GetTexture(FMaskTextureID);
    if (t != nullptr && !t->Deleted && t->DirectX == FDirectX) FDirectX->Resources().DeleteTexture(FMaskTextureID);
  }
  // Forgotten even if nothing was deleted, so that a stale ID is not taken for a valid mask later.
  FMaskTextureID = -1;
}

TVqBitmap TVqVirtualPaper::CreateBitmapFromPolygons(TPoint target_size) const {
  // The canvas is cleared with a colour that names no colour the system has, so it is black,
  // which adds nothing to the picture under the mask.
  TVqBitmap bitmap(std::max(target_size.X, 0), std::max(target_size.Y, 0), 32);
  // The fourth byte of each pixel is alpha; 0xFF makes the black canvas opaque.
  for (size_t i = 3; i < bitmap.Pixels.size(); i += 4) bitmap.Pixels[i] = 0xFF;
  // Pixel (0, 0) of the mask stands for the client area's top left corner, so that position goes
  // along with each polygon. FDirectX is dereferenced below and must be set;
  // CreateBitmapTextureFromBitmap checks it first.
  const TPoint top_left{FClientArea.Left, FClientArea.Top};
  if (FMouseMode == TVqVirtualPaperMouseMode::mmCreate) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(FCreatingObject.get())) {
      p->DrawToBitmap(*FDirectX, bitmap, true, top_left);
    }
  }
  for (const auto& o : FObjects) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(o.get())) p->DrawToBitmap(*FDirectX, bitmap, true, top_left);
  }
  return bitmap;
}

bool TVqVirtualPaper::CreateBitmapTextureFromBitmap() {
  // Makes sure there is a mask texture as large as the client area and paints the polygons into it
  // anew at each call. True means the mask can be drawn; false means it cannot, and with a device
  // present the outlines were drawn in its place.
  if (FDirectX == nullptr) return false;
  TVqDirectXResources& store = FDirectX->Resources();
  const int32_t width = RectWidth(FClientArea), height = RectHeight(FClientArea);
  TVqRenderTexturePtr texture;
  if (const TVqDirectXTexture* t = store.GetTexture(FMaskTextureID); t != nullptr && !t->Deleted) {
    // A mask of another size would be stretched over the client area: it is made again.
    if (int64_t(t->Width) == width && int64_t(t->Height) == height) {
      texture = t->Texture;
    } else {
      ReleaseMaskTexture();
    }
  }
  if (!texture) {
    // The old ID may name a deleted entry, so it is dropped before CreateTexture stores a new one.
    // A client area without width or height creates nothing and ends in the outline fallback.
    FMaskTextureID = -1;
    const TD3DFormat format = FDirectX->Features().BackBufferFormat ? FDirectX->Features().BackBufferFormat
                                                                    : D3DFMT_X8R8G8B8;
    if (width > 0 && height > 0 &&
        Succeeded(store.CreateTexture(FDirectX, width, height, 1, 0, format, D3DPOOL_MANAGED, FMaskTextureID))) {
      if (const TVqDirectXTexture* t = store.GetTexture(FMaskTextureID)) texture = t->Texture;
    }
  }
  const TVqRenderSurfacePtr level = texture ? texture->GetSurfaceLevel(0) : nullptr;
  if (!level) {
    if (auto* p = dynamic_cast<TVqPaperPolygon*>(FCreatingObject.get())) p->DrawWire(*FDirectX, true);
    for (auto& o : FObjects) {
      if (auto* p = dynamic_cast<TVqPaperPolygon*>(o.get())) p->DrawWire(*FDirectX, false);
    }
    return false;
  }
  const TVqSurfaceDesc& desc = level->GetDesc();
  const TVqBitmap bitmap = CreateBitmapFromPolygons({desc.Width, desc.Height});
  TVqLockedRect locked;
  if (Succeeded(level->LockRect(locked, nullptr, 0))) {
    // A locked row can be longer than width * 4 bytes, so the copy needs the pitch of both sides
    // and cannot move the whole block at once.
    CopyPixelsClipped(locked.Bits, locked.Pitch, desc.Width, desc.Height, bitmap.Pixels.data(), bitmap.Stride(),
                      bitmap.Width, bitmap.Height, 4);
    level->UnlockRect();
  }
  return true;
}

void TVqVirtualPaper::RenderPolysWithBitmap() {
  // Without a mask the outlines are all there is: adding the empty texture's white over the
  // client area would blank the picture.
  if (!CreateBitmapTextureFromBitmap()) return;
  // FDirectX cannot be null here, because the call above returns false without a device.
  TVqDirectX& dx = *FDirectX;
  Finally restore([&] {
    dx.SetFilter(true);
    dx.SetTextureAddressMode(D3DTADDRESS_WRAP);
    dx.SetAlphaTest(false);
    dx.SetAlphaBlend(false);
  });
  // Filtering would mix the edges of the mask with their neighbours; without it each texel reaches
  // one pixel as painted.
  dx.SetFilter(false);
  dx.SetBlendOp(D3DBLENDOP_ADD);
  dx.SetTexture(FMaskTextureID);
  dx.SetAlphaFunc(D3DCMP_GREATER);
  dx.SetAlphaTest(true);
  dx.SetAlphaBlend(true);
  // One plus one: the mask is added over the picture, and its black leaves the picture alone.
  dx.SetDestBlend(D3DBLEND_ONE);
  dx.D3DDevice()->SetRenderState(TD3DRenderState::SrcBlend, D3DBLEND_ONE);
  dx.SetTextureAddressMode(D3DTADDRESS_CLAMP);
  // Half a pixel up and left, so every pixel centre meets a texel centre and the mask lands on
  // the pixels it was painted for, not on the edge between two texels.
  const TVqDXRect area = TVqDXRect::FromRect(FClientArea);
  dx.RenderTexturedRect(TVqDXRect::Create(area.FLeft - 0.5f, area.FTop - 0.5f, area.FRight - 0.5f, area.FBottom - 0.5f),
                        0xFFFFFFFFu);
}

void TVqVirtualPaper::RenderLabelForPoint(TVqDirectX& directx, const std::string& label, TPoint point,
                                          uint32_t format, int32_t bound) {
  // The bound is the margin on all four sides: 20 around (100, 50) gives a box from (80, 30) to
  // (120, 70), after projection if in transform mode.
  const TRect r = GetTransformedTextRect(PointToVector(point), {bound, bound, bound, bound}).ToRect();
  directx.RenderText(label, r, format, true, false);
}

// ---- Mouse -------------------------------------------------------------------------------------

bool TVqVirtualPaper::DoSelected(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  // Offers the press to the selected shape. A Mode of 0 afterwards means the shape did not take
  // it, and the caller goes on looking.
  if (FSelected == nullptr) return false;
  FSelected->OnMouseDown(button, shift, x, y);
  if (FSelected->Mode() == 0) return false;
  FSelected->SetCursor();
  Repaint();
  return true;
}

// Returns true if the press was used for selecting or changing, which keeps OnMouseDown from
// starting a new shape. FInModify then sends the following mouse moves to the selected shape.
bool TVqVirtualPaper::SelectAt(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (shift & ssDouble) {
    // A double click moves on through the list that the earlier single click built at this spot.
    TVqPaperPoints* s = FSelectionList.Next();
    SetSelected(s);
    FInModify = s != nullptr;
  } else {
    TVqPaperPoints* s = nullptr;
    if (FSelectionList.Build(x, y)) {
      // The present selection gets the press before any other hit, so a shape lying over it cannot
      // take away a drag that starts on one of its handles.
      if (DoSelected(button, shift, x, y)) {
        FInModify = true;
        return true;
      }
      if (FSelectionList.GetCount() > 0 && FSelectionList.ActiveIndex() >= 0)
        s = FSelectionList.GetObjectByIndex(FSelectionList.ActiveIndex());
    } else {
      // The same hits as before keep the present selection, including one reached by double
      // clicking.
      s = FSelected;
    }
    // With no hit this clears the selection. FInModify then becomes false, and the press is free
    // to create a shape.
    SetSelected(s);
    if (DoSelected(button, shift, x, y)) {
      FInModify = true;
      return true;
    }
    FInModify = s != nullptr;
  }
  if (FInModify) Repaint();
  return FInModify;
}

bool TVqVirtualPaper::CreationAllowed() const {
  // The total limit is checked first and holds for any type. The shape in progress is not in
  // FObjects and is not counted, but OnMouseDown asks only when none is in progress.
  if (GetObjectCount() >= MaxObject) return false;
  int count = 0;
  switch (Mode) {
    case TVqVirtualPaperMode::pmDot: count = GetObjectCountByClass<TVqPaperDot>(); break;
    case TVqVirtualPaperMode::pmLine: count = GetObjectCountByClass<TVqPaperLine>(); break;
    case TVqVirtualPaperMode::pmTripWire: count = GetObjectCountByClass<TVqPaperTripWire>(); break;
    case TVqVirtualPaperMode::pmRectangle: count = GetObjectCountByClass<TVqPaperRectangle>(); break;
    case TVqVirtualPaperMode::pmPolygon: count = GetObjectCountByClass<TVqPaperPolygon>(); break;
    case TVqVirtualPaperMode::pmDirection: count = GetObjectCountByClass<TVqPaperDirection>(); break;
    case TVqVirtualPaperMode::pmThresholdedDirection: count = GetObjectCountByClass<TVqPaperThresholdDirection>(); break;
    case TVqVirtualPaperMode::pmArrow: count = GetObjectCountByClass<TVqPaperArrow>(); break;
    case TVqVirtualPaperMode::pmPersDirection: count = GetObjectCountByClass<TVqPaperPerspctivedDirection>(); break;
    case TVqVirtualPaperMode::pmCalibrator: count = GetObjectCountByClass<TVqPaperPerspctiveCalibrator>(); break;
  }
  // A limit of 0 keeps the mouse from creating this type at all.
  return count < FMaxObjects[static_cast<size_t>(Mode)];
}

void TVqVirtualPaper::StartCreating(std::unique_ptr<TVqPaperPoints> shape) {
  // The shape stays outside FObjects until it is finished, so counts, layers and DrawShapes do not
  // see it and Paint draws it separately. The handlers receive it as the selection although
  // FSelected is not changed.
  FCreatingObject = std::move(shape);
  FMouseMode = TVqVirtualPaperMouseMode::mmCreate;
  if (OnCreateObject) OnCreateObject(FCreatingObject.get());
  if (OnSelectionChange) OnSelectionChange(FCreatingObject.get());
}

void TVqVirtualPaper::FinishCreating() {
  FMouseMode = TVqVirtualPaperMouseMode::mmNone;
  // The plain pointer is taken first, because moving the owner into FObjects empties
  // FCreatingObject. OnAfterCreateObject runs while the shape is not yet in the list.
  TVqPaperPoints* s = FCreatingObject.get();
  if (OnAfterCreateObject) OnAfterCreateObject(s);
  FObjects.push_back(std::move(FCreatingObject));
  SetSelected(s);
}

void TVqVirtualPaper::DiscardCreating() {
  FMouseMode = TVqVirtualPaperMouseMode::mmNone;
  // The shape handlers got from StartCreating is destroyed here; the null selection that follows
  // tells them to stop using it.
  FCreatingObject.reset();
  SetSelected(nullptr);
}

void TVqVirtualPaper::OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  // During creation a single press belongs to the shape in progress. A double click abandons that
  // shape and goes to selection.
  if (FMouseMode == TVqVirtualPaperMouseMode::mmNone || (shift & ssDouble)) {
    if (FCreatingObject) {
      FMouseMode = TVqVirtualPaperMouseMode::mmNone;
      FCreatingObject.reset();
    }
    if (SelectAt(button, shift, x, y)) return;
  }
  if (button == TVqMouseButton::mbLeft) {
    // The limits are checked only when a new shape starts, so points can still be added to one
    // already begun.
    if (!FCreatingObject && !CreationAllowed()) return;
    // DefaultPos applies to the two direction modes only; the other shapes start where the mouse
    // was pressed.
    const TPoint start = UseDefaultPos ? DefaultPos : TPoint{x, y};
    switch (Mode) {
      case TVqVirtualPaperMode::pmDot: StartCreating(std::make_unique<TVqPaperDot>(FOwner, this, x, y, false, 4)); break;
      case TVqVirtualPaperMode::pmLine:
        StartCreating(std::make_unique<TVqPaperLine>(FOwner, this, x, y, x, y, false));
        break;
      case TVqVirtualPaperMode::pmTripWire:
      case TVqVirtualPaperMode::pmPolygon: {
        // Trip wires and polygons grow by one point per press, while the other shapes are drawn
        // with a single drag.
        if (!FCreatingObject) {
          if (Mode == TVqVirtualPaperMode::pmTripWire)
            StartCreating(std::make_unique<TVqPaperTripWire>(FOwner, this, std::vector<TPoint>{{x, y}}, false));
          else
            StartCreating(std::make_unique<TVqPaperPolygon>(FOwner, this, x, y, false));
          break;
        }
        int index = -1;
        // A press on an existing point adds nothing, which avoids two points in the same place.
        if (FCreatingObject->GetPointByCoord(x, y, index) != nullptr) break;
        FCreatingObject->AddPoint(x, y, false);
        if (FCreatingObject->IsReachMaxPointCount()) {
          // At the maximum number of points the shape is closed as if the right button had been
          // pressed; that nested call does the rest.
          OnMouseDown(TVqMouseButton::mbRight, shift, x, y);
          return;
        }
        break;
      }
      case TVqVirtualPaperMode::pmRectangle:
        StartCreating(std::make_unique<TVqPaperRectangle>(FOwner, this, x, y, x, y, false));
        // The right and bottom edges follow the mouse at first; OnMouseMove changes sides when the
        // mouse crosses the start.
        FXSide = FYSide = TVqRoundMode::rmUp;
        break;
      case TVqVirtualPaperMode::pmDirection:
        // One pixel long from the start, so the two ends never coincide before the first mouse
        // move.
        StartCreating(std::make_unique<TVqPaperDirection>(FOwner, this, start.X, start.Y, start.X + 1, start.Y, false));
        break;
      case TVqVirtualPaperMode::pmThresholdedDirection:
        StartCreating(std::make_unique<TVqPaperThresholdDirection>(FOwner, this, start.X, start.Y, 130, 0.0, 90.0, true));
        break;
      case TVqVirtualPaperMode::pmPersDirection:
        StartCreating(std::make_unique<TVqPaperPerspctivedDirection>(FOwner, this, x, y, x, y, false));
        break;
      case TVqVirtualPaperMode::pmCalibrator:
        StartCreating(std::make_unique<TVqPaperPerspctiveCalibrator>(FOwner, this, x, y, x, y, false));
        break;
      case TVqVirtualPaperMode::pmArrow: {
        // Centred on the press and 100 wide: a press at x 200 spans 150 to 250.
        auto arrow = std::make_unique<TVqPaperArrow>(FOwner, this, x - 50, y, x + 50, y, false);
        arrow->SetRenderMode(rmConfigure);
        StartCreating(std::move(arrow));
        FXSide = FYSide = TVqRoundMode::rmUp;
        break;
      }
      default: return;
    }
  } else if (button == TVqMouseButton::mbRight && FCreatingObject) {
    if (Mode == TVqVirtualPaperMode::pmTripWire) {
      // A right press ends the drawing. A wire of fewer than two points, or a polygon of fewer
      // than three, is thrown away.
      if (FCreatingObject->GetPointCount() < 2) {
        DiscardCreating();
        return;
      }
      FinishCreating();
    } else if (Mode == TVqVirtualPaperMode::pmPolygon) {
      if (FCreatingObject->GetPointCount() < 3) {
        DiscardCreating();
        return;
      }
      // A polygon still below its own minimum stays in progress, so more points can be added.
      if (!FCreatingObject->IsReachMinPointCount()) return;
      // Written out instead of calling FinishCreating, which would run OnAfterCreateObject; for
      // polygons OnMouseUp calls that handler at the releases during drawing.
      FMouseMode = TVqVirtualPaperMouseMode::mmNone;
      TVqPaperPoints* s = FCreatingObject.get();
      FObjects.push_back(std::move(FCreatingObject));
      SetSelected(s);
    }
  } else if (button == TVqMouseButton::mbMiddle) {
    return;
  }
  Repaint();
}

bool TVqVirtualPaper::DispatchMouseMove(TShiftState shift, int32_t x, int32_t y) {
  // While a shape is being changed it receives the moves even when the mouse has left it. False
  // lets OnMouseMove repaint.
  if (FInModify) {
    if (FSelected) FSelected->OnMouseMove(shift, x, y);
    return false;
  }
  // Set before the shapes are asked, so a shape that sets its own cursor wins over the cross.
  if (FOwner) FOwner->SetScreenCursor(crCross);
  for (size_t i = 0; i < FObjects.size(); ++i) {
    TVqPaperPoints* s = FObjects[i].get();
    if (JustSameSelection && s->ObjectType() != Mode) continue;
    if (s->Layer() != FCurrentLayer) continue;
    s->OnMouseMove(shift, x, y);
    // The first shape of the current layer that reacts ends the search; the ones after it do not
    // hear of this move.
    if (s->Mode() != 0) {
      Repaint();
      return true;
    }
  }
  return false;
}

void TVqVirtualPaper::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (FMouseMode == TVqVirtualPaperMouseMode::mmNone && DispatchMouseMove(shift, x, y)) return;
  if (FMouseMode == TVqVirtualPaperMouseMode::mmCreate && FCreatingObject) {
    TVqPaperPoints* c = FCreatingObject.get();
    // The casts trust Mode to name the type of the shape in progress, so Mode must not change
    // between the press and the release.
    switch (Mode) {
      case TVqVirtualPaperMode::pmLine:
      case TVqVirtualPaperMode::pmDirection: static_cast<TVqPaperLine*>(c)->SetEndPoint(x, y); break;
      case TVqVirtualPaperMode::pmTripWire: static_cast<TVqPaperTripWire*>(c)->SetNewPoint(x, y); break;
      case TVqVirtualPaperMode::pmPolygon: static_cast<TVqPaperPolygon*>(c)->SetNewPoint(x, y); break;
      case TVqVirtualPaperMode::pmThresholdedDirection:
        static_cast<TVqPaperThresholdDirection*>(c)->SetDirByCoord(x, y);
        break;
      case TVqVirtualPaperMode::pmArrow: static_cast<TVqPaperArrow*>(c)->SetEndPoint(x, y); break;
      case TVqVirtualPaperMode::pmPersDirection:
      case TVqVirtualPaperMode::pmCalibrator: static_cast<TVqPaperPerspctivedDirection*>(c)->SetFirstEndPoint(x, y); break;
      case TVqVirtualPaperMode::pmRectangle: {
        auto* r = static_cast<TVqPaperRectangle*>(c);
        // FXSide and FYSide say which edge follows the mouse. After a press at x 100, a move to 80
        // lies left of the left edge, so the side becomes rmDown and the left edge goes to 80
        // while the right one stays.
        if (FXSide == TVqRoundMode::rmDown && x > r->GetRight()) FXSide = TVqRoundMode::rmUp;
        if (x < r->GetLeft()) FXSide = TVqRoundMode::rmDown;
        if (FYSide == TVqRoundMode::rmDown && y > r->GetBottom()) FYSide = TVqRoundMode::rmUp;
        if (y < r->GetTop()) FYSide = TVqRoundMode::rmDown;
        if (FXSide == TVqRoundMode::rmUp)
          r->SetRight(x);
        else
          r->SetLeft(x);
        if (FYSide == TVqRoundMode::rmUp)
          r->SetBottom(y);
        else
          r->SetTop(y);
        r->CalculateBound();
        break;
      }
      default: break;
    }
  }
  Repaint();
}

bool TVqVirtualPaper::DispatchMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  for (size_t i = 0; i < FObjects.size(); ++i) {
    FObjects[i]->OnMouseUp(button, shift, x, y);
    // A shape that keeps a mode ends the dispatch and leaves FInModify set; it is cleared only
    // when none does.
    if (FObjects[i]->Mode() != 0) return true;
  }
  FInModify = false;
  return false;
}

void TVqVirtualPaper::OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  // A right press that finished or dropped the shape has already reset the mouse mode, so this is
  // reached only with a shape still in progress.
  if (FMouseMode == TVqVirtualPaperMouseMode::mmCreate && button == TVqMouseButton::mbRight) {
    if (FCreatingObject && FCreatingObject->IsReachMinPointCount()) {
      DiscardCreating();
      Repaint();
    }
    return;
  }
  if (FMouseMode == TVqVirtualPaperMouseMode::mmNone && DispatchMouseUp(button, shift, x, y)) return;
  if (FMouseMode == TVqVirtualPaperMouseMode::mmCreate && FCreatingObject) {
    TVqPaperPoints* c = FCreatingObject.get();
    // Shapes too small to be meant, such as those from a plain click, are dropped: a line of 9
    // pixels goes, one of 10 stays. Directions and arrows need 20.
    bool keep = true;
    switch (Mode) {
      case TVqVirtualPaperMode::pmDot: break;
      case TVqVirtualPaperMode::pmLine:
      case TVqVirtualPaperMode::pmThresholdedDirection: keep = static_cast<TVqPaperLine*>(c)->GetLength() >= 10.0f; break;
      case TVqVirtualPaperMode::pmDirection: keep = static_cast<TVqPaperLine*>(c)->GetLength() >= 20.0f; break;
      case TVqVirtualPaperMode::pmRectangle: {
        auto* r = static_cast<TVqPaperRectangle*>(c);
        // Pressing and releasing on the same pixel gives a width and height of 0, so no rectangle
        // is kept.
        keep = r->GetRight() - r->GetLeft() >= 1 && r->GetBottom() - r->GetTop() >= 1;
        break;
      }
      case TVqVirtualPaperMode::pmArrow: keep = static_cast<TVqPaperArrow*>(c)->GetLength() >= 20.0f; break;
      case TVqVirtualPaperMode::pmPersDirection:
      case TVqVirtualPaperMode::pmCalibrator: keep = static_cast<TVqPaperPerspctivedDirection*>(c)->Valid(); break;
      // Polygons and trip wires outlive the release, since the next press adds another point. For
      // polygons OnAfterCreateObject therefore runs at each such release, not once at the end.
      case TVqVirtualPaperMode::pmPolygon:
        if (OnAfterCreateObject) OnAfterCreateObject(c);
        Repaint();
        return;
      case TVqVirtualPaperMode::pmTripWire: Repaint(); return;
      default: break;
    }
    if (!keep) {
      DiscardCreating();
      return;
    }
    FinishCreating();
  }
  Repaint();
}

}  // namespace vq
