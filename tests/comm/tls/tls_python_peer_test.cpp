// The TLS socket against a foreign implementation: Python's ssl module (python_tls_peer.py)
// upgrades the same, already used TCP socket in place, in either TLS role, with TLS 1.3 and
// certificates both ways. Echo traffic, a 200 KB write while another thread reads, Python's
// close_notify ending our read, and text in place of a ClientHello.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "comm/tls/tls_socket.h"
#include "comm/transport/tcp_listener.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_clock.h"
#include "tls_test_pair.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Outcome;

const std::string kPlainHello = "PLAIN-HELLO\n";
const std::string kPlainReady = "PLAIN-READY\n";
const std::string kPlainUpgrade = "UPGRADE\n";
constexpr int kBulkSize = 200 * 1024;

std::string ReadString(IVqSocket& socket, size_t size) {
  std::string s(size, '\0');
  socket.Read(s.data(), static_cast<int>(size));
  return s;
}

class TlsPythonPeerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto python = testing::FindOnPath("python3");
    if (!python) GTEST_SKIP() << "python3 is not on PATH";
    python_ = *python;
    listener_.Open(0);
  }

  // Starts the peer in `role` and takes its TCP connection, already wrapped for the upgrade.
  IVqSSLSocketPtr StartPeer(const std::string& role, const std::string& scenario, int echo_bytes = 0) {
    const testing::TestCerts& certs = testing::GetTestCerts();
    const bool peer_is_server = role == "server";
    peer_.emplace(python_, std::vector<std::string>{
                               std::string(VQ_SOURCE_DIR) + "/tests/comm/tls/python_tls_peer.py",
                               std::to_string(listener_.Port()), role, scenario, certs.ca,
                               peer_is_server ? certs.server_cert : certs.client_cert,
                               peer_is_server ? certs.server_key : certs.client_key, std::to_string(echo_bytes)});
    IVqTCPSocketPtr tcp = listener_.Accept(60000);
    EXPECT_TRUE(tcp) << "the Python peer did not connect: " << peer_->Stderr();
    if (!tcp) return nullptr;
    IVqSSLSocketPtr socket = CreateSSLSocket(tcp);
    EXPECT_EQ(ReadString(*socket, kPlainHello.size()), kPlainHello);
    socket->Write(kPlainReady.data(), static_cast<int>(kPlainReady.size()));
    return socket;
  }

  // The peer's exit code, with its stderr on failure.
  void ExpectPeerSucceeded() {
    std::optional<int> code = peer_->Wait(60s);
    EXPECT_EQ(code, std::optional<int>(0)) << peer_->Stderr();
  }

  std::string python_;
  TcpListener listener_;
  std::optional<ChildProcess> peer_;
  testing::SSLCtxPtr server_ctx_ = testing::MakeTestSSLCtx(true);
  testing::SSLCtxPtr client_ctx_ = testing::MakeTestSSLCtx(false);
};

// GetParam(): Python is the TLS server (we connect) or the TLS client (we accept).
TEST_P(TlsPythonPeerTest, InPlaceUpgradeEchoBulkAndCloseNotify) {
  const bool python_serves = GetParam();
  const std::string ping = "ping!";
  IVqSSLSocketPtr ours = StartPeer(python_serves ? "server" : "client", "echo",
                                   static_cast<int>(ping.size()) + kBulkSize);
  ASSERT_TRUE(ours);
  if (python_serves) {
    ours->SSLConnect(client_ctx_.get(), nullptr, ours->GetPeerAddress());
  } else {
    // The peer sends its ClientHello in the same segment as the last plain bytes. Once both
    // are here, the last plain read takes the start of the TLS stream along into the plain
    // socket's read-ahead, and the upgrade must hand it to OpenSSL first.
    ASSERT_TRUE(testing::Eventually(
        [&] { return ours->GetTCPSocket()->GetReadableCount() > static_cast<int>(kPlainUpgrade.size()) + 5; },
        30s));
    EXPECT_EQ(ReadString(*ours, kPlainUpgrade.size()), kPlainUpgrade);
    EXPECT_GT(ours->GetTCPSocket()->GetReadableCount(), 0);
    ours->SSLAccept(server_ctx_.get());
  }
  ASSERT_TRUE(ours->GetIsSecure());

  ours->Write(ping.data(), static_cast<int>(ping.size()));
  EXPECT_EQ(ReadString(*ours, ping.size()), ping);

  // One 200 KB write on its own thread while this thread reads the echo.
  const std::string bulk = testing::Pattern(kBulkSize, 7);
  auto writer = std::async(std::launch::async, [&] {
    return Outcome([&] { ours->Write(bulk.data(), static_cast<int>(bulk.size())); });
  });
  std::string echo;
  EXPECT_EQ(Outcome([&] { echo = ReadString(*ours, bulk.size()); }), "");
  EXPECT_EQ(writer.get(), "");
  EXPECT_TRUE(echo == bulk) << "the echo differs from what was sent";

  // Python's close_notify ends our next read; our Disconnect answers it without waiting.
  char c;
  EXPECT_EQ(Outcome([&] { ours->Read(&c, 1); }), "EIdConnClosedGracefully: Connection Closed Gracefully.");
  {
    ScopedManualClock clock;  // the close_notify came first: no wait for the 2000 ms idle rule
    EXPECT_TRUE(testing::ReturnsWithTheClockStill(clock.clock(), [&] { ours->Disconnect(); }));
  }
  ExpectPeerSucceeded();
  EXPECT_NE(peer_->Stdout().find("closed cleanly"), std::string::npos) << peer_->Stdout();
}

INSTANTIATE_TEST_SUITE_P(Roles, TlsPythonPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PythonServes") : std::string("PythonConnects");
                         });

class TlsPythonNotTlsTest : public TlsPythonPeerTest {};

// Text where the ClientHello belongs: OpenSSL's protocol error, as the socket raises it.
TEST_F(TlsPythonNotTlsTest, TextInsteadOfAClientHelloFailsTheHandshake) {
  IVqSSLSocketPtr ours = StartPeer("client", "not-tls");
  ASSERT_TRUE(ours);
  const std::string end = Outcome([&] { ours->SSLAccept(server_ctx_.get()); });
  EXPECT_EQ(end.rfind("EVqSSLSocketException: SSL error 1: error:", 0), 0u) << end;
  RecordProperty("handshake_error", end);
  EXPECT_FALSE(ours->GetIsSecure());
  ours->Disconnect();
  ExpectPeerSucceeded();
}

}  // namespace
}  // namespace vq
