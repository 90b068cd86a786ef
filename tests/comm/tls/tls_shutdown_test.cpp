// The TLS shutdown of a link on real loopback sockets: close_notify both ways with and without
// a read in flight, data still in flight thrown away, a peer that never answers (the 2000 ms
// idle rule), two disconnects at once, and no close_notify after a hard OpenSSL error. Every
// time rule runs on the test clock: a shutdown that must not wait for the idle rule finishes
// while that clock stands still.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/test_clock.h"
#include "support/thread_state.h"
#include "tls_test_pair.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::MakeTlsPair;
using testing::MakeTestSSLCtx;
using testing::Outcome;
using testing::ReadyWithTheClockStill;
using testing::ReturnsWithTheClockStill;

const std::string kClosedGracefully = "EIdConnClosedGracefully: Connection Closed Gracefully.";
const std::string kNotConnected = "EIdNotConnected: Socket is not connected.";

class TlsShutdownTest : public ::testing::Test {
 protected:
  testing::SSLCtxPtr server_ctx_ = MakeTestSSLCtx(true);
  testing::SSLCtxPtr client_ctx_ = MakeTestSSLCtx(false);
};

struct PeerTaskResult {
  size_t received = 0;
  std::string end;
};

// The peer as a link task: reads until the link ends, then disconnects.
PeerTaskResult RunPeerTask(const IVqSSLSocketPtr& peer) {
  PeerTaskResult r;
  std::vector<char> buf(4096);
  r.end = Outcome([&] {
    for (;;) {
      peer->Read(buf.data(), 5);
      r.received += 5;
    }
  });
  peer->Disconnect();
  return r;
}

// Our side disconnects while the peer's link task reads; the peer first sends 64 KB that our
// side may or may not read. Both shutdowns finish on the close_notify, well before the idle rule.
TEST_F(TlsShutdownTest, CloseNotifyBothWaysIsPromptWithAndWithoutAReadInFlight) {
  for (bool our_reader : {false, true}) {
    SCOPED_TRACE(our_reader ? "our read in flight" : "no read of ours");
    auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
    ScopedManualClock clock;
    const std::string bulk = testing::Pattern(65536);
    pair.server->Write(bulk.data(), static_cast<int>(bulk.size()));  // sits in the socket buffers
    auto peer = std::async(std::launch::async, [&] { return RunPeerTask(pair.server); });
    pair.client->Write("hello", 5);

    std::future<std::pair<size_t, std::string>> reader;
    std::atomic<uint32_t> reader_tid{0};
    if (our_reader) {
      reader = std::async(std::launch::async, [&] {
        reader_tid = testing::CurrentThreadID();
        std::vector<char> buf(1000);
        size_t got = 0;
        std::string end = Outcome([&] {
          for (;;) {
            pair.client->Read(buf.data(), 1000);
            got += 1000;
          }
        });
        return std::make_pair(got, end);
      });
      // Let the read block (either order must work).
      EXPECT_TRUE(testing::WaitUntilBlocked(reader_tid));
    }
    EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { pair.client->Disconnect(); }));
    EXPECT_FALSE(pair.client->GetConnected());

    EXPECT_TRUE(ReadyWithTheClockStill(clock.clock(), peer));
    const PeerTaskResult p = peer.get();
    EXPECT_EQ(p.received, 5u);
    EXPECT_EQ(p.end, kClosedGracefully);
    if (our_reader) {
      auto [got, end] = reader.get();
      EXPECT_LE(got, bulk.size());
      EXPECT_EQ(end, kClosedGracefully);
    }
    // After the shutdown: writes are refused as on a closed socket, reads as on a closed link.
    EXPECT_EQ(Outcome([&] { pair.client->Write("x", 1); }), kNotConnected);
    EXPECT_EQ(Outcome([&] { pair.client->Write("h", 1, "d", 1); }), kNotConnected);
    char c;
    EXPECT_EQ(Outcome([&] { pair.client->ReadAsync(&c, 1); }), kClosedGracefully);
    EXPECT_EQ(Outcome([&] { pair.server->Write("x", 1); }), kNotConnected);
    // A later Disconnect returns at once.
    pair.client->Disconnect();
  }
}

