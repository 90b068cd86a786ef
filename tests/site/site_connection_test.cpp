// The site connection against a real simulated site of three servers on loopback: the join,
// the address decision, calls on the primary and on a named server, compressed calls, the
// failover when the primary is lost, a site that is wholly down, and the components.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "comm/transport/tcp_connection.h"
#include "core/runtime.h"
#include "core/sys_utils.h"
#include "data/vq_data_pool.h"
#include "diag/debug_options.h"
#include "platform/debug_output.h"
#include "data/messages/comm_errors.h"
#include "support/eventually.h"
#include "site/connection_manager.h"
#include "site/server_connection.h"
#include "site/site_errors.h"
#include "site_test_util.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::Contains;
using testing::ServerID;
using testing::SiteSim;
using testing::Eventually;

const bool kSiteConnectionCatalogue = testing::RegisterSiteCatalogue();

int WhoAnswers(const IVqDataPtr& answer) { return answer ? answer->ReadInteger("Server", -1) : -1; }

// Records the site changes the process-wide manager delivers.
struct SiteChanges {
  std::mutex lock;
  std::vector<std::pair<TGUID, TVqSiteChangeEventAction>> seen;
  void Record(const TGUID& id, TVqSiteChangeEventAction a) {
    std::lock_guard<std::mutex> g(lock);
    seen.emplace_back(id, a);
  }
  size_t CountOf(TVqSiteChangeEventAction a) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const auto& e : seen) n += e.second == a;
    return n;
  }
};

// Holds the first server connection teardown, on whichever thread runs it, after its link has
// gone and before its loss is reported, until released; counts the losses reported. One gate at
// a time: it is the process-wide teardown hook.
class TeardownGate {
 public:
  TeardownGate() {
    SetServerTeardownHookForTest([this](bool loss_reported) {
      std::unique_lock<std::mutex> g(lock_);
      if (loss_reported) {
        ++losses_;
        return;
      }
      if (holding_) return;
      holding_ = true;
      // Bounded only so that a broken test cannot hang the run.
      changed_.wait_for(g, std::chrono::seconds(60), [this] { return released_; });
    });
  }
  ~TeardownGate() {
    Release();
    SetServerTeardownHookForTest(nullptr);
  }
  TeardownGate(const TeardownGate&) = delete;
  TeardownGate& operator=(const TeardownGate&) = delete;

  bool Holding() {
    std::lock_guard<std::mutex> g(lock_);
    return holding_;
  }
  int LossesReported() {
    std::lock_guard<std::mutex> g(lock_);
    return losses_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  int losses_ = 0;
};

class SiteConnectionTest : public testing::CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    manager_ = CreateConnectionManager();
    manager_->SubscribeSiteChangeEvent({&changes_, [this](const TGUID& id, TVqSiteChangeEventAction a) {
                                         changes_.Record(id, a);
                                       }});
  }
  void TearDown() override {
    manager_->UnsubscribeSiteChangeEvent(&changes_);
    manager_.reset();
    CommunicationFixture::TearDown();
  }

  // One that reports its re-joins alone: the manager's own answer to a lost primary (dialling
  // another server at once) stays out of the test's way.
  TVqSiteConnectionParams ReportingRejoinsTo(const TVqNetworkAddress& address) {
    struct RejoinRelay final : IVqSiteConnectionEvents {
      explicit RejoinRelay(IVqConnectionManagerPtr m) : manager(std::move(m)) {}
      void OnSiteServerDisconnect(const IVqSiteConnectionPtr&, const IVqServerConnectionPtr&, bool) override {}
      void OnSiteRejoined(const IVqSiteConnectionPtr& site) override {
        manager->NotifySiteChangeEvent(site->GetSiteID(), TVqSiteChangeEventAction::scReconnected);
      }
      IVqConnectionManagerPtr manager;
    };
    relay_ = std::make_shared<RejoinRelay>(manager_);
    TVqSiteConnectionParams params = AdminAt(address);
    params.Events = relay_;
    return params;
  }

  IVqConnectionManagerPtr manager_;
  IVqSiteConnectionEventsPtr relay_;
  SiteChanges changes_;
};

