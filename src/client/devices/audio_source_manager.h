// The "AudioSourceManager" component: the site's audio sources by source ID, loaded when the
// site connects and again after every device-list refresh, reloaded in place (a record keeps
// its identity and its class while its source exists), and the caller's new configuration
// passed to the server.
//
// The list has one lock. A refresh fetches outside it and then holds it across the removal
// and update passes; every reader holds it for its whole pass.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/devices/audio_source.h"
#include "client/devices/device_manager.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientAudioSourceManager, EVqClientSiteComponent);

class TVqClientAudioSourceManager final : public TVqClientSubDeviceManager {
 public:
  static constexpr const char* kComponentID = "AudioSourceManager";
  // A record costs some kilobytes while its document entry may cost a few bytes: a list longer
  // than this is refused whole, so a hostile answer cannot make the manager swell.
  static constexpr size_t kMaxAudioSources = 16384;

  using TVqClientSubDeviceManager::TVqClientSubDeviceManager;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientAudioSourceManager"; }
  // Adds "AudioSources": per source (named by its braced ID) its own debug document.
  IVqDataPtr GetDebugData() override;
  void OnSiteConnect() override;
  // Empties the list, then ends the device-list subscription.
  void OnSiteDisconnect() override;
  void OnDeviceListRefresh() override;

  IVqAudioSourcePtr GetAudioSource(const TGUID& audio_source_id);
  // EVqClientAudioSourceManager "Invalid AudioSourceID." for an unknown ID.
  IVqAudioSourcePtr GetVerifiedAudioSource(const TGUID& audio_source_id);
  // Empty for an unknown ID.
  std::string GetAudioSourceName(const TGUID& audio_source_id);
  // Snapshots in source-ID order.
  std::vector<IVqAudioSourcePtr> GetAudioSources();
  std::vector<IVqAudioSourcePtr> GetAudioSourcesByDeviceID(const TGUID& device_id);
  // Enabled sources bound to no camera.
  std::vector<IVqAudioSourcePtr> GetEnabledGlobalAudioSources();
  int32_t GetAudioSourceCount();

  // "SetAudioSources" (compressed) with the caller's document; then, when asked, a refresh. A
  // failing call reaches the caller and nothing is refreshed.
  void SetAudioSources(const IVqDataPtr& data, bool refresh_audio_sources);
  // "GetAudioSourceList" (compressed) applied to the list; nothing on a virtual site. A failing
  // call, or EVqClientAudioSourceManager for more than kMaxAudioSources sources, reaches the
  // caller with the list unchanged.
  void RefreshAudioSourceList();

 private:
  template <class Pred>
  std::vector<IVqAudioSourcePtr> Select(Pred&& pred);

  std::mutex FLock;
  std::map<TGUID, IVqAudioSourcePtr> FAudioSources;  // ordered by the ID's 16 bytes
};

}  // namespace vq
