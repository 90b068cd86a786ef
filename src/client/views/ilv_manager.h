// The "IntelligentLiveViewMgr" component: the site's intelligent live view presets, fetched
// when the site connects and stored back as a whole list.
//
// Every access to the collection, its clearing at disconnect included, holds one lock, which
// is also held during the calls to the site (up to 300 s): readers wait while a refresh or a
// store runs. Lookups hand out shared, never-changed presets: a refresh replaces the
// collection's presets with new objects, so a preset already handed out stays valid (and
// stale). A caller that changes a preset (Prepare) takes a copy with CopyPreset.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/component/client_component.h"
#include "client/views/ilv_presets.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientIntelligentLiveViewMgr, EVqClientSiteComponent);

class TVqClientIntelligentLiveViewMgr final : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "IntelligentLiveViewMgr";
  using TPreset = TVqIntelligentLiveViewPresets::TPreset;
  using TPresetConstPtr = std::shared_ptr<const TPreset>;

  using TVqClientSiteComponent::TVqClientSiteComponent;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientIntelligentLiveViewMgr"; }
  void OnSiteConnect() override;
  // Clears the presets; GetAvailable stays as it was.
  void OnSiteDisconnect() override;

  // Whether the presets were fetched successfully at least once. No lock.
  bool GetAvailable() const { return FAvailable.load(); }
  // "GetPresetList" into the collection; nothing on a virtual site. A failure is logged and the
  // collection keeps what the load left.
  void RefreshPresetList();
  // Loads the caller's preset from the one with that ID; false (preset untouched) when none.
  bool CopyPreset(const TGUID& preset_id, TPreset& preset);
  // A deep copy of the collection into the caller's.
  void CopyPresets(TVqIntelligentLiveViewPresets& presets);
  // "SetPresetList" with the collection document; the reply becomes the collection. A failure
  // is logged and leaves the collection unchanged.
  void SetPresetList(const IVqDataPtr& data);
  int32_t GetPresetCount();
  TPresetConstPtr GetPresetByID(const TGUID& preset_id);
  // EVqClientIntelligentLiveViewMgr "Index out of range (<i>)" outside the list.
  TPresetConstPtr GetPresetByIndex(int32_t index);

 private:
  // Loads a reply under FLock (held by the caller).
  void LoadReply(const IVqDataPtr& reply);

  std::mutex FLock;
  TVqIntelligentLiveViewPresets FPresets;
  std::atomic<bool> FAvailable{false};
};

}  // namespace vq
