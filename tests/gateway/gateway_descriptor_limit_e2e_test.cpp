// The gateway program near its descriptor limit: its limit is cut to a little more than it
// uses with one phone watching, phones log in and watch one after another until a login is
// refused with the gateway's own text, and the phones already watching all go on getting
// frames, while the logins that come after are refused too; once a phone leaves, a new one gets
// in. No descriptor ever runs out in the gateway: it says no before. At the check's very edge,
// the login that fits is let in and the one after it, which would take what is kept, is not.
// A phone whose link runs TLS is told the same at the listener's limit, inside TLS.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/transport/tcp_listener.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_descriptors.h"
#include "gateway/service/gateway_tls.h"
#include "site/stream_test_util.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_phone.h"
#include "support/test_certs.h"
#include "support/test_tls_setup.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;

const char* kDescriptorLimitCamera = "{CA3E0000-0000-4000-8000-000000000931}";

std::string DescriptorLimitReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t DescriptorLimitVideoPackets(testing::StreamRecorder& recorder) {
  std::lock_guard<std::mutex> g(recorder.lock);
  size_t n = 0;
  for (const IVqDataPtr& p : recorder.packets) n += p->ReadString("StreamClass") == "Video" ? 1 : 0;
  return n;
}

// Links the gateways here let wait for their login: what they keep free for such links is more
// than a login opens, so a check that left it out would let one login too many in, and small
// beside the limits the tests cut.
constexpr uint64_t kDescriptorLimitWaitingLinks = 40;

// The gateway program in front of the site, on an INI of the test's own.
struct DescriptorLimitGateway {
  explicit DescriptorLimitGateway(const std::string& site_address) {
    std::ofstream(ini) << "[Options]\nPort = 0\n[Servers]\nfirst = " << site_address
                       << "\n[TLS]\nLevel = off\n[TCP]\nMaxLinksBeforeLogin = " << kDescriptorLimitWaitingLinks << "\n";
    process = std::make_unique<testing::GatewayProcess>(kBin + "gateway", testing::GatewayRun{ini, "", {}});
  }
  ~DescriptorLimitGateway() {
    process.reset();
    fs::remove(ini);
  }
  const std::string ini = testing::ScratchPath("fd_gateway") + ".ini";
  std::unique_ptr<testing::GatewayProcess> process;
};

// A phone that logged in and watches the camera.
struct DescriptorLimitWatcher {
  std::unique_ptr<testing::GatewayPhone> phone;
  std::shared_ptr<testing::StreamRecorder> frames = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr stream;
};

// Logs a phone in and starts its watch; null, with the refusal's text, when the login fails.
std::unique_ptr<DescriptorLimitWatcher> DescriptorLimitLogInAndWatch(int port, std::string& refusal) {
  auto w = std::make_unique<DescriptorLimitWatcher>();
  try {
    w->phone = std::make_unique<testing::GatewayPhone>(port, "demo", "demo");
  } catch (const std::exception& e) {
    refusal = e.what();
    return nullptr;
  }
  const TGUID stream_id = CreateGUID();
  w->stream = w->phone->OpenStream(stream_id, w->frames);
  IVqDataPtr start = CreateVqData();
  start->WriteGUID("CameraID", *TryStringToGUID(kDescriptorLimitCamera));
  start->WriteGUID("StreamID", stream_id);
  start->WriteInteger("DisplayWidth", 160);
  start->WriteInteger("DisplayHeight", 120);
  EXPECT_NE(w->phone->Call("VideoMonitoringManager", "StartVideoMonitoringTCP", start), nullptr);
  return w;
}

