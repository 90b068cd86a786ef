// The frame reader's bounds on memory and time: a body buffer reserved in exact steps (a
// finished frame comes back in a buffer of its own size), and a begun frame (header or body)
// that stops arriving ends the read once its stall limit, on the process clock, has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "comm/comm_test_util.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_connection.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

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

// A link that waited for a thread: the poller stamped when its bytes came (EndIdleWatch). The
// frame's steps count from then until the reader has had to wait for the peer, and from each
// step's own start after that.
TEST(FrameBoundsTest, BytesThatWaitedForAThreadCountTheirStallFromWhenTheyCame) {
  ScopedManualClock clock;
  const uint64_t came = clock->TickMs();
  {
    // The peer sent half a frame and stopped; a thread takes the link 35 s later: the frame is
    // cut at once, not 35 s after that.
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetFrameStallLimit(35000);
    const std::string half = Frame(1000, Pattern(500));
    sockets.client->Write(half.data(), static_cast<int>(half.size()));
    sockets.server->BeginIdleWatch();
    sockets.server->EndIdleWatch(true, came);
    clock->Advance(35000);
    auto read = std::async(std::launch::async, [&]() -> std::string {
      try {
        reader->ReadMessage();
      } catch (const EVqCommTCPConnectionFrameStalled& e) {
        return e.what();
      }
      return "read a frame";
    });
    // Its last look at the link takes a tick of the clock; another 35 s is what it used to take.
    uint64_t moved = 0;
    while (read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && moved < 40000) {
      clock->Advance(100);
      moved += 100;
    }
    EXPECT_LT(moved, 1000u);
    EXPECT_NE(read.get().find("Frame stalled: 0 of 1000 bytes"), std::string::npos);
  }
  {
    // Taken 30 s after its first bytes: the step that waits counts from them, but once more
    // came while the reader was there, the next step counts from its own start.
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetMaxFrameSize(kDefaultFrameSizeLimitAfterLogin);
    reader->SetFrameStallLimit(35000);
    const uint32_t size = 300000;
    const std::string frame = Frame(size, Pattern(size));
    sockets.client->Write(frame.data(), 1000);
    sockets.server->BeginIdleWatch();
    sockets.server->EndIdleWatch(true, clock->TickMs());
    clock->Advance(30000);
    auto read = std::async(std::launch::async, [&] { return reader->ReadMessage(); });
    // The reader took what was there and waits for the peer.
    const bool waits = testing::Eventually([&] { return sockets.server->GetInputSinceMs() == 0; });
    if (!waits) sockets.client->Disconnect();  // ends the read
    ASSERT_TRUE(waits) << "the reader that waits for the peer still counts from the stamp";
    clock->Advance(4000);
    sockets.client->Write(frame.data() + 1000, 64 * 1024);  // the first step's rest and more
    clock->Advance(30000);
    sockets.client->Write(frame.data() + 1000 + 64 * 1024, static_cast<int>(frame.size()) - 1000 - 64 * 1024);
    TBytes got = read.get();
    EXPECT_EQ(got.size(), size);
  }
}

