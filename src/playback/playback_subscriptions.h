// What a playback plays: the cameras, detectors and audio sources subscribed to it, each a
// sub-device of one site with the read event that receives its playback events, whether each is
// switched on, motion-info switches, and the picture query that works by switching sub-devices.
// A subscription makes the site item of its site when it is the site's first and frees it with
// the site's last. A change to the subscriptions stops playback around it and plays on after as
// before (also when the change fails).
//
// Ownership: owned by the engine; it reads and changes the engine's site registry and sound and
//   reads its settings, which outlive it, and drives the engine's transport through TTransport.
// Threading: every call on the engine's thread; a synchronous add or removal waits on the
//   site's servers.
// Failures: a site that cannot be reached is logged and the subscription left out; what a
//   server raises while a sub-device is switched or a motion info set reaches the caller, after
//   playback went on as before.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_settings.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_sound.h"

namespace vq {

class TVqPlaybackSubscriptions {
 public:
  // The engine's transport as the subscriptions drive it; each on the engine's thread.
  struct TTransport {
    // Stops (as asked), runs change, then (with resume) plays on as before, also when change raises.
    std::function<void(bool resume, const std::function<void()>& change)> AroundStop;
    // Stops for an operation, runs change, then plays on in the direction it played, also when
    // change raises.
    std::function<void(const std::function<void()>& change)> AroundOperation;
    // Locates every sub-device at the current time.
    std::function<void()> Relocate;
    // Stops playback when no site has a server with a session.
    std::function<void()> CheckDisconnected;
  };

  TVqPlaybackSubscriptions(IVqPlaybackEngine& engine, TTransport transport, TVqPlaybackSiteRegistry& sites,
                           TVqPlaybackSound& sound, const TVqPlaybackSettings& settings)
      : FEngine(engine), FTransport(std::move(transport)), FSites(sites), FSound(sound), FSettings(settings) {}

  // A camera of a site the connection manager does not know is ignored. With add_async the
  // servers are asked on the helper thread and playback stays stopped.
  void SubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                  const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  void UnSubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, bool remove_async);
  void SubscribeDetector(const TGUID& site_id, const TGUID& detector_id, const TVqPlaybackStreamReadEvent& on_read);
  void UnSubscribeDetector(const TGUID& site_id, const TGUID& detector_id);
  // The audio seam: the source's fragments reach on_read (and the audio player, when there is one).
  void SubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id,
                            const TVqPlaybackStreamReadEvent& on_read);
  void UnSubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id);
  int32_t GetAudioCount() const { return FSound.SourceCount(); }

  bool IsSubdeviceSubscribled(const TGUID& subdevice_id) const { return FSites.IsSubscribed(subdevice_id); }
  std::vector<TGUID> GetVideoSubDeviceIDs() const;
  bool HasSite(const TGUID& site_id) const { return FSites.Has(site_id); }
  void SetDeviceStatus(const TGUID& subdevice_id, bool enabled, bool relocate, bool clear_cache);
  bool GetDeviceStatus(const TGUID& subdevice_id) const { return FSites.DeviceEnabled(subdevice_id); }
  void SetMotionInfo(const TGUID& subdevice_id, const TGUID& site_id, const TGUID& detector_id, bool state,
                     bool control);
  // The camera's recorded picture at target, from the server that has the latest one at or
  // before it; every other sub-device is switched off meanwhile. Null when none has one.
  IVqVideoFramePtr GetImageByTime(const TGUID& camera_id, TUTCTime target);

 private:
  bool Subscribe(const std::string& category, const TGUID& site_id, const TGUID& subdevice_id,
                 const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  void Unsubscribe(const TGUID& site_id, const TGUID& subdevice_id, bool remove_async);

  IVqPlaybackEngine& FEngine;
  const TTransport FTransport;
  TVqPlaybackSiteRegistry& FSites;
  TVqPlaybackSound& FSound;
  const TVqPlaybackSettings& FSettings;
};

}  // namespace vq
