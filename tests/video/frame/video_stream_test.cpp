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

IVqVideoFramePtr Frame(TVqVideoFrameType type, bool key, bool pre_alarm = false) {
  TVqVideoFramePtr frame = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  frame->FFrameType = type;
  frame->FIsKeyFrame = key;
  frame->FIsPreAlarmFrame = pre_alarm;
  return frame;
}

struct Recorder : IVqVideoStreamCallback {
  std::vector<std::string>* calls;
  explicit Recorder(std::vector<std::string>* c) : calls(c) {}
  void OnVideoFrameRead(const IVqVideoStreamPtr&, const IVqVideoFramePtr&) override { calls->push_back("callback"); }
};

TEST(VideoStreamTest, KeyFrameFirstThenTheSkipRules) {
  std::vector<std::string> calls;
  TVqVideoStreamParams params;
  params.OnRead = [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr& f) {
    calls.push_back(f->GetFrameType() == vftLossOfSignal ? "loss" : f->GetIsKeyFrame() ? "key" : "frame");
  };
  params.SkipPreAlarmFrames = true;
  auto stream = std::make_shared<TVqVideoStream>(params);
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
    calls.push_back("engine");
    EXPECT_EQ(s->GetTargetPixelCount(), 640 * 360);
    throw std::runtime_error("engine handler fails");
  };
  params.OnRead = [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) { calls.push_back("read"); };
  params.Callback = std::make_shared<Recorder>(&calls);
  auto stream = std::make_shared<TVqVideoStream>(params);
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

}  // namespace
}  // namespace vq
