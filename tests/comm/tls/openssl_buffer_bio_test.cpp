/*
 * Tests a ring buffer that serves as an OpenSSL BIO, first by itself and then as the only
 * transport of a TLS session. One side of the ring is reached through direct calls such as Write,
 * Read and the Lock/Unlock pairs, the other through OpenSSL's BIO functions, and both work on the
 * same bytes. A lock call describes regions inside the ring, and the matching unlock then consumes
 * the given number of bytes. In the session test, each endpoint encrypts into its out ring, and a
 * helper copies those bytes to the other endpoint's in ring.
 */
#include "comm/tls/openssl_buffer_bio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstring>
#include <numeric>
#include <string>

#include "support/test_certs.h"

namespace vq {
namespace {

TEST(OpenSSLBufferBioTest, RingHoldsOneLessThanItsSizeAndAsksToRetryWhenFull) {
  TVqOpenSSLBufferBio bio(65536);
  std::vector<uint8_t> data(70000, 0xAB);
  EXPECT_EQ(bio.Write(data.data(), 70000), 65535);
  EXPECT_EQ(bio.GetWritableCount(), 0);
  size_t written = 99;
  // The ring is already full, so nothing is taken and the preset 99 must become 0. The retry flags
  // tell OpenSSL that this is a temporary lack of room and not a broken transport.
  EXPECT_EQ(BIO_write_ex(bio.Bio(), data.data(), 100000, &written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(BIO_should_write(bio.Bio()));
  EXPECT_TRUE(BIO_should_retry(bio.Bio()));
  // Neither the 100000 bytes asked for nor the 65535 from the direct Write shows up here; the
  // expected count is the ring's size.
  EXPECT_EQ(bio.BioWriteRequestedCount(), 65536);
}

TEST(OpenSSLBufferBioTest, WrappedRegionsAreDescribedInTwoPieces) {
  TVqOpenSSLBufferBio bio(65536);
  std::vector<uint8_t> fill(65530);
  ASSERT_EQ(bio.Write(fill.data(), 65530), 65530);
  ASSERT_EQ(bio.Read(fill.data(), 65530), 65530);  // read index now 65530
  uint8_t ten[10];
  std::iota(ten, ten + 10, 1);
  // Six bytes fit at indexes 65530 to 65535 and the other four go to 0 to 3, so the second piece
  // starts with the value 7.
  ASSERT_EQ(bio.Write(ten, 10), 10);
  auto regions = bio.LockReadBuffer(100);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].iov_len, 6u);
  EXPECT_EQ(regions[1].iov_len, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(regions[0].iov_base)[0], 1);
  EXPECT_EQ(static_cast<uint8_t*>(regions[1].iov_base)[0], 7);
  // The form that fills a list describes the same regions and drops what the list held.
  std::vector<iovec> reused{iovec{nullptr, 1}, iovec{nullptr, 2}, iovec{nullptr, 3}};
  bio.LockReadBuffer(100, reused);
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_EQ(reused[0].iov_base, regions[0].iov_base);
  EXPECT_EQ(reused[0].iov_len, 6u);
  EXPECT_EQ(reused[1].iov_base, regions[1].iov_base);
  EXPECT_EQ(reused[1].iov_len, 4u);
  bio.LockWriteBuffer(65535, reused);
  ASSERT_EQ(reused.size(), 1u);  // free space runs from index 4 up to just before 65530
  EXPECT_EQ(reused[0].iov_len, 65525u);
  // Consuming 10 bytes from index 65530 carries the read index past the end to 4, where it meets
  // the write index, so the ring is empty.
  bio.UnlockReadBuffer(10);
  EXPECT_EQ(bio.GetReadableCount(), 0);
  EXPECT_TRUE(bio.LockReadBuffer(10).empty());
  bio.LockReadBuffer(10, reused);
  EXPECT_TRUE(reused.empty());
  bio.UnlockReadBuffer(0);
  EXPECT_EQ(bio.GetReadableCount(), 0);
  // Data read back across the wrap comes out in order.
  ASSERT_EQ(bio.Write(ten, 10), 10);
  uint8_t out[10] = {};
  ASSERT_EQ(bio.Read(out, 10), 10);
  EXPECT_EQ(std::memcmp(out, ten, 10), 0);
}

TEST(OpenSSLBufferBioTest, EndOfStreamRules) {
  TVqOpenSSLBufferBio empty(64);
  empty.WriteEOF();
  char buf[8];
  size_t got = 7;
  EXPECT_EQ(BIO_read_ex(empty.Bio(), buf, sizeof buf, &got), 0);
  // With the end mark reached, a failed read must not ask for a retry, or OpenSSL would wait for
  // data that cannot come.
  EXPECT_FALSE(BIO_should_retry(empty.Bio()));
  EXPECT_EQ(BIO_ctrl(empty.Bio(), BIO_CTRL_EOF, 0, nullptr), 1);
  EXPECT_FALSE(empty.GetEOF());
  EXPECT_EQ(empty.GetWritableCount(), 0);
  // Once the reader has reached the end mark, a write takes nothing and returns 0. While data is
  // still unread before the mark, as in the next case, it throws instead.
  EXPECT_EQ(empty.Write("x", 1), 0);

  TVqOpenSSLBufferBio three(64);
  ASSERT_EQ(three.Write("abc", 3), 3);
  three.WriteEOF();
  EXPECT_TRUE(three.GetEOF());
  EXPECT_THROW(three.Write("d", 1), EVqOpenSSLBufferBIO);
  EXPECT_THROW(three.LockWriteBuffer(1), EVqOpenSSLBufferBIO);
  // The read asks for 8 bytes but gets the 3 before the mark; catching up with the mark also
  // clears GetEOF.
  EXPECT_EQ(BIO_read_ex(three.Bio(), buf, sizeof buf, &got), 1);
  EXPECT_EQ(got, 3u);
  EXPECT_FALSE(three.GetEOF());
  EXPECT_EQ(three.BioReadTotalCount(), 3);
}

TEST(OpenSSLBufferBioTest, UnknownControlsAnswerZero) {
  TVqOpenSSLBufferBio bio(64);
  // OpenSSL flushes its write BIO during a handshake and treats a result of 0 as failure, so this
  // control has to answer 1.
  EXPECT_EQ(BIO_ctrl(bio.Bio(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(bio.Bio(), BIO_CTRL_PENDING, 0, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(bio.Bio(), 73 /* kernel TLS send query */, 0, nullptr), 0);
}

// A whole TLS 1.3 handshake and an exchange between two SSL objects whose only transport is
// pairs of these rings, moved by hand the way the TLS socket moves them to TCP.
struct Endpoint {
  SSL* ssl = nullptr;
  TVqOpenSSLBufferBio in{65536};
  TVqOpenSSLBufferBio out{65536};
  explicit Endpoint(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    // SSL_set_bio takes over one reference to each BIO and SSL_free drops it. The extra references
    // leave the ring objects with their own.
    BIO_up_ref(in.Bio());
    BIO_up_ref(out.Bio());
    SSL_set_bio(ssl, in.Bio(), out.Bio());
  }
  // The destructor body runs before the members are destroyed, so the SSL lets go of both BIOs
  // while the rings still exist.
  ~Endpoint() { SSL_free(ssl); }
};

// Moves all pending output in one go: the limit of 1 << 20 exceeds the ring size, and wrapped data
// arrives as two pieces in order. The bytes are released only after copying, since the pieces
// point into the ring. A failed assertion leaves this helper only, not the calling test.
void Pump(Endpoint& from, Endpoint& to) {
  for (const iovec& v : from.out.LockReadBuffer(1 << 20)) {
    ASSERT_EQ(to.in.Write(v.iov_base, static_cast<int32_t>(v.iov_len)), static_cast<int32_t>(v.iov_len));
  }
  from.out.UnlockReadBuffer(from.out.GetReadableCount());
}

TEST(OpenSSLBufferBioTest, CarriesARealTls13Session) {
  const testing::TestCerts& certs = testing::GetTestCerts();
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, certs.server_cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM), 1);
  {
    Endpoint client(client_ctx), server(server_ctx);
    SSL_set_connect_state(client.ssl);
    SSL_set_accept_state(server.ssl);
    bool client_done = false, server_done = false;
    // Without a retry request, two rounds are enough: the first carries the ClientHello and the
    // server's reply, the second the client's Finished. The limit of 20 keeps a stuck handshake
    // from looping forever.
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      if (!client_done) client_done = SSL_do_handshake(client.ssl) == 1;
      Pump(client, server);
      if (!server_done) server_done = SSL_do_handshake(server.ssl) == 1;
      Pump(server, client);
    }
    ASSERT_TRUE(client_done && server_done);
    EXPECT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);

    std::string payload(200000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string received;
    size_t sent = 0;
    char buf[16384];
    while (received.size() < payload.size()) {
      if (sent < payload.size()) {
        size_t n = 0;
        // In OpenSSL's default mode this succeeds only once the whole payload is written. 200000
        // bytes exceed the 65535 the ring holds, so early calls fail and sent stays 0. The retry
        // after Pump then repeats the same pointer and length, as OpenSSL requires.
        if (SSL_write_ex(client.ssl, payload.data() + sent, payload.size() - sent, &n) == 1) sent += n;
      }
      Pump(client, server);
      size_t n = 0;
      while (SSL_read_ex(server.ssl, buf, sizeof buf, &n) == 1) received.append(buf, n);
      Pump(server, client);  // session tickets and the like
    }
    EXPECT_EQ(received, payload);
    // Record headers and authentication tags, plus the handshake, make the ciphertext longer than
    // the payload.
    EXPECT_GT(client.out.BioWriteTotalCount(), static_cast<int64_t>(payload.size()));

    // close_notify, then the end mark: the reader sees a clean end of stream.
    SSL_shutdown(client.ssl);
    Pump(client, server);
    // The mark has to follow the pumped close_notify, because a ring with unread data before its
    // mark refuses further writes.
    server.in.WriteEOF();
    size_t n = 0;
    EXPECT_EQ(SSL_read_ex(server.ssl, buf, sizeof buf, &n), 0);
    EXPECT_EQ(SSL_get_error(server.ssl, 0), SSL_ERROR_ZERO_RETURN);
  }
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
}

}  // namespace
}  // namespace vq
