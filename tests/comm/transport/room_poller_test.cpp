// The room poller over pipes whose write ends stand in for links: a full pipe has no room
// until its reader takes bytes, so when a watch may fire is the test's own to say. A watch runs
// its call once the pipe has room or its reader is gone, ends the descriptor's use either way,
// and a poller that goes drops its armed watches without their calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "comm/transport/room_poller.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

// A socket whose room watch is a pipe's write end; counts the watch's begins and ends.
class PipeSocket final : public IVqSocket {
 public:
  PipeSocket() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~PipeSocket() override {
    CloseReader();
    close(write_fd_);
  }

  // Writes until the pipe has no room.
  void Fill() {
    const std::string chunk(65536, 'x');
    while (write(write_fd_, chunk.data(), chunk.size()) > 0) {
    }
  }
  void Drain() {
    char buf[65536];
    while (read(read_fd_, buf, sizeof buf) > 0) {
    }
  }
  void CloseReader() {
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
  }
  void NoDescriptor() { no_descriptor_ = true; }

  std::atomic<int> begins{0}, ends{0};

  int BeginRoomWatch() override {
    if (no_descriptor_) return -1;
    ++begins;
    return write_fd_;
  }
  void EndRoomWatch() override { ++ends; }

  TVqNetworkAddress GetLocalAddress() const override { return {}; }
  TVqNetworkAddress GetPeerAddress() const override { return {}; }
  bool GetConnected() const override { return true; }
  bool GetIsSecure() const override { return false; }
  void Read(void*, int) override {}
  void ReadAsync(void*, int) override {}
  bool WaitForRead(uint32_t) override { return true; }
  void Write(const void*, int) override {}
  void Write(const void*, int, const void*, int) override {}
  void Disconnect() override {}
  void SetSendStallLimit(uint32_t) override {}
  bool HasInput(uint32_t) override { return false; }
  int BeginIdleWatch() override { return -1; }
  void EndIdleWatch(bool, uint64_t) override {}

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool no_descriptor_ = false;
};

TEST(RoomPoller, AWatchRunsOnceItsLinkHasRoomAndOnlyThen) {
  TVqRoomPoller poller("room test");
  constexpr int kLinks = 40;
  std::vector<std::shared_ptr<PipeSocket>> links;
  std::vector<std::unique_ptr<std::atomic<int>>> calls;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::make_shared<PipeSocket>());
    links.back()->Fill();
    calls.push_back(std::make_unique<std::atomic<int>>(0));
    std::atomic<int>* count = calls.back().get();
    ASSERT_TRUE(poller.Watch(links.back(), [count] { ++*count; }));
  }
  EXPECT_EQ(poller.GetWatchCount(), static_cast<size_t>(kLinks));
  // Every other link gets room; the others stay full, and armed.
  for (int i = 0; i < kLinks; i += 2) links[i]->Drain();
  ASSERT_TRUE(Eventually([&] { return poller.GetWatchCount() == kLinks / 2; }));
  // A watch leaves the count before its descriptor's use ends and its call runs.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kLinks; i += 2) {
      if (calls[i]->load() != 1 || links[i]->ends.load() != 1) return false;
    }
    return true;
  }));
  for (int i = 0; i < kLinks; ++i) {
    EXPECT_EQ(calls[i]->load(), i % 2 == 0 ? 1 : 0) << i;
    EXPECT_EQ(links[i]->ends.load(), i % 2 == 0 ? 1 : 0) << i;
  }
  // A link whose reader is gone is done with as well: its writer learns the failure.
  links[1]->CloseReader();
  ASSERT_TRUE(Eventually([&] { return calls[1]->load() == 1; }));
  // Watched again, a link with room fires at once.
  ASSERT_TRUE(poller.Watch(links[0], [&] { ++*calls[0]; }));
  ASSERT_TRUE(Eventually([&] { return calls[0]->load() == 2 && links[0]->ends.load() == 2; }));
  EXPECT_EQ(links[0]->begins.load(), 2);
  EXPECT_EQ(links[0]->ends.load(), 2);
}

TEST(RoomPoller, ASocketWithoutDescriptorIsNotWatched) {
  TVqRoomPoller poller("room test");
  auto link = std::make_shared<PipeSocket>();
  link->NoDescriptor();
  EXPECT_FALSE(poller.Watch(link, [] { ADD_FAILURE() << "a watch without a descriptor ran"; }));
  EXPECT_FALSE(poller.Watch(nullptr, [] { ADD_FAILURE() << "a watch without a socket ran"; }));
  EXPECT_EQ(poller.GetWatchCount(), 0u);
}

TEST(RoomPoller, APollerThatGoesDropsItsWatchesAndEndsTheirDescriptorsUse) {
  auto kept = std::make_shared<PipeSocket>(), let_go = std::make_shared<PipeSocket>();
  kept->Fill();
  let_go->Fill();
  std::weak_ptr<PipeSocket> held = let_go;
  {
    TVqRoomPoller poller("room test");
    ASSERT_TRUE(poller.Watch(kept, [] { ADD_FAILURE() << "a dropped watch ran"; }));
    ASSERT_TRUE(poller.Watch(let_go, [] { ADD_FAILURE() << "a dropped watch ran"; }));
    // Its owner may let go at any time: the socket stays until its watch is done with.
    let_go.reset();
    EXPECT_FALSE(held.expired());
  }
  EXPECT_EQ(kept->begins.load(), 1);
  EXPECT_EQ(kept->ends.load(), 1);
  EXPECT_TRUE(held.expired()) << "the dropped watch kept its socket";
}

}  // namespace
}  // namespace vq
