// A session's keep-alive round on a link that takes only a few bytes a try: a stream writer has
// left part of a large datagram unsent (its rest), and the round's noop, which does not wait for
// room, must not go into the link before that rest; the peer gets the datagram whole and every
// message after it. Over plain TCP and over TLS (whose records of the frame the TLS socket may
// hold while the rest waits in the frame layer).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "comm/channel/tcp_channel.h"
#include "comm/comm_test_util.h"
#include "comm/handshake/communication_connect.h"
#include "comm/session/connection.h"
#include "comm/session/session.h"
#include "comm/session/session_test_util.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/tls/tls_socket.h"
#include "comm/tls/tls_test_pair.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/eventually.h"

namespace vq {
namespace {

// A plain socket whose writes that must not wait take at most kFew bytes each, as a link
// with almost no room does; a blocking write, and everything else, goes to the socket under it.
class FewBytesSocket final : public IVqTCPSocket {
 public:
  static constexpr size_t kFew = 97;
  explicit FewBytesSocket(IVqTCPSocketPtr socket) : socket_(std::move(socket)) {}

  int TryWrite(const void* header, int header_size, const void* data, int data_size) override {
    iovec parts[2];
    size_t count = 0;
    if (header && header_size > 0) parts[count++] = iovec{const_cast<void*>(header), static_cast<size_t>(header_size)};
    if (data && data_size > 0) parts[count++] = iovec{const_cast<void*>(data), static_cast<size_t>(data_size)};
    return TryWriteGathered(std::span<const iovec>(parts, count));
  }
  int TryWriteGathered(std::span<const iovec> parts) override {
    std::vector<iovec> few;
    size_t left = kFew;
    for (const iovec& part : parts) {
      if (left == 0) break;
      const size_t take = std::min(left, part.iov_len);
      if (take > 0) few.push_back(iovec{part.iov_base, take});
      left -= take;
    }
    return few.empty() ? 0 : socket_->TryWriteGathered(few);
  }

  TVqNetworkAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }
  TVqNetworkAddress GetPeerAddress() const override { return socket_->GetPeerAddress(); }
  bool GetConnected() const override { return socket_->GetConnected(); }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override { socket_->Read(buffer, size); }
  void ReadAsync(void* buffer, int size) override { socket_->ReadAsync(buffer, size); }
  bool WaitForRead(uint32_t timeout_ms) override { return socket_->WaitForRead(timeout_ms); }
  void Write(const void* buffer, int size) override { socket_->Write(buffer, size); }
  void Write(const void* header, int header_size, const void* data, int data_size) override {
    socket_->Write(header, header_size, data, data_size);
  }
  void WriteGathered(std::span<const iovec> parts) override { socket_->WriteGathered(parts); }
  bool TryFlush() override { return socket_->TryFlush(); }
  void Disconnect() override { socket_->Disconnect(); }
  void SetSendStallLimit(uint32_t limit_ms) override { socket_->SetSendStallLimit(limit_ms); }
  void SetSendBacklogLimit(uint32_t bytes) override { socket_->SetSendBacklogLimit(bytes); }
  bool HasInput(uint32_t wait_us) override { return socket_->HasInput(wait_us); }
  int BeginIdleWatch() override { return socket_->BeginIdleWatch(); }
  void EndIdleWatch(bool fired, uint64_t fired_ms) override { socket_->EndIdleWatch(fired, fired_ms); }
  uint64_t GetInputSinceMs() const override { return socket_->GetInputSinceMs(); }
  int BeginRoomWatch() override { return socket_->BeginRoomWatch(); }
  void EndRoomWatch() override { socket_->EndRoomWatch(); }

  int GetReadableCount() override { return socket_->GetReadableCount(); }
  void Read(const std::vector<iovec>& buffers) override { socket_->Read(buffers); }
  void Write(const std::vector<iovec>& buffers) override { socket_->Write(buffers); }
  void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override {
    socket_->ReadAsync(buffers, std::move(routine));
  }
  void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override {
    socket_->WriteAsync(buffers, std::move(routine));
  }
  bool WaitForWrite(uint32_t timeout_ms) override { return socket_->WaitForWrite(timeout_ms); }
  void ReadSomeAsync(const std::vector<iovec>& buffers) override { socket_->ReadSomeAsync(buffers); }
  int GetLastReadCount() const override { return socket_->GetLastReadCount(); }
  bool TryFinishRead() override { return socket_->TryFinishRead(); }

 private:
  IVqTCPSocketPtr socket_;
};

class StubLogin final : public IVqServerClientLogin {
 public:
  TGUID GetLoginID() const override { return login_id_; }
  IVqConnectionPtr GetConnection() const override { return nullptr; }
  bool GetConnected() const override { return true; }
  std::string GetLoginName() const override { return "watcher"; }
  TGUID GetUserID() const override { return user_id_; }
  void Logout() override {}

 private:
  const TGUID login_id_ = CreateGUID();
  const TGUID user_id_ = CreateGUID();
};

class TaskRegistry final : public IVqSessionRegistry {
 public:
  explicit TaskRegistry(IVqCommunicationThreadTaskManagerPtr tasks) : tasks_(std::move(tasks)) {}
  void AddSession(const IVqSessionPtr&) override {}
  void RemoveSession(const IVqSessionPtr&) override {}
  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) override {
    return tasks_->CreateTask(std::move(proc), name);
  }
  IVqCommunicationSSLProviderPtr GetSSLProvider() override { return nullptr; }

 private:
  IVqCommunicationThreadTaskManagerPtr tasks_;
};