TEST(GatewayDescriptorLimitE2E, PhonesPastTheLimitAreRefusedAtLoginAndNoneWatchingIsEnded) {
  const std::string site_ini = testing::ScratchPath("fd_site") + ".ini";
  std::ofstream(site_ini) << "[site]\nname = Descriptor Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n"
                          << "[camera.Gate]\nid = " << kDescriptorLimitCamera << "\nsize = 160x120\n";
  {
    testing::SiteSimProcess site(kBin + "sitesim", site_ini, {});
    ASSERT_EQ(site.Servers(), 1u);
    DescriptorLimitGateway run(site.Address(0));
    testing::GatewayProcess& gateway = *run.process;
    ASSERT_NE(gateway.Port(), 0);
    std::string refusal;
    std::vector<std::unique_ptr<DescriptorLimitWatcher>> watching;
    watching.push_back(DescriptorLimitLogInAndWatch(gateway.Port(), refusal));
    ASSERT_TRUE(watching.back()) << refusal;
    ASSERT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*watching.back()->frames) >= 3; }));
    // Room for a few more phones over what the gateway keeps free for those it has (64) and
    // for the links that may come to wait for their login.
    const size_t base = testing::OpenDescriptorsOf(gateway.Pid());
    const uint64_t cut = base + 64 + kDescriptorLimitWaitingLinks + 3 * kGatewayDescriptorsPerLogin;
    const rlimit low{cut, cut};
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    for (int i = 0; i < 30 && refusal.empty(); ++i) {
      std::unique_ptr<DescriptorLimitWatcher> w = DescriptorLimitLogInAndWatch(gateway.Port(), refusal);
      if (!w) break;
      ASSERT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*w->frames) >= 3; })) << "phone " << watching.size();
      watching.push_back(std::move(w));
    }
    ASSERT_FALSE(refusal.empty()) << "30 more phones were let in under a limit of " << low.rlim_cur;
    EXPECT_NE(refusal.find("at its limit of open files"), std::string::npos) << refusal;
    ASSERT_GE(watching.size(), 3u);
    // The refusal above may have missed by a single descriptor, and the gateway's count moves by
    // a few on its own: each of its threads that reads a link holds an event descriptor until it
    // ends, and its threads come and go with the load. So the tries that follow are made a
    // login's charge past the limit (the soft limit, which the gateway goes by, lowered by it):
    // a try let in then is a check that let one in, not a thread that ended meanwhile.
    const rlimit lower{cut - kGatewayDescriptorsPerLogin, cut};
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &lower, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
      std::string again;
      EXPECT_FALSE(DescriptorLimitLogInAndWatch(gateway.Port(), again)) << "a login past the limit was let in";
      EXPECT_NE(again.find("at its limit of open files"), std::string::npos) << again;
    }
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    // Every phone let in goes on watching.
    std::vector<size_t> before;
    for (auto& w : watching) before.push_back(DescriptorLimitVideoPackets(*w->frames));
    for (size_t i = 0; i < watching.size(); ++i) {
      EXPECT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*watching[i]->frames) >= before[i] + 10; }))
          << "phone " << i << " stopped getting frames";
      EXPECT_EQ(watching[i]->frames->disconnects.load(), 0) << "phone " << i << "'s stream was ended";
    }
    // Once phones leave and their descriptors are let go, another gets in. Two leave: the
    // refused tries hold a descriptor each at the gateway until it closes them, and the last
    // phone let in may have left less room than one phone's links. The tries are paced, as a
    // phone told to try again later would be: one every millisecond kept the gateway at its
    // limit on a loaded machine with the links of the tries it had not closed yet.
    watching[0].reset();
    watching[1].reset();
    std::unique_ptr<DescriptorLimitWatcher> next;
    EXPECT_TRUE(Eventually([&] {
      std::string ignored;
      next = DescriptorLimitLogInAndWatch(gateway.Port(), ignored);
      if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return next != nullptr;
    }));
    const std::string log = DescriptorLimitReadAll(gateway.LogFile());
    EXPECT_NE(log.find("Login of LN=demo from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << "a descriptor ran out in the gateway";
    EXPECT_EQ(log.find("failed (24)"), std::string::npos) << "a descriptor ran out in the gateway";
    next.reset();
    watching.clear();
  }
  fs::remove(site_ini);
}

