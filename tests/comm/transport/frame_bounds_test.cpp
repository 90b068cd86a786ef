// The frame reader's bounds on memory and time: a body buffer reserved in exact steps (a
// finished frame comes back in a buffer of its own size), and a begun frame (header or body)
// that stops arriving ends the read once its stall limit, on the process clock, has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "comm/comm_test_util.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_connection.h"
#include "core/clock.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::LogCapture;
using testing::MakeSocketPair;
using testing::Pattern;

std::string Frame(uint32_t announced, const std::string& body) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(kFrameContentMessage);
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(announced >> (8 * i));
  return h + body;
}

TEST(FrameBoundsTest, FinishedFramesComeBackInBuffersOfTheirOwnSize) {
  auto sockets = MakeSocketPair();
  IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
  reader->SetMaxFrameSize(kDefaultFrameSizeLimitAfterLogin);
  // Sizes that end just past a doubling step, where geometric growth would overshoot most.
  for (uint32_t size : {300000u, 70000u, 131073u, 1000000u}) {
    const std::string frame = Frame(size, Pattern(size, size));
    auto writer = std::async(std::launch::async, [&] {
      sockets.client->Write(frame.data(), static_cast<int>(frame.size()));
    });
    TBytes got;  // empty: nothing kept from earlier frames may pad the result
    ASSERT_TRUE(reader->ReadMessage(got, 20000, false)) << size;
    writer.get();
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(got.capacity(), size);
  }
}

TEST(FrameBoundsTest, AHalfSentFrameHoldsAtMostTwiceWhatArrived) {
  auto sockets = MakeSocketPair();
  IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
  reader->SetMaxFrameSize(kDefaultFrameSizeLimitAfterLogin);
  const uint32_t arrived = 131073;
  const std::string part = Frame(900000, Pattern(arrived));
  sockets.client->Write(part.data(), static_cast<int>(part.size()));
  TBytes got;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(reader->ReadMessage(got, 100, false));
  EXPECT_GT(reader->GetReadBufferCapacity(), 0u);
  EXPECT_LE(reader->GetReadBufferCapacity(), 2u * arrived);
}

TEST(FrameBoundsTest, ABegunFrameThatStopsEndsAtTheStallLimit) {
  // A frame has begun with its first byte: a peer that stops inside the header is held to the
  // same limit as one that stops inside the body.
  struct Case {
    const char* where;
    std::string sent;
    const char* error;
  };
  const Case cases[] = {
      {"header", Frame(1000, "").substr(0, 2), "Frame stalled: header incomplete, nothing more for 35000 ms"},
      {"body", Frame(1000, Pattern(10)), " of 1000 bytes, nothing more for 35000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture log;
    auto clock = std::make_shared<TManualClock>();
    IClockPtr old = SetClock(clock);
    {
      auto sockets = MakeSocketPair();
      IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
      reader->SetFrameStallLimit(35000);
      sockets.client->Write(c.sent.data(), static_cast<int>(c.sent.size()));
      const uint64_t start = clock->TickMs();
      // The reader waits for the next frame without limit: only the stall limit can end it.
      auto read = std::async(std::launch::async, [&]() -> std::pair<uint64_t, std::string> {
        try {
          reader->ReadMessage();
        } catch (const EVqCommTCPConnectionFrameStalled& e) {
          return {clock->TickMs() - start, e.what()};
        } catch (const std::exception& e) {
          return {0, e.what()};
        }
        return {0, "read a frame"};
      });
      clock->Advance(34000);
      EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      for (int i = 0; i < 2000 && read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
        clock->Advance(250);
      }
      if (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) sockets.client->Disconnect();
      const auto [waited, error] = read.get();
      EXPECT_GE(waited, 35000u);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The link ends silently above this layer, so this is the line that tells why.
      EXPECT_EQ(LogCapture::Count(c.error), 1);
    }
    SetClock(old);
  }
}

TEST(FrameBoundsTest, AFrameStillMovingIsNotCutOff) {
  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  {
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetMaxFrameSize(kDefaultFrameSizeLimitAfterLogin);
    reader->SetFrameStallLimit(35000);
    // A long silence before the frame, then its header in two parts and nine steps of its
    // body, each after 30 s: the whole frame takes far longer than the limit, but no step does.
    const uint32_t size = 9 * (256u << 10);
    const std::string body = Pattern(size);
    const std::string header = Frame(size, "");
    auto read = std::async(std::launch::async, [&] { return reader->ReadMessage(); });
    clock->Advance(100000);
    sockets.client->Write(header.data(), 2);
    clock->Advance(30000);
    sockets.client->Write(header.data() + 2, static_cast<int>(header.size()) - 2);
    for (uint32_t sent = 0; sent < size; sent += 256u << 10) {
      sockets.client->Write(body.data() + sent, 256 << 10);
      clock->Advance(30000);
    }
    TBytes got = read.get();
    EXPECT_EQ(std::string(got.begin(), got.end()), body);
  }
  SetClock(old);
}

}  // namespace
}  // namespace vq
