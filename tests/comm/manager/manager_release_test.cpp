// Releasing a communication manager while its links are busy: the owner drops its last
// reference (no Shutdown) while requests are being served on pool workers. The release
// shuts the manager down and joins every link task, so the manager and everything it holds
// are gone when the release returns, and nothing of it dies later on a worker (the
// sanitizers check the exit). Several rounds, over TLS so the session cache is in play.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "comm/session/session_test_util.h"
#include "data/vq_data.h"
#include "support/eventually.h"
#include "support/test_tls_setup.h"

namespace vq {
namespace {

using testing::AcceptAll;

// Keeps its worker busy for a moment on every request, and keeps nothing.
class BusyAnswers : public IVqSessionEvents {
 public:
  void OnRequest(const IVqRequestPtr& request) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    request->SendResponse(request->GetData());
  }
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr&) override {}
};

class BusySessions : public IVqSessionManager {
 public:
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr&) override {
    return {nullptr, std::make_shared<BusyAnswers>(), nullptr};
  }
};

IVqCommunicationPtr MakeManager(const IVqCommUserAuthenticationPtr& auth, bool server_certificate) {
  IVqCommunicationPtr manager = CreateCommunication(nullptr, auth, false);
  manager->InitSSLCtx(testing::TestTlsSetup(server_certificate));
  manager->SetSSLSupport(csPreferSSL);
  return manager;
}

TEST(ManagerReleaseTest, ReleaseWithBusyLinksLeavesNothingBehind) {
  constexpr int kRounds = 5;
  constexpr int kLinks = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto auth = std::make_shared<AcceptAll>();
    std::weak_ptr<AcceptAll> server_held = auth;
    IVqCommunicationPtr server = MakeManager(auth, true);
    auth.reset();
    server->RegisterSessionManager("Busy", std::make_shared<BusySessions>());
    server->StartServer(0);

    auto client_auth = std::make_shared<AcceptAll>();
    std::weak_ptr<AcceptAll> client_held = client_auth;
    IVqCommunicationPtr client = MakeManager(client_auth, false);
    client_auth.reset();

    std::vector<IVqClientSessionPtr> sessions;
    std::vector<IVqClientConnectionPtr> connections;
    for (int i = 0; i < kLinks; ++i) {
      IVqClientConnectionPtr connection = client->CreateConnection();
      connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
      IVqClientLoginPtr login = connection->CreateLogin("user", TPasswordWithText::Create("hash", "pw", ""));
      IVqDataPtr response;
      IVqClientSessionPtr session = login->CreateSession("Busy", nullptr, response, "busy client");
      session->Start(std::make_shared<BusyAnswers>());
      sessions.push_back(session);
      connections.push_back(connection);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (auto& session : sessions) {
      callers.emplace_back([session, &answered] {
        try {
          for (;;) {
            IVqDataPtr data = CreateVqData();
            data->WriteInteger("N", 1);
            session->SendRequest("Work", data, 20);
            ++answered;
          }
        } catch (const std::exception&) {
          // The server went away under the request: what this test is about.
        }
      });
    }
    // Every link is in the middle of its traffic before the owner lets go.
    EXPECT_TRUE(testing::Eventually([&] { return answered.load() >= 4 * kLinks; })) << answered.load();

    server.reset();
    EXPECT_TRUE(server_held.expired()) << "round " << round << ": the server manager outlived its release";

    for (auto& caller : callers) caller.join();
    sessions.clear();
    connections.clear();
    client.reset();
    EXPECT_TRUE(client_held.expired()) << "round " << round << ": the client manager outlived its release";
  }
}

}  // namespace
}  // namespace vq
