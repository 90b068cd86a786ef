// Links upgraded to TLS in place: two managers with real certificates (made with the openssl
// CLI), the negotiation's TLS rows end to end, and a login carried over TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "comm/connection/link_test_util.h"
#include "comm/manager/communication.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_connection.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"
#include "support/test_tls_setup.h"

namespace vq {
namespace {

using testing::TlsSetup;

class TlsLinkAcceptAll : public IVqCommUserAuthentication {
 public:
  std::string plain;
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&, const TPasswordWithText& pw,
                       TGUID& user_id) override {
    plain = pw.PlainText;
    user_id = CreateGUID();
    return TVqAuthenticationResult::arAccepted;
  }
};

TEST(TlsLinkTest, RequiredTlsCarriesALogin) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  auto auth = std::make_shared<TlsLinkAcceptAll>();
  IVqCommunicationPtr server = CreateCommunication(nullptr, auth, false);
  server->InitSSLCtx(TlsSetup(m.cert, m.key, m.cert));
  server->SetSSLSupport(csSSLRequired);
  server->StartServer(0);

  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, true);
  client->InitSSLCtx(TlsSetup(m.cert, m.key, m.cert));
  EXPECT_EQ(client->GetSSLSupport(), csAvoidSSL);  // the level at creation stays

  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqHostInfo{server->GetLocalHostID(), TVqNetworkAddress("127.0.0.1", server->GetTCPPort())});
  EXPECT_TRUE(connection->GetIsSecure());
  IVqClientLoginPtr login = connection->CreateLogin("tls-user", TPasswordWithText::Create("h", "over tls", ""));
  EXPECT_TRUE(login->GetConnected());
  EXPECT_EQ(auth->plain, "over tls");
  login->Logout();
  client->Shutdown();
  server->Shutdown();
}

TEST(TlsLinkTest, PeersWithoutTlsAreRefusedAndUntrustedCertificatesFail) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  IVqCommunicationPtr server = CreateCommunication(nullptr, std::make_shared<TlsLinkAcceptAll>(), false);
  server->InitSSLCtx(TlsSetup(m.cert, m.key, m.cert));
  server->SetSSLSupport(csSSLRequired);
  server->StartServer(0);
  const TVqNetworkAddress address("127.0.0.1", server->GetTCPPort());

  // No context on the client: it is csDisabled and gets the TLS-required reply.
  IVqCommunicationPtr plain = CreateCommunication(nullptr, nullptr, false);
  EXPECT_THROW(plain->CreateConnection()->Connect(address), EVqCommSSLConnectionRequired);

  // A client whose certificate the server does not trust.
  IVqCommunicationPtr stranger = CreateCommunication(nullptr, nullptr, false);
  stranger->InitSSLCtx(TlsSetup(m.other_cert, m.other_key, m.cert));
  EXPECT_THROW(stranger->CreateConnection()->Connect(address), VqException);

  plain->Shutdown();
  stranger->Shutdown();
  server->Shutdown();
}

// A peer that agrees to TLS and then never starts its TLS handshake is dropped after 5 s of
// the process clock.
TEST(TlsLinkTest, StalledTlsHandshakeTimesOut) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    IVqCommunicationPtr server = CreateCommunication(nullptr, std::make_shared<TlsLinkAcceptAll>(), false);
    server->InitSSLCtx(TlsSetup(m.cert, m.key, m.cert));
    server->SetSSLSupport(csSSLRequired);
    server->StartServer(0);
    auto socket = CreateTCPClientSocket();
    socket->Connect("127.0.0.1", server->GetTCPPort(), 5000);
    auto frames = CreateTCPConnection(socket);
    IVqDataPtr hello = CreateVqData();
    hello->WriteInteger("SSLSupport", 3);
    hello->WriteInteger("SSLVersion", 1);
    frames->WriteVqData(hello);
    EXPECT_EQ(frames->ReadVqData(kInfiniteTimeout)->ReadInteger("SSLVersion"), 1);
    // The server may answer with its TLS error reply before it closes: read to the end.
    testing::ExpectReadEndsAtHandshakeLimit(*clock, [&] {
      char byte;
      for (int i = 0; i < 4096; ++i) socket->Read(&byte, 1);  // the reply, then the close
    });
    server->Shutdown();
  }
  SetClock(old);
}

TEST(TlsLinkTest, MismatchedKeyIsRefusedAndLeavesTlsOff) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  IVqCommunicationPtr manager = CreateCommunication(nullptr, nullptr, false);
  EXPECT_THROW(manager->InitSSLCtx(TlsSetup(m.cert, m.other_key, m.cert)), EVqCommSSLCertificateError);
  manager->SetSSLSupport(csPreferSSL);
  EXPECT_EQ(manager->GetSSLSupport(), csDisabled);
  manager->Shutdown();
}

}  // namespace
}  // namespace vq
