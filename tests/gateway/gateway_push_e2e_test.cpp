// Push notifications end to end with real processes: the gateway between sitesim and the
// command-line phone, the push service stand-in on HTTPS. A phone registers two devices and
// leaves; the site's alarms reach the stand-in as one message per device with the account's
// Bearer token; the per-device filter holds back what is too close to the last alarm; an
// "UNREGISTERED" answer removes its device for good, a 401 fetches a new token; after a
// restart the gateway logs the stored account in again and the alarms keep coming. The
// gateway's log shows no access token and no device token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/push_service_standin.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::CountText;
using testing::Eventually;
using testing::HasText;
using testing::ProcessResult;
using testing::ScratchPath;
namespace fs = std::filesystem;

const std::string kGatewayPushE2eFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
// Tokens as long as the push service's, so that a log line showing one whole would be seen.
const std::string kAndroidToken = "fcm-android-token-0123456789abcdef0123456789";
const std::string kIOSToken = "fcm-ios-token-fedcba9876543210fedcba98765432";
const TGUID kCameraDemoMayNotSee = *TryStringToGUID("{5A17E000-0000-4000-8000-0000000006C1}");

class GatewayPushE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    StartSite({.config = SiteIni(), .args = {"--servers", "1", "--control"}, .tls = true});
    fs::create_directories(state_);
    files_.push_back(state_);
    StartGateway({.tls = true,
                  .ini = "[Push]\nServiceAccountFile = " + standin_.AccountFile() + "\n",
                  .args = {"--state", state_}});
    ASSERT_NE(port_, 0);
  }

  // The site's configuration; a fixture that needs another site writes its own.
  virtual std::string SiteIni() { return kGatewayPushE2eFixtures + "site.ini"; }

  // The phone: one call through the gateway under the user "demo", then it leaves.
  ProcessResult Phone(const std::string& proc, const std::string& document) {
    return RunPhone("demo", "demo", {"--join", "--call", "PushMessageManager." + proc}, "# VqData\n" + document);
  }

  // The site sends one alarm of `code` on every event stream (sitesim's control request).
  void SiteAlarm(int code) {
    const IVqDataPtr answer = SiteEvent(code, "Gate forced", TGUID{});
    ASSERT_TRUE(answer);
    EXPECT_GE(answer->ReadInteger("Sent"), 1);
  }

  // One event of `code` with `text`, of the camera `source` when it is not null; the site's
  // answer counts the streams it was sent on and those it was withheld from.
  IVqDataPtr SiteEvent(int code, const std::string& text, const TGUID& source) {
    IVqDataPtr event = CreateVqData();
    event->WriteInteger("EventCode", code);
    event->WriteText("MessageText", text);
    if (!source.IsNull()) event->WriteGUID("SourceID", source);
    event->WriteString("DetectorEventType", "detSignal");
    event->WriteString("EventCategory", "ecNormal");
    event->WriteString("EventType", "etAlarm");
    event->WriteText("DetectorName", "Gate");
    event->WriteString("DetectorClassName", "AlarmDetectorIO");
    return SendSiteEvent(event);
  }

  // The messages the stand-in took for one device token, in order.
  std::vector<nlohmann::json> SendsTo(const std::string& token) const {
    std::vector<nlohmann::json> out;
    for (const auto& send : standin_.Requests("messages:send")) {
      nlohmann::json body = nlohmann::json::parse(send["body"].get<std::string>(), nullptr, false);
      if (!body.is_discarded() && body["message"]["token"] == token) out.push_back(send);
    }
    return out;
  }

  testing::PushServiceStandIn standin_;
  const std::string state_ = ScratchPath("push_gateway_state");
};

