// A subscriber's stream: which frames reach the subscriber, and the order and isolation of
// its handlers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_stream.h"

namespace vq {
namespace {

// Takes a frame from the shared default pool and sets only the three fields the delivery rules are
// tested on. From() gives the concrete class, whose fields can be written, where the pool returns
// the interface.
IVqVideoFramePtr Frame(TVqVideoFrameType type, bool key, bool pre_alarm = false) {
  TVqVideoFramePtr frame = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  frame->FFrameType = type;
  frame->FIsKeyFrame = key;
  frame->FIsPreAlarmFrame = pre_alarm;
  return frame;
}

// Leaves a mark in a list it does not own, so the vector must outlive the recorder.
struct Recorder : IVqVideoStreamCallback {
  std::vector<std::string>* calls;
  explicit Recorder(std::vector<std::string>* c) : calls(c) {}
  void OnVideoFrameRead(const IVqVideoStreamPtr&, const IVqVideoFramePtr&, const TVqFrameDelivery&) override {
    calls->push_back("callback");
  }
};

TEST(VideoStreamTest, KeyFrameFirstThenTheSkipRules) {
  std::vector<std::string> calls;
  TVqVideoStreamParams params;
  params.OnRead = [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr& f) {
    // Loss of signal is checked first because such a frame is sent here without the key flag and
    // would otherwise be noted as a plain frame.
    calls.push_back(f->GetFrameType() == vftLossOfSignal ? "loss" : f->GetIsKeyFrame() ? "key" : "frame");
  };
  params.SkipPreAlarmFrames = true;
  auto stream = std::make_shared<TVqVideoStream>(params);
  // Seven deliveries leave four marks. This one is dropped because no key frame has come yet,
  // while the loss frame passes without one. The key frame opens the stream for the plain frames
  // after it; the pre-alarm frame and the frame after SetUnsubscribed are dropped.
  stream->DeliverFrame(Frame(vftImage, false), false);
  stream->DeliverFrame(Frame(vftLossOfSignal, false), false);
  stream->DeliverFrame(Frame(vftImage, true), false);
  stream->DeliverFrame(Frame(vftImage, false), false);
  stream->DeliverFrame(Frame(vftImage, false, true), false);
  stream->DeliverFrame(Frame(vftImage, false), true);  // overloaded, but this subscriber does not skip
  stream->SetUnsubscribed();
  stream->DeliverFrame(Frame(vftImage, true), false);
  EXPECT_EQ(calls, (std::vector<std::string>{"loss", "key", "frame", "frame"}));
}

TEST(VideoStreamTest, HandlersRunInOrderAndAFailingOneStopsNoOther) {
  std::vector<std::string> calls;
  TVqVideoStreamParams params;
  params.SiteID = CreateGUID();
  params.TargetWidth = 640;
  params.TargetHeight = 360;
  params.SkipIfSystemOverloaded = true;
  params.EngineFrameCallback = [&](const IVqVideoStreamPtr& s, const IVqVideoFramePtr&) {
    // Noted before the throw, so the list shows that the handler ran. The exception has to be
    // caught inside DeliverFrame for the other two handlers to be reached.
    calls.push_back("engine");
    EXPECT_EQ(s->GetTargetPixelCount(), 640 * 360);
    throw std::runtime_error("engine handler fails");
  };
  params.OnRead = [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) { calls.push_back("read"); };
  params.Callback = std::make_shared<Recorder>(&calls);
  auto stream = std::make_shared<TVqVideoStream>(params);
  // The key frame goes first so that the plain frame below is already past the key frame rule and
  // only the overload can stop it.
  stream->DeliverFrame(Frame(vftImage, true), false);
  EXPECT_EQ(calls, (std::vector<std::string>{"engine", "read", "callback"}));
  calls.clear();
  stream->DeliverFrame(Frame(vftImage, false), true);
  EXPECT_TRUE(calls.empty()) << "skipped while the system is overloaded";
  stream->SetCameraName("Gate");
  EXPECT_EQ(stream->GetCameraName(), "Gate");
  stream->SetMotionInfos({params.SiteID});
  EXPECT_EQ(stream->GetMotionInfos().size(), 1u);
}

// Whether a frame is replayed is told with each delivery, to every handler alike; a handler that
// takes only the stream and the frame is still called.
TEST(VideoStreamTest, EveryHandlerGetsEachFramesOwnDelivery) {
  struct Seen : IVqVideoStreamCallback {
    std::vector<std::pair<bool, int32_t>> deliveries;
    void OnVideoFrameRead(const IVqVideoStreamPtr&, const IVqVideoFramePtr&, const TVqFrameDelivery& d) override {
      deliveries.emplace_back(d.Replay, d.ReplayFramesFollowing);
    }
  };
  Seen engine, read;
  auto callback = std::make_shared<Seen>();
  int plain_calls = 0;
  // The handler keeps a reference to its Seen, so engine and read must outlive the stream. They
  // are declared before it and therefore destroyed after it.
  auto seen_by = [](Seen& seen) {
    return [&seen](const IVqVideoStreamPtr& s, const IVqVideoFramePtr& f, const TVqFrameDelivery& d) {
      seen.OnVideoFrameRead(s, f, d);
    };
  };
  TVqVideoStreamParams params;
  params.EngineFrameCallback = seen_by(engine);
  params.OnRead = seen_by(read);
  params.Callback = callback;
  auto stream = std::make_shared<TVqVideoStream>(params);
  TVqVideoStreamParams plain_params;
  // OnRead takes this two-argument handler as well as the three-argument one above.
  plain_params.OnRead = [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) { ++plain_calls; };
  auto plain = std::make_shared<TVqVideoStream>(plain_params);

  const std::vector<std::pair<TVqFrameDelivery, bool>> frames = {
      {{.Replay = true, .ReplayFramesFollowing = 2}, true},
      {{.Replay = true, .ReplayFramesFollowing = 1}, false},
      {{.Replay = true, .ReplayFramesFollowing = 0}, false},
      {{}, false},
  };
  for (const auto& [delivery, key] : frames) {
    // Delivered as overloaded, yet expected to arrive, since these parameters do not ask for
    // skipping.
    stream->DeliverFrame(Frame(vftImage, key), true, delivery);
    plain->DeliverFrame(Frame(vftImage, key), false, delivery);
  }
  // Without the third argument the delivery is a live one, {false, 0}, which is the fifth expected
  // entry. The plain stream does not get this frame, so its count stays at 4.
  stream->DeliverFrame(Frame(vftImage, false), false);
  const std::vector<std::pair<bool, int32_t>> expected = {{true, 2}, {true, 1}, {true, 0}, {false, 0}, {false, 0}};
  EXPECT_EQ(engine.deliveries, expected);
  EXPECT_EQ(read.deliveries, expected);
  EXPECT_EQ(callback->deliveries, expected);
  EXPECT_EQ(plain_calls, 4);
}

}  // namespace
}  // namespace vq
