/*
 * Builds clip bookmarks and keeps a site's clips in memory beside the copy held by the site.
 * Connecting fetches the whole list and disconnecting empties it. Add, remove and edit first send
 * a document to the site and touch the list only after a true "Result". Each list entry pairs a
 * clip with the start time it had when inserted, and searches by time use that stored key. Clips
 * are shared pointers, so a setter called on a listed clip shows at once, while its key changes
 * only when the clip is inserted again, as EditClip does.
 */
#include "playback/clip_storage.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "site/site_component.h"

namespace vq {
namespace {

// Passed with each remote call of the component. These calls run under FLock, so a getter on
// another thread can wait as long as the call does.
constexpr int32_t kClipCallTimeoutS = 300;

class TVqClipBookmark final : public IVqClipBookmark {
 public:
  explicit TVqClipBookmark(const IVqDataPtr& data) { LoadFromVqData(data); }
  TVqClipBookmark(const TGUID& site_id, TUTCTime clip_start, TUTCTime clip_end, std::string display_name,
                  std::string description, uint32_t color, const TVqExportSubDevices& subdevices)
      : FID(CreateGUID()),
        FColor(color),
        FSiteID(site_id),
        FClipEnd(clip_end),
        FClipStart(clip_start),
        FCreateTime(Clock().UTCNow()),
        FDisplayName(std::move(display_name)),
        FDescription(std::move(description)) {
    // FSubDevices is filled by its own Init, so the bookmark holds its own set and later event
    // changes go there.
    FSubDevices.Init(subdevices);
  }

  TGUID GetID() const override { return FID; }
  uint32_t GetColor() const override { return FColor; }
  TGUID GetSiteID() const override { return FSiteID; }
  TUTCTime GetClipEnd() const override { return FClipEnd; }
  TUTCTime GetClipStart() const override { return FClipStart; }
  TUTCTime GetCreateTime() const override { return FCreateTime; }
  const TVqExportSubDevices& GetSubDevices() const override { return FSubDevices; }
  std::string GetDisplayName() const override { return FDisplayName; }
  std::string GetDescription() const override { return FDescription; }

  // Uses the stored event time of the first entry for this camera. An unknown camera, a missing
  // event document and a time of 0 all fall through to the estimate: a clip from 1000 to 4000
  // gives 1000 + 3000 / 3 = 2000.
  TUTCTime GetCameraEventTime(const TGUID& camera_id) const override {
    if (const TVqExportSubDeviceData* camera = FindCamera(camera_id)) {
      if (camera->EventData && camera->EventData->Exists("EventTime")) {
        const TUTCTime t = camera->EventData->ReadUTCTime("EventTime", 0);
        if (t != 0) return t;
      }
    }
    // Wide enough for any two times a site may send.
    return FClipStart + static_cast<TUTCTime>((static_cast<__int128>(FClipEnd) - FClipStart) / 3);
  }

  void SetColor(uint32_t color) override { FColor = color; }
  void SetDisplayName(const std::string& name) override { FDisplayName = name; }
  void SetDescription(const std::string& description) override { FDescription = description; }
  // Saturates at the ends of the time range: a site may send any time.
  void ShiftTime(int64_t milliseconds) override {
    // Each end saturates on its own, so a clip pushed against a limit gets shorter instead of
    // wrapping round.
    FClipStart = Shifted(FClipStart, milliseconds);
    FClipEnd = Shifted(FClipEnd, milliseconds);
  }

  void SetCameraEvent(const TGUID& camera_id, const IVqEventPtr& event) override {
    TVqExportSubDeviceData* camera = FindCamera(camera_id);
    if (!camera || !event) return;
    // A fresh document replaces the old one whole, so nothing of an earlier event remains. Only
    // the detector, the time and the track ID are kept; other event details are dropped.
    IVqDataPtr data = CreateVqData();
    data->WriteGUID("DetectorID", event->GetDetectorID());
    data->WriteUTCTime("EventTime", event->GetEventTime());
    if (const IVqDataPtr& info = event->GetEventInfo()) {
      data->WriteVqData("EventInfo")->WriteInteger("TrackID", info->ReadInteger("TrackID", 0));
    }
    camera->EventData = data;
  }

  IVqDataPtr SaveToVqData() const override {
    IVqDataPtr data = CreateVqData();
    data->WriteGUID("ID", FID);
    data->WriteGUID("SiteID", FSiteID);
    // The document holds signed integers, so the colour is cast here and cast back on load.
    // 0xFF000000 travels as -16777216 and comes back unchanged.
    data->WriteInteger("Color", static_cast<int32_t>(FColor));
    data->WriteUTCTime("ClipEnd", FClipEnd);
    data->WriteUTCTime("ClipStart", FClipStart);
    data->WriteUTCTime("CreateTime", FCreateTime);
    data->WriteText("DisplayName", FDisplayName);
    data->WriteText("Description", FDescription);
    data->WriteVqData("SubDevices", FSubDevices.SaveToVqData());
    return data;
  }

