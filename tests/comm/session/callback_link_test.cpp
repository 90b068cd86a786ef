// Callback sessions end to end over loopback: the side that accepted the connection ("site")
// logs in at its peer ("gateway") and asks for sessions, which the gateway dials back. Both
// managers are real, with real links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/session/login.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/manager/communication.h"
#include "comm/session/session.h"
#include "comm/session/session_test_util.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"
#include "support/test_clock.h"
#include "support/test_tls_setup.h"

namespace vq {
namespace {

using testing::AcceptAll;
using testing::Eventually;
using testing::Recorder;
using testing::RecordingSessionManager;

// Answers every request with the user the handler was given.
void AnswerWithUser(const IVqRequestPtr& r) {
  IVqDataPtr reply = CreateVqData();
  reply->WriteGUID("Seen", r->GetUserID());
  r->SendResponse(reply);
}

struct InboundConnections : IVqConnectionEvents {
  std::mutex lock;
  std::condition_variable changed;
  IVqConnectionPtr connection;
  void OnConnectionConnected(const IVqConnectionPtr& c) override {
    std::lock_guard<std::mutex> g(lock);
    connection = c;
    changed.notify_all();
  }
  void OnConnectionDisconnected(const IVqConnectionPtr&) override {}
  IVqConnectionPtr Wait() {
    std::unique_lock<std::mutex> g(lock);
    changed.wait_for(g, std::chrono::seconds(20), [this] { return connection != nullptr; });
    return connection;
  }
};

class CallbackLinkTest : public ::testing::Test {
 protected:
  virtual bool Tls() const { return false; }

  void SetUp() override {
    site = CreateCommunication(nullptr, site_auth, false);
    site->RegisterConnectionEvents(inbound);
    gateway = CreateCommunication(nullptr, gateway_auth, false);
    if (Tls()) {
      // The site accepts every link, the dialled-back session link included: it decides.
      site->InitSSLCtx(testing::TestTlsSetup(true));
      site->SetSSLSupport(csSSLRequired);
      gateway->InitSSLCtx(testing::TestTlsSetup(false));
    }
    site->StartServer(0);
    gateway->RegisterSessionManager("Events", manager);
    outbound = gateway->CreateConnection();
    outbound->Connect(TVqNetworkAddress("127.0.0.1", site->GetTCPPort()));
    IVqConnectionPtr accepted = inbound->Wait();
    ASSERT_TRUE(accepted);
    // The site logs in at the gateway over the connection the gateway dialled.
    login = accepted->CreateLogin("site-user", TPasswordWithText::Create("h", "pw", "tok"));
    callback_login = std::dynamic_pointer_cast<TVqClientCallbackLogin>(login);
    ASSERT_TRUE(callback_login) << "a login on an accepted connection takes callback sessions";
    EXPECT_EQ(outbound->GetIsSecure(), Tls());
  }
  void TearDown() override {
    site->Shutdown();
    gateway->Shutdown();
  }

  std::shared_ptr<AcceptAll> site_auth = std::make_shared<AcceptAll>();
  std::shared_ptr<AcceptAll> gateway_auth = std::make_shared<AcceptAll>();
  std::shared_ptr<RecordingSessionManager> manager = std::make_shared<RecordingSessionManager>();
  std::shared_ptr<InboundConnections> inbound = std::make_shared<InboundConnections>();
  IVqCommunicationPtr site, gateway;
  IVqClientConnectionPtr outbound;
  IVqClientLoginPtr login;
  std::shared_ptr<TVqClientCallbackLogin> callback_login;
};

// Plain and over TLS with mutual certificates.
class CallbackLinkBothTest : public CallbackLinkTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Tls() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Links, CallbackLinkBothTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(CallbackLinkBothTest, SessionIsDialledBackAndCarriesTrafficBothWays) {
  IVqDataPtr user_request = CreateVqData();
  user_request->WriteString("Client", "site");
  IVqDataPtr user_response;
  IVqClientSessionPtr session = login->CreateSession("Events", user_request, user_response, "callback session");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->GetConnected());
  ASSERT_TRUE(user_response);
  EXPECT_TRUE(user_response->ReadBoolean("Version2"));
  EXPECT_EQ(manager->request_seen->ReadString("Client"), "site");
  EXPECT_EQ(callback_login->GetCallbackSessionCount(), 0u);

