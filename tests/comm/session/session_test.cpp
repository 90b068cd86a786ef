// Sessions end to end: a client login opens a "SiteManager" session, requests and datagrams
// travel both ways wrapped with the user ID, refusals arrive with their reason, a logout ends
// the sessions, a session link that never sends its SessionInfo is dropped, and an ended session leaves
// nothing on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "comm/connection/link_test_util.h"
#include "comm/manager/communication.h"
#include "comm/session/session.h"
#include "comm/session/session_test_util.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::AcceptAll;
using testing::Eventually;
using testing::Recorder;
using testing::RecordingSessionManager;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateCommunication(nullptr, auth, false);
    server->RegisterSessionManager("SiteManager", manager);
    server->StartServer(0);
    client = CreateCommunication(nullptr, nullptr, true);
    connection = client->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
    login = connection->CreateLogin("gina", TPasswordWithText::Create("h", "pw", "tok"));
  }
  void TearDown() override {
    client->Shutdown();
    server->Shutdown();
  }

  std::shared_ptr<AcceptAll> auth = std::make_shared<AcceptAll>();
  std::shared_ptr<RecordingSessionManager> manager = std::make_shared<RecordingSessionManager>();
  IVqCommunicationPtr server, client;
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
};

TEST_F(SessionTest, RequestsAndDatagramsBothWays) {
  IVqDataPtr user_request = CreateVqData();
  user_request->WriteString("Client", "test");
  IVqDataPtr user_response;
  IVqClientSessionPtr session = login->CreateSession("SiteManager", user_request, user_response, "test session");
  ASSERT_TRUE(user_response);
  EXPECT_TRUE(user_response->ReadBoolean("Version2"));
  EXPECT_EQ(manager->request_seen->ReadString("Client"), "test");
  EXPECT_THROW(session->SendRequest("Echo", nullptr, 10), EVqCommSessionNotStarted);

  auto mine = std::make_shared<Recorder>();
  session->Start(mine);
  EXPECT_EQ(session->GetPeerHost().HostID, server->GetLocalHostID());

  manager->events->answer = [](const IVqRequestPtr& r) {
    IVqDataPtr reply = CreateVqData();
    reply->WriteGUID("Seen", r->GetUserID());
    reply->WriteBoolean("HadData", r->GetData() != nullptr);
    r->SendResponse(reply);
  };
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("N", 7);
  IVqDataPtr reply = session->SendRequest("Echo", data, 10);
  EXPECT_EQ(reply->ReadGUID("Seen"), auth->user);
  EXPECT_TRUE(reply->ReadBoolean("HadData"));
  // A forged "UserID" in the message does not change whom the handler sees.
  reply = session->SendRequestAs(CreateGUID(), "Echo", data, 10);
  EXPECT_EQ(reply->ReadGUID("Seen"), auth->user);
  reply = session->SendRequest("Echo", nullptr, 10);
  EXPECT_FALSE(reply->ReadBoolean("HadData"));

  IVqSessionPtr server_session = manager->Session();
  ASSERT_TRUE(server_session);
  IVqDataPtr note = CreateVqData();
  note->WriteString("Event", "hello");
  server_session->SendDatagram("Notify", note);
  ASSERT_TRUE(Eventually([&] { return mine->Datagrams() == 1; }));
  EXPECT_EQ(mine->datagrams[0]->GetCommand(), "Notify");
  EXPECT_EQ(mine->datagrams[0]->GetData()->ReadString("Event"), "hello");

  // The login's logout ends its sessions on both sides, each owner told once.
  login->Logout();
  EXPECT_FALSE(session->GetConnected());
  // (The far side closes the link as well, so the reader thread may be the one telling.)
  EXPECT_TRUE(Eventually([&] { return mine->disconnects.load() >= 1; }));
  EXPECT_TRUE(Eventually([&] { return manager->events->disconnects.load() >= 1; }));
  EXPECT_THROW(session->SendRequest("Echo", nullptr, 10), EVqCommNotConnected);
  // Once both sides have stopped no one is left to tell again: now count.
  client->Shutdown();
  server->Shutdown();
  EXPECT_EQ(mine->disconnects.load(), 1);
  EXPECT_EQ(manager->events->disconnects.load(), 1);
}

// The sends that do not wait (a video session's, one a frame) check what every send checks: not
// before the session is started, and not once it is disconnected; between the two they arrive
// whole and in order, sent from a thread that did not open the session.
TEST_F(SessionTest, SendsThatDoNotWaitArriveInOrderOnlyWhileTheSessionIsStartedAndConnected) {
  IVqDataPtr user_response;
  IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, user_response, "try session");
  EXPECT_THROW(session->TrySendDatagram("Seq", nullptr), EVqCommSessionNotStarted);
  EXPECT_THROW(session->TryFinishSend(), EVqCommSessionNotStarted);
  session->Start(std::make_shared<Recorder>());
  ASSERT_TRUE(manager->Session());
  constexpr int kSends = 200;
  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) {
      IVqDataPtr d = CreateVqData();
      d->WriteInteger("N", i);
      TVqTryWrite state = session->TrySendDatagram("Seq", d);
      // The link may be full for a moment: a rest is finished, a datagram not taken is sent again.
      while (state != TVqTryWrite::kSent) {
        state = state == TVqTryWrite::kPartial ? session->TryFinishSend() : session->TrySendDatagram("Seq", d);
        if (state != TVqTryWrite::kSent) std::this_thread::yield();
      }
    }
  });
  sender.join();
  ASSERT_TRUE(Eventually([&] { return manager->events->Datagrams() == size_t(kSends); }));
  {
    std::lock_guard<std::mutex> g(manager->events->lock);
    for (int i = 0; i < kSends; ++i) {
      EXPECT_EQ(manager->events->datagrams[size_t(i)]->GetCommand(), "Seq");
      EXPECT_EQ(manager->events->datagrams[size_t(i)]->GetData()->ReadInteger("N", -1), i);
      EXPECT_EQ(manager->events->datagrams[size_t(i)]->GetUserID(), auth->user);
    }
  }
  EXPECT_EQ(login->GetUserID(), auth->user) << "the user the sends go as";
  EXPECT_EQ(session->GetUserID(), auth->user);
  login->Logout();
  EXPECT_THROW(session->TrySendDatagram("Seq", nullptr), EVqCommNotConnected);
  EXPECT_THROW(session->TryFinishSend(), EVqCommNotConnected);
  EXPECT_THROW(session->FinishSend(), EVqCommNotConnected);
}