// The cut is where one more login just fits: at that login's check the gateway has open what
// it has now and the login's own link, charges the login what a login takes, and keeps its
// share for the phones in and room for the links that may still come to log in. That login is
// let in; once it watches, the next login, which would take what is kept, is refused.
TEST(GatewayDescriptorLimitE2E, TheLoginThatWouldTakeTheKeptDescriptorsIsRefused) {
  const std::string site_ini = testing::ScratchPath("fd_edge_site") + ".ini";
  std::ofstream(site_ini) << "[site]\nname = Descriptor Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n"
                          << "[camera.Gate]\nid = " << kDescriptorLimitCamera << "\nsize = 160x120\n";
  {
    testing::SiteSimProcess site(kBin + "sitesim", site_ini, {});
    ASSERT_EQ(site.Servers(), 1u);
    DescriptorLimitGateway run(site.Address(0));
    testing::GatewayProcess& gateway = *run.process;
    ASSERT_NE(gateway.Port(), 0);
    std::string refusal;
    std::unique_ptr<DescriptorLimitWatcher> first = DescriptorLimitLogInAndWatch(gateway.Port(), refusal);
    ASSERT_TRUE(first) << refusal;
    // Frames come at the camera's pace: by the tenth, the count made at that login is older
    // than the gateway keeps one, so the next check counts afresh.
    ASSERT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*first->frames) >= 10; }));
    const uint64_t base = testing::OpenDescriptorsOf(gateway.Pid());
    // A few over the edge, for a thread the gateway may start meanwhile (its own descriptor).
    constexpr uint64_t kSlack = 3;
    // The login's "Connection" link is open at its check, and waits for its login there.
    const uint64_t cut = base + 1 + kGatewayDescriptorsPerLogin + DescriptorsKeptForPhones(base + 200) +
                         (kDescriptorLimitWaitingLinks - 1) + kSlack;
    ASSERT_EQ(DescriptorsKeptForPhones(cut), DescriptorsKeptForPhones(base + 200));
    const rlimit low{cut, cut};
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::unique_ptr<DescriptorLimitWatcher> fits = DescriptorLimitLogInAndWatch(gateway.Port(), refusal);
    ASSERT_TRUE(fits) << "the login that fits was refused: " << refusal;
    ASSERT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*fits->frames) >= 3; }));
    // What that login opened is more than the slack: the next one has no room left.
    ASSERT_GT(testing::OpenDescriptorsOf(gateway.Pid()), base + kSlack + 1);
    std::unique_ptr<DescriptorLimitWatcher> past = DescriptorLimitLogInAndWatch(gateway.Port(), refusal);
    EXPECT_FALSE(past) << "a login that takes the kept descriptors was let in";
    EXPECT_NE(refusal.find("at its limit of open files"), std::string::npos) << refusal;
    // The ones let in go on watching.
    const size_t seen = DescriptorLimitVideoPackets(*fits->frames);
    EXPECT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*fits->frames) >= seen + 5; }));
    past.reset();
    fits.reset();
    first.reset();
    const std::string log = DescriptorLimitReadAll(gateway.LogFile());
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << "a descriptor ran out in the gateway";
  }
  fs::remove(site_ini);
}

// The lowest descriptor number the process has free: the one its next accept takes.
int LowestFreeDescriptorOf(pid_t pid) {
  std::vector<bool> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const size_t fd = std::stoul(entry.path().filename().string());
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  size_t free = 0;
  while (free < used.size() && used[free]) ++free;
  return static_cast<int>(free);
}

