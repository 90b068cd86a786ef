// The frame layer over loopback sockets: whole frames both ways, resumable timed reads,
// skipped frame kinds, size limits (before and after login) and atomic concurrent writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "comm/comm_test_util.h"
#include "comm/tls/tls_test_pair.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_connection.h"
#include "data/vq_data.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::MakeSocketPair;
using testing::Pattern;

struct FramePair {
  testing::SocketPair sockets;
  IVqTCPConnectionPtr client;
  IVqTCPConnectionPtr server;
};

FramePair MakeFramePair() {
  FramePair p;
  p.sockets = MakeSocketPair();
  p.client = CreateTCPConnection(p.sockets.client);
  p.server = CreateTCPConnection(p.sockets.server);
  return p;
}

std::string Header(uint8_t type, uint32_t size) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(size >> (8 * i));
  return h;
}

std::string AsString(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Writes a frame of each size (Pattern(size, size + seed)) on a thread of its own; a reader
// that gives up closes its end, which ends the writer (the reader's count then fails).
std::thread WriteFramesInTurn(FramePair& p, std::span<const size_t> sizes, unsigned seed) {
  return std::thread([&p, sizes, seed] {
    try {
      for (size_t size : sizes) {
        std::string data = Pattern(size, static_cast<unsigned>(size) + seed);
        p.client->WriteMessage(data.data(), static_cast<int>(data.size()));
      }
    } catch (const std::exception&) {
    }
  });
}

TEST(TcpConnection, FramesOfManySizesArriveWhole) {
  auto p = MakeFramePair();
  const size_t sizes[] = {0, 1, 5, 4096, 65536, 70000, 300000};
  std::thread writer([&] {
    for (size_t size : sizes) {
      std::string data = Pattern(size, static_cast<unsigned>(size));
      p.client->WriteMessage(data.data(), static_cast<int>(data.size()));
    }
  });
  for (size_t size : sizes) {
    TBytes got = p.server->ReadMessage();
    EXPECT_EQ(AsString(got), Pattern(size, static_cast<unsigned>(size))) << size;
  }
  writer.join();
}

// One caller buffer read into again and again: the frame layer trades buffers with it, so
// every frame must come out whole whatever the buffer held before; a buffer above the kept
// size is not held by an idle link.
TEST(TcpConnection, ReusedBuffersCarryEveryFrameWhole) {
  auto p = MakeFramePair();
  p.server->SetMaxFrameSize(kMaxFrameSize);
  const size_t sizes[] = {100, 70000, 1u << 20, 10, 0, 200000, 3u << 20, 5};
  std::thread writer = WriteFramesInTurn(p, sizes, 1);
  // The limit only ends a hung read; megabyte frames under a sanitizer on a loaded machine
  // take seconds. The writer is joined before anything is asserted, so a failure stays a failure.
  TBytes got;
  std::vector<std::string> read;
  for (size_t i = 0; i < std::size(sizes) && p.server->ReadMessage(got, 120000, true); ++i) read.push_back(AsString(got));
  if (read.size() < std::size(sizes)) p.sockets.server->Disconnect();
  writer.join();
  ASSERT_EQ(read.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(read[i], Pattern(sizes[i], static_cast<unsigned>(sizes[i]) + 1)) << sizes[i];
  }
  // The last frame handed the 3 MiB buffer back to the link, which let it go.
  EXPECT_LE(p.server->GetReadBufferCapacity(), 2u << 20);
}

// Read for documents that keep their large values in place: bodies from kDirectBodyBytes on
// come in a buffer of their own, smaller ones in the byte array, each frame whole whichever
// came before it (a large frame after a small one and the other way round).
TEST(TcpConnection, LargeBodiesComeInBuffersOfTheirOwn) {
  auto p = MakeFramePair();
  p.server->SetMaxFrameSize(kMaxFrameSize);
  const size_t sizes[] = {kDirectBodyBytes - 1, kDirectBodyBytes, 0, 70000, 5, 300000, 3u << 20, 100, 65536};
  std::thread writer = WriteFramesInTurn(p, sizes, 3);
  TVqReceivedMessage got;
  std::vector<std::string> read;
  std::vector<bool> in_buffer;
  for (size_t i = 0; i < std::size(sizes) && p.server->ReadReceivedMessage(got, 120000, true); ++i) {
    in_buffer.push_back(got.mem != nullptr);
    if (got.mem) {
      EXPECT_TRUE(got.bytes.empty());
      read.emplace_back(reinterpret_cast<const char*>(got.mem->GetMemory()), got.mem->GetSize());
    } else {
      read.push_back(AsString(got.bytes));
    }
  }
  if (read.size() < std::size(sizes)) p.sockets.server->Disconnect();
  writer.join();
  ASSERT_EQ(read.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(read[i], Pattern(sizes[i], static_cast<unsigned>(sizes[i]) + 3)) << sizes[i];
    EXPECT_EQ(in_buffer[i], sizes[i] >= kDirectBodyBytes) << sizes[i];
  }
}

// A large body cut by a time-out goes on into the same buffer, and a header announcing a
// huge body gets no more than the first read step before its bytes arrive.
TEST(TcpConnection, LargeBodyReadResumesAndIsNotAllocatedAhead) {
  auto p = MakeFramePair();
  p.server->SetMaxFrameSize(kMaxFrameSize);
  const std::string body = Pattern(200000, 11);
  const std::string first = Header(0xA0, 200000) + body.substr(0, 90000);
  p.sockets.client->Write(first.data(), static_cast<int>(first.size()));
  TVqReceivedMessage got;
  EXPECT_FALSE(p.server->ReadReceivedMessage(got, 50, false));
  EXPECT_FALSE(got.mem);
  const std::string rest = body.substr(90000) + Header(0xA0, kMaxFrameSize) + "tiny";
  p.sockets.client->Write(rest.data(), static_cast<int>(rest.size()));
  ASSERT_TRUE(p.server->ReadReceivedMessage(got, 5000, true));
  ASSERT_TRUE(got.mem);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.mem->GetMemory()), got.mem->GetSize()), body);
  EXPECT_FALSE(p.server->ReadReceivedMessage(got, 50, false));
  EXPECT_LE(p.server->GetReadBufferCapacity(), 2 * 64u * 1024);
  p.sockets.client->Disconnect();
  EXPECT_THROW(p.server->ReadReceivedMessage(got, 5000, true), EIdConnClosedGracefully);
}