  auto mine = std::make_shared<Recorder>();
  mine->answer = AnswerWithUser;
  manager->events->answer = AnswerWithUser;
  session->Start(mine);
  IVqSessionPtr far = manager->Session();
  ASSERT_TRUE(far);
  EXPECT_EQ(session->GetIsSecure(), Tls());
  EXPECT_EQ(far->GetIsSecure(), Tls());

  // Each side's handler sees the user of the login the session belongs to, whatever
  // "UserID" the sender wrote.
  const TGUID user = gateway_auth->user;
  EXPECT_EQ(login->GetUserID(), user);
  EXPECT_EQ(session->SendRequest("Who", nullptr, 20)->ReadGUID("Seen"), user);
  EXPECT_EQ(session->SendRequestAs(CreateGUID(), "Who", nullptr, 20)->ReadGUID("Seen"), user);
  EXPECT_EQ(far->SendRequest("Who", nullptr, 20)->ReadGUID("Seen"), user);
  EXPECT_EQ(far->SendRequestAs(CreateGUID(), "Who", nullptr, 20)->ReadGUID("Seen"), user);

  IVqDataPtr note = CreateVqData();
  note->WriteString("Event", "motion");
  far->SendDatagram("Notify", note);
  ASSERT_TRUE(Eventually([&] { return mine->Datagrams() == 1; }));
  EXPECT_EQ(mine->datagrams[0]->GetData()->ReadString("Event"), "motion");

  // A second session on the same login gets a link of its own.
  IVqDataPtr second_response;
  IVqClientSessionPtr second = login->CreateSession("Events", nullptr, second_response, "second");
  auto second_events = std::make_shared<Recorder>();
  second->Start(second_events);
  EXPECT_NE(second->GetSessionID(), session->GetSessionID());

  // The logout ends every session on both sides, each owner told once.
  login->Logout();
  EXPECT_FALSE(session->GetConnected());
  // (The far side closes the links as well, so a reader thread may be the one telling.)
  EXPECT_TRUE(Eventually([&] { return mine->disconnects.load() >= 1 && second_events->disconnects.load() >= 1; }));
  EXPECT_TRUE(Eventually([&] { return manager->events->disconnects.load() >= 2; }));
  EXPECT_THROW(session->SendRequest("Who", nullptr, 20), EVqCommNotConnected);
  // Once both sides have stopped no one is left to tell again: now count.
  site->Shutdown();
  gateway->Shutdown();
  EXPECT_EQ(mine->disconnects.load(), 1);
  EXPECT_EQ(second_events->disconnects.load(), 1);
  EXPECT_EQ(manager->events->disconnects.load(), 2);
}

TEST_P(CallbackLinkBothTest, RefusalsReachTheAskerAndLeaveNoRendezvous) {
  IVqDataPtr response;
  try {
    login->CreateSession("Video", nullptr, response, "s");
    ADD_FAILURE() << "a key without a session manager is refused";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Session manager not assigned for Video"), std::string::npos) << e.what();
  }
  manager->refuse = "too many sessions";
  try {
    login->CreateSession("Events", nullptr, response, "s");
    ADD_FAILURE() << "the manager's refusal reaches the asker";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("too many sessions"), std::string::npos) << e.what();
  }
  EXPECT_EQ(callback_login->GetCallbackSessionCount(), 0u);
  EXPECT_TRUE(login->GetConnected());
  // The login still works after refusals.
  manager->refuse.clear();
  IVqClientSessionPtr session = login->CreateSession("Events", nullptr, response, "s");
  session->Start(std::make_shared<Recorder>());
  EXPECT_TRUE(session->GetConnected());
}