// A phone that comes and goes: once its login has logged out and its link closed, nothing of
// its session stays on the server while the server goes on serving others (a link, channel or
// task of an ended session kept there would grow with every phone that ever came).
TEST_F(SessionTest, AnEndedSessionLeavesNothingOnTheServer) {
  IVqDataPtr user_response;
  IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, user_response, "churn session");
  session->Start(std::make_shared<Recorder>());
  std::weak_ptr<IVqSession> server_side;
  {
    IVqSessionPtr found = manager->Session();
    ASSERT_TRUE(found);
    server_side = found;
    std::lock_guard<std::mutex> g(manager->lock);
    manager->session.reset();
  }
  ASSERT_FALSE(server_side.expired());
  EXPECT_EQ(server->GetConnectionCount(), 1u);

  login->Logout();
  connection->Disconnect();
  session.reset();
  login.reset();
  connection.reset();
  EXPECT_TRUE(Eventually([&] { return server_side.expired(); })) << "the ended session is still held on the server";
  EXPECT_TRUE(Eventually([&] { return server->GetConnectionCount() == 0; }));
  EXPECT_TRUE(server->GetActive());
}

TEST_F(SessionTest, RefusalsArriveWithTheirReason) {
  IVqDataPtr response;
  try {
    login->CreateSession("Stream", nullptr, response, "s");
    ADD_FAILURE();
  } catch (const EVqCommConnectFailedWithReason& e) {
    EXPECT_NE(e.Reason().find("Error in session manager event: Session manager not assigned for Stream"),
              std::string::npos)
        << e.Reason();
  }
  manager->refuse = "no more sessions";
  try {
    login->CreateSession("SiteManager", nullptr, response, "s");
    ADD_FAILURE();
  } catch (const EVqCommConnectFailedWithReason& e) {
    EXPECT_NE(e.Reason().find("no more sessions"), std::string::npos) << e.Reason();
  }
}

TEST_F(SessionTest, SessionInfoReadIsBounded) {
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    testing::RawClient raw;
    raw.Connect(server->GetTCPPort());
    TVqCommunicationConnect connect(raw.frames);
    auto provider = CreateSSLProvider(nullptr, csDisabled);
    RunClientHandshake(connect, *provider, nullptr, {});
    connect.WriteType(kLinkTypeSession);
    testing::ExpectReadEndsAtHandshakeLimit(*clock, [&] { raw.frames->ReadVqData(kInfiniteTimeout); });
  }
  SetClock(old);
}

// A logged-in peer that opens a session and then stops two bytes into a frame's header holds
// neither the link nor its reader: the stall limit of a session link closes it, on the process
// clock, with a log line that says why.
TEST_F(SessionTest, APeerThatStopsInsideAFrameHeaderIsDisconnected) {
  testing::LogCapture log;
  testing::RawClient raw;
  raw.Connect(server->GetTCPPort());
  TVqSessionConnect connect(raw.frames);
  auto provider = CreateSSLProvider(nullptr, csDisabled);
  const TVqClientHandshake handshake = RunClientHandshake(connect, *provider, nullptr, {});
  connect.WriteSessionType();
  // The IDs of the real login, sent by hand.
  const IVqSessionPtr claim = CreateDummySession(TVqSessionInfo{login, CreateGUID(), "SiteManager"});
  connect.WriteSessionInfo(false, *claim, nullptr, TPasswordWithText::Create("h", "pw", "tok"), handshake.Challenge);
  connect.ReadResult();
  IVqSessionPtr far = manager->Session();
  ASSERT_TRUE(far);
  ASSERT_TRUE(far->GetConnected());

  ScopedManualClock clock(TManualClock::kDefaultStart, RealClock()->TickMs());
  const uint8_t header_start[2] = {kFrameContentMessage, 0x10};
  raw.socket->Write(header_start, 2);
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 2 * kSessionFrameStallLimitMs, [&] { return !far->GetConnected(); }));
  EXPECT_TRUE(Eventually([&] { return manager->events->disconnects.load() == 1; }));
  EXPECT_TRUE(Eventually([] {
    return testing::LogCapture::Count("Frame stalled: header incomplete, nothing more for 35000 ms") == 1;
  }));
  // The peer's end sees the link closed.
  EXPECT_THROW(
      for (;;) raw.frames->ReadVqData(kInfiniteTimeout), std::exception);
}

TEST(DummySessionTest, StandsInertForAFailedSession) {
  IVqSessionPtr dummy = CreateDummySession(TVqSessionInfo{nullptr, CreateGUID(), "SiteManager"});
  EXPECT_FALSE(dummy->GetConnected());
  EXPECT_EQ(dummy->GetTimeoutInSeconds(), 300);
  EXPECT_THROW(dummy->SendDatagram("x", nullptr), EVqCommNotConnected);
}

}  // namespace
}  // namespace vq
