// The seam every relay of the gateway plugs into. A component (live video, events, alarms,
// event queries, push, playback) is made for one gateway client by a factory registered under
// its component ID in the dispatch table (gateway_dispatch.h), and sees the gateway through two
// contexts: the service's (the parts made once per run and shared by every client: push
// manager, local storage, communication manager, the phones' stream writer) and its client's
// (the client's site connection and connection manager, its user, its client type, its
// cameras and the communication manager's own host ID). Adding a component is one file pair
// and one line in gateway_components.cpp; neither the table nor the client class changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/guid.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "gateway/gateway_cameras.h"
#include "site/connection_manager.h"
#include "site/site_connection_intf.h"
#include "site/stream/stream_writer.h"

namespace vq {

class IVqCommunication;
class IVqGatewayPushMessageManager;
class TVqConfig;

// What a component may use of the gateway service that runs its client. Every method may be
// called from any thread. A part is null while the service runs without it (push off, no
// state folder) and outside its run (the RTSP server's own client has none); a component asks
// again on each use rather than keeping what it got. Outlives every component made with it.
class IVqGatewayServiceContext {
 public:
  virtual ~IVqGatewayServiceContext() = default;
  // The push manager; null while the gateway runs without push.
  virtual std::shared_ptr<IVqGatewayPushMessageManager> GetPushManager() const = 0;
  // What the gateway keeps between runs ("GatewayLocalConfig.vqe"); valid during the call that
  // got it, never to be kept.
  virtual TVqConfig* GetLocalStorage() const = 0;
  virtual std::shared_ptr<IVqCommunication> GetCommunication() const = 0;
  // The phones' "Stream" sessions; null when the gateway serves none.
  virtual IVqStreamWriterPtr GetStreamWriter() const = 0;
  // Whether the process has too few descriptors left for a new watch's site links, which would
  // fail to open; false outside the service's run.
  virtual bool WatchFindsNoDescriptors() const { return false; }
};

// What a component may use of its client. Every method may be called from any thread. The
// context outlives every component made with it (the client holds its components, and every
// call holds the client), so a component may keep it by reference.
class IVqGatewayComponentContext {
 public:
  virtual ~IVqGatewayComponentContext() = default;
  // The client's site login; null while not connected (before Connect, after Disconnect).
  virtual IVqSiteConnectionPtr GetSiteConnection() const = 0;
  virtual IVqConnectionManagerPtr GetConnectionManager() const = 0;
  virtual TGUID GetUserID() const = 0;
  virtual TGUID GetLoginID() const = 0;
  virtual std::string GetLoginName() const = 0;
  // The password the user logged in with. Only a component that logs in to the site as the
  // user on its own (push notifications) reads it; every other one works through the client's
  // own site login. Never logged, never written into a reply.
  virtual TPasswordWithText GetPassword() const = 0;
  virtual TVqClientType GetClientType() const = 0;
  // The gateway as the phones know it: its own site and server for this run.
  virtual TGUID GetOwnSiteID() const = 0;
  virtual TGUID GetOwnServerID() const = 0;
  // The host ID of the gateway's communication manager. The site sees it on the gateway's
  // links only without mobile emulation: an emulating manager shows a new one per link.
  virtual TGUID GetLocalHostID() const = 0;
  // The cameras as this client listed them, and their "CameraManager" calls.
  virtual IVqGatewayCameras& GetCameras() = 0;
  // The masks of the privacy zones this user may not see (for every consumer of video).
  virtual IVqGetCameraPrivacyZones& GetCameraPrivacyZones() = 0;
  // The camera's recording server as last listed, or the null GUID.
  virtual TGUID GetCameraServerID(const TGUID& camera_id) const = 0;
  // The phone's own login at the gateway (null before its "SiteManager" session): what the
  // component opens the phone's streams for (IVqStreamWriter::OpenFrameSink), so it can feed no
  // stream of another phone.
  virtual IVqLoginPtr GetPhoneLogin() const = 0;
  // Ends the client once the reply of the current call has gone out ("KickUsers").
  virtual void EndClientAfterReply() = 0;
};

// One component of one client. Calls may run at once on several threads, and Stop may run
// while calls are in flight (the caller holds the component for the call's length).
class IVqGatewayComponent {
 public:
  virtual ~IVqGatewayComponent() = default;
  // One call routed here by the dispatch table; null means no document. The time-out is the
  // phone's (clamped), or the route's own when the phone gave none.
  //
  // A raise is the call's answer: the phone gets it as an error document (its class, and its
  // text only when the exception lets a peer read it: a coded error of the system, or a
  // refusal of the site relayed as it came; any other text becomes the generic internal
  // failure). The client stays logged in and its other calls go on; the component is not
  // stopped. So raise what the phone should read, and never put a secret in the message.
  //
  // Only a component registered with its procedures' names is called here; one registered
  // with a handler for each procedure (RegisterProcs) gets its calls there, under the same
  // contract.
  virtual IVqDataPtr ProcessCall(const std::string& /*proc_name*/, const IVqDataPtr& /*data*/,
                                 int32_t /*timeout_s*/) {
    return nullptr;
  }
  // Ends what the component runs (streams, subscriptions) while the site login still stands.
  // Later calls are not routed to it; a second Stop does nothing. Must not raise: it runs in
  // the client's disconnect, which stops every other component after it and then ends the
  // site login whatever happened (a raise is only logged there, and what it left running
  // leaks until the site drops it).
  virtual void Stop() {}
};
using IVqGatewayComponentPtr = std::shared_ptr<IVqGatewayComponent>;

}  // namespace vq