TEST_F(SiteConnectionTest, JoinsAndCallsReachThePrimaryOrTheNamedServer) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0), ctGateway));

  EXPECT_TRUE(connection->GetConnected());
  EXPECT_EQ(connection->GetSiteID(), testing::kSiteID);
  EXPECT_EQ(connection->GetDisplayName(), "Failover Site");
  EXPECT_EQ(connection->GetPrimaryServerID(), ServerID(0));
  EXPECT_EQ(connection->GetMasterServerID(), ServerID(0));
  EXPECT_EQ(connection->GetServerIDs(), (TGUIDArray{ServerID(0), ServerID(1), ServerID(2)}));
  EXPECT_FALSE(connection->GetUseExternalAddresses()) << "logged in at the internal address";
  EXPECT_EQ(connection->GetServerName(ServerID(1)), "Failover Site server 1");

  const std::vector<std::string> joins = site.Requests("command=ClientJoinRequest");
  ASSERT_EQ(joins.size(), 1u) << site.RequestLog();
  EXPECT_TRUE(Contains(joins[0], "server=0 user=admin"));
  EXPECT_TRUE(Contains(joins[0], "\"ClientType\" = \"Gateway\"")) << joins[0];
  EXPECT_TRUE(Contains(joins[0], "Boolean \"Version2\" = True")) << joins[0];
  EXPECT_TRUE(Contains(joins[0], "VqData \"Locale\"")) << joins[0];

  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), 0);
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc(ServerID(2), "Test", "WhoAmI", nullptr, 30)), 2);
  EXPECT_EQ(site.Requests("server=0 user=admin command=CallRegisteredProc call=Test.WhoAmI").size(), 1u);
  EXPECT_EQ(site.Requests("server=2 user=admin command=CallRegisteredProcLocal call=Test.WhoAmI").size(), 1u);
  EXPECT_TRUE(connection->IsServerConnected(ServerID(2)));
  EXPECT_EQ(connection->GetConnectedServerIDs(), (TGUIDArray{ServerID(0), ServerID(2)}));

  // A server the table lacks: one refresh from the primary, then the site connection's refusal.
  const TGUID stranger = CreateGUID();
  try {
    connection->GetServerAddress(stranger);
    FAIL() << "an unknown server has no address";
  } catch (const EVqSiteConnection& e) {
    EXPECT_EQ(e.Message(), "Cannot retrieve network address: invalid ServerID.");
  }
  EXPECT_EQ(site.Requests("call=SiteManager.GetServersNetworkAddress").size(), 1u);
  EXPECT_THROW(connection->GetServerAddress(TGUID{}), EVqSiteConnection);

  connection->Disconnect();
  EXPECT_FALSE(connection->GetConnected());
  EXPECT_THROW(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30), EVqCommNotConnected);
  connection->Disconnect();  // a second one changes nothing
}

TEST_F(SiteConnectionTest, ALoginAtTheExternalAddressReachesEveryServerThere) {
  SiteSim site;
  const TVqNetworkAddress external("localhost", site.Address(0).TCPPort);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(external));
  EXPECT_TRUE(connection->GetUseExternalAddresses());
  EXPECT_EQ(connection->GetServerAddress(ServerID(1)), TVqNetworkAddress("localhost", site.Address(1).TCPPort));
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc(ServerID(1), "Test", "WhoAmI", nullptr, 30)), 1);
}

TEST_F(SiteConnectionTest, RefusedLoginAndWrongServerLeaveNothingConnected) {
  SiteSim site(1);
  TVqSiteConnectionParams wrong = AdminAt(site.Address(0));
  wrong.Password = TPasswordWithText::Create("", "not the password", "");
  try {
    CreateSiteConnection(wrong);
    FAIL() << "a wrong password logs nobody in";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Contains(ExceptionMsg(e), "nvalid username or password")) << ExceptionMsg(e);
  }

  // A server connection that expects another server is refused before any login.
  IVqServerConnectionWithConnectPtr server = CreateServerConnection(ServerID(7), site.Address(0), nullptr);
  EXPECT_THROW(server->Connect("admin", TPasswordWithText::Create("", "admin-secret", "")), EVqCommInvalidRemoteHost);
  EXPECT_FALSE(server->GetConnected());
  EXPECT_THROW(server->Connect("admin", TPasswordWithText::Create("", "admin-secret", "")), EVqCommAlreadyConnected);
  EXPECT_TRUE(site.Requests("command=").empty()) << site.RequestLog();
  EXPECT_EQ(CommunicationManager()->GetConnectionCount(), 0u);
}

