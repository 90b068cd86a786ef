// The read and write contract of a link switched to TLS, on real loopback sockets: empty reads,
// time-outs that leave the read in flight, a second read refused, frames written as header and
// data, reads of mixed sizes across records, a large read that waits for ciphertext, and a
// handshake peer that sends a flood of bytes that are not TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "tls_test_pair.h"

namespace vq {
namespace {

using testing::MakeTestSSLCtx;
using testing::MakeTlsPair;
using testing::Outcome;
using testing::ReadWithin;

class TlsSocketTest : public ::testing::Test {
 protected:
  testing::SSLCtxPtr server_ctx_ = MakeTestSSLCtx(true);
  testing::SSLCtxPtr client_ctx_ = MakeTestSSLCtx(false);
};

TEST_F(TlsSocketTest, ReadsKeepThePlainSocketsContract) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  char buf[16] = {};

  // An empty read is over at once.
  pair.server->ReadAsync(buf, 0);
  EXPECT_TRUE(pair.server->WaitForRead(0));

  // A read with nothing to read times out and stays in flight; a second one is refused and
  // leaves the first running, which later data completes.
  pair.server->ReadAsync(buf, 10);
  EXPECT_FALSE(pair.server->WaitForRead(100));
  char other[4];
  EXPECT_EQ(Outcome([&] { pair.server->ReadAsync(other, 4); }),
            "EVqTCPSocket: Another Read operation in progress");
  pair.client->Write("0123456789", 10);
  EXPECT_TRUE(pair.server->WaitForRead(10000));
  EXPECT_EQ(std::string(buf, 10), "0123456789");

  // Header and data in one call arrive as one byte stream, whatever their sizes (a header
  // alone, a header with a body larger than one record).
  const std::string body = testing::Pattern(40000, 3);
  pair.client->Write("HDR", 3, nullptr, 0);
  pair.client->Write("HEAD!", 5, body.data(), static_cast<int>(body.size()));
  pair.client->Write(nullptr, 0, "tail", 4);
  std::string got(3 + 5 + body.size() + 4, '\0');
  ASSERT_TRUE(ReadWithin(pair.server, got.data(), static_cast<int>(got.size())));
  EXPECT_TRUE(got == "HDR" + std::string("HEAD!") + body + "tail");

  // Neither side reads any more: each shutdown reads the other's close_notify by itself.
  auto server_side = std::async(std::launch::async, [&] { pair.server->Disconnect(); });
  pair.client->Disconnect();
  server_side.get();
}

// The frame layer reads a header in pieces and then its body: small reads take a whole record's
// plaintext at once and hand it out over the reads that follow, larger ones take what is left of
// that and then read on. Whatever the sizes, across record boundaries and partly served reads,
// the bytes come out in order, and a read that got part of its bytes and then timed out stays in
// flight.
TEST_F(TlsSocketTest, ReadsOfAnySizeAcrossRecordsKeepTheByteOrder) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  const std::string small = testing::Pattern(75, 5);
  const std::string large = testing::Pattern(20000, 6);  // two records
  pair.client->Write("HEAD1", 5, small.data(), static_cast<int>(small.size()));
  pair.client->Write("HEAD2", 5, small.data(), static_cast<int>(small.size()));
  pair.client->Write(nullptr, 0, large.data(), static_cast<int>(large.size()));
  pair.client->Write("abc", 3);
  const std::string sent = "HEAD1" + small + "HEAD2" + small + large + "abc";

  struct Step {
    int size;
    const char* what;
  };
  const Step steps[] = {
      {1, "a header's first byte, which takes the first record"},
      {4, "the rest of that header"},
      {75, "its body, the end of that record"},
      {5, "the next record's header"},
      {75, "its body"},
      {1, "the first byte of a large record"},
      {15000, "the rest of what the first byte took, then more of that record"},
      {4999, "the end of that record and all of the next"},
  };
  std::string got;
  for (const Step& step : steps) {
    std::string part(static_cast<size_t>(step.size), '\0');
    ASSERT_TRUE(ReadWithin(pair.server, part.data(), step.size)) << "bytes lost before " << step.what;
    got += part;
    ASSERT_TRUE(sent.compare(0, got.size(), got) == 0) << "after " << step.what;
  }
  ASSERT_EQ(got.size(), sent.size() - 3);

