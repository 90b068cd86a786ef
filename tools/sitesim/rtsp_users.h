// What the simulated site tells the gateway's RTSP server: each user's RTSP password and the
// camera a stream name (the URL suffix) means for that user, from the configuration file:
//
//   [rtsp_users]             RTSP passwords of users of [users] (test material, in clear)
//   demo = demo-rtsp
//   [rtsp_cameras]           stream names; "<login>/<name>" is one user's own meaning, which
//   front = {GUID}           wins over the plain name; "denied" and "masked" answer that the
//   guard/front = {GUID}     camera is denied or has a privacy mask the user may not see
//   guard/back = masked
//
// "SecurityManager"."QueryRTSPUser" {LoginName, CameraSuffix} is answered {Valid, Password,
// CameraID, Result} with Result one of the TVqRTSPUserQueryResult names; "CameraManager".
// "SetFullVideoMode" {HostID, CameraID, Enabled} is answered empty (the request log keeps it).
#pragma once

#include <map>
#include <string>

#include "data/vq_data.h"

namespace vq::tools {

class RtspUsers {
 public:
  // Raise std::runtime_error naming the entry when it cannot be used.
  void AddUser(const std::string& login, const std::string& password);
  void AddCamera(const std::string& name, const std::string& value);

  // The answer of one of the two procedures above, or null when the call is not one of them.
  IVqDataPtr HandleCall(const std::string& component, const std::string& procedure,
                        const IVqDataPtr& arguments) const;

 private:
  IVqDataPtr QueryRTSPUser(const IVqDataPtr& arguments) const;

  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::string> cameras_;  // name or login/name -> GUID text, "denied", "masked"
};

}  // namespace vq::tools