TEST_F(SiteConnectionTest, CompressedCallsWorkOnACopyAndRefuseRepliesBeyondTheFrameLimit) {
  SiteSim site(1);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));

  IVqDataPtr arguments = CreateVqData();
  arguments->WriteInteger("Size", 4096);
  IVqDataPtr answer = connection->CallCompressedRegisteredProc("SiteSim", "Filler", arguments, 30);
  EXPECT_EQ(answer->ReadRawData("Filler").size(), 4096u);
  EXPECT_EQ(arguments->GetNames(), (std::vector<std::string>{"Size"})) << "the caller's document is not changed";
  const std::vector<std::string> calls = site.Requests("call=SiteSim.Filler");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(Contains(calls[0], "__Compressions")) << calls[0];

  IVqDataPtr cameras = connection->CallCompressedRegisteredProc("CameraManager", "GetCameraList", nullptr, 30);
  EXPECT_TRUE(Contains(cameras->ReadVqData("Cameras")->ReadVqData("1")->ReadText("Name"), "Entrance"));

  const uint32_t limit = GetFrameSizeLimitAfterLogin();
  SetFrameSizeLimitAfterLogin(1 << 20);
  arguments->WriteInteger("Size", 2 << 20);
  EXPECT_THROW(connection->CallCompressedRegisteredProc("SiteSim", "Filler", arguments, 30), EVqSysUtils);
  SetFrameSizeLimitAfterLogin(limit);
  EXPECT_TRUE(connection->GetConnected()) << "a refused reply does not end the connection";
}

TEST_F(SiteConnectionTest, LosingThePrimaryFailsOverToAnotherServerAndRejoins) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(ReportingRejoinsTo(site.Address(0)));

  site.StopServer(0);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  const int answered_by = WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30));
  EXPECT_TRUE(answered_by == 1 || answered_by == 2) << answered_by;
  EXPECT_EQ(connection->GetPrimaryServerID(), ServerID(answered_by));
  const std::vector<std::string> rejoins = site.Requests("server=" + std::to_string(answered_by) + " user=admin command=ClientJoinRequest");
  EXPECT_EQ(rejoins.size(), 1u) << site.RequestLog();
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(changes_.CountOf(TVqSiteChangeEventAction::scReconnected), 1u);

  // The lost server comes back; it is tried only after every other server, so a second
  // failover never lands on it while another one answers.
  site.StartServer(0);
  const int second = answered_by;
  site.StopServer(second);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  const int third = WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30));
  EXPECT_NE(third, second);
  EXPECT_NE(third, -1);
  EXPECT_TRUE(connection->GetConnected());
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(changes_.CountOf(TVqSiteChangeEventAction::scReconnected), 2u);

  // A connection manager hands a re-join of its connection on to its subscribers.
  std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager_)->OnSiteRejoined(connection);
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(changes_.CountOf(TVqSiteChangeEventAction::scReconnected), 3u);
}

TEST_F(SiteConnectionTest, WithEveryServerUpTheLostPrimaryIsNotChosenAgain) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  // The primary's link ends, but the server is back at once: every server answers now.
  site.RestartServer(0);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  const int answered_by = WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30));
  EXPECT_TRUE(answered_by == 1 || answered_by == 2) << answered_by;
  EXPECT_EQ(connection->GetPrimaryServerID(), ServerID(answered_by));
  // The lost primary was not even dialled: its only join is the first one.
  EXPECT_EQ(site.Requests("server=0 user=admin command=ClientJoinRequest").size(), 1u) << site.RequestLog();
}