// A large write in progress when the shutdown begins: it stops at a record boundary with
// "Socket is not connected.", what it encrypted still reaches the peer before our close_notify,
// and the peer's link task ends cleanly.
TEST_F(TlsShutdownTest, WriteInProgressEndsAtARecordBoundary) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  ScopedManualClock clock;
  std::atomic<size_t> peer_received{0};
  auto peer = std::async(std::launch::async, [&] {
    std::vector<char> buf(4096);
    std::string end = Outcome([&] {
      for (;;) {
        pair.server->Read(buf.data(), static_cast<int>(buf.size()));
        peer_received += buf.size();
      }
    });
    pair.server->Disconnect();
    return end;
  });
  const std::string big = testing::Pattern(32 << 20);
  auto writer = std::async(std::launch::async, [&] {
    return Outcome([&] { pair.client->Write(big.data(), static_cast<int>(big.size())); });
  });
  ASSERT_TRUE(testing::Eventually([&] { return peer_received.load() > 0; }, 30s));
  // A peer busy reading megabytes still answers without the idle rule.
  EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { pair.client->Disconnect(); }));
  const std::string written = writer.get();
  EXPECT_TRUE(written.empty() || written == kNotConnected) << written;
  EXPECT_TRUE(ReadyWithTheClockStill(clock.clock(), peer));
  EXPECT_EQ(peer.get(), kClosedGracefully);
  EXPECT_LE(peer_received.load(), big.size());
}

// A peer that keeps its socket open and never reads nor answers: the pending read fails and
// Disconnect returns once the idle period has passed on the test clock, not before.
TEST_F(TlsShutdownTest, SilentPeerIsDroppedAfterTheIdlePeriod) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  ScopedManualClock clock;
  std::atomic<uint32_t> reader_tid{0};
  auto reader = std::async(std::launch::async, [&] {
    reader_tid = testing::CurrentThreadID();
    char c;
    return Outcome([&] { pair.client->Read(&c, 1); });
  });
  EXPECT_TRUE(testing::WaitUntilBlocked(reader_tid));  // let the read block (either order must work)
  auto disconnected = std::async(std::launch::async, [&] { pair.client->Disconnect(); });
  // Our close_notify on the peer's socket: the shutdown now waits for an answer.
  ASSERT_TRUE(testing::Eventually([&] { return pair.server->GetTCPSocket()->GetReadableCount() > 0; }));
  clock->Advance(1999);
  EXPECT_EQ(disconnected.wait_for(300ms), std::future_status::timeout);
  // (The shutdown takes its deadline after the close_notify went out, which a loaded machine
  // may delay past the advance above: move on until it gives up.)
  EXPECT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [&] {
    return disconnected.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  disconnected.get();
  const std::string end = reader.get();
  EXPECT_EQ(end.rfind("EId", 0), 0u) << end;
  EXPECT_FALSE(pair.client->GetConnected());
}

// The same without a read of ours, and two Disconnects from two threads: on the test clock,
// neither returns before 2000 ms of it have passed; both return once they have.
TEST_F(TlsShutdownTest, SecondDisconnectWaitsForTheFirstOnTheTestClock) {
  auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
  ScopedManualClock clock;
  const uint64_t from = clock->TickMs();
  std::atomic<int> done{0};
  // The clock's time when each Disconnect returned.
  std::atomic<uint64_t> first_at{0}, second_at{0};
  auto first = std::async(std::launch::async, [&] {
    pair.client->Disconnect();
    first_at = clock->TickMs();
    ++done;
  });
  // Our close_notify on the peer's socket: the first shutdown waits for an answer.
  ASSERT_TRUE(testing::Eventually([&] { return pair.server->GetTCPSocket()->GetReadableCount() > 0; }));
  std::atomic<uint32_t> second_tid{0};
  auto second = std::async(std::launch::async, [&] {
    second_tid = testing::CurrentThreadID();
    pair.client->Disconnect();
    second_at = clock->TickMs();
    ++done;
  });
  EXPECT_TRUE(testing::WaitUntilBlocked(second_tid));
  EXPECT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [&] { return done.load() == 2; }));
  EXPECT_GE(first_at.load() - from, 2000u);
  EXPECT_GE(second_at.load() - from, 2000u);
  first.get();
  second.get();
  EXPECT_FALSE(pair.client->GetConnected());
  pair.client->Disconnect();  // and a third, on this thread, returns at once
}