// A callback registry that answers for the peer without the peer ever dialling back; the
// rendezvous list is the login's own, so a logout reaches it.
class SilentPeer : public IVqCallbackSessionRegistry {
 public:
  explicit SilentPeer(std::shared_ptr<TVqClientCallbackLogin> login) : login_(std::move(login)) {}
  void AddCallbackSession(const TVqCallbackSessionPtr& c) override { login_->AddCallbackSession(c); }
  TVqCallbackSessionPtr ExtractCallbackSession(const TGUID& id) override { return login_->ExtractCallbackSession(id); }
  IVqDataPtr RequestCallbackSession(const IVqClientCallbackSessionPtr&, const TPasswordWithText&,
                                    const IVqDataPtr&) override {
    if (logout_while_waiting) login_->Logout();
    return CreateVqData();
  }
  bool logout_while_waiting = false;

 private:
  std::shared_ptr<TVqClientCallbackLogin> login_;
};

using testing::AdvanceUntil;

TEST_F(CallbackLinkTest, APeerThatNeverDialsBackFailsTheSetUp) {
  ScopedManualClock clock(TManualClock::kDefaultStart, RealClock()->TickMs());
  auto silent = std::make_shared<SilentPeer>(callback_login);
  auto asking = std::async(std::launch::async, [&] {
    IVqDataPtr response;
    try {
      CreateClientCallbackSession(login, callback_login, silent, "Events", TPasswordWithText{}, nullptr, response,
                                  "s", nullptr, {});
    } catch (const EVqCommConnectCancelled&) {
      return std::string("cancelled");
    } catch (const EVqCommConnectFailed&) {
      return std::string("failed");
    }
    return std::string("connected");
  });
  // Nothing happens before the 5 s have passed on the process clock.
  EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock->Advance(4500);
  EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // (The asking thread takes its deadline when it starts waiting, which a loaded machine may
  // delay past the advance above: allow for a whole second period.)
  ASSERT_TRUE(AdvanceUntil(clock.clock(), 10000, [&] {
    return asking.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(asking.get(), "failed");
  EXPECT_EQ(callback_login->GetCallbackSessionCount(), 0u);

  // A logout while the set-up waits cancels it at once.
  silent->logout_while_waiting = true;
  IVqDataPtr response;
  EXPECT_THROW(CreateClientCallbackSession(login, callback_login, silent, "Events", TPasswordWithText{}, nullptr,
                                           response, "s", nullptr, {}),
               EVqCommConnectCancelled);
  EXPECT_EQ(callback_login->GetCallbackSessionCount(), 0u);
  EXPECT_THROW(login->CreateSession("Events", nullptr, response, "s"), EVqCommNotConnected);
}

TEST_F(CallbackLinkTest, ASessionNeverStartedIsDroppedAfterThirtySeconds) {
  ScopedManualClock clock(TManualClock::kDefaultStart, RealClock()->TickMs());
  IVqDataPtr response;
  IVqClientSessionPtr session = login->CreateSession("Events", nullptr, response, "never started");
  ASSERT_TRUE(session->GetConnected());
  // The accepting side waits 30 s on the process clock for the owner's Start: the drop comes no
  // sooner. (The accepting task takes its deadline when it starts waiting, which a loaded machine
  // may delay past the first steps: allow for a whole second period.)
  const uint64_t from = clock->TickMs();
  clock->Advance(29000);
  ASSERT_TRUE(AdvanceUntil(clock.clock(), 65000, [&] { return !session->GetConnected(); }));
  EXPECT_GE(clock->TickMs() - from, 30000u);
  // The far side learns of it too, and the owner's late Start is told and refused.
  EXPECT_TRUE(Eventually([&] { return manager->events->disconnects.load() == 1; }));
  auto late = std::make_shared<Recorder>();
  EXPECT_THROW(session->Start(late), EVqCommNotConnected);
  EXPECT_EQ(late->disconnects.load(), 1);
}

TEST_F(CallbackLinkTest, StoppingTheSiteEndsAWaitForStart) {
  // A frozen clock: only the closed link can end the accepting task's wait for Start.
  ScopedManualClock clock(TManualClock::kDefaultStart, RealClock()->TickMs());
  IVqDataPtr response;
  IVqClientSessionPtr session = login->CreateSession("Events", nullptr, response, "never started");
  auto stopping = std::async(std::launch::async, [&] { site->Shutdown(); });
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(session->GetConnected());
}

}  // namespace
}  // namespace vq