// A phone whose links must run TLS, against a gateway as a default installation runs (TLS
// level "prefer", its own certificate): taken while the listener has fewer descriptors left
// than a link's task needs, it is told the gateway's refusal inside TLS, where before its link
// was closed unanswered and it read "Connection failed". With the limit back, a phone logs in
// over TLS.
TEST(GatewayDescriptorLimitE2E, APhoneOverTlsRefusedAtTheListenerIsToldWhyInsideTls) {
  const std::string site_ini = testing::ScratchPath("fd_tls_site") + ".ini";
  std::ofstream(site_ini) << "[site]\nname = Descriptor Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n";
  const fs::path state = testing::ScratchPath("fd_tls_state");
  fs::remove_all(state);
  const std::string ini = testing::ScratchPath("fd_tls_gateway") + ".ini";
  const auto& certs = testing::GetTestCerts();
  {
    testing::SiteSimProcess site(kBin + "sitesim", site_ini, {});
    ASSERT_EQ(site.Servers(), 1u);
    std::ofstream(ini) << "[Options]\nPort = 0\n[Servers]\nfirst = " << site.Address(0) << "\n[TLS]\nLevel = prefer\n";
    testing::GatewayProcess gateway(kBin + "gateway", testing::GatewayRun{ini, "", {"--state", state.string()}});
    ASSERT_NE(gateway.Port(), 0) << gateway.Stderr();
    const TVqSSLCtxSetup tls =
        testing::TlsSetup(testing::ReadTextFile(certs.client_cert), testing::ReadTextFile(certs.client_key),
                          testing::ReadTextFile((state / kGatewayOwnCertificateFile).string()));
    // The next link's descriptor, if the process can make one, leaves fewer than the headroom
    // under the limit. (No phone before: the descriptors its links let go would leave free
    // numbers far below the limit.)
    rlimit old{};
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    const rlim_t cut = static_cast<rlim_t>(LowestFreeDescriptorOf(gateway.Pid())) + TcpListener::kAcceptHeadroom / 8;
    const rlimit low{cut, old.rlim_max};
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::string refusal = "let in";
    try {
      testing::GatewayPhone phone(gateway.Port(), "demo", "demo", tls);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_NE(refusal.find(kGatewayOutOfDescriptorsRefusal), std::string::npos) << refusal;
    ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    // Refused at the listener, not at the login's own count.
    EXPECT_TRUE(Eventually([&] {
      return DescriptorLimitReadAll(gateway.LogFile()).find("links refused for lack of descriptors in all") !=
             std::string::npos;
    }));
    EXPECT_EQ(DescriptorLimitReadAll(gateway.LogFile()).find("descriptors are open, a login takes"), std::string::npos);
    testing::GatewayPhone phone(gateway.Port(), "demo", "demo", tls);
    EXPECT_TRUE(phone.Secure());
  }
  fs::remove(ini);
  fs::remove_all(state);
  fs::remove(site_ini);
}

// A phone that starts a watch while the gateway has fewer descriptors free than the watch's
// site links take: before, it got its start answered and no frame (the site links failed,
// "Too many open files", again every 4 s); now the start is refused at once with the gateway's
// text. With the limit back, the same phone's next start is let in and its frames come.
TEST(GatewayDescriptorLimitE2E, AWatchWhoseSiteLinksFindNoDescriptorsIsRefusedWithTheText) {
  const std::string site_ini = testing::ScratchPath("fd_watch_site") + ".ini";
  std::ofstream(site_ini) << "[site]\nname = Descriptor Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n"
                          << "[camera.Gate]\nid = " << kDescriptorLimitCamera << "\nsize = 160x120\n";
  {
    testing::SiteSimProcess site(kBin + "sitesim", site_ini, {});
    ASSERT_EQ(site.Servers(), 1u);
    // Not fewer than 4: with 1 or 2 free, the answer itself may find no descriptor to be sent
    // with (a thread's first wait makes one), whatever it says.
    for (const int spare : {4, 8}) {
      SCOPED_TRACE(std::to_string(spare) + " descriptors free");
      // A gateway of its own: the last count's finding of room holds for a while.
      DescriptorLimitGateway run(site.Address(0));
      testing::GatewayProcess& gateway = *run.process;
      ASSERT_NE(gateway.Port(), 0);
      testing::GatewayPhone phone(gateway.Port(), "demo", "demo");
      auto frames = std::make_shared<testing::StreamRecorder>();
      const TGUID stream_id = CreateGUID();
      IVqClientSessionPtr stream = phone.OpenStream(stream_id, frames);
      IVqDataPtr start = CreateVqData();
      start->WriteGUID("CameraID", *TryStringToGUID(kDescriptorLimitCamera));
      start->WriteGUID("StreamID", stream_id);
      start->WriteInteger("DisplayWidth", 160);
      start->WriteInteger("DisplayHeight", 120);
      rlimit old{};
      ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
      const rlim_t cut = static_cast<rlim_t>(LowestFreeDescriptorOf(gateway.Pid()) + spare);
      const rlimit low{cut, old.rlim_max};
      ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
      std::string answer = "let in";
      try {
        phone.Call("VideoMonitoringManager", "StartVideoMonitoringTCP", start);
      } catch (const std::exception& e) {
        answer = e.what();
      }
      ASSERT_EQ(::prlimit(gateway.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
      EXPECT_NE(answer.find(kGatewayOutOfDescriptorsRefusal), std::string::npos) << answer;
      EXPECT_TRUE(Eventually([&] {
        return DescriptorLimitReadAll(gateway.LogFile()).find("A watch was refused: fewer than") != std::string::npos;
      }));
      // Once the count's finding has aged, the next start has room again.
      EXPECT_TRUE(Eventually([&] {
        try {
          return phone.Call("VideoMonitoringManager", "StartVideoMonitoringTCP", start) != nullptr;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        }
      }));
      EXPECT_TRUE(Eventually([&] { return DescriptorLimitVideoPackets(*frames) >= 3; }));
      stream->Disconnect();
    }
  }
  fs::remove(site_ini);
}

}  // namespace
}  // namespace vq