  // Replaces the whole state, including the ID. The item names must match those in SaveToVqData,
  // as both the site's answers and the requests use this layout.
  void LoadFromVqData(const IVqDataPtr& data) override {
    FSubDevices.Init();
    FID = data->ReadGUID("ID");
    FSiteID = data->ReadGUID("SiteID");
    FColor = static_cast<uint32_t>(data->ReadInteger("Color", static_cast<int32_t>(kDefaultClipColor)));
    FClipEnd = data->ReadUTCTime("ClipEnd", 0);
    FClipStart = data->ReadUTCTime("ClipStart", 0);
    FCreateTime = data->ReadUTCTime("CreateTime", 0);
    FDisplayName = data->ReadText("DisplayName");
    FDescription = data->ReadText("Description");
    // Without a "SubDevices" item an empty document is loaded, so the sub-device set always goes
    // through the same reader.
    FSubDevices.LoadFromVqData(data->Exists("SubDevices") ? data->ReadVqData("SubDevices") : CreateVqData());
  }

 private:
  static TUTCTime Shifted(TUTCTime t, int64_t ms) {
    TUTCTime out;
    // The sum can only overflow in the direction of the shift, so the sign of ms picks the limit:
    // INT64_MAX - 10 shifted by 50 gives INT64_MAX.
    if (__builtin_add_overflow(t, ms, &out)) return ms < 0 ? INT64_MIN : INT64_MAX;
    return out;
  }

  TVqExportSubDeviceData* FindCamera(const TGUID& camera_id) {
    for (TVqExportSubDeviceData& c : FSubDevices.Cameras) {
      if (c.SubDeviceID == camera_id) return &c;
    }
    return nullptr;
  }
  const TVqExportSubDeviceData* FindCamera(const TGUID& camera_id) const {
    // Shares the search with the non-const overload, which changes nothing itself; the result is
    // const again for the caller.
    return const_cast<TVqClipBookmark*>(this)->FindCamera(camera_id);
  }

  TGUID FID;
  uint32_t FColor = kDefaultClipColor;
  TGUID FSiteID;
  TUTCTime FClipEnd = 0;
  TUTCTime FClipStart = 0;
  TUTCTime FCreateTime = 0;
  TVqExportSubDevices FSubDevices;
  std::string FDisplayName;
  std::string FDescription;
};

}  // namespace

IVqClipBookmarkPtr CreateClipBookmark(const IVqDataPtr& data) {
  // A null document is replaced by an empty one, because LoadFromVqData reads from it without a
  // check.
  return std::make_shared<TVqClipBookmark>(data ? data : CreateVqData());
}

IVqClipBookmarkPtr CreateClipBookmark(const TGUID& site_id, TUTCTime clip_start, TUTCTime clip_end,
                                      const std::string& display_name, const std::string& description,
                                      uint32_t color, const TVqExportSubDevices& subdevices) {
  return std::make_shared<TVqClipBookmark>(site_id, clip_start, clip_end, display_name, description, color,
                                           subdevices);
}

// ---- The component ----

void TVqClientClipStorageMgr::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  Refresh();
}

void TVqClientClipStorageMgr::OnSiteDisconnect() {
  {
    // The inner block releases FLock before the base class handles the disconnect. FAvailable
    // stays set, since it records that a load has once completed.
    std::lock_guard<std::recursive_mutex> g(FLock);
    FClips.clear();
  }
  TVqClientSiteComponent::OnSiteDisconnect();
}

bool TVqClientClipStorageMgr::IsAvailable() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FAvailable;
}

// Expects the caller to hold FLock. The search finds the first entry not earlier than start, so
// the new clip goes in front of those with an equal start.
void TVqClientClipStorageMgr::Insert(const IVqClipBookmarkPtr& clip) {
  const TUTCTime start = clip->GetClipStart();
  auto at = std::lower_bound(FClips.begin(), FClips.end(), start,
                             [](const auto& entry, TUTCTime key) { return entry.first < key; });
  FClips.emplace(at, start, clip);
}

// The list is ordered by start, not by ID, so this walks it from the front. Expects FLock to be
// held; the index is good only until the list changes.
int32_t TVqClientClipStorageMgr::IndexOfClip(const TGUID& id) const {
  for (size_t i = 0; i < FClips.size(); ++i) {
    if (FClips[i].second->GetID() == id) return static_cast<int32_t>(i);
  }
  return -1;
}

