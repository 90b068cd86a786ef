// Links upgraded to TLS in place: two managers with real certificates (made with the openssl
// CLI), the negotiation's TLS rows end to end, and a login carried over TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "comm/connection/link_test_util.h"
#include "comm/manager/communication.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_connection.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"

namespace vq {
namespace {

namespace fs = std::filesystem;

struct Material {
  std::string cert, key, other_cert, other_key;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Material& GetMaterial() {
  static Material m = [] {
    Material r;
    fs::path dir = fs::temp_directory_path() / ("vq_tls_link_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string subj = " -subj /CN=localhost -days 2 -nodes 2>/dev/null";
    EXPECT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -keyout " + d + "/key.pem -out " + d + "/cert.pem" + subj).c_str()), 0);
    EXPECT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -keyout " + d + "/key2.pem -out " + d + "/cert2.pem" + subj).c_str()), 0);
    r.cert = ReadFile(dir / "cert.pem");
    r.key = ReadFile(dir / "key.pem");
    r.other_cert = ReadFile(dir / "cert2.pem");
    r.other_key = ReadFile(dir / "key2.pem");
    fs::remove_all(dir);
    return r;
  }();
  return m;
}

// Trusts `trusted`, presents cert/key, requires the peer's certificate.
TVqSSLCtxSetup TlsSetup(const std::string& cert, const std::string& key, const std::string& trusted) {
  return [=](SSL_CTX* ctx) {
    if (!SSL_CTX_add_cert_PEM(ctx, trusted) || !SSL_CTX_use_certificate_chain(ctx, cert, {}) ||
        !SSL_CTX_use_PrivateKey_PEM(ctx, key)) {
      RaiseVqCommSSLCertificateError();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

class AcceptAll : public IVqCommUserAuthentication {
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
  const Material& m = GetMaterial();
  auto auth = std::make_shared<AcceptAll>();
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
  const Material& m = GetMaterial();
  IVqCommunicationPtr server = CreateCommunication(nullptr, std::make_shared<AcceptAll>(), false);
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
  const Material& m = GetMaterial();
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    IVqCommunicationPtr server = CreateCommunication(nullptr, std::make_shared<AcceptAll>(), false);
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
  const Material& m = GetMaterial();
  IVqCommunicationPtr manager = CreateCommunication(nullptr, nullptr, false);
  EXPECT_THROW(manager->InitSSLCtx(TlsSetup(m.cert, m.other_key, m.cert)), EVqCommSSLCertificateError);
  manager->SetSSLSupport(csPreferSSL);
  EXPECT_EQ(manager->GetSSLSupport(), csDisabled);
  manager->Shutdown();
}

}  // namespace
}  // namespace vq