  // "abc" is there, "def" is not yet: the read keeps its three bytes over the time-out.
  char six[6] = {};
  pair.server->ReadAsync(six, 6);
  EXPECT_FALSE(pair.server->WaitForRead(100));
  pair.client->Write("def", 3);
  EXPECT_TRUE(pair.server->WaitForRead(10000));
  EXPECT_EQ(std::string(six, 6), "abcdef");

  // A read the bytes held already cover is over when it starts.
  pair.client->Write("ghijk", 5);
  char one = 0;
  ASSERT_TRUE(ReadWithin(pair.server, &one, 1));
  EXPECT_EQ(one, 'g');
  char four[4] = {};
  pair.server->ReadAsync(four, 4);
  EXPECT_TRUE(pair.server->WaitForRead(0));
  EXPECT_EQ(std::string(four, 4), "hijk");

  auto server_side = std::async(std::launch::async, [&] { pair.server->Disconnect(); });
  pair.client->Disconnect();
  server_side.get();
}

// A read of more than a record that waits for ciphertext (it watches the link a moment before
// it sleeps): a time-out leaves it in flight, bytes sent in pieces meanwhile all arrive in
// order, and the peer's close in the middle of another such read ends it.
TEST_F(TlsSocketTest, ALargeReadWaitingForCiphertextTakesPiecesAndMeetsTheClose) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  const std::string data = testing::Pattern(100000, 7);
  std::string got(data.size(), '\0');
  pair.server->ReadAsync(got.data(), static_cast<int>(got.size()));
  EXPECT_FALSE(pair.server->WaitForRead(50));
  auto sender = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < data.size(); at += 9000) {
      const size_t n = std::min<size_t>(9000, data.size() - at);
      pair.client->Write(data.data() + at, static_cast<int>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  ASSERT_TRUE(pair.server->WaitForRead(30000));
  sender.get();
  EXPECT_TRUE(got == data);

  std::string rest(50000, '\0');
  pair.server->ReadAsync(rest.data(), static_cast<int>(rest.size()));
  pair.client->Write(data.data(), 20000);
  auto client_side = std::async(std::launch::async, [&] { pair.client->Disconnect(); });
  EXPECT_THROW(pair.server->WaitForRead(30000), EIdConnClosedGracefully);
  EXPECT_TRUE(rest.compare(0, 20000, data, 0, 20000) == 0);
  pair.server->Disconnect();
  client_side.get();
}

// 200 KB of text in place of a ClientHello: OpenSSL's protocol error (code 1), and the plain
// socket read no more than the input ring can take.
TEST_F(TlsSocketTest, FloodOfNonTlsBytesFailsTheHandshake) {
  testing::SocketPair plain = testing::MakeSocketPair();
  IVqSSLSocketPtr ours = CreateSSLSocket(plain.server);
  const std::string flood(200 * 1024, 'x');
  auto sender = std::async(std::launch::async, [&] {
    return Outcome([&] { plain.client->Write(flood.data(), static_cast<int>(flood.size())); });
  });
  const std::string end = Outcome([&] { ours->SSLAccept(server_ctx_.get()); });
  EXPECT_EQ(end.rfind("EVqSSLSocketException: SSL error 1: error:", 0), 0u) << end;
  EXPECT_FALSE(ours->GetIsSecure());
  // What is left unread stayed with the plain socket.
  EXPECT_GT(plain.server->GetReadableCount(), 0);
  ours->Disconnect();
  plain.client->Disconnect();
  sender.get();  // ended by the close either way
}

}  // namespace
}  // namespace vq
