// Messages whose large raw values are written from their documents (a gather write) put on
// the link exactly the bytes of the same message encoded into one buffer: plain, the same TCP
// bytes; over TLS, the same plaintext in records of the same sizes. A relay between the two
// ends records what the sender puts on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/comm_test_util.h"
#include "comm/tls/tls_test_pair.h"
#include "comm/transport/tcp_connection.h"
#include "data/vq_data.h"

namespace vq {
namespace {

using testing::Pattern;

// Forwards the bytes of one socket to another until either ends, keeping a copy of them.
class Relay {
 public:
  Relay(IVqTCPSocketPtr from, IVqTCPSocketPtr to, bool record)
      : from_(std::move(from)), to_(std::move(to)), record_(record), thread_([this] { Run(); }) {}
  ~Relay() {
    from_->Disconnect();
    to_->Disconnect();
    thread_.join();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }
  std::vector<uint8_t> Bytes(size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<uint8_t>(bytes_.begin() + static_cast<ptrdiff_t>(from), bytes_.begin() + static_cast<ptrdiff_t>(to));
  }

 private:
  void Run() {
    std::vector<uint8_t> buffer(64 * 1024);
    try {
      for (;;) {
        from_->ReadSomeAsync({iovec{buffer.data(), buffer.size()}});
        from_->WaitForRead(kInfiniteTimeout);
        const int n = from_->GetLastReadCount();
        if (n <= 0) break;
        if (record_) {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
        }
        to_->Write(buffer.data(), n);
      }
    } catch (const std::exception&) {
      // Either end closed: the relay is over.
    }
    to_->Disconnect();
  }

