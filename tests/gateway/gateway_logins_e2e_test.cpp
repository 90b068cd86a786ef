// Logins against the gateway program in front of sitesim: 160 phones whose "SiteManager" links
// are cut while they keep their "Connection" links (and stream links) open leave nothing open
// at the gateway, its descriptors back where they were; logins past the bounds of one user and
// of one address are refused with a message that says which, while other users log in; a
// login past the site logins the gateway runs at once is refused at once as busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/login.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"

namespace vq {
namespace {

using testing::Eventually;

// The sockets among the process's open descriptors: its links and listeners, not the wake-up
// descriptors of the threads it started for a load, which stay with their threads.
size_t SocketsOf(pid_t pid) {
  namespace fs = std::filesystem;
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

class GatewayLoginsE2E : public testing::GatewayEndToEnd {
 protected:
  void StartSiteWithUsers() {
    const std::string ini = testing::ScratchPath("logins_site") + ".ini";
    files_.push_back(ini);
    std::ofstream(ini) << "[site]\nname = Logins Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n"
                       << "other = plain:other\nthird = plain:third\nfourth = plain:fourth\n"
                       << "[camera.Gate]\nid = {CA3E0000-0000-4000-8000-000000000105}\nsize = 160x120\n";
    StartSite({ini});
    ASSERT_EQ(site_->Servers(), 1u);
  }

  // The refusal's text of a login of `user`; empty, with a test failure, when it got in.
  std::string Refusal(const std::string& user) {
    try {
      testing::GatewayPhone phone(port_, user, user);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "a login of " << user << " was let in";
    return {};
  }
};

// A phone's links, all on one communication manager of the test's (160 managers would be
// 160 sets of threads).
struct CutPhone {
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
  IVqClientSessionPtr site_manager;
  std::vector<IVqClientSessionPtr> streams;
};

TEST_F(GatewayLoginsE2E, LoginsWhoseSessionLinksAreCutLeaveNoLinkOpen) {
  StartSiteWithUsers();
  StartGateway(Gateway{});
  ASSERT_NE(port_, 0);
  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, false);
  struct ShutdownAtEnd {
    IVqCommunicationPtr c;
    ~ShutdownAtEnd() { c->Shutdown(); }
  } shutdown_at_end{communication};
  const pid_t pid = gateway_->Pid();
  // One phone first, so that what every login's road starts once in the gateway is there.
  { testing::GatewayPhone warm(port_, "demo", "demo"); }
  ASSERT_TRUE(Eventually([&] { return testing::OpenDescriptorsOf(pid) > 0; }));
  const size_t before = testing::OpenDescriptorsOf(pid);
  const size_t sockets_before = SocketsOf(pid);

  // 160 logins (40 of each of four users), each with its "SiteManager" session joined and two
  // stream links.
  const char* const users[] = {"demo", "other", "third", "fourth"};
  std::vector<CutPhone> phones(160);
  for (size_t i = 0; i < phones.size(); ++i) {
    CutPhone& p = phones[i];
    const std::string user = users[i % 4];
    p.connection = communication->CreateConnection();
    p.connection->Connect(TVqNetworkAddress("127.0.0.1", port_));
    p.login = p.connection->CreateLogin(user, TPasswordWithText::Create("", user, ""));
    IVqDataPtr response;
    p.site_manager = p.login->CreateSession("SiteManager", nullptr, response, "phone");
    p.site_manager->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    ASSERT_NE(p.site_manager->SendRequest("ClientJoinRequest", CreateVqData(), 60), nullptr) << "phone " << i;
    for (int s = 0; s < 2; ++s) {
      IVqClientSessionPtr stream = p.login->CreateSession("Stream", nullptr, response, "phone stream");
      stream->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
      IVqDataPtr bind = CreateVqData();
      bind->WriteGUID("StreamID", CreateGUID());
      stream->SendRequest("CreateTCPStream", bind, 60);
      p.streams.push_back(stream);
    }
  }
  const size_t with_phones = testing::OpenDescriptorsOf(pid);
  ASSERT_GE(with_phones, before + 160 * 4);

  // Their "SiteManager" links are cut; the phones keep the rest open and say nothing more.
  for (CutPhone& p : phones) p.site_manager->Disconnect();
  EXPECT_TRUE(Eventually([&] {
    for (const CutPhone& p : phones) {
      if (p.connection->GetConnected()) return false;
    }
    return true;
  })) << "a phone's Connection link stayed open after its client went";
  // Its links back to where they were within a minute (the threads it started for the load keep
  // their own wake-up descriptors until they end).
  size_t after = 0, sockets_after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = testing::OpenDescriptorsOf(pid);
    sockets_after = SocketsOf(pid);
    return sockets_after <= sockets_before;
  })) << sockets_before << " sockets before the phones, " << sockets_after << " after; " << before
      << " descriptors before, " << with_phones << " with the phones, " << after << " after";
  // The descriptors too, once the threads it started for the load have ended.
  EXPECT_TRUE(Eventually([&] {
    after = testing::OpenDescriptorsOf(pid);
    return after <= before + 20;
  })) << before << " descriptors before the phones, " << with_phones << " with them, " << after << " after";
  phones.clear();
  // The gateway goes on taking logins.
  EXPECT_NO_THROW({ testing::GatewayPhone again(port_, "demo", "demo"); });
}