TEST(TcpConnection, EmptyMessageIsTheHeaderAlone) {
  auto p = MakeFramePair();
  p.client->WriteMessage(nullptr, 0);
  char raw[5];
  p.sockets.server->Read(raw, 5);
  EXPECT_EQ(std::string(raw, 5), std::string("\xA0\0\0\0\0", 5));
}

TEST(TcpConnection, ReadTimedOutBetweenHeaderAndBodyResumesWithTheSameFrame) {
  auto p = MakeFramePair();
  std::string body = Pattern(1000, 9);
  std::string first = Header(0xA0, 1000) + body.substr(0, 400);
  p.sockets.client->Write(first.data(), static_cast<int>(first.size()));
  TBytes got;
  EXPECT_FALSE(p.server->ReadMessage(got, 50, false));
  EXPECT_TRUE(got.empty());
  EXPECT_THROW(p.server->ReadMessage(got, 20, true), EVqCommTimeout);
  std::string rest = body.substr(400) + Header(0xA0, 3) + "end";
  p.sockets.client->Write(rest.data(), static_cast<int>(rest.size()));
  ASSERT_TRUE(p.server->ReadMessage(got, 5000, true));
  EXPECT_EQ(AsString(got), body);
  ASSERT_TRUE(p.server->ReadMessage(got, 5000, true));
  EXPECT_EQ(AsString(got), "end");
}

TEST(TcpConnection, OtherFrameKindsAreSkipped) {
  auto p = MakeFramePair();
  std::string bytes = Header(0x17, 4) + "skip" + Header(0xA0, 2) + "ok";
  p.sockets.client->Write(bytes.data(), static_cast<int>(bytes.size()));
  TBytes got;
  ASSERT_TRUE(p.server->ReadMessage(got, 5000, true));
  EXPECT_EQ(AsString(got), "ok");
  // Only a foreign frame before the deadline: a time-out, not that frame.
  std::string only = Header(0x01, 1) + "x";
  p.sockets.client->Write(only.data(), static_cast<int>(only.size()));
  EXPECT_FALSE(p.server->ReadMessage(got, 100, false));
}

struct LimitCase {
  uint32_t limit;       // connection's limit
  uint32_t size;        // announced size
  const char* message;  // nullptr: accepted
};

