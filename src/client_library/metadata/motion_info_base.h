// The analytics metadata family's base: one detector's metadata of one frame, parsed from the
// record the frame carries ({"Class", "Data" with an optional "Version"}) by the member class
// registered under the detector's class name and version, and drawn as an overlay through the
// renderer. The registry maps names to constructors; CreateMetadataMotionInfo is the factory the
// frame's motion-info cache calls (InitAnalyticsMetadata hands it over at start-up).
//
// Ownership: members are reference counted (shared_ptr) and kept by the frame's cache; each owns
// its parsed data. Threading: the registry locks per operation; a member is built on the thread
// that asks the frame and then read and drawn by one viewer, unlocked. Failures: a member's
// constructor raises on a record it cannot take; the factory logs that and yields nullptr.
// Parsing never changes the record (reads of missing items give detached empty documents).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/exception.h"
#include "data/vq_data_fwd.h"
#include "events/alarm_types.h"
#include "client_library/render/dx_rect.h"
#include "video/frame/motion_info.h"
#include "video/pixel_format.h"

namespace vq {

class TVqDirectX;
class TVqFigure;
class IVqVideoFrame;

// A record a member cannot take (raised inside the factory, which logs it and yields nullptr).
VQ_DECLARE_EXCEPTION(EVqMotionInfo, Exception);

// The process-wide display feature flags (bits 0 to 8, all set at start). Bit 4 lets analytics
// overlays show, bit 5 motion overlays.
inline constexpr uint16_t kDisplayFeatureAnalytics = 1u << 4;
inline constexpr uint16_t kDisplayFeatureMotion = 1u << 5;
uint16_t GetDisplayFeatureFlags();
void SetDisplayFeatureFlags(uint16_t flags);

enum TVqRenderFigureOption : uint8_t {
  rfoObjectType,
  rfoConfidence,
  rfoAdvancedInfo,
  rfoGlassTip,
  rfoDirection,
  rfoColors,
  rfoNoLocalize
};
using TVqRenderFigureOptions = uint8_t;  // bit n = option n
constexpr TVqRenderFigureOptions RenderFigureOptionBit(TVqRenderFigureOption o) {
  return static_cast<TVqRenderFigureOptions>(1u << o);
}
constexpr bool HasRenderFigureOption(TVqRenderFigureOptions options, TVqRenderFigureOption o) {
  return (options & RenderFigureOptionBit(o)) != 0;
}

// What a viewer hands every Draw.
struct TVqMotionInfoRenderingData {
  TVqDXRect FPanel;                                   // screen rectangle of the picture
  TVqDXRect FZoomRect = TVqDXRect::Create(0, 0, 1, 1);  // visible part, normalised
  bool FMaskOnly = false;
  TPoint FImageSize;  // pixels; X <= 0: unknown
  bool FCanRotate = false;
  TPoint FMousePos;
  TUTCTime FCurrentTime = 0;
  TVqDisplayMode FDisplayMode = dmLive;
  TVqRotationType FRotationType = rt0;

  // Width / height of the image, 4/3 without one.
  double GetImageAspect() const;
  // The image width the panel's aspect gives at the image's height (rounded).
  int32_t GetDestWidthForCorrection() const;
  void SetRotationType(TVqRotationType rotation) { FRotationType = rotation; }
};

// Per-detector display settings chosen by a viewer.
class TVqBaseDisplayDetectorSettings {
 public:
  virtual ~TVqBaseDisplayDetectorSettings() = default;
  virtual IVqDataPtr SaveToVqData() const;
  virtual void LoadFromVqData(const IVqDataPtr& data) {}
};

// The parsed content of one record; owned by the member that made it.
class TVqMotionInfoData {
 public:
  virtual ~TVqMotionInfoData() = default;
  virtual std::string GetMotionDetectorClassName() const = 0;
};

class TVqMotionInfo : public IVqMotionInfo, public std::enable_shared_from_this<TVqMotionInfo> {
 public:
  // The base reads nothing of the record.
  TVqMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  ~TVqMotionInfo() override = default;
  TVqMotionInfo(const TVqMotionInfo&) = delete;
  TVqMotionInfo& operator=(const TVqMotionInfo&) = delete;

  virtual void SetAlpha(double alpha) { FAlpha = alpha; }
  virtual void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) = 0;
  virtual bool Checkable() const { return true; }
  virtual bool ContainDataToDraw() const { return true; }
  // The registered class name of the member.
  virtual std::string GetClassName() const = 0;
  // Whether overlays of this class may show (the analytics flag unless a member says otherwise).
  virtual bool CanShow() const;
  virtual bool SupportRotation() const { return false; }
  virtual TVqDXRect GetMaskBound() const { return TVqDXRect::Create(0, 0, 0, 0); }
  virtual bool SupportIntelliZoom() const { return false; }
  virtual uint32_t GetIntelliFigureCount() const { return 0; }
  // nullptr outside 0 .. count - 1.
  virtual TVqFigure* GetIntelliFigureByIndex(int32_t index) const { return nullptr; }

  TVqMotionInfo* GetSelf() { return this; }
  int32_t GetSourceSurface() const { return FSourceSurface; }
  void SetSourceSourface(int32_t surface) { FSourceSurface = surface; }
  void SetRenderFigureOption(TVqRenderFigureOption option, bool enable);
  TVqRenderFigureOptions GetRenderFigureOptions() const { return FFigureRenderOptions; }
  double GetAlpha() const { return FAlpha; }

 protected:
  double FAlpha = 1.0;
  int32_t FSourceSurface = -1;
  TVqRenderFigureOptions FFigureRenderOptions = 0;
};
using TVqMotionInfoPtr = std::shared_ptr<TVqMotionInfo>;

// ---- Registry and factory ----
using TVqMotionInfoConstructor = TVqMotionInfoPtr (*)(const IVqDataPtr& record, IVqVideoFrame* source_frame);

void InitMotionInfoClassLists();
// Appends (name, constructor); the first registration of a name wins lookups.
void RegisterMotionInfoClass(std::string name, TVqMotionInfoConstructor constructor);
template <class T>
void RegisterMotionInfoClass() {
  RegisterMotionInfoClass(T::kClassName, [](const IVqDataPtr& record, IVqVideoFrame* frame) -> TVqMotionInfoPtr {
    return std::make_shared<T>(record, frame);
  });
}
// Every registered name, in the order registered.
std::vector<std::string> GetMotionInfoClassNames();
// Exact, case-sensitive; nullptr when no class has the name.
TVqMotionInfoConstructor GetMotionInfoClass(std::string_view name);
// The member for a record, or nullptr: no "Data" items, no class under the versioned name, or
// a constructor that raised (logged).
TVqMotionInfoPtr CreateMetadataMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
// The decoded metadata of the frame's detector as a member (nullptr when absent or not one).
TVqMotionInfoPtr GetFrameMotionInfo(IVqVideoFrame* frame, const TGUID& detector_id);

// Registers every member unit and hands the factory to the frame code. Idempotent.
void InitAnalyticsMetadata();

// The record's "Data" document (a detached empty one when absent).
IVqDataPtr RecordData(const IVqDataPtr& record);

// The frame's tracker metadata lives under this detector ID.
extern const TGUID TrackerDetectorID;

}  // namespace vq
