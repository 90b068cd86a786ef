// The gateway service as the one owner of a gateway: two of them in one process, each against
// its own simulated site and each on its own links, stop cleanly one after the other; and a
// stop while a phone keeps reconnecting lets no new site login start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "comm/manager/communication.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_service.h"
#include "support/eventually.h"
#include "support/gateway_phone.h"

#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::GatewayPhone;
using testing::SiteSim;

const bool kGatewayServiceCatalogue = testing::RegisterSiteCatalogue();

TVqGatewayServerOptions OptionsFor(const SiteSim& site) {
  TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = csDisabled;
  options.Config.Servers = {site.Address(0)};
  options.ProbeTimeoutMs = 1000;
  return options;
}

// A plain TCP link to the gateway that says nothing.
class SilentLink {
 public:
  explicit SilentLink(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~SilentLink() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  // True when the gateway closes the link within the wait.
  bool EndsWithin(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

size_t SiteLogins(const SiteSim& site) { return testing::Count(site.Output(), "logged in: \"admin\""); }
size_t SiteLogouts(const SiteSim& site) { return testing::Count(site.Output(), "logged out: \"admin\""); }

// The caps come from the gateway's own configuration, on its own manager: with one waiting
// link allowed from an address, a second silent link from it is closed at once.
TEST(GatewayServiceTest, ItsLinksBeforeLoginAreCappedAsConfigured) {
  TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = csDisabled;
  options.Config.Servers = {TVqNetworkAddress{"127.0.0.1", 1}};  // never dialled here
  options.Config.PreLogin.MaxWaitingPerAddress = 1;
  TVqGatewayService service(options);
  service.Start();
  EXPECT_EQ(service.GetCommunication()->GetPreLoginLimits().MaxWaitingPerAddress, 1u);
  EXPECT_EQ(service.GetCommunication()->GetPreLoginLimits().MaxWaiting, 1000u);
  SilentLink first(service.GetPort());
  ASSERT_TRUE(first.Connected());
  SilentLink second(service.GetPort());
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.EndsWithin(10000)) << "the second waiting link from one address was kept";
  service.Stop();
}

TEST(GatewayServiceTest, TwoGatewaysInOneProcessEachReachTheirOwnSiteAndStopCleanly) {
  ASSERT_EQ(CommunicationManager(), nullptr);  // nothing process-wide is needed, nor set
  SiteSim site_a(1), site_b(1);
  TVqGatewayService a(OptionsFor(site_a)), b(OptionsFor(site_b));
  a.Start();
  b.Start();
  EXPECT_NE(a.GetPort(), b.GetPort());
  EXPECT_NE(a.GetCommunication(), b.GetCommunication());
  EXPECT_EQ(CommunicationManager(), nullptr);
  {
    GatewayPhone phone_a(a.GetPort(), "admin", "admin-secret");
    GatewayPhone phone_b(b.GetPort(), "admin", "admin-secret");
    EXPECT_EQ(phone_a.Site()->ReadGUID("SiteID"), a.GetServer()->GetOwnSiteID());
    EXPECT_EQ(phone_b.Site()->ReadGUID("SiteID"), b.GetServer()->GetOwnSiteID());
    // Each site login's own device manager asked for the list once already, at its connect.
    const size_t lists_a = site_a.Requests("call=DeviceManager.GetDeviceList").size();
    const size_t lists_b = site_b.Requests("call=DeviceManager.GetDeviceList").size();
    EXPECT_ANY_THROW(phone_a.Call("DeviceManager", "GetDeviceList"));  // the site refuses it
    EXPECT_EQ(site_a.Requests("call=DeviceManager.GetDeviceList").size(), lists_a + 1);
    EXPECT_EQ(site_b.Requests("call=DeviceManager.GetDeviceList").size(), lists_b);

    // One stops; the other goes on serving its phone.
    a.Stop();
    EXPECT_TRUE(Eventually([&] { return SiteLogouts(site_a) == SiteLogins(site_a); })) << site_a.Output();
    EXPECT_ANY_THROW(phone_b.Call("DeviceManager", "GetDeviceList"));
    EXPECT_EQ(site_b.Requests("call=DeviceManager.GetDeviceList").size(), lists_b + 1);
    EXPECT_EQ(b.GetServer()->GetClientCount(), 1u);
  }
  b.Stop();
  EXPECT_TRUE(Eventually([&] { return SiteLogouts(site_b) == SiteLogins(site_b); })) << site_b.Output();
  EXPECT_EQ(a.GetServer()->GetClientCount(), 0u);
  EXPECT_EQ(b.GetServer()->GetClientCount(), 0u);
}

// The local storage lives in the state folder: a corrupt file gives a new empty storage of
// that name, and what is stored in it is there again at the next start.
TEST(GatewayServiceTest, LocalStorageIsKeptInTheStateFolderAndACorruptFileGivesAnEmptyOne) {
  SiteSim site(1);
  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("vq_gateway_state_" + GUIDToString(CreateGUID()));
  std::filesystem::create_directories(state);
  const std::filesystem::path file = state / "GatewayLocalConfig.vqe";
  std::ofstream(file) << "not a configuration";
  TVqGatewayServerOptions options = OptionsFor(site);
  options.StateDir = state.string();
  {
    TVqGatewayService gateway(options);
    EXPECT_EQ(gateway.GetLocalStorage(), nullptr);
    gateway.Start();
    TVqConfig* storage = gateway.GetLocalStorage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->FileName(), file.string());
    EXPECT_EQ(storage->Name(), "Local configuration");
    EXPECT_EQ(storage->Description(), "Configuration file for local settings");
    storage->LockWrite("PushMessageManager")->WriteString("Probe", "kept");
    storage->UnlockWrite("PushMessageManager");
    gateway.Stop();
    EXPECT_EQ(gateway.GetLocalStorage(), nullptr);
  }
  {
    TVqGatewayService gateway(options);
    gateway.Start();
    TVqConfig* storage = gateway.GetLocalStorage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->LockRead("PushMessageManager")->ReadString("Probe"), "kept");
    storage->UnlockRead("PushMessageManager");
    gateway.Stop();
  }
  std::filesystem::remove_all(state);
}

TEST(GatewayServiceTest, AStopWhileAPhoneReconnectsStartsNoNewSiteLogin) {
  SiteSim site(1);
  TVqGatewayService service(OptionsFor(site));
  service.Start();
  const int port = service.GetPort();
  std::atomic<bool> done{false};
  std::atomic<int> logins{0}, failures_after_stop{0};
  std::atomic<bool> stopped{false};
  std::thread phone([&] {
    while (!done.load()) {
      try {
        GatewayPhone p(port, "admin", "admin-secret");
        ++logins;
      } catch (const std::exception&) {
        if (stopped.load()) ++failures_after_stop;
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return logins.load() >= 3; }));
  // The one phone may be inside a site login as the stop begins; no other may start.
  const size_t site_logins_at_stop = SiteLogins(site);
  service.Stop();
  stopped = true;
  EXPECT_LE(SiteLogins(site), site_logins_at_stop + 1);
  const size_t after_stop = SiteLogins(site);
  // The phone keeps trying: every try after the stop is turned away before any site login.
  ASSERT_TRUE(Eventually([&] { return failures_after_stop.load() >= 20; }));
  done = true;
  phone.join();
  EXPECT_EQ(SiteLogins(site), after_stop);
  EXPECT_TRUE(Eventually([&] { return SiteLogouts(site) == SiteLogins(site); })) << site.Output();
}

}  // namespace
}  // namespace vq