// A reader working through a backlog never waits for the peer, so one poller's stamp stays over
// all of it: a frame that stops after the backlog counts its stall from the end of the frame read
// before it, while bytes that waited for a thread still count from the stamp. Each case: maybe a
// frame read and a parked link first, then the stamp, `backlog` frames read one per 50 ms of the
// clock under it, then a frame whose first bytes came `began_ms` before the reader reached it and
// no more; it must be cut `cut_ms` after the reader reached it, not sooner and not much later.
TEST(FrameBoundsTest, AFrameAfterABacklogGetsTheWholeStallLimit) {
  struct Case {
    const char* what;
    uint64_t parked_ms;  // a frame read, then the link parked this long before the stamp
    size_t backlog;
    uint64_t began_ms;
    uint64_t cut_ms;
  };
  const Case cases[] = {
      {"bytes that waited for a thread", 0, 0, 20000, 15000},
      {"bytes that came to a link parked after a frame", 10000, 0, 20000, 15000},
      {"a frame after 10 s of backlog", 0, 200, 5000, 35000},
      {"a frame after 50 s of backlog", 0, 1000, 5000, 35000},
  };
  constexpr uint64_t kStepMs = 50;
  constexpr uint32_t kBody = 400;
  // Frames written ahead of the reader: more than one receive takes with its read-ahead, so every
  // receive of the backlog fills what it offers and the reader never waits for the peer.
  constexpr size_t kAhead = 100;
  // Written ten at a time: a write a frame costs the receiving side one system buffer a frame,
  // and so many small ones overflow its receive queue, which then takes less than was sent.
  constexpr size_t kBatch = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedManualClock clock;
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetFrameStallLimit(35000);
    auto write = [&](const std::string& bytes) { sockets.client->Write(bytes.data(), static_cast<int>(bytes.size())); };
    TBytes got;
    if (c.parked_ms > 0) {
      write(Frame(kBody, Pattern(kBody)));
      ASSERT_TRUE(reader->ReadMessage(got, 20000, false));
      clock->Advance(c.parked_ms);
    }
    const uint64_t stamp = clock->TickMs();
    const uint64_t reach = stamp + (c.backlog > 0 ? c.backlog * kStepMs : c.began_ms);
    const std::string half = Frame(1000, Pattern(10));
    size_t written = 0;
    bool half_written = false;
    // The full frames go ahead of the reader; the stopped frame follows the last of them at its
    // time.
    auto write_ahead = [&](size_t upto) {
      upto = std::min(upto, c.backlog);
      if (upto > written && (upto - written >= kBatch || upto == c.backlog)) {
        std::string frames;
        for (; written < upto; ++written) frames += Frame(kBody, Pattern(kBody, static_cast<unsigned>(written)));
        write(frames);
      }
      if (!half_written && written == c.backlog && clock->TickMs() + c.began_ms >= reach) {
        write(half);
        half_written = true;
      }
    };
    write_ahead(kAhead);
    sockets.server->BeginIdleWatch();
    sockets.server->EndIdleWatch(true, stamp);
    for (size_t i = 0; i < c.backlog; ++i) {
      clock->Advance(kStepMs);
      write_ahead(i + 1 + kAhead);
      ASSERT_TRUE(reader->ReadMessage(got, 20000, false)) << i;
      ASSERT_EQ(std::string(got.begin(), got.end()), Pattern(kBody, static_cast<unsigned>(i))) << i;
    }
    if (c.backlog == 0) clock->Advance(c.began_ms);
    ASSERT_TRUE(half_written);
    ASSERT_EQ(clock->TickMs(), reach);
    // What the case is about: the whole backlog was read under the one stamp.
    ASSERT_EQ(sockets.server->GetInputSinceMs(), stamp);

    auto read = std::async(std::launch::async, [&]() -> std::pair<uint64_t, std::string> {
      try {
        reader->ReadMessage();
      } catch (const EVqCommTCPConnectionFrameStalled& e) {
        return {clock->TickMs() - reach, e.what()};
      } catch (const std::exception& e) {
        return {0, e.what()};
      }
      return {0, "read a frame"};
    });
    // The reader took the frame's first bytes and waits for the rest (or has cut it already).
    const bool waits = testing::Eventually([&] { return sockets.server->GetInputSinceMs() == 0; });
    if (!waits) sockets.client->Disconnect();  // ends the read
    ASSERT_TRUE(waits);
    // Up to just short of the cut, with a moment at each step for a reader that cuts too soon.
    uint64_t moved = 0;
    while (moved + 100 < c.cut_ms && read.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      const uint64_t step = std::min<uint64_t>(250, c.cut_ms - 100 - moved);
      clock->Advance(step);
      moved += step;
    }
    // Then to the limit, where the reader's last look at the link takes a tick or two more.
    if (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) clock->Advance(c.cut_ms - moved);
    for (uint64_t over = 0; over < 1000 && read.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
         over += 10) {
      clock->Advance(10);
    }
    if (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) sockets.client->Disconnect();
    const auto [waited, error] = read.get();
    EXPECT_GE(waited, c.cut_ms) << error;
    EXPECT_LE(waited, c.cut_ms + 1000) << error;
    EXPECT_NE(error.find("Frame stalled: 0 of 1000 bytes, nothing more for 35000 ms"), std::string::npos) << error;
  }
}

// Every frame that begins passes the link's gate, and every one the gate let in is ended once:
// whole, cut off by the peer, or refused (which ends the link).
TEST(FrameBoundsTest, EveryBegunFrameThatPassedTheGateIsEndedOnce) {
  struct CountingGate : IVqFrameGate {
    bool admit = true;
    std::atomic<int> begun{0}, ended{0};
    bool TryBegin() override {
      if (!admit) return false;
      ++begun;
      return true;
    }
    void End() override { ++ended; }
  };
  {
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetFrameStallLimit(35000);
    auto gate = std::make_shared<CountingGate>();
    reader->SetFrameGate(gate);
    const std::string frames = Frame(3, "abc") + Frame(0, "") + Frame(100000, Pattern(100000));
    auto writer = std::async(std::launch::async, [&] { sockets.client->Write(frames.data(), static_cast<int>(frames.size())); });
    for (int i = 0; i < 3; ++i) reader->ReadMessage();
    writer.get();
    EXPECT_EQ(gate->begun.load(), 3);
    EXPECT_EQ(gate->ended.load(), 3);
    // Half a frame, then the peer goes: the frame fails and still leaves the gate.
    const std::string half = Frame(1000, Pattern(10));
    sockets.client->Write(half.data(), static_cast<int>(half.size()));
    sockets.client->Disconnect();
    EXPECT_THROW(reader->ReadMessage(), std::exception);
    EXPECT_EQ(gate->begun.load(), 4);
    EXPECT_EQ(gate->ended.load(), 4);
  }
  {
    auto sockets = MakeSocketPair();
    IVqTCPConnectionPtr reader = CreateTCPConnection(sockets.server);
    reader->SetFrameStallLimit(35000);
    auto gate = std::make_shared<CountingGate>();
    gate->admit = false;
    reader->SetFrameGate(gate);
    const std::string frame = Frame(3, "abc");
    sockets.client->Write(frame.data(), static_cast<int>(frame.size()));
    EXPECT_THROW(reader->ReadMessage(), EVqCommTCPConnectionFrameRefused);
    // The link is given up: nothing more is read from it.
    EXPECT_THROW(reader->ReadMessage(), std::exception);
    EXPECT_EQ(gate->ended.load(), 0);
  }
}

}  // namespace
}  // namespace vq