  IVqTCPSocketPtr from_, to_;
  const bool record_;
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

// A sender's socket and a receiver's, joined through relays both ways; the sender's bytes are
// recorded.
struct RelayedLink {
  testing::SocketPair sender_leg = testing::MakeSocketPair();
  testing::SocketPair receiver_leg = testing::MakeSocketPair();
  std::unique_ptr<Relay> forward, back;
  RelayedLink() {
    forward = std::make_unique<Relay>(sender_leg.server, receiver_leg.client, true);
    back = std::make_unique<Relay>(receiver_leg.client, sender_leg.server, false);
  }
};

// The lengths of the TLS records in `bytes` (whole records only).
std::vector<size_t> RecordLengths(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> lengths;
  size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const size_t length = size_t{bytes[at + 3]} << 8 | bytes[at + 4];
    EXPECT_EQ(bytes[at], 23) << "an application data record";
    lengths.push_back(length);
    at += 5 + length;
  }
  EXPECT_EQ(at, bytes.size()) << "the bytes end with a record";
  return lengths;
}

IVqDataPtr RawDocument(std::initializer_list<size_t> sizes) {
  IVqDataPtr data = CreateVqData();
  unsigned seed = 1;
  for (size_t size : sizes) {
    const std::string bytes = Pattern(size, seed++);
    data->WriteRawData("Frame" + std::to_string(seed), bytes.data(), bytes.size());
    data->WriteInteger("After" + std::to_string(seed), static_cast<int32_t>(seed));
  }
  return data;
}

class GatheredWriteTest : public ::testing::TestWithParam<bool> {};

TEST_P(GatheredWriteTest, LargeValuesWrittenFromTheirDocumentsPutTheSameBytesOnTheLink) {
  const bool tls = GetParam();
  const testing::SSLCtxPtr server_ctx = testing::MakeTestSSLCtx(true), client_ctx = testing::MakeTestSSLCtx(false);
  RelayedLink link;
  IVqSocketPtr sender = link.sender_leg.client, receiver = link.receiver_leg.server;
  if (tls) {
    IVqSSLSocketPtr secure_sender = CreateSSLSocket(link.sender_leg.client);
    IVqSSLSocketPtr secure_receiver = CreateSSLSocket(link.receiver_leg.server);
    std::thread accept([&] { secure_receiver->SSLAccept(server_ctx.get()); });
    secure_sender->SSLConnect(client_ctx.get(), nullptr, secure_sender->GetPeerAddress());
    accept.join();
    ASSERT_TRUE(secure_sender->GetIsSecure() && secure_receiver->GetIsSecure());
    sender = secure_sender;
    receiver = secure_receiver;
  }
  IVqTCPConnectionPtr out = CreateTCPConnection(sender), in = CreateTCPConnection(receiver);
  in->SetMaxFrameSize(8u << 20);

  IVqDataPtr long_tail = RawDocument({1 << 20});
  long_tail->WriteString("Tail", std::string(40000, 't'));
  IVqDataPtr before = CreateVqData();
  before->WriteString("Head", std::string(40000, 'h'));  // a head longer than two records
  before->WriteVqData("Data", RawDocument({70000}));
  constexpr size_t kLeast = kChannelMessageLeftOutBytes;
  const struct {
    const char* what;
    TChannelMessageType type;
    IVqDataPtr data;
    size_t left_out;
  } cases[] = {
      {"no large value", TChannelMessageType::cmRequest, RawDocument({100, kLeast - 1}), 0},
      {"a video frame", TChannelMessageType::cmDatagram, RawDocument({1 << 20}), 1},
      {"a value of the least size", TChannelMessageType::cmResponse, RawDocument({kLeast}), 1},
      {"a phone-sized P-frame, copied", TChannelMessageType::cmDatagram, RawDocument({3000}), 0},
      {"copied values around one left out", TChannelMessageType::cmDatagram,
       RawDocument({4500, kLeast - 1, kLeast, 9000}), 1},
      {"values in one record's reach of each other", TChannelMessageType::cmDatagram,
       RawDocument({20000, 16384, 300000}), 3},
      {"a long tail", TChannelMessageType::cmDatagram, long_tail, 1},
      {"a long head", TChannelMessageType::cmRequest, before, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IVqDataPtr doc = MakeCommandDocument("Video", c.data);
    const TBytes joined = EncodeChannelMessage(c.type, 7, doc.get());
    TChannelMessageParts parts;
    EncodeChannelMessage(c.type, 7, doc.get(), parts);
    ASSERT_EQ(parts.left_out.size(), c.left_out);

    // Each message is whole at the receiver before the next is sent, so the record of what
    // the sender put on the wire splits at the marks.
    const size_t start = link.forward->Size();
    out->WriteMessage(joined);
    TBytes got;
    ASSERT_TRUE(in->ReadMessage(got, 20000, false));
    EXPECT_TRUE(got == joined);
    const size_t middle = link.forward->Size();
    out->WriteMessageParts(parts.Gather());
    ASSERT_TRUE(in->ReadMessage(got, 20000, false));
    EXPECT_TRUE(got == joined);
    const size_t end = link.forward->Size();

    const std::vector<uint8_t> one = link.forward->Bytes(start, middle), gathered = link.forward->Bytes(middle, end);
    if (!tls) {
      EXPECT_TRUE(gathered == one);
      ASSERT_EQ(one.size(), kFrameHeaderSize + joined.size());
      EXPECT_EQ(std::memcmp(one.data() + kFrameHeaderSize, joined.data(), joined.size()), 0);
      continue;
    }
    const std::vector<size_t> records = RecordLengths(one);
    EXPECT_EQ(RecordLengths(gathered), records);
    // Full records but the last, as one long write makes them (TLS 1.3: each carries its
    // content type and a 16-byte tag beside the plaintext).
    constexpr size_t kOverhead = 17;
    size_t plain = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i + 1 < records.size()) {
        EXPECT_EQ(records[i], 16384 + kOverhead) << i;
      }
      plain += records[i] - kOverhead;
    }
    EXPECT_EQ(plain, kFrameHeaderSize + joined.size());
  }
  link.forward.reset();
  link.back.reset();
  sender->Disconnect();
  receiver->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Links, GatheredWriteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vq