TEST_F(GatewayLoginsE2E, LoginsPastTheBoundsOfAUserAndOfAnAddressAreRefusedWhileOthersLogIn) {
  StartSiteWithUsers();
  Gateway gateway;
  gateway.ini = "[TCP]\nMaxLoginsPerUser = 3\nMaxLoginsPerAddress = 5\n";
  StartGateway(gateway);
  ASSERT_NE(port_, 0);
  std::vector<std::unique_ptr<testing::GatewayPhone>> in;
  for (int i = 0; i < 3; ++i) in.push_back(std::make_unique<testing::GatewayPhone>(port_, "demo", "demo"));
  const std::string of_user = Refusal("demo");
  EXPECT_NE(of_user.find("no more logins of this user"), std::string::npos) << of_user;
  // Another user logs in meanwhile, from the same address.
  ASSERT_NO_THROW(in.push_back(std::make_unique<testing::GatewayPhone>(port_, "other", "other")));
  ASSERT_NO_THROW(in.push_back(std::make_unique<testing::GatewayPhone>(port_, "third", "third")));
  // The address is at its most: a user with none yet is refused there too.
  const std::string from_address = Refusal("fourth");
  EXPECT_NE(from_address.find("no more logins from this address"), std::string::npos) << from_address;
  // The phones in go on calling.
  for (auto& phone : in) EXPECT_NE(phone->Call("CameraManager", "GetCameraList", CreateVqData()), nullptr);
  // A phone that leaves makes room.
  in.front().reset();
  std::unique_ptr<testing::GatewayPhone> next;
  EXPECT_TRUE(Eventually([&] {
    try {
      next = std::make_unique<testing::GatewayPhone>(port_, "fourth", "fourth");
    } catch (const std::exception&) {
      // Paced as a phone told to try again later would be.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    }
    return true;
  })) << "no login got in after a phone left";
  const std::string log = GatewayLog();
  EXPECT_NE(log.find("MaxLoginsPerUser"), std::string::npos);
  EXPECT_NE(log.find("MaxLoginsPerAddress"), std::string::npos);
}

// A site whose logins wait until the test lets them answer: the gateway's site login for a
// phone stays under way for as long as the test holds it.
class HeldSiteLogins : public IVqCommUserAuthentication {
 public:
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&,
                                       const TPasswordWithText&, TGUID& user_id) override {
    ++entered;
    release.wait(false);
    user_id = user;
    return TVqAuthenticationResult::arRefused;
  }
  void Release() {
    release = true;
    release.notify_all();
  }
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  TGUID user = CreateGUID();
};

TEST_F(GatewayLoginsE2E, ALoginPastTheSiteLoginsUnderWayIsRefusedAtOnceAsBusy) {
  auto held = std::make_shared<HeldSiteLogins>();
  IVqCommunicationPtr site = CreateCommunication(nullptr, held, false);
  struct Release {
    std::shared_ptr<HeldSiteLogins> held;
    IVqCommunicationPtr site;
    ~Release() {
      held->Release();
      site->Shutdown();
    }
  } release{held, site};
  site->StartServer(0);
  Gateway gateway;
  gateway.servers = 0;
  gateway.ini = "[Servers]\nheld = 127.0.0.1:" + std::to_string(site->GetTCPPort()) + "\n[TCP]\nMaxLoginsAtOnce = 1\n";
  StartGateway(gateway);
  ASSERT_NE(port_, 0);
  auto first = std::async(std::launch::async, [this] {
    try {
      testing::GatewayPhone phone(port_, "demo", "demo");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  });
  ASSERT_TRUE(Eventually([&] { return held->entered.load() == 1; })) << "the first phone's site login never came";
  // Refused while that site login waits, not once it is done.
  const std::string busy = Refusal("other");
  EXPECT_EQ(held->entered.load(), 1) << "the second login reached the site";
  EXPECT_NE(busy.find("The gateway is busy with other logins: try again later."), std::string::npos) << busy;
  held->Release();
  EXPECT_NE(first.get(), "") << "the site refused the first login";
  EXPECT_NE(GatewayLog().find("MaxLoginsAtOnce"), std::string::npos);
}

}  // namespace
}  // namespace vq