TEST_F(SiteConnectionTest, TheLostPrimaryIsTriedLastAndASiteWhollyDownFailsWithoutHanging) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  site.StopServer(1);
  site.StopServer(2);
  // Only the lost primary is reachable: the failover reaches it as the last candidate.
  site.RestartServer(0);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), 0);
  EXPECT_EQ(connection->GetPrimaryServerID(), ServerID(0));

  site.StopServer(0);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  EXPECT_THROW(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30), EVqCommConnectFailed);
  EXPECT_THROW(connection->CallRegisteredProc(ServerID(1), "Test", "WhoAmI", nullptr, 30), EVqCommConnectFailed);
  EXPECT_TRUE(connection->GetConnected()) << "a lost site leaves the connection to fail over later";

  site.StartAll();
  EXPECT_NE(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), -1);
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc(ServerID(2), "Test", "WhoAmI", nullptr, 30)), 2);
}

// On a busy machine an outbound link's own port now and then landed on a stopped server's port,
// and the restart then could not listen there again. The stopped server keeps its port bound,
// so a socket of anyone else is refused it; one that got it anyway is connected out, as the
// link that blocked the restart was, before the server is started again.
TEST_F(SiteConnectionTest, AStoppedServerKeepsItsPortUntilItsRestart) {
  SiteSim site(2);
  site.StopServer(1);
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taker, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  own.sin_port = htons(static_cast<uint16_t>(site.Address(1).TCPPort));
  const bool took = ::bind(taker, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
  const int bind_error = errno;
  if (took) {
    sockaddr_in peer = own;
    peer.sin_port = htons(static_cast<uint16_t>(site.Address(0).TCPPort));
    EXPECT_EQ(::connect(taker, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0) << std::strerror(errno);
  }
  EXPECT_FALSE(took) << "the stopped server's port was free for another socket";
  EXPECT_EQ(bind_error, EADDRINUSE);

  site.StartServer(1);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc(ServerID(1), "Test", "WhoAmI", nullptr, 30)), 1);
  ::close(taker);
}

TEST_F(SiteConnectionTest, AServerWhoseLinkHasEndedIsDialledAnewBeforeItsLossIsReported) {
  SiteSim site(1);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  TeardownGate gate;
  site.RestartServer(0);
  ASSERT_TRUE(Eventually([&] { return gate.Holding(); }));
  // The dead link still sits in the connection's table: a call dials the server again
  // instead of being refused by it.
  EXPECT_FALSE(connection->IsPrimaryServerConnected());
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), 0);
  EXPECT_TRUE(connection->IsPrimaryServerConnected());

  // The late report of the old link leaves the new one in place.
  gate.Release();
  ASSERT_TRUE(Eventually([&] { return gate.LossesReported() == 1; }));
  EXPECT_TRUE(connection->IsServerConnected(ServerID(0)));
  EXPECT_EQ(WhoAnswers(connection->CallRegisteredProc(ServerID(0), "Test", "WhoAmI", nullptr, 30)), 0);
  EXPECT_EQ(site.Requests("server=0 user=admin command=ClientJoinRequest").size(), 2u) << site.RequestLog();
}

