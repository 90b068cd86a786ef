// Clip bookmarks: a stretch of recorded time on a site (start, end, name, description, colour)
// with the cameras, audio sources and detectors that belong to it, and per camera optionally
// the event that caused it. The site's servers store them; the client component
// "ClipStorageMgr" keeps a copy sorted by start time, loads it when the site connection comes
// up ("GetClips") and changes it only after the site said yes ("AddClip", "RemoveClip",
// "EditClip").
//
// A bookmark takes no lock: its owner changes it. The component's list has one re-entrant lock,
// held across its remote calls, so a second clip operation waits for the one in progress.
// Remote failures never leave the component: they are logged and the operation answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/component/client_component.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "core/utc_time.h"
#include "events/event.h"
#include "playback/playback_common.h"

namespace vq {

class IVqClipBookmark {
 public:
  virtual ~IVqClipBookmark() = default;
  virtual TGUID GetID() const = 0;
  virtual uint32_t GetColor() const = 0;
  virtual TGUID GetSiteID() const = 0;
  virtual TUTCTime GetClipEnd() const = 0;
  virtual TUTCTime GetClipStart() const = 0;
  virtual TUTCTime GetCreateTime() const = 0;
  virtual const TVqExportSubDevices& GetSubDevices() const = 0;
  virtual std::string GetDisplayName() const = 0;
  virtual std::string GetDescription() const = 0;
  // The camera's event time, or a third into the clip when it has none.
  virtual TUTCTime GetCameraEventTime(const TGUID& camera_id) const = 0;
  virtual void SetColor(uint32_t color) = 0;
  virtual void SetDisplayName(const std::string& name) = 0;
  virtual void SetDescription(const std::string& description) = 0;
  // Moves both ends by milliseconds (either way).
  virtual void ShiftTime(int64_t milliseconds) = 0;
  // Gives the first entry of the camera a new event document; nothing for a camera not listed.
  virtual void SetCameraEvent(const TGUID& camera_id, const IVqEventPtr& event) = 0;
  virtual IVqDataPtr SaveToVqData() const = 0;
  virtual void LoadFromVqData(const IVqDataPtr& data) = 0;
};
using IVqClipBookmarkPtr = std::shared_ptr<IVqClipBookmark>;

inline constexpr uint32_t kDefaultClipColor = 12632256;  // silver

// A bookmark read from its document (missing items take their defaults).
IVqClipBookmarkPtr CreateClipBookmark(const IVqDataPtr& data);
// A new bookmark with a new ID, created now (the process clock); the sub-devices copied.
IVqClipBookmarkPtr CreateClipBookmark(const TGUID& site_id, TUTCTime clip_start, TUTCTime clip_end,
                                      const std::string& display_name, const std::string& description,
                                      uint32_t color, const TVqExportSubDevices& subdevices);

class TVqClientClipStorageMgr : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "ClipStorageMgr";
  // Bookmarks read from one "GetClips" answer at most.
  static constexpr int32_t kMaxClips = 100000;

  using TVqClientSiteComponent::TVqClientSiteComponent;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientClipStorageMgr"; }
  void OnSiteConnect() override;
  void OnSiteDisconnect() override;

  // At least one load has completed since the component was made.
  bool IsAvailable() const;
  // Loads every bookmark of the site (nothing on a virtual site).
  void Refresh();
  int32_t GetClipCount() const;
  IVqClipBookmarkPtr GetClipByID(const TGUID& id) const;
  // Raises std::out_of_range outside the list.
  IVqClipBookmarkPtr GetClipByIndex(int32_t index) const;
  bool AddClip(const IVqClipBookmarkPtr& clip);
  bool RemoveClip(const TGUID& clip_id);
  bool EditClip(const IVqClipBookmarkPtr& clip);
  // Bookmarks starting in [start, end) that hold one of the sub-devices, by start.
  std::vector<IVqClipBookmarkPtr> FilterClips(TUTCTime start, TUTCTime end, const TGUIDArray& subdevice_ids) const;

 private:
  void Insert(const IVqClipBookmarkPtr& clip);
  int32_t IndexOfClip(const TGUID& id) const;
  bool CallForResult(const std::string& proc, const IVqDataPtr& request);

  mutable std::recursive_mutex FLock;
  std::vector<std::pair<TUTCTime, IVqClipBookmarkPtr>> FClips;  // by start; equal starts newest first
  bool FAvailable = false;
};

// Enters the "ClipStorageMgr" factory among the site connection's managers (after the client
// library's own, RegisterClientComponents).
void RegisterClipStorageComponent();
void UnregisterClipStorageComponent();

}  // namespace vq