TEST(TcpConnection, SizeLimits) {
  const LimitCase cases[] = {
      {kMaxFrameSize, 0x40000001u, "Packet size too large (1073741825)"},
      {kMaxFrameSize, 0x80000000u, "Packet size too large (-2147483648)"},
      {kFrameSizeLimitConnection, (1u << 20) + 1, "Packet size too large (1048577)"},
      {kFrameSizeLimitConnection, 1u << 20, nullptr},
      {16u << 20, (1u << 20) + 1, nullptr},
  };
  for (const auto& c : cases) {
    auto p = MakeFramePair();
    if (c.limit != kFrameSizeLimitConnection) p.server->SetMaxFrameSize(c.limit);
    std::string h = Header(0xA0, c.size);
    p.sockets.client->Write(h.data(), 5);
    TBytes got;
    if (c.message) {
      try {
        p.server->ReadMessage(got, 5000, true);
        ADD_FAILURE() << "accepted " << c.size;
      } catch (const EVqCommTCPConnectionPacketTooLarge& e) {
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.MessageCode(), 0);
      }
      // The link is not read again after a refused frame.
      EXPECT_THROW(p.server->ReadMessage(got, 10, false), EIdNotConnected);
    } else {
      std::string body = Pattern(c.size);
      std::thread writer([&] { p.sockets.client->Write(body.data(), static_cast<int>(body.size())); });
      ASSERT_TRUE(p.server->ReadMessage(got, 10000, true));
      writer.join();
      EXPECT_EQ(got.size(), c.size);
    }
  }
}

TEST(TcpConnection, LimitAfterLoginIsASetting) {
  EXPECT_EQ(GetFrameSizeLimitAfterLogin(), kDefaultFrameSizeLimitAfterLogin);
  SetFrameSizeLimitAfterLogin(0xFFFFFFFFu);
  EXPECT_EQ(GetFrameSizeLimitAfterLogin(), kMaxFrameSize);
  SetFrameSizeLimitAfterLogin(kDefaultFrameSizeLimitAfterLogin);
}

TEST(TcpConnection, AnnouncedSizeIsNotAllocatedBeforeTheBytesArrive) {
  auto p = MakeFramePair();
  p.server->SetMaxFrameSize(kMaxFrameSize);
  std::string h = Header(0xA0, kMaxFrameSize) + "tiny";
  p.sockets.client->Write(h.data(), static_cast<int>(h.size()));
  TBytes got;
  EXPECT_FALSE(p.server->ReadMessage(got, 50, false));
  EXPECT_LE(p.server->GetReadBufferCapacity(), 64u * 1024);
  // The peer goes away: the link ends with the socket's error, nothing was allocated for it.
  p.sockets.client->Disconnect();
  EXPECT_THROW(p.server->ReadMessage(got, 5000, true), EIdConnClosedGracefully);
}

TEST(TcpConnection, ConcurrentWritersNeverInterleave) {
  auto p = MakeFramePair();
  p.server->SetMaxFrameSize(4u << 20);
  constexpr int kFrames = 20;
  auto write = [&](char tag) {
    std::string data(1 << 20, tag);
    for (int i = 0; i < kFrames; ++i) p.client->WriteMessage(data.data(), static_cast<int>(data.size()));
  };
  std::thread a(write, 'a'), b(write, 'b');
  int counts[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    TBytes got = p.server->ReadMessage();
    ASSERT_EQ(got.size(), 1u << 20);
    char tag = static_cast<char>(got[0]);
    ASSERT_TRUE(tag == 'a' || tag == 'b');
    EXPECT_EQ(std::count(got.begin(), got.end(), tag), 1 << 20);
    ++counts[tag - 'a'];
  }
  a.join();
  b.join();
  EXPECT_EQ(counts[0], kFrames);
  EXPECT_EQ(counts[1], kFrames);
}

