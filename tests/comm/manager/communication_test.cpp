// The communication manager end to end over loopback: a mobile-emulating client logs in and
// out, the user check sees the unsealed password, mobile versions are accepted or refused,
// bad logins never reach the host, silent links are dropped and stopping is prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "comm/connection/link_test_util.h"
#include "comm/session/phone_id.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/manager/communication.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "support/eventually.h"
#include "support/listen_queue.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::RawClient;

class FakeAuth : public IVqCommUserAuthentication {
 public:
  std::mutex lock;
  int calls = 0;
  std::string name;
  TPasswordWithText password;
  TVqNetworkAddress peer;
  TVqAuthenticationResult result = TVqAuthenticationResult::arAccepted;
  TGUID user_id = CreateGUID();
  std::string raise;

  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress& peer_address, const std::string& login_name,
                       const TPasswordWithText& pw, TGUID& out_user) override {
    std::lock_guard<std::mutex> g(lock);
    ++calls;
    name = login_name;
    password = pw;
    peer = peer_address;
    if (!raise.empty()) throw std::runtime_error(raise);
    out_user = user_id;
    return result;
  }
  int Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

bool Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return true;
  ADD_FAILURE() << "\"" << text << "\" lacks \"" << part << "\"";
  return false;
}

using testing::Eventually;

class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateCommunication(nullptr, auth, false);
    server->StartServer(0);
    port = server->GetTCPPort();
  }
  void TearDown() override { server->Shutdown(); }

  // The error a raw "Login" request comes back with.
  std::string LoginError(RawClient& client, const TGUID& id, const std::string& name, uint32_t* code = nullptr) {
    try {
      client.Login(id, name, "pw");
    } catch (const EVqRemoteVqException& e) {
      if (code) *code = e.MessageCode();
      return e.Message();
    } catch (const EVqRemoteException& e) {
      if (code) *code = 0;
      return e.Message();
    }
    return "no error";
  }

  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  IVqCommunicationPtr server;
  int port = 0;
};

TEST_F(CommunicationTest, MobileClientLogsInWithUnsealedPasswordAndOut) {
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, true);
  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", port));
  ASSERT_TRUE(connection->GetConnected());
  EXPECT_FALSE(connection->GetIsSecure());
  EXPECT_NE(connection->GetLocalHost().HostID, client->GetLocalHostID());  // a fresh one per link

  IVqClientLoginPtr login = connection->CreateLogin("alice", TPasswordWithText::Create("hash", "s3cret", "tok"));
  EXPECT_EQ(login->GetUserID(), auth->user_id);
  EXPECT_EQ(auth->name, "alice");
  EXPECT_EQ(auth->password.Hash, "hash");
  EXPECT_EQ(auth->password.PlainText, "s3cret");
  EXPECT_EQ(auth->password.Token, "tok");
  EXPECT_EQ(auth->peer.IP, "127.0.0.1");
  EXPECT_EQ(connection->GetClientLogin(login->GetLoginID()), login);
  EXPECT_EQ(server->GetConnectionCount(), 1u);

  // A mobile peer's logout ends its connection on the server, which the client then sees.
  login->Logout();
  EXPECT_FALSE(login->GetConnected());
  EXPECT_TRUE(Eventually([&] { return server->GetConnectionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !connection->GetConnected(); }));
  client->Shutdown();
}

