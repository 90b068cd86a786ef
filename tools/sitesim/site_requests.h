// The requests a site server answers on its "SiteManager" sessions. Fixtures come first, so a
// test can replace any answer, even the join's; then the built-in answers:
//   "PingTime"           the request's document with ServerTime (now, UTC) written into it
//   "ClientJoinRequest"  the site information (site_description.h)
//   "CallRegisteredProc" / "CallRegisteredProcLocal" {ComponentID, ProcName, Data, Timeout}:
//                        the fixture "<ComponentID>.<ProcName>@<login name>" (one user's
//                        answer), else "<ComponentID>.<ProcName>", else the built-in
//                        "SiteManager"."GetSiteInfo", "SiteManager"."GetServersNetworkAddress",
//                        "DomainManager"."GetSites" and "SiteSim"."Filler" {Size}: {Filler: Size
//                        zero bytes}; an empty document for the lists a client's managers load
//                        at every login (files, detectors, partitions,
//                        actions, detector sounds, I/O sub-devices, monitors, plate groups,
//                        audio sources, presets, clips, maps); "EventMonitoringManager"."StartEventMonitoringTCP" and
//                        "StopEventMonitoringTCP" (event_source.h); "VideoMonitoringManager"'s
//                        procedures and "CameraManager"."GetCameraList"/"SetPTZCommand" of
//                        the configured cameras (video_source.h, camera_site.h); "SecurityManager"."QueryRTSPUser" and
//                        "CameraManager"."SetFullVideoMode" (rtsp_users.h); a call whose Data holds "__Compressions" ["ZLib"] is
//                        answered compressed ({"__Compression": "ZLib", "Data": zlib bytes})
//   "SiteSimControl"     {Action: "StopServer" | "StartServer" | "RestartServer", Server: index}, when the site
//                        was started with control requests allowed; {Action: "SendEvent", Server: index
//                        (none: every running server), Count (default 1), Event: item values}
//                        sends events to the subscribed streams, sets their detector's state in
//                        the server's detector list (alarm_site.h) and answers {Sent: datagrams,
//                        Withheld: datagrams a stream's user had no right to (event_rights.h)};
//                        {Action: "CutCamera", Camera, Cut (default true)} stops (or resumes) a
//                        camera's frames with its links up; {Action: "StopCamera", Camera} sends
//                        the server's stop command to the camera's streams and answers {Sent};
//                        {Action: "MoveCamera", Camera, Server: index} makes another server record it
//   anything else        EVqSite "Unknown command (%s)." (code 0xF000A) naming the command, or
//                        "<ComponentID>.<ProcName>" for a call nobody answers
#pragma once

#include <functional>
#include <memory>

#include "comm/session/session_intf.h"
#include "sitesim/fixture_store.h"
#include "sitesim/site_description.h"

namespace vq::tools {

class RequestLog;

// What one server of a site adds to the answers: its place in the site, the site's request
// log and the control of the site's servers (null: control requests are unknown commands).
struct SiteRequestHooks {
  int server_index = 0;
  std::shared_ptr<RequestLog> log;
  std::function<void(const IVqRequestPtr& request)> control;
  // Further requests of the server's own parts (notifications); true when answered.
  std::function<bool(const IVqRequestPtr& request)> extra;
  // Further registered procedures of the server's own parts (events): the answer, or null
  // when the procedure is not theirs. `arguments` is the call's "Data".
  std::function<IVqDataPtr(const IVqRequestPtr& request, const std::string& component, const std::string& procedure,
                            const IVqDataPtr& arguments)>
      call;
};

class SiteRequestHandler {
 public:
  // The identity is read at every request, so the port can be filled in after the start.
  SiteRequestHandler(const FixtureStore& fixtures, std::function<SiteIdentity()> identity, SiteRequestHooks hooks = {})
      : fixtures_(fixtures), identity_(std::move(identity)), hooks_(std::move(hooks)) {}

  // Answers the request on the calling thread, or raises: the session layer sends the
  // exception back as the request's error answer.
  void Handle(const IVqRequestPtr& request) const;
  SiteIdentity Identity() const { return identity_(); }

 private:
  // Sends the fixture of the key (a document or an error); false when there is none.
  bool AnswerFromFixture(const IVqRequestPtr& request, const std::string& key) const;
  IVqDataPtr CallBuiltIn(const IVqRequestPtr& request, const std::string& component, const std::string& procedure,
                         const IVqDataPtr& data) const;
  void HandleCall(const IVqRequestPtr& request, const IVqDataPtr& data) const;

  const FixtureStore& fixtures_;
  std::function<SiteIdentity()> identity_;
  SiteRequestHooks hooks_;
};

}  // namespace vq::tools