TEST_F(GatewayPushE2E, AlarmsReachEveryDeviceWhileThePhoneIsAwayAndAfterARestart) {
  // A subscription naming no device is refused with a text the phone can show.
  const ProcessResult no_token = Phone("SubscribePushMessages", "Text \"ConnectionID\" = \"inst-1\"\n");
  EXPECT_EQ(no_token.exit_code, 1);
  EXPECT_TRUE(HasText(no_token.out + no_token.err, "Invalid parameter")) << no_token.out << no_token.err;
  // Android: every alarm (threshold 0); iOS: the default 60 s per detector and code.
  const ProcessResult android = Phone("SubscribePushMessages", "Text \"DeviceToken\" = \"" + kAndroidToken +
                                                                   "\"\nText \"ConnectionID\" = \"inst-1\"\n"
                                                                   "Text \"DeviceType\" = \"android\"\n"
                                                                   "VqData \"Settings\" {\n"
                                                                   "  Integer \"EventFilterThresholdMs\" = 0\n}\n");
  ASSERT_EQ(android.exit_code, 0) << android.out << android.err;
  EXPECT_TRUE(HasText(android.out, "Boolean \"success\" = True")) << android.out;
  const ProcessResult ios = Phone("SubscribePushMessages", "Text \"DeviceToken\" = \"" + kIOSToken +
                                                               "\"\nText \"ConnectionID\" = \"inst-2\"\n"
                                                               "Text \"DeviceType\" = \"iOS\"\n");
  ASSERT_EQ(ios.exit_code, 0) << ios.out << ios.err;
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "events started on stream"); })) << site_->Output();

  // The phone is gone; the account's own site login still hears the alarms.
  SiteAlarm(4);
  ASSERT_TRUE(Eventually([&] { return SendsTo(kIOSToken).size() >= 1 && SendsTo(kAndroidToken).size() >= 1; }));
  const nlohmann::json first = SendsTo(kAndroidToken)[0];
  EXPECT_EQ(first["auth"].get<std::string>().rfind("Bearer ya29.standin-", 0), 0u);
  EXPECT_EQ(first["status"], 200);
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(first["body"].get<std::string>());
  const nlohmann::ordered_json& data = body["message"]["data"];
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"login_name", "connection_id", "event_time", "camera_id", "detector_id",
                                            "title", "body"}));
  EXPECT_EQ(data["login_name"], "demo");
  EXPECT_EQ(data["connection_id"], "inst-1");
  EXPECT_EQ(data["title"], "Gate");
  EXPECT_EQ(data["body"].get<std::string>().rfind("Gate forced", 0), 0u) << data["body"];
  EXPECT_EQ(data["camera_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["message"]["token"], kAndroidToken);
  EXPECT_FALSE(body["message"].contains("notification"));
  EXPECT_EQ(body["message"]["apns"]["headers"]["apns-priority"], "5");
  const nlohmann::json ios_body = nlohmann::json::parse(SendsTo(kIOSToken)[0]["body"].get<std::string>());
  EXPECT_EQ(ios_body["message"]["notification"]["title"], "Gate");
  EXPECT_FALSE(ios_body["message"]["data"].contains("title"));
  EXPECT_EQ(ios_body["message"]["data"]["connection_id"], "inst-2");

  // The second alarm of the code passes on both (its first recorded time); the third is held
  // back on iOS only; an alarm of a new code passes on both again.
  SiteAlarm(4);
  SiteAlarm(4);
  SiteAlarm(5);
  ASSERT_TRUE(Eventually([&] { return SendsTo(kIOSToken).size() >= 3 && SendsTo(kAndroidToken).size() >= 4; }));
  EXPECT_EQ(SendsTo(kIOSToken).size(), 3u);
  EXPECT_EQ(standin_.Requests("/token").size(), 1u);

  // The push service no longer knows the iOS token: that device goes, the other stays.
  standin_.SetControl({{"errors", {{kIOSToken, {{404, "UNREGISTERED"}}}}}});
  SiteAlarm(6);
  // Removed once the registry logged its connections after the report.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = GatewayLog();
    const size_t at = log.find("Deliver failed (not registered)");
    return at != std::string::npos && log.find("[PM] Connections:", at) != std::string::npos;
  }));
  // A 401 makes the sender fetch a new token and send again.
  standin_.SetControl({{"unauthorized_once", true}});
  SiteAlarm(7);
  ASSERT_TRUE(Eventually([&] { return SendsTo(kAndroidToken).size() >= 7; })) << SendsTo(kAndroidToken).size();
  const auto android_sends = SendsTo(kAndroidToken);
  EXPECT_EQ(android_sends[5]["status"], 401);
  EXPECT_EQ(android_sends[6]["status"], 200);
  EXPECT_EQ(standin_.Requests("/token").size(), 2u);
  EXPECT_EQ(SendsTo(kIOSToken).size(), 4u);  // the 404 was its last

  // A restart: the stored account logs in again and its remaining device gets the alarms.
  const size_t streams = CountText(site_->Output(), "events started on stream");
  StopGateway();
  StartGateway();
  ASSERT_TRUE(Eventually([&] { return CountText(site_->Output(), "events started on stream") > streams; }));
  SiteAlarm(8);
  ASSERT_TRUE(Eventually([&] { return SendsTo(kAndroidToken).size() >= 8; }));
  EXPECT_EQ(SendsTo(kIOSToken).size(), 4u);

  // Unsubscribing the last device ends the account.
  const ProcessResult gone = Phone("UnsubscribePushMessages", "Text \"DeviceToken\" = \"" + kAndroidToken +
                                                                  "\"\nText \"ConnectionID\" = \"inst-1\"\n"
                                                                  "Text \"DeviceType\" = \"ANDROID\"\n");
  EXPECT_TRUE(HasText(gone.out, "Boolean \"success\" = True")) << gone.out << gone.err;
  const std::string log = GatewayLog();
  for (const std::string& secret : {kAndroidToken, kIOSToken, std::string("ya29.standin-")}) {
    EXPECT_FALSE(HasText(log, secret)) << secret;
  }
}