// Writes that must not wait, on plain and TLS links: whole while the link has room; once the
// peer stops reading, a frame may go in part, its rest held by the connection (and on TLS
// records of it by the socket), and nothing goes past that rest.
// The rest goes first with the next write, with FinishWrite, or with TryFinishWrite as the
// peer drains, so the peer reads every frame whole and in order each way.
TEST(TcpConnection, WritesWithoutWaitingKeepFramesWholeAndInOrder) {
  enum class Rest { kFinishWrite, kNextWrite, kTryFinishWrite };
  const testing::SSLCtxPtr server_ctx = testing::MakeTestSSLCtx(true), client_ctx = testing::MakeTestSSLCtx(false);
  for (const bool tls : {false, true})
  for (const bool gathered : {false, true})
  for (const Rest rest : {Rest::kFinishWrite, Rest::kNextWrite, Rest::kTryFinishWrite}) {
    SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + (gathered ? "bodies in parts, " : "") +
                 (rest == Rest::kFinishWrite  ? "rest sent by FinishWrite"
                  : rest == Rest::kNextWrite ? "rest sent by the next write"
                                             : "rest sent by TryFinishWrite"));
    // In parts, a body goes as a short head, a large middle and the end (a message whose large
    // value is written from its document): a rest left may begin in any of them.
    const auto try_write = [&](const IVqTCPConnectionPtr& c, const std::string& data) {
      if (!gathered || data.size() < 1000) return c->TryWriteMessage(data.data(), static_cast<int>(data.size()));
      auto* bytes = const_cast<char*>(data.data());
      const iovec parts[3] = {{bytes, 100}, {bytes + 100, data.size() - 1100}, {bytes + data.size() - 1000, 1000}};
      return c->TryWriteMessageParts(parts);
    };
    FramePair p;
    if (tls) {
      const testing::TlsPair sockets = testing::MakeTlsPair(server_ctx.get(), client_ctx.get());
      p.client = CreateTCPConnection(sockets.client);
      p.server = CreateTCPConnection(sockets.server);
    } else {
      p = MakeFramePair();
    }
    p.server->SetMaxFrameSize(4u << 20);
    std::vector<std::string> sent;
    sent.push_back(Pattern(1000, 1));
    ASSERT_EQ(p.client->TryWriteMessage(sent.back().data(), 1000), TVqTryWrite::kSent);
    p.client->FinishWrite();  // nothing left: nothing to do

    TVqTryWrite last = TVqTryWrite::kSent;
    for (unsigned n = 2; n < 100000 && last == TVqTryWrite::kSent; ++n) {
      std::string data = Pattern(100000, n);
      last = try_write(p.client, data);
      if (last != TVqTryWrite::kNotSent) sent.push_back(std::move(data));
    }
    ASSERT_NE(last, TVqTryWrite::kSent);
    // A further try may find room again (on loopback the kernel frees the sender's room as the
    // peer's side takes the bytes, later on a busy machine): then it sends the rest first and
    // its own frame after it, which the reader below checks; otherwise it sends nothing.
    const std::string further = Pattern(10, 7);
    if (p.client->TryWriteMessage(further.data(), 10) != TVqTryWrite::kNotSent) sent.push_back(further);

    // They wait for the reader: on a thread of their own.
    sent.push_back(Pattern(5000, 9));
    std::thread writer([&] {
      try {
        if (rest == Rest::kFinishWrite) p.client->FinishWrite();
        if (rest == Rest::kTryFinishWrite) {
          auto finish = [&] {
            while (p.client->TryFinishWrite() != TVqTryWrite::kSent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          };
          finish();
          // Nothing is left: the next write without waiting goes, whole or with a rest of its own.
          TVqTryWrite r;
          while ((r = try_write(p.client, sent.back())) == TVqTryWrite::kNotSent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (r == TVqTryWrite::kPartial) finish();
          return;
        }
        p.client->WriteMessage(sent.back().data(), static_cast<int>(sent.back().size()));
      } catch (const std::exception&) {
      }
    });
    for (size_t i = 0; i < sent.size(); ++i) {
      TBytes got;
      ASSERT_TRUE(p.server->ReadMessage(got, 20000, false)) << i;
      EXPECT_EQ(AsString(got), sent[i]) << i;
    }
    writer.join();
    // Each side's TLS shutdown reads the other's close_notify.
    std::thread server_side([&] { p.server->Disconnect(); });
    p.client->Disconnect();
    server_side.join();
  }
}

TEST(TcpConnection, DocumentsRoundTrip) {
  auto p = MakeFramePair();
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("Command", "Login");
  doc->WriteInteger("Port", 53560);
  p.client->WriteVqData(doc);
  IVqDataPtr got = p.server->ReadVqData(5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SaveToBytes(), doc->SaveToBytes());
}

TEST(TcpConnection, DisconnectEndsTheReader) {
  auto p = MakeFramePair();
  std::atomic<uint32_t> reader{testing::CurrentThreadID()};
  std::thread closer([&] {
    EXPECT_TRUE(testing::WaitUntilBlocked(reader));  // in the read below
    p.server->Disconnect();
  });
  TBytes got;
  EXPECT_THROW(p.server->ReadMessage(got, kInfiniteTimeout, false), EIdNotConnected);
  closer.join();
  EXPECT_FALSE(p.server->GetConnected());
}

}  // namespace
}  // namespace vq
