/*
 * Builds the trackers of two further camera families from a metadata record. Each tracker
 * constructor hands the Tarvek base a data object together with a maker, a callback that turns one
 * record item into a figure of the family's own class and loads it straight away. The smart figure
 * derives its box from a centre and a size, and takes its colour rule from the Hikvision figure.
 */
#include "client_library/metadata/vendor_trackers.h"

#include "data/vq_data.h"
#include "events/smart_search.h"

namespace vq {

uint32_t TVqHikvisionFigure::GetColor() const {
  // Tracking is tested first, so selecting an untracked figure does not change its colour.
  if (!FTracked) return FigureColorUntracked;
  return FSelected ? 0xFFFF8000u : FigureColorActive;
}

void TVqSmartMetaFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FID = data->ReadInt64("TargetID", -1);
  // Only the low byte of the code picks the type: 0x102 is read as 2 and gives "Vehicle".
  switch (data->ReadInteger("MetaType") & 0xFF) {
    case 1: FType = "Human"; break;
    case 2: FType = "Vehicle"; break;
    default: FType = "Other"; break;
  }
  const TVqSmartPoint size{data->ReadInteger("Width"), data->ReadInteger("Height")};
  const TVqSmartPoint centre{data->ReadInteger("CenterX"), data->ReadInteger("CenterY")};
  const TVqImageSize image{FSourceFrameResolution.cx, FSourceFrameResolution.cy};
  // Without a source frame there is no picture to place the box in: it stays empty.
  if (image.Width > 0 && image.Height > 0) {
    // Size and centre go into the same virtual units before half the size is taken off and added:
    // a centre X of 500 with a width of 100 gives 450 to 550.
    const TVqPoint s = size.ToVirtual(image), p = centre.ToVirtual(image);
    FRect = {p.X - s.X / 2, p.Y - s.Y / 2, p.X + s.X / 2, p.Y + s.Y / 2};
  }
  FColor = FigureColorActive;
  FState = TVqFigureState::fsActive;
  FTracked = true;
  FDirection = {};
  FConfidence = 127;
  FObjectColors.clear();
  FHasDirection = false;
  FPositionInMeter = {};
  // The bit is added with OR, so render options set earlier survive the load.
  FRenderOptions |= RenderFigureOptionBit(rfoNoLocalize);
}

namespace {

template <class Figure>
std::unique_ptr<TVqFigure> MakeFigure(const IVqDataPtr& item, const std::string& id_name, TSize resolution) {
  auto f = std::make_unique<Figure>(id_name, resolution);
  f->LoadFromVqData(item);
  return f;
}

}  // namespace

// The base is built without the record: these trackers carry no OSD child.
TVqHikvisionTrackerInfo::TVqHikvisionTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerInfo(nullptr, source_frame,
                           std::make_unique<TVqVendorTrackerInfoData>(
                               RecordData(record), source_frame,
                               // Hikvision figures carry no frame resolution of their own.
                               [](const IVqDataPtr& item, const std::string& id_name, TSize) {
                                 return MakeFigure<TVqHikvisionFigure>(item, id_name, {});
                               },
                               TVqTarvekTrackerInfo::kClassName)) {}

TVqSmartMetaInfo::TVqSmartMetaInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerInfo(nullptr, source_frame,
                           std::make_unique<TVqVendorTrackerInfoData>(RecordData(record), source_frame,
                                                                      &MakeFigure<TVqSmartMetaFigure>, kClassName)) {}

}  // namespace vq