TEST_F(GatewayPushE2E, WithoutAnAccountFileTheGatewayRunsWithoutPush) {
  // A phone of a gateway with push told of it in the join reply's features.
  const ProcessResult joined_on = RunPhone("demo", "demo", {"--request", "ClientJoinRequest"});
  ASSERT_EQ(joined_on.exit_code, 0) << joined_on.out << joined_on.err;
  EXPECT_TRUE(HasText(joined_on.out, "\"PushMessages\"")) << joined_on.out;
  StopGateway();
  // The account setting names a missing file now (a key given twice counts with its first value).
  std::string ini = testing::ReadTextFile(ini_);
  const size_t account = ini.find(standin_.AccountFile());
  ASSERT_NE(account, std::string::npos) << ini;
  ini.replace(account, standin_.AccountFile().size(), state_ + "/missing.json");
  std::ofstream(ini_) << ini;
  StartGateway();
  // Not told of push, which it cannot deliver: the rest of the features stay.
  const ProcessResult joined_off = RunPhone("demo", "demo", {"--request", "ClientJoinRequest"});
  ASSERT_EQ(joined_off.exit_code, 0) << joined_off.out << joined_off.err;
  EXPECT_FALSE(HasText(joined_off.out, "PushMessages")) << joined_off.out;
  EXPECT_TRUE(HasText(joined_off.out, "\"PrivacyZone\"")) << joined_off.out;
  // Answered as a procedure the gateway does not serve: no document, so no "success".
  for (const char* proc : {"SubscribePushMessages", "UnsubscribePushMessages", "UpdateSettings"}) {
    const ProcessResult answer = Phone(proc, "Text \"DeviceToken\" = \"t\"\nText \"ConnectionID\" = \"c\"\n");
    EXPECT_EQ(answer.exit_code, 0) << proc << answer.out << answer.err;
    EXPECT_FALSE(HasText(answer.out + answer.err, "success")) << proc << answer.out;
    EXPECT_FALSE(HasText(answer.out + answer.err, "not available")) << proc << answer.out << answer.err;
  }
  EXPECT_EQ(CountText(GatewayLog(), "[PM] Push notifications are off: push service account file"), 1u) << GatewayLog();
}