TEST_F(SiteConnectionTest, SessionsReadIntoTheCallersPoolAndLeaveTheFilteredDocumentsPacked) {
  SiteSim site(1);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  std::mutex lock;
  std::vector<IVqDataPtr> filtered, whole;
  auto collect = [&lock](std::vector<IVqDataPtr>* into) {
    return std::make_shared<TVqSessionEventsWrapper>(nullptr, [&lock, into](const IVqDatagramPtr& d) {
      std::lock_guard<std::mutex> g(lock);
      into->push_back(d->GetData());
    }, nullptr);
  };
  IVqDataPoolFromPoolPtr pool = CreateVqDataPoolFromPool();
  size_t held = 0;
  IVqDataPtr response;
  IVqClientSessionPtr with_filter = connection->CreateSession(ServerID(0), "ClientNotifyMgr", nullptr, response,
                                                              "notify filtered", pool, {"Data", "Data"});
  with_filter->Start(collect(&filtered));
  IVqClientSessionPtr without = connection->CreateSession(ServerID(0), "ClientNotifyMgr", "notify whole");
  without->Start(collect(&whole));
  IVqClientSessionPtr control = connection->CreateSession(ServerID(0), "SiteManager", "control");
  control->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
  // The site counts a session in once its connect has run there, which a loaded machine may
  // leave until after the client's CreateSession returned: a notification sent before that
  // would miss it.
  ASSERT_TRUE(Eventually([&] {
    const std::string out = site.Output();
    size_t opened = 0;
    for (size_t at = out.find("opened ClientNotifyMgr session"); at != std::string::npos;
         at = out.find("opened ClientNotifyMgr session", at + 1)) {
      ++opened;
    }
    return opened == 2;
  })) << site.Output();
  IVqDataPtr request = CreateVqData();
  request->WriteString("ComponentID", "CameraManager");
  request->WriteString("Command", "CameraStatus");
  request->WriteVqData("Data")->WriteInteger("Camera", 7);
  request->WriteInteger("Count", 3);
  control->SendRequest("SiteSimNotify", request, 30);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return filtered.size() == 3 && whole.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < 3; ++i) {
      // The filter names the session message's "Data" (the notification) and its "Data".
      IVqDataPtr packed = filtered[static_cast<size_t>(i)]->ReadVqData("Data");
      EXPECT_TRUE(packed->IsPacked());
      EXPECT_EQ(packed->ReadInteger("Camera"), 7);
      EXPECT_EQ(packed->ReadInteger("Seq"), i);
      EXPECT_FALSE(whole[static_cast<size_t>(i)]->ReadVqData("Data")->IsPacked());
    }
    // The handle may come back from the process-wide pool of handles with idle documents of an
    // earlier user, so the count is compared across the release of the documents held here.
    held = pool->GetPool()->IdleCount();
    filtered.clear();
  }
  // The filtered session's documents came from the caller's pool and went back to it.
  EXPECT_GT(pool->GetPool()->IdleCount(), held);
  control->Disconnect();
  with_filter->Disconnect();
  without->Disconnect();
  connection->Disconnect();
}

TEST_F(SiteConnectionTest, ADesktopClientRefusesAServerWithoutVersion2UnlessTheCheckIsSkipped) {
  SiteSim old_site(1, "site_v1.ini");
  // The gateway's program type accepts any server.
  IVqSiteConnectionPtr gateway = CreateSiteConnection(AdminAt(old_site.Address(0)));
  EXPECT_TRUE(gateway->GetConnected());
  gateway->Disconnect();

  const TVqProgramType program_type = ProgramType();
  struct Restore {
    TVqProgramType type;
    ~Restore() {
      DebugOptions.Client.SkipVersionCheck = false;
      SysUtilsInit(type);
    }
  } restore{program_type};
  SysUtilsInit(ptClient);
  try {
    CreateSiteConnection(AdminAt(old_site.Address(0)));
    FAIL() << "a desktop client needs a Version2 server";
  } catch (const EVqUnsupportedServerVersion& e) {
    EXPECT_EQ(e.Message(), "Unsupported Server Version.");
  }
  DebugOptions.Client.SkipVersionCheck = true;
  IVqSiteConnectionPtr desktop = CreateSiteConnection(AdminAt(old_site.Address(0)));
  EXPECT_TRUE(desktop->GetConnected());
  desktop->Disconnect();
}

// A manager whose rights check and hooks are recorded; the second one fails to let go.
struct RecordingComponent : IVqClientSiteComponent, IVqClientRightsCheck {
  RecordingComponent(std::string id, std::vector<std::string>* events, std::mutex* lock, bool fail_release)
      : id_(std::move(id)), events_(events), lock_(lock), fail_release_(fail_release) {}
  std::string GetComponentID() const override { return id_; }
  void OnSiteConnect() override { Note("connect"); }
  void OnSiteDisconnect() override { Note("disconnect"); }
  void OnNotify(const std::string& command, const IVqDataPtr&) override { Note("notify " + command); }
  void ReleaseComponent() override {
    Note("release");
    if (fail_release_) throw std::runtime_error("cannot let go");
  }
  bool CheckRight(const std::string& right) override { return right == "Camera.View"; }
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(*lock_);
    events_->push_back(id_ + " " + what);
  }
  std::string id_;
  std::vector<std::string>* events_;
  std::mutex* lock_;
  bool fail_release_;
};

