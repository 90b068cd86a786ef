/*
 * Answers two procedure calls, one of them out of the maps that AddUser and AddCamera fill.
 * Entries are checked as they are added, so a query only has to look up the user, then the camera,
 * and turn the first miss or refusal into a result code. No lock guards the maps, so adding must
 * be over before calls come in from other threads.
 */
#include "sitesim/rtsp_users.h"

#include <stdexcept>

#include "core/guid.h"
#include "data/rights/security_types.h"

namespace vq::tools {

void RtspUsers::AddUser(const std::string& login, const std::string& password) {
  if (login.empty()) throw std::runtime_error("an RTSP user needs a login name");
  passwords_[login] = password;
}

void RtspUsers::AddCamera(const std::string& name, const std::string& value) {
  if (name.empty()) throw std::runtime_error("an RTSP camera needs a stream name");
  // This check lets QueryRTSPUser pass anything but the two words straight to StringToGUID.
  if (value != "denied" && value != "masked" && !TryStringToGUID(value))
    throw std::runtime_error("RTSP camera \"" + name + "\" is neither a braced GUID, denied nor masked: " + value);
  cameras_[name] = value;
}

IVqDataPtr RtspUsers::HandleCall(const std::string& component, const std::string& procedure,
                                 const IVqDataPtr& arguments) const {
  if (component == "SecurityManager" && procedure == "QueryRTSPUser") return QueryRTSPUser(arguments);
  if (component == "CameraManager" && procedure == "SetFullVideoMode") return CreateVqData();
  return nullptr;
}

IVqDataPtr RtspUsers::QueryRTSPUser(const IVqDataPtr& arguments) const {
  const std::string login = arguments ? arguments->ReadText("LoginName") : std::string();
  const std::string suffix = arguments ? arguments->ReadText("CameraSuffix") : std::string();
  IVqDataPtr answer = CreateVqData();
  // A refusal carries neither Password nor CameraID.
  const auto refuse = [&](TVqRTSPUserQueryResult result) {
    answer->WriteBoolean("Valid", false);
    answer->WriteEnum("Result", kRTSPUserQueryResultNames, result);
    return answer;
  };
  auto user = passwords_.find(login);
  if (user == passwords_.end()) return refuse(uqrUserNotFound);
  // For login guard and suffix front, guard/front is tried first and plain front only if that is
  // absent, so a personal "denied" wins over a plain GUID.
  auto camera = cameras_.find(login + "/" + suffix);
  if (camera == cameras_.end()) camera = cameras_.find(suffix);
  if (camera == cameras_.end()) return refuse(uqrCameraNotFound);
  if (camera->second == "denied") return refuse(uqrCameraDenied);
  if (camera->second == "masked") return refuse(uqrCameraHasPrivacyMask);
  answer->WriteBoolean("Valid", true);
  answer->WriteText("Password", user->second);
  answer->WriteGUID("CameraID", StringToGUID(camera->second));
  answer->WriteEnum("Result", kRTSPUserQueryResultNames, uqrOk);
  return answer;
}

}  // namespace vq::tools
