// OpenSSL helpers and the client session cache against the real openssl CLI on loopback:
// resumption with TLS 1.3 tickets, refusal of a TLS 1.2 client, key and certificate loading
// from PEM text, and cipher decryption.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/tls/openssl_utils.h"
#include "comm/tls/ssl_session_cache.h"
#include "comm/transport/tcp_listener.h"
#include "data/messages/comm_errors.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_certs.h"

namespace vq {
namespace {

SSL_CTX* MakeContext() {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  return CreateVqSSLContext([&](SSL_CTX* ctx) {
    return SSL_CTX_use_certificate_chain(ctx, m.cert, {}) && SSL_CTX_use_PrivateKey_PEM(ctx, m.key);
  });
}

int FreePort() {
  TcpListener l;
  l.Open(0);
  return l.Port();
}

// The openssl CLI as a child process (a server is ended when its object goes).
std::unique_ptr<testing::ChildProcess> OpenSSLCli(const std::vector<std::string>& args) {
  static const std::optional<std::string> program = testing::FindOnPath("openssl");
  EXPECT_TRUE(program) << "openssl is not on PATH";
  return std::make_unique<testing::ChildProcess>(program.value_or("openssl"), args);
}

// A blocking connection to the port, once the server there listens.
int ConnectBlocking(int port) {
  int fd = -1;
  testing::Eventually([&] {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

// One client handshake through the cache, reading the server's page (and its tickets).
// Returns whether the session was resumed.
bool ClientRound(SSL_CTX* ctx, IVqSSLSessionCache& cache, const TVqNetworkAddress& address, int port) {
  int fd = ConnectBlocking(port);
  EXPECT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  cache.BeforeSSLConnect(ssl, address);
  EXPECT_EQ(SSL_connect(ssl), 1) << OpenSSLErrorText();
  bool reused = SSL_session_reused(ssl) == 1;
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  SSL_write(ssl, request, sizeof request - 1);
  char buf[4096];
  while (SSL_read(ssl, buf, sizeof buf) > 0) {
  }
  SSL_shutdown(ssl);
  cache.AfterSSLShutdown(ssl);
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return reused;
}

TEST(SSLSessionCache, SecondHandshakeResumesWithAStoredTicket) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  int port = FreePort();
  auto server = OpenSSLCli({"s_server", "-tls1_3", "-www", "-accept", std::to_string(port), "-cert",
                           m.dir + "/cert.pem", "-key", m.dir + "/key.pem"});
  SSL_CTX* ctx = MakeContext();
  {
    auto cache = CreateSSLSessionCache(ctx);
    TVqNetworkAddress address("localhost", port);
    EXPECT_FALSE(ClientRound(ctx, *cache, address, port));
    size_t stored = cache->StoredSessionCount(address);
    EXPECT_GE(stored, 1u);
    // Host texts differing only in letter case share one list; another port has its own.
    EXPECT_EQ(cache->StoredSessionCount(TVqNetworkAddress("LOCALHOST", port)), stored);
    EXPECT_EQ(cache->StoredSessionCount(TVqNetworkAddress("localhost", port + 1)), 0u);
    EXPECT_TRUE(ClientRound(ctx, *cache, TVqNetworkAddress("LocalHost", port), port));
    // Each stored ticket is offered once; the resumed link brought new ones.
    EXPECT_GE(cache->StoredSessionCount(address), 1u);
    // Another address has nothing to offer: a full handshake.
    EXPECT_FALSE(ClientRound(ctx, *cache, TVqNetworkAddress("127.0.0.1", port), port));
  }
  // The cache let go of the context and its callbacks: handshakes go on without it.
  SSL_CTX_free(ctx);
}

// Our server context against the openssl client at a given protocol version.
int ServeOneClient(const std::string& version_flag) {
  SSL_CTX* ctx = MakeContext();
  TcpListener listener;
  listener.Open(0);
  int port = listener.Port();
  auto accepted = std::async(std::launch::async, [&] {
    int fd = listener.AcceptFd(20000);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int rc = SSL_accept(ssl);
    if (rc == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return rc;
  });
  auto client = OpenSSLCli({"s_client", version_flag, "-connect", "127.0.0.1:" + std::to_string(port)});
  int rc = accepted.get();
  client->Wait(std::chrono::seconds(60));
  SSL_CTX_free(ctx);
  return rc;
}

TEST(SSLContext, OnlyTls13ClientsAreAccepted) {
  EXPECT_EQ(ServeOneClient("-tls1_3"), 1);
  EXPECT_NE(ServeOneClient("-tls1_2"), 1);
}

TEST(SSLContext, MismatchedKeyIsACertificateError) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  EXPECT_THROW(CreateVqSSLContext([&](SSL_CTX* ctx) {
                 return SSL_CTX_use_certificate_chain(ctx, m.other_cert, {}) && SSL_CTX_use_PrivateKey_PEM(ctx, m.key);
               }),
               EVqCommSSLCertificateError);
  EXPECT_THROW(CreateVqSSLContext([](SSL_CTX*) { return false; }), EVqCommSSLCertificateError);
}

TEST(OpenSSLUtils, PemReadersAndInstallers) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  LoadLibrary();
  LoadLibrary();  // a second call does nothing
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  for (std::string_view bad : {std::string_view(), std::string_view("not a certificate")}) {
    EXPECT_EQ(PEM_read_string_X509(bad), nullptr);
    EXPECT_EQ(PEM_read_string_X509_AUX(bad), nullptr);
    EXPECT_FALSE(SSL_CTX_add_cert_PEM(ctx, bad));
    EXPECT_FALSE(SSL_CTX_use_PrivateKey_PEM(ctx, bad));
    EXPECT_FALSE(SSL_CTX_use_certificate_chain(ctx, bad, {}));
  }
  X509* x = PEM_read_string_X509(m.cert);
  ASSERT_NE(x, nullptr);
  X509_free(x);
  EXPECT_TRUE(SSL_CTX_add_cert_PEM(ctx, m.other_cert));

  // An empty chain installs the certificate alone.
  EXPECT_TRUE(SSL_CTX_use_certificate_chain(ctx, m.cert, {}));
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs_only(ctx, &chain);
  EXPECT_EQ(chain ? sk_X509_num(chain) : 0, 0);
  // A bad chain entry fails; the ones before it stay.
  EXPECT_FALSE(SSL_CTX_use_certificate_chain(ctx, m.cert, {m.other_cert, "junk"}));
  SSL_CTX_get_extra_chain_certs_only(ctx, &chain);
  EXPECT_EQ(chain ? sk_X509_num(chain) : 0, 1);
  EXPECT_TRUE(SSL_CTX_use_certificate_chain(ctx, m.cert, {m.other_cert}));
  SSL_CTX_free(ctx);
}

TEST(OpenSSLUtils, EncryptedKeyNeedsItsPassPhrase) {
  const testing::SelfSignedCerts& m = testing::GetSelfSignedCerts();
  struct Case {
    TPasswordFunction function;
    bool ok;
  };
  const Case cases[] = {
      {[] { return std::string("secret"); }, true},
      {[] { return std::string("wrong"); }, false},
      {[] { return std::string(5000, 'x'); }, false},  // longer than OpenSSL's buffer
      {[]() -> std::string { throw std::runtime_error("no pass phrase"); }, false},
  };
  for (const auto& c : cases) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    EXPECT_EQ(SSL_CTX_use_PrivateKey_PEM(ctx, m.encrypted_key, &c.function), c.ok);
    EXPECT_EQ(SSL_CTX_get0_privatekey(ctx) != nullptr, c.ok);
    SSL_CTX_free(ctx);
  }
}

TEST(OpenSSLUtils, DecryptBytes) {
  const uint8_t key[32] = {1, 2, 3};
  const uint8_t wrong[32] = {9};
  const uint8_t iv[16] = {4, 5, 6};
  std::string plain = "the gateway's certificate material";
  std::vector<uint8_t> cipher(plain.size() + 32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(c, cipher.data(), &n1, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, cipher.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  cipher.resize(static_cast<size_t>(n1 + n2));

  std::string out;
  EXPECT_TRUE(DecryptString(EVP_aes_256_cbc(), key, iv, cipher.data(), static_cast<int32_t>(cipher.size()), out));
  EXPECT_EQ(out, plain);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(DecryptBytes(EVP_aes_256_cbc(), wrong, iv, cipher.data(), static_cast<int32_t>(cipher.size()), bytes));
  EXPECT_FALSE(DecryptBytes(EVP_aes_256_cbc(), key, iv, cipher.data(), -1, bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace vq