// An operator who meant push to work learns at start, on standard error (the journal under
// systemd), which file was refused and why; one who configured none is told that push is off.
TEST_F(GatewayPushE2E, ARefusedAccountFileIsNamedWithTheReasonOnStandardError) {
  StopGateway();
  const std::string readable = state_ + "/readable.json", broken = state_ + "/broken.json";
  fs::copy_file(standin_.AccountFile(), readable);
  fs::permissions(readable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  std::ofstream(broken) << "{\"client_email\": 5}";
  fs::permissions(broken, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string setting;  // the [Push] section's line
    std::string told;
  } cases[] = {
      {"ServiceAccountFile = " + state_ + "/missing.json",
       "Push notifications are off: push service account file " + state_ +
           "/missing.json cannot be read: No such file or directory"},
      {"ServiceAccountFile = " + readable, "Push notifications are off: push service account file " + readable +
                                               " may be read by other users; it holds a private key (chmod 600 it)"},
      {"ServiceAccountFile = " + broken, "Push notifications are off: push service account"},
      {"", "No push service account is configured ([Push] ServiceAccountFile): push notifications are off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::ofstream(ini_) << "[Options]\nPort = 0\n[Servers]\nfirst = 127.0.0.1:" << site_->Port(0) << "\n[Push]\n"
                        << c.setting << "\n";
    StartGateway();
    gateway_->Stop();
    const std::string err = gateway_->Stderr();
    gateway_.reset();
    EXPECT_TRUE(HasText(err, "gateway: [PM] " + c.told)) << err;
    EXPECT_TRUE(HasText(GatewayLog(), "[PM] " + c.told)) << GatewayLog();
    const size_t file = c.setting.find('/');
    if (file != std::string::npos) {
      EXPECT_TRUE(HasText(err, c.setting.substr(file))) << err;
    }
  }
}

// The guide's line for a gateway without systemd ("--config F --state D --log F"), run as an
// unprivileged user from a program folder it cannot write: what a phone subscribes is kept in
// the state folder, keys and all, and a restarted gateway still pushes to it.
TEST_F(GatewayPushE2E, WithoutSystemdAnUnprivilegedGatewayKeepsASubscriptionAcrossARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to run the gateway as";
  const std::optional<std::string> setpriv = testing::FindOnPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to switch users";
  StopGateway();
  const uid_t user = 65534;  // nobody
  const fs::path root = ScratchPath("unprivileged_root");
  files_.push_back(root.string());
  auto folder = [](const fs::path& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  folder(root, 0, 0755);
  const fs::path bin = root / "opt/bin", state = root / "home/gw/state", logs = root / "home/gw/log";
  folder(bin, 0, 0755);
  std::error_code linked;
  fs::create_hard_link(kBin + "gateway", bin / "corvane-gateway", linked);  // the same program, without a copy
  if (linked) fs::copy_file(kBin + "gateway", bin / "corvane-gateway");
  folder(root / "home/gw", user, 0755);
  folder(state, user, 0700);
  folder(logs, user, 0755);
  const fs::path account = root / "home/gw/push-account.json", config = root / "CorvaneGateway.ini";
  // The account and the CA it names where the user may read them (the test's own are root's).
  nlohmann::json account_json = nlohmann::json::parse(testing::ReadTextFile(standin_.AccountFile()));
  const fs::path ca = root / "home/gw/ca.pem";
  fs::copy_file(account_json["ca_file"].get<std::string>(), ca);
  ::chmod(ca.c_str(), 0644);
  account_json["ca_file"] = ca.string();
  std::ofstream(account) << account_json.dump(2);
  ASSERT_EQ(::chown(account.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(account.c_str(), 0600), 0);
  std::ofstream(config) << "[Options]\nPort = 0\n[Servers]\nfirst = " << site_->Address(0)
                        << "\n[TLS]\nLevel = off\n[Push]\nServiceAccountFile = " << account.string() << "\n";
  const std::vector<std::string> command = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                            "--clear-groups", "--", (bin / "corvane-gateway").string(), "--config",
                                            config.string(),   "--state", state.string(), "--log",
                                            (logs / "gateway.log").string()};
  testing::ProcessOptions options;
  options.env["HOME"] = "/";
  const std::string log_file = (logs / "gateway0.log").string();
  // Started, the port it listens on; 0 (and a failure) when it ended first.
  auto start = [&](std::unique_ptr<testing::ChildProcess>& gateway) {
    gateway = std::make_unique<testing::ChildProcess>(*setpriv, command, options);
    const std::string marker = "gateway: listening on port ";
    EXPECT_TRUE(Eventually([&] {
      return HasText(gateway->Stdout(), marker) || gateway->Wait(std::chrono::milliseconds(0)).has_value();
    }));
    const std::string out = gateway->Stdout();
    const size_t at = out.find(marker);
    EXPECT_NE(at, std::string::npos) << out << gateway->Stderr() << testing::ReadTextFile(log_file);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
  };
  auto stop = [&](std::unique_ptr<testing::ChildProcess>& gateway) {
    gateway->Signal(SIGTERM);
    EXPECT_EQ(gateway->Wait(std::chrono::seconds(60)), std::optional<int>(0)) << gateway->Stderr();
    testing::ExpectNoSanitizerReport(gateway->Stderr());
  };

  std::unique_ptr<testing::ChildProcess> gateway;
  int port = start(gateway);
  ASSERT_NE(port, 0);
  const ProcessResult subscribed =
      RunPhone("demo", "demo",
               {"--join", "--call", "PushMessageManager.SubscribePushMessages"},
               "# VqData\nText \"DeviceToken\" = \"" + kAndroidToken +
                   "\"\nText \"ConnectionID\" = \"inst-1\"\nText \"DeviceType\" = \"android\"\n"
                   "VqData \"Settings\" {\n  Integer \"EventFilterThresholdMs\" = 0\n}\n",
               port);
  ASSERT_EQ(subscribed.exit_code, 0) << subscribed.out << subscribed.err;
  EXPECT_TRUE(HasText(subscribed.out, "Boolean \"success\" = True")) << subscribed.out;
  stop(gateway);
  EXPECT_TRUE(HasText(testing::ReadTextFile(log_file), "Keys folder " + (state / "keys").string() +
                                                           " (from the state folder)"))
      << testing::ReadTextFile(log_file);
  EXPECT_FALSE(HasText(testing::ReadTextFile(log_file), "Cannot create keys folder")) << testing::ReadTextFile(log_file);
  EXPECT_TRUE(fs::exists(state / "keys/document-rsa2048.key"));
  EXPECT_FALSE(fs::exists(bin / "keys"));

  // Restarted: the stored account logs in to the site again, and the site's alarm reaches the
  // device the phone subscribed before the restart.
  const size_t streams = CountText(site_->Output(), "events started on stream");
  port = start(gateway);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Eventually([&] { return CountText(site_->Output(), "events started on stream") > streams; }))
      << site_->Output() << testing::ReadTextFile(log_file);
  SiteAlarm(4);
  EXPECT_TRUE(Eventually([&] { return SendsTo(kAndroidToken).size() >= 1; })) << testing::ReadTextFile(log_file);
  stop(gateway);
}

// A site whose user "demo" has no right to one camera: the site withholds that camera's events
// from demo's logins, the push account's own among them.
class GatewayPushRightsE2E : public GatewayPushE2E {
 protected:
  std::string SiteIni() override {
    site_ini_ = ScratchPath("push_rights_site") + ".ini";
    std::ifstream in(kGatewayPushE2eFixtures + "site.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string relative = "fixtures = site";
    const size_t at = text.find(relative);
    if (at != std::string::npos) text.replace(at, relative.size(), "fixtures = " + kGatewayPushE2eFixtures + "site");
    std::ofstream(site_ini_) << text << "\n[denied_cameras]\ndemo = " << GUIDToString(kCameraDemoMayNotSee) << "\n";
    return site_ini_;
  }

  void TearDown() override {
    GatewayPushE2E::TearDown();
    fs::remove(site_ini_);
  }

  std::string site_ini_;
};

TEST_F(GatewayPushRightsE2E, AnEventOfACameraTheUserMayNotSeeIsNeverPushed) {
  const ProcessResult android = Phone("SubscribePushMessages", "Text \"DeviceToken\" = \"" + kAndroidToken +
                                                                   "\"\nText \"ConnectionID\" = \"inst-1\"\n"
                                                                   "Text \"DeviceType\" = \"android\"\n"
                                                                   "VqData \"Settings\" {\n"
                                                                   "  Integer \"EventFilterThresholdMs\" = 0\n}\n");
  ASSERT_EQ(android.exit_code, 0) << android.out << android.err;
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "events started on stream"); })) << site_->Output();

  // The camera's event is withheld from the account's stream; an event of no camera after it
  // is pushed, and a stream keeps the site's order, so once it is there the first was dealt with.
  const IVqDataPtr withheld = SiteEvent(4, "Camera motion", kCameraDemoMayNotSee);
  ASSERT_TRUE(withheld);
  EXPECT_GE(withheld->ReadInteger("Withheld"), 1);
  EXPECT_EQ(withheld->ReadInteger("Sent"), 0);
  const IVqDataPtr sent = SiteEvent(5, "Site event", TGUID{});
  ASSERT_TRUE(sent);
  EXPECT_GE(sent->ReadInteger("Sent"), 1);
  ASSERT_TRUE(Eventually([&] { return SendsTo(kAndroidToken).size() >= 1; }));
  const std::vector<nlohmann::json> sends = SendsTo(kAndroidToken);
  ASSERT_EQ(sends.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(sends[0]["body"].get<std::string>());
  EXPECT_EQ(body["message"]["data"]["body"].get<std::string>().rfind("Site event", 0), 0u) << body;
}

}  // namespace
}  // namespace vq