void TVqClientClipStorageMgr::Refresh() {
  try {
    if (GetVirtualSite()) return;
    std::lock_guard<std::recursive_mutex> g(FLock);
    IVqDataPtr reply = CallRegisteredProc("GetClips", nullptr, kClipCallTimeoutS);
    // Cleared only after the call has returned, so a call that throws leaves the former list in
    // place.
    FClips.clear();
    const IVqDataPtr clips = reply && reply->Exists("Clips") ? reply->ReadVqData("Clips") : CreateVqData();
    const int32_t count = clips->GetCount();
    // Checked before the first bookmark is built, so an oversized answer costs no further memory.
    if (count > kMaxClips) throw std::length_error("The site lists " + std::to_string(count) + " clips.");
    for (int32_t i = 0; i < count; ++i) Insert(CreateClipBookmark(clips->ReadVqData(i)));
    // Reached only when every bookmark was read. An answer without "Clips" counts as an empty list
    // and also gets here.
    FAvailable = true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

int32_t TVqClientClipStorageMgr::GetClipCount() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return static_cast<int32_t>(FClips.size());
}

IVqClipBookmarkPtr TVqClientClipStorageMgr::GetClipByID(const TGUID& id) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  const int32_t index = IndexOfClip(id);
  return index < 0 ? nullptr : FClips[static_cast<size_t>(index)].second;
}

// Another thread may change the list between GetClipCount and this call, so an index taken from
// the count can still raise.
IVqClipBookmarkPtr TVqClientClipStorageMgr::GetClipByIndex(int32_t index) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FClips.size()) {
    throw std::out_of_range("Clip index " + std::to_string(index) + " is out of the list.");
  }
  return FClips[static_cast<size_t>(index)].second;
}

bool TVqClientClipStorageMgr::CallForResult(const std::string& proc, const IVqDataPtr& request) {
  IVqDataPtr reply = CallRegisteredProc(proc, request, kClipCallTimeoutS);
  // No reply and a missing "Result" both count as a refusal. Exceptions pass through to the
  // caller, which logs them and answers false.
  return reply && reply->ReadBoolean("Result", false);
}

bool TVqClientClipStorageMgr::AddClip(const IVqClipBookmarkPtr& clip) {
  if (!clip) return false;
  try {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (!CallForResult("AddClip", clip->SaveToVqData())) return false;
    // The caller's own object is stored, not a copy.
    Insert(clip);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return false;
  }
}

bool TVqClientClipStorageMgr::RemoveClip(const TGUID& clip_id) {
  try {
    std::lock_guard<std::recursive_mutex> g(FLock);
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("ClipID", clip_id);
    if (!CallForResult("RemoveClip", request)) return false;
    const int32_t index = IndexOfClip(clip_id);
    // A clip the site removed but the list never held is no error; the answer is still true.
    if (index >= 0) FClips.erase(FClips.begin() + index);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return false;
  }
}

bool TVqClientClipStorageMgr::EditClip(const IVqClipBookmarkPtr& clip) {
  if (!clip) return false;
  try {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (!CallForResult("EditClip", clip->SaveToVqData())) return false;
    const int32_t index = IndexOfClip(clip->GetID());
    // The entry is found by ID because its start may have moved. Taking it out and inserting it
    // again renews the key: a clip shifted from 1000 to 5000 stays filed under 1000 until here. A
    // clip not listed yet is simply added.
    if (index >= 0) FClips.erase(FClips.begin() + index);
    Insert(clip);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return false;
  }
}

std::vector<IVqClipBookmarkPtr> TVqClientClipStorageMgr::FilterClips(TUTCTime start, TUTCTime end,
                                                                     const TGUIDArray& subdevice_ids) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  std::vector<IVqClipBookmarkPtr> result;
  auto at = std::lower_bound(FClips.begin(), FClips.end(), start,
                             [](const auto& entry, TUTCTime key) { return entry.first < key; });
  // Only the start counts. For [1000, 2000) the starts 1000 and 1999 are considered and 2000 is
  // not; a clip from 900 to 1500 is left out although it overlaps. An end at or before start gives
  // an empty result.
  for (; at != FClips.end() && at->first < end; ++at) {
    if (at->second->GetSubDevices().IsContainSubdevice(subdevice_ids)) result.push_back(at->second);
  }
  return result;
}

void RegisterClipStorageComponent() {
  RegisterClientComponentFactory(TVqClientComponentOrder::ClipStorageManager, TVqClientClipStorageMgr::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientClipStorageMgr>(params);
                                 });
}

void UnregisterClipStorageComponent() { UnregisterClientComponentFactory(TVqClientClipStorageMgr::kComponentID); }

}  // namespace vq