// Reads the peer's raw TCP bytes until the stream ends; returns what came and how it ended.
std::pair<std::string, std::string> ReadRawToEnd(const IVqTCPSocketPtr& tcp) {
  std::string raw;
  char c;
  std::string end = Outcome([&] {
    for (;;) {
      tcp->Read(&c, 1);
      raw.push_back(c);
    }
  });
  return {raw, end};
}

// Seen from the peer's raw TCP socket: a healthy Disconnect puts one encrypted alert record
// (the close_notify) on the wire; after OpenSSL failed on garbage, Disconnect adds nothing.
TEST_F(TlsShutdownTest, CloseNotifyOnlyOnAHealthyLink) {
  {
    auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
    ScopedManualClock clock;
    auto ours = std::async(std::launch::async, [&] { pair.client->Disconnect(); });
    IVqTCPSocketPtr raw_peer = pair.server->GetTCPSocket();
    std::string raw(24, '\0');
    raw_peer->Read(raw.data(), 24);
    // An application-data record (TLS 1.3 hides the alert inside) of 2 + 1 + 16 bytes.
    EXPECT_EQ(raw.substr(0, 5), std::string("\x17\x03\x03\x00\x13", 5));
    raw_peer->Disconnect();  // no answer but a TCP close: the shutdown ends without the idle rule
    EXPECT_TRUE(ReadyWithTheClockStill(clock.clock(), ours));
  }
  {
    auto pair = MakeTlsPair(server_ctx_.get(), client_ctx_.get());
    IVqTCPSocketPtr raw_peer = pair.server->GetTCPSocket();
    const std::string garbage = "GARBAGE, NOT A TLS RECORD\r\n";
    raw_peer->Write(garbage.data(), static_cast<int>(garbage.size()));
    char c;
    const std::string end = Outcome([&] { pair.client->Read(&c, 1); });
    EXPECT_EQ(end.rfind("EVqSSLSocketException: SSL error 1: ", 0), 0u) << end;
    // OpenSSL's own fatal alert, if any, is on its way already: take it off the wire first. (It
    // may never come: the wait for it is short and its outcome does not matter.)
    testing::Eventually([&] { return raw_peer->GetReadableCount() > 0; }, 300ms);
    std::string before(static_cast<size_t>(raw_peer->GetReadableCount()), '\0');
    if (!before.empty()) raw_peer->Read(before.data(), static_cast<int>(before.size()));
    ScopedManualClock clock;
    EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { pair.client->Disconnect(); }));
    const auto [after, how] = ReadRawToEnd(raw_peer);
    EXPECT_EQ(after, "");
    EXPECT_EQ(how, kClosedGracefully);
  }
}

TEST_F(TlsShutdownTest, PlainSocketDisconnectOnlyClosesTcp) {
  testing::SocketPair plain = testing::MakeSocketPair();
  IVqSSLSocketPtr ours = CreateSSLSocket(plain.client);
  ScopedManualClock clock;
  EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { ours->Disconnect(); }));
  EXPECT_FALSE(ours->GetConnected());
  char c;
  EXPECT_EQ(Outcome([&] { plain.server->Read(&c, 1); }), kClosedGracefully);
  EXPECT_EQ(Outcome([&] { ours->Write("x", 1); }), kNotConnected);
}

}  // namespace
}  // namespace vq