TEST_F(CommunicationTest, MobileLoginAnswersAPhoneID) {
  RawClient mobile;
  IVqDataPtr result = mobile.Open(port, true);
  EXPECT_TRUE(result->ReadBoolean("Result"));
  EXPECT_TRUE(result->ReadBoolean("ServerSupportMobile"));

  IVqDataPtr answer = mobile.Login(CreateGUID(), "bob", "pw");
  EXPECT_TRUE(answer->ReadBoolean("Result"));
  EXPECT_EQ(answer->ReadGUID("UserID"), auth->user_id);
  EXPECT_TRUE(IsValidPhoneID(answer->ReadString("PhoneID")));

  const std::string own = GeneratePhoneID();
  answer = mobile.Login(CreateGUID(), "bob", "pw", own, true);
  EXPECT_EQ(answer->ReadString("PhoneID"), own);

  // Something that is no phone ID is not echoed: the device gets a valid one instead.
  answer = mobile.Login(CreateGUID(), "bob", "pw", "<script>", true);
  EXPECT_NE(answer->ReadString("PhoneID"), "<script>");
  EXPECT_TRUE(IsValidPhoneID(answer->ReadString("PhoneID")));

  RawClient desktop;
  result = desktop.Open(port, false);
  EXPECT_FALSE(result->Exists("ServerSupportMobile"));
  answer = desktop.Login(CreateGUID(), "bob", "pw", own, true);
  EXPECT_FALSE(answer->Exists("PhoneID"));
}

TEST_F(CommunicationTest, MobileVersionsAcceptedOrRefused) {
  struct Case {
    const char* platform;
    int major;
    bool with_version;
    bool accepted;
  } cases[] = {
      {"MobileGateway", 1, true, true}, {"mobilegateway", 1, true, false}, {"iOS", 1, true, false},
      {"iOS", 0, true, false},          {"Android", 2, true, true},         {"iOS", 3, true, true},
      {"", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.major));
    RawClient mobile;
    mobile.Connect(port);
    mobile.Handshake();
    mobile.SendConnectionInfo(true, c.platform, c.major, 0, c.with_version);
    IVqDataPtr result = mobile.ReadResult();
    EXPECT_EQ(result->ReadBoolean("Result"), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result->ReadInteger("ErrorCode"), 3);
      EXPECT_ANY_THROW(mobile.frames->ReadVqData(10000));  // the link closes
    }
  }
}

TEST_F(CommunicationTest, EmptyNameAndZeroLoginIDNeverReachTheHost) {
  RawClient client;
  client.Open(port, true);
  uint32_t code = 0;
  LoginError(client, CreateGUID(), "", &code);
  EXPECT_EQ(code, kMsgCommLoginFailed);
  EXPECT_TRUE(Contains(LoginError(client, TGUID{}, "carol"), "Invalid username or password"));
  EXPECT_EQ(auth->Calls(), 0);
}

TEST_F(CommunicationTest, UserCheckOutcomes) {
  RawClient client;
  client.Open(port, false);
  uint32_t code = 0;

  auth->user_id = TGUID{};
  EXPECT_TRUE(Contains(LoginError(client, CreateGUID(), "dave"), "UserID cannot be null"));
  auth->user_id = CreateGUID();

  auth->result = TVqAuthenticationResult::arRefused;
  EXPECT_TRUE(Contains(LoginError(client, CreateGUID(), "dave"), "Invalid username or password"));
  auth->result = TVqAuthenticationResult::arRefusedStoredPasswordForm;
  LoginError(client, CreateGUID(), "dave", &code);
  EXPECT_EQ(code, 0x6001Au);
  auth->result = TVqAuthenticationResult::arAccepted;
  auth->raise = "directory unreachable";
  EXPECT_TRUE(Contains(LoginError(client, CreateGUID(), "dave"), "directory unreachable"));
  auth->raise.clear();

  const TGUID id = CreateGUID();
  client.Login(id, "dave", "pw");
  LoginError(client, id, "dave", &code);
  EXPECT_EQ(code, kMsgCommAlreadyConnected);

  try {
    client.channel->SendRequest("login", nullptr, 20);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("TVqServerClientConnection.OnRequest: Unknown command (login)"), std::string::npos);
  }
}