TEST_F(SiteConnectionTest, RegisteredManagersAreMadeToldAndReleasedInOrder) {
  SiteSim site(1);
  std::mutex lock;
  std::vector<std::string> events;
  RegisterClientComponentFactory(TVqClientComponentOrder::CameraManager, "CameraManager", [&](const auto& params) {
    EXPECT_TRUE(params.FSiteConnection);
    return std::make_shared<RecordingComponent>("CameraManager", &events, &lock, true);
  });
  RegisterClientComponentFactory(TVqClientComponentOrder::SecurityManager, "SecurityManager", [&](const auto&) {
    return std::make_shared<RecordingComponent>("SecurityManager", &events, &lock, false);
  });
  // The sound manager is held for the site connection but is no site component: never told.
  RegisterClientComponentFactory(TVqClientComponentOrder::SoundManager, "SoundManager", [&](const auto&) {
    return std::make_shared<RecordingComponent>("SoundManager", &events, &lock, false);
  });
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  UnregisterClientComponentFactory("CameraManager");
  UnregisterClientComponentFactory("SecurityManager");
  UnregisterClientComponentFactory("SoundManager");

  // The typed accessors find the managers by their place; one not made raises, except the
  // two that may be missing.
  EXPECT_EQ(connection->CameraMgr(), connection->GetComponent("CameraManager"));
  EXPECT_EQ(connection->ManagerAs<RecordingComponent>(TVqClientComponentOrder::CameraManager)->id_, "CameraManager");
  EXPECT_TRUE(connection->SecurityMgr()->CheckRight("Camera.View"));
  ASSERT_TRUE(connection->SoundManager());
  EXPECT_EQ(connection->GetComponent("SoundManager"), nullptr);
  EXPECT_EQ(connection->MapMgr(), nullptr);
  EXPECT_THROW(connection->DomainMgr(), EVqCommNotConnected);
  EXPECT_THROW(connection->SiteMgr(), EVqCommNotConnected);
  try {
    connection->ManagerAs<IVqClientSiteManager>(TVqClientComponentOrder::CameraManager);
    FAIL() << "the camera manager is no site manager";
  } catch (const EVqSiteConnection& e) {
    EXPECT_TRUE(Contains(e.Message(), "CameraManager")) << e.Message();
  }

  connection->CallComponentsOnSiteConnect();
  auto* notify = dynamic_cast<IVqClientNotifyEvents*>(connection.get());
  ASSERT_NE(notify, nullptr);
  notify->OnNotify("CameraManager", "CameraChanged", nullptr);
  notify->OnNotify("cameramanager", "Ignored", nullptr);
  notify->OnNotify("NoSuchManager", "Ignored", nullptr);
  EXPECT_TRUE(connection->CheckRight(""));
  EXPECT_TRUE(connection->CheckRights({"Alarm.Mute", "Camera.View"}));
  EXPECT_FALSE(connection->CheckRight("Alarm.Mute"));
  EXPECT_TRUE(connection->CheckRights({}));

  connection->Disconnect();
  EXPECT_EQ(events, (std::vector<std::string>{"SecurityManager connect", "CameraManager connect",
                                              "CameraManager notify CameraChanged", "SecurityManager disconnect",
                                              "CameraManager disconnect", "SecurityManager release",
                                              "CameraManager release"}));
  EXPECT_EQ(connection->GetComponent("SecurityManager"), nullptr);
  EXPECT_THROW(connection->CheckRight("Camera.View"), EVqCommNotConnected);
  EXPECT_THROW(connection->CameraMgr(), EVqCommNotConnected);
  EXPECT_EQ(connection->SoundManager(), nullptr);
}

