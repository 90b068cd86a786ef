// sitesim's answers to the RTSP server: each user's password and the camera a stream name means
// for that user, the refusals by name, and the full-video-mode request.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/rights/security_types.h"
#include "sitesim/rtsp_users.h"

namespace vq::tools {
namespace {

// Makes the call the way a server hands it over, by component, procedure and a request document,
// and returns the answer untouched. HandleCall can give a null answer, so the caller has to test
// it before reading a field.
IVqDataPtr Query(const RtspUsers& users, const std::string& login, const std::string& suffix) {
  IVqDataPtr request = CreateVqData();
  request->WriteText("LoginName", login);
  request->WriteText("CameraSuffix", suffix);
  return users.HandleCall("SecurityManager", "QueryRTSPUser", request);
}

TEST(SitesimRtspUsers, AnswersFromUsersAndCameras) {
  RtspUsers users;
  users.AddUser("alice", "a-pass");
  users.AddUser("bob", "b-pass");
  users.AddCamera("front", "{CA3E0000-0000-4000-8000-000000000001}");
  // An entry prefixed with a user wins for that user: bob asking for "front" gets the camera
  // ending in 2, while alice, who has no such entry, gets the plain one ending in 1.
  users.AddCamera("bob/front", "{CA3E0000-0000-4000-8000-000000000002}");
  // Instead of a GUID, the words "masked" and "denied" make the name known but refused, each with
  // its own result.
  users.AddCamera("lobby", "masked");
  users.AddCamera("vault", "denied");
  struct Case {
    std::string login, suffix;
    bool valid;
    TVqRTSPUserQueryResult result;
    std::string password, camera;
  };
  for (const Case& c : {
           // Names match by exact case, so alice's "Front" is not found although "front" exists.
           Case{"alice", "front", true, uqrOk, "a-pass", "{CA3E0000-0000-4000-8000-000000000001}"},
           Case{"bob", "front", true, uqrOk, "b-pass", "{CA3E0000-0000-4000-8000-000000000002}"},
           Case{"carol", "front", false, uqrUserNotFound, "", ""},
           Case{"alice", "Front", false, uqrCameraNotFound, "", ""},
           Case{"alice", "lobby", false, uqrCameraHasPrivacyMask, "", ""},
           Case{"alice", "vault", false, uqrCameraDenied, "", ""},
       }) {
    IVqDataPtr answer = Query(users, c.login, c.suffix);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ReadBoolean("Valid"), c.valid) << c.login << "/" << c.suffix;
    EXPECT_EQ(answer->ReadEnumDef("Result", kRTSPUserQueryResultNames, -1), c.result) << c.login << "/" << c.suffix;
    EXPECT_EQ(answer->ReadText("Password"), c.password);
    // Refused rows hold an empty camera text, so there is no ID to compare.
    if (c.valid) {
      EXPECT_EQ(GUIDToString(answer->ReadGUID("CameraID")), c.camera);
    }
  }
  EXPECT_TRUE(users.HandleCall("CameraManager", "SetFullVideoMode", CreateVqData()));
  // A procedure that is not handled gives a null answer, not an exception.
  EXPECT_FALSE(users.HandleCall("CameraManager", "GetCameraList", CreateVqData()));
  EXPECT_THROW(users.AddCamera("x", "{not-a-guid}"), std::runtime_error);
  EXPECT_THROW(users.AddUser("", "p"), std::runtime_error);
}

}  // namespace
}  // namespace vq::tools