TEST_F(CommunicationTest, LoginEventsAndDisconnectOnStop) {
  struct Events : IVqLoginEvents, IVqConnectionEvents {
    std::atomic<int> logins{0}, logouts{0}, connected{0}, disconnected{0};
    void OnLogin(const IVqLoginPtr&) override { ++logins; }
    void OnLogout(const IVqLoginPtr&) override { ++logouts; }
    void OnConnectionConnected(const IVqConnectionPtr&) override { ++connected; }
    void OnConnectionDisconnected(const IVqConnectionPtr&) override { ++disconnected; }
  };
  auto events = std::make_shared<Events>();
  server->RegisterLoginEvents(events);
  server->RegisterConnectionEvents(events);

  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", port));
  IVqClientLoginPtr login = connection->CreateLogin("erin", TPasswordWithText::Create("h", "p", ""));
  EXPECT_TRUE(Eventually([&] { return events->connected == 1 && events->logins == 1; }));
  // A peer's "Logout" is announced once (the answer comes after the announcement).
  IVqClientLoginPtr second = connection->CreateLogin("frank", TPasswordWithText::Create("h", "p", ""));
  EXPECT_TRUE(Eventually([&] { return events->logins == 2; }));
  second->Logout();
  EXPECT_EQ(events->logouts.load(), 1);

  server->StopServer();
  EXPECT_EQ(server->GetConnectionCount(), 0u);
  EXPECT_EQ(events->disconnected.load(), 1);
  EXPECT_EQ(events->logouts.load(), 2);
  // The client's link reports itself closed before it has logged out the logins on it, so
  // each is waited on in turn.
  EXPECT_TRUE(Eventually([&] { return !connection->GetConnected(); }));
  EXPECT_TRUE(Eventually([&] { return !login->GetConnected(); }));
  client->Shutdown();
}

TEST_F(CommunicationTest, RefusedAfterShutdown) {
  server->Shutdown();
  try {
    server->CreateConnection();
    ADD_FAILURE();
  } catch (const EVqCommunicationShutDown& e) {
    EXPECT_STREQ(e.what(), "Communication has shut down");
  }
  server->StartServer(0);  // does nothing
  EXPECT_FALSE(server->GetActive());
}

TEST_F(CommunicationTest, SSLLevelNeedsAContext) {
  server->SetSSLSupport(csPreferSSL);
  EXPECT_EQ(server->GetSSLSupport(), csDisabled);
}

// Handshake reads run on the injected clock: a silent client is dropped after 5 s of it.
TEST(CommunicationIdleTest, SilentClientIsDroppedAfterFiveSeconds) {
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    IVqCommunicationPtr server = CreateCommunication(nullptr, nullptr, false);
    server->StartServer(0);
    RawClient silent;
    silent.Connect(server->GetTCPPort());
    testing::ExpectReadEndsAtHandshakeLimit(*clock, [&] { silent.frames->ReadVqData(kInfiniteTimeout); });
    server->Shutdown();
  }
  SetClock(old);
}

// Stopping does not wait for peers: 100 links that never speak are closed, with the clock
// standing still so that no handshake time-out can help.
TEST(CommunicationIdleTest, StopWithManyHalfOpenLinksIsPrompt) {
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    IVqCommunicationPtr server = CreateCommunication(nullptr, nullptr, false);
    server->StartServer(0);
    std::vector<std::unique_ptr<RawClient>> links;
    for (int i = 0; i < 100; ++i) {
      links.push_back(std::make_unique<RawClient>());
      links.back()->Connect(server->GetTCPPort());
    }
    // The server has taken them all: stopping meets 100 links in their handshake.
    EXPECT_TRUE(Eventually([&] { return testing::PendingAccepts(server->GetTCPPort()) == 0u; }));
    // Stopping takes tens of milliseconds; 10 s of real time leaves room for a loaded machine
    // and still fails a stop that sits out a peer's silence.
    auto stopped = std::async(std::launch::async, [&] { server->StopServer(); });
    EXPECT_TRUE(testing::ReadyWithTheClockStill(*clock, stopped, std::chrono::seconds(10)));
    stopped.get();
    server->Shutdown();
  }
  SetClock(old);
}

}  // namespace
}  // namespace vq