// A site manager as the client library's behaves towards the site connection: it hands its
// "GetSiteInfo" answer to the connection, and takes what the connection has checked.
struct SiteManagerStandIn : IVqClientSiteComponent, IVqClientSiteManager {
  explicit SiteManagerStandIn(IVqSiteConnectionPtr connection) : connection_(std::move(connection)) {}
  std::string GetComponentID() const override { return "SiteManager"; }
  void OnSiteConnect() override {
    IVqDataPtr info = connection_->CallRegisteredProc("SiteManager", "GetSiteInfo", nullptr, 30);
    std::dynamic_pointer_cast<IVqSiteInfoUpdater>(connection_)->UpdateSiteInfo(info);
  }
  void ReleaseComponent() override { connection_.reset(); }
  void RefreshSiteFromVqData(const IVqData& data) override {
    TVqOnSiteNameChange handler;
    bool changed = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      ++loads_;
      changed = data.ReadText("DisplayName") != name_;
      name_ = data.ReadText("DisplayName");
      handler = handler_;
    }
    if (changed && handler) handler(data.ReadGUID("SiteID"));
  }
  void SetOnSiteNameChange(TVqOnSiteNameChange handler) override {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
  }
  std::pair<std::string, int> NameAndLoads() {
    std::lock_guard<std::mutex> g(lock_);
    return {name_, loads_};
  }

  IVqSiteConnectionPtr connection_;
  std::mutex lock_;
  std::string name_;
  int loads_ = 0;
  TVqOnSiteNameChange handler_;
};

TEST_F(SiteConnectionTest, ANewSiteNameArrivesThroughGetSiteInfoAndTheRejoinAndAnotherSiteIsRefused) {
  SiteSim site;
  RegisterClientComponentFactory(TVqClientComponentOrder::SiteManager, "SiteManager", [](const auto& params) {
    return std::make_shared<SiteManagerStandIn>(params.FSiteConnection);
  });
  IVqSiteConnectionPtr connection = CreateSiteConnection(ReportingRejoinsTo(site.Address(0)));
  UnregisterClientComponentFactory("SiteManager");
  IVqClientSiteManagerPtr site_manager = connection->SiteMgr();
  auto* stand_in = dynamic_cast<SiteManagerStandIn*>(site_manager.get());
  ASSERT_NE(stand_in, nullptr);
  // What a connection manager that made the connection installs.
  site_manager->SetOnSiteNameChange([this](const TGUID& id) { manager_->SiteNameChanged(id); });

  site.RenameSite("Renamed Site");
  connection->CallComponentsOnSiteConnect();
  EXPECT_EQ(connection->GetDisplayName(), "Renamed Site");
  EXPECT_EQ(stand_in->NameAndLoads(), std::make_pair(std::string("Renamed Site"), 1));

  // The re-join after a failover carries the next name to the site manager as well.
  site.RenameSite("Failover Site, renamed");
  const TGUID first_primary = connection->GetPrimaryServerID();
  ASSERT_EQ(first_primary, ServerID(0));
  site.StopServer(0);
  ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected(); }));
  EXPECT_NE(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), -1);
  EXPECT_NE(connection->GetPrimaryServerID(), first_primary);
  EXPECT_EQ(stand_in->NameAndLoads(), std::make_pair(std::string("Failover Site, renamed"), 2));
  EXPECT_EQ(connection->GetDisplayName(), "Failover Site, renamed");

  // Site information that lacks an item changes nothing; one naming another site drops the
  // primary (the next call fails over) and reaches nobody.
  auto* updater = dynamic_cast<IVqSiteInfoUpdater*>(connection.get());
  ASSERT_NE(updater, nullptr);
  IVqDataPtr other = CreateVqData();
  other->WriteGUID("ServerID", connection->GetPrimaryServerID());
  other->WriteGUID("SiteID", CreateGUID());
  other->WriteText("DisplayName", "Another Site");
  other->WriteVqData("Servers");
  updater->UpdateSiteInfo(other);
  EXPECT_TRUE(connection->IsPrimaryServerConnected()) << "without ServersNetworkAddress it is not read";
  other->WriteVqData("ServersNetworkAddress");
  updater->UpdateSiteInfo(other);
  EXPECT_FALSE(connection->IsPrimaryServerConnected());
  EXPECT_EQ(stand_in->NameAndLoads().second, 2);
  EXPECT_EQ(connection->GetSiteID(), testing::kSiteID);
  EXPECT_NE(WhoAnswers(connection->CallRegisteredProc("Test", "WhoAmI", nullptr, 30)), -1);

  connection->Disconnect();
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(changes_.CountOf(TVqSiteChangeEventAction::scSiteNameChange), 2u);
  EXPECT_EQ(changes_.CountOf(TVqSiteChangeEventAction::scReconnected), 2u);
  site.StartAll();
}

}  // namespace
}  // namespace vq