// Keeps the keep-alive rounds the sessions schedule, for the test to run when it chooses.
class HeldRounds {
 public:
  HeldRounds() {
    SetKeepAliveScheduler([this](uint32_t, std::function<void()> round) {
      std::lock_guard<std::mutex> g(lock_);
      rounds_.push_back(std::move(round));
    });
  }
  ~HeldRounds() { SetKeepAliveScheduler(nullptr); }
  HeldRounds(const HeldRounds&) = delete;
  HeldRounds& operator=(const HeldRounds&) = delete;
  // Runs the round scheduled first; false when none is.
  bool RunOne() {
    std::function<void()> round;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rounds_.empty()) return false;
      round = std::move(rounds_.front());
      rounds_.erase(rounds_.begin());
    }
    round();
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return rounds_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::function<void()>> rounds_;
};

// The peer's end: a channel that keeps the datagrams it gets, by command, with the frame's bytes.
class Receiver final : public IVqTCPChannelCallback {
 public:
  void OnRequest(const IVqTCPChannelRequestPtr&) override {}
  void OnDatagram(const IVqTCPChannelDatagramPtr& d) override {
    std::string bytes;
    const IVqDataPtr wrapped = d->GetData();
    if (wrapped && wrapped->Exists("Data")) {
      IVqDataPtr data = wrapped->ReadVqData("Data");
      if (data && data->Exists("Frame")) {
        IVqMemPtr frame = data->ReadVqMem("Frame");
        bytes.assign(reinterpret_cast<const char*>(frame->GetMemory()), frame->GetSize());
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    got_.emplace_back(d->GetCommand(), std::move(bytes));
  }
  void OnDisconnect(const IVqTCPChannelPtr&) override {}
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST(KeepAlivePartialFrameTest, TheRoundsNoopWaitsForTheRestOfAHalfSentDatagram) {
  const testing::SSLCtxPtr server_ctx = testing::MakeTestSSLCtx(true);
  const testing::SSLCtxPtr client_ctx = testing::MakeTestSSLCtx(false);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    HeldRounds rounds;
    IVqCommunicationThreadTaskManagerPtr tasks = CreateCommunicationThreadTaskManager();
    testing::SocketPair plain = testing::MakeSocketPair();
    auto few = std::make_shared<FewBytesSocket>(plain.server);
    IVqSocketPtr ours = few;
    IVqSocketPtr theirs = plain.client;
    if (tls) {
      IVqSSLSocketPtr ours_tls = CreateSSLSocket(few);
      IVqSSLSocketPtr theirs_tls = CreateSSLSocket(plain.client);
      auto accepted = std::async(std::launch::async, [&] { ours_tls->SSLAccept(server_ctx.get()); });
      theirs_tls->SSLConnect(client_ctx.get(), nullptr, theirs_tls->GetPeerAddress());
      accepted.get();
      ASSERT_TRUE(ours_tls->GetIsSecure());
      ours = ours_tls;
      theirs = theirs_tls;
    }
    auto receiver = std::make_shared<Receiver>();
    IVqTCPServerChannelPtr peer = StartTCPServerChannelTask(tasks, CreateTCPConnection(theirs), receiver, "peer");
    IVqServerClientSessionPtr session =
        CreateServerClientSession(std::make_shared<StubLogin>(), std::make_shared<TaskRegistry>(tasks), CreateGUID(),
                                  "Stream", CurrentCommunicationVersion, CreateTCPConnection(ours), nullptr, "session");
    // Both links end with the case, however it ends.
    struct Ends {
      IVqServerClientSessionPtr session;
      IVqTCPServerChannelPtr peer;
      IVqCommunicationThreadTaskManagerPtr tasks;
      ~Ends() {
        session->Disconnect();
        peer->Disconnect();
        EXPECT_TRUE(tasks->WaitForTasksFor(20000).empty()) << "a link reader did not end with its link";
      }
    } ends{session, peer, tasks};
    StartServerSession(session, std::make_shared<testing::Recorder>(), nullptr);
    session->StartReader();
    ASSERT_TRUE(testing::Eventually([&] { return rounds.Count() == 1; })) << "the reader scheduled no keep-alive";

    // More than a TLS socket takes into records at once, so a rest is left in the frame layer.
    const std::string bytes = testing::Pattern(200000, 7);
    IVqDataPtr frame = CreateVqData();
    frame->WriteRawData("Frame", bytes.data(), bytes.size());
    ASSERT_EQ(session->TrySendDatagram("Frame", frame), TVqTryWrite::kPartial);
    // The writer finishes its rest a few bytes a try; a keep-alive round comes before every try.
    size_t tries = 0;
    TVqTryWrite state = TVqTryWrite::kPartial;
    try {
      while (state != TVqTryWrite::kSent && tries < 100000) {
        if (!rounds.RunOne()) break;  // the round ended the session instead of scheduling the next
        state = session->TryFinishSend();
        ++tries;
      }
      session->SendDatagram("After", nullptr);
    } catch (const std::exception& e) {
      // The peer gave the link up: what it read was no frame.
      ADD_FAILURE() << "the link failed after " << tries << " tries: " << e.what();
    }
    EXPECT_EQ(state, TVqTryWrite::kSent) << "after " << tries << " tries";
    EXPECT_GT(tries, 1u);

    // The datagram arrives whole, and the link is still in step after it.
    const bool after = testing::Eventually(
        [&] {
          const auto got = receiver->Got();
          return !got.empty() && got.back().first == "After";
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(after) << "the message after the datagram never came";
    const auto got = receiver->Got();
    EXPECT_EQ(got.size(), 2u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].first, "Frame");
      EXPECT_TRUE(got[0].second == bytes) << "the datagram arrived changed";
    }
  }
}

}  // namespace
}  // namespace vq
