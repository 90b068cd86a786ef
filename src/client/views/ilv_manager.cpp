/*
 * Keeps a local copy of the site's preset collection, filled on connect, replaced by the reply to
 * each store and emptied on disconnect. Callers either get shared pointers to the presets or have
 * their own objects filled through a document.
 */
#include "client/views/ilv_manager.h"

#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

void TVqClientIntelligentLiveViewMgr::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  RefreshPresetList();
}

void TVqClientIntelligentLiveViewMgr::OnSiteDisconnect() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // The lock is confined to this block, so it is released before the base class handles the
    // disconnect.
    FPresets.Clear();
  }
  TVqClientSiteComponent::OnSiteDisconnect();
}

void TVqClientIntelligentLiveViewMgr::LoadReply(const IVqDataPtr& reply) {
  if (reply) {
    FPresets.LoadFromVqData(*reply);
  } else {
    // A null reply counts as an empty collection and not as a failure, so RefreshPresetList still
    // marks the presets available.
    FPresets.Clear();
  }
}

void TVqClientIntelligentLiveViewMgr::RefreshPresetList() {
  try {
    if (GetVirtualSite()) return;
    std::lock_guard<std::mutex> g(FLock);
    LoadReply(CallRegisteredProc("GetPresetList", nullptr, kClientCallTimeoutS));
    // Reached only when both the call and the load succeeded; an exception from either skips it.
    FAvailable = true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

bool TVqClientIntelligentLiveViewMgr::CopyPreset(const TGUID& preset_id, TPreset& preset) {
  IVqDataPtr document;
  {
    std::lock_guard<std::mutex> g(FLock);
    TVqIntelligentLiveViewPresets::TPresetPtr found = FPresets.GetPresetByID(preset_id);
    if (!found) return false;
    // TPreset cannot be copied, so the copy travels as a document. It is written under the lock,
    // and the caller's object is filled after the lock is released.
    document = found->SaveToVqData();
  }
  preset.LoadFromVqData(*document);
  return true;
}

void TVqClientIntelligentLiveViewMgr::CopyPresets(TVqIntelligentLiveViewPresets& presets) {
  IVqDataPtr document;
  {
    std::lock_guard<std::mutex> g(FLock);
    document = FPresets.SaveToVqData();
  }
  presets.LoadFromVqData(*document);
}

void TVqClientIntelligentLiveViewMgr::SetPresetList(const IVqDataPtr& data) {
  try {
    std::lock_guard<std::mutex> g(FLock);
    // If the call throws, LoadReply is never entered, which is why the collection stays as it was.
    LoadReply(CallRegisteredProc("SetPresetList", data, kClientCallTimeoutS));
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

int32_t TVqClientIntelligentLiveViewMgr::GetPresetCount() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FPresets.Presets().size());
}

TVqClientIntelligentLiveViewMgr::TPresetConstPtr TVqClientIntelligentLiveViewMgr::GetPresetByID(
    const TGUID& preset_id) {
  std::lock_guard<std::mutex> g(FLock);
  return FPresets.GetPresetByID(preset_id);
}

TVqClientIntelligentLiveViewMgr::TPresetConstPtr TVqClientIntelligentLiveViewMgr::GetPresetByIndex(int32_t index) {
  {
    std::lock_guard<std::mutex> g(FLock);
    const auto& presets = FPresets.Presets();
    // The negative test comes first because the cast would turn -1 into a huge position.
    if (index >= 0 && static_cast<size_t>(index) < presets.size()) return presets[static_cast<size_t>(index)];
  }
  throw EVqClientIntelligentLiveViewMgr("Index out of range (" + std::to_string(index) + ")");
}

}  // namespace vq
