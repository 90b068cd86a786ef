// The RTSP camera streams over an engine stand-in, on the manual clock: one engine subscription
// per camera for all its subscribers, H.264 handed on as it came with the capture time, the
// item let go 2500 ms after the last subscriber left, full video mode asked at once and every
// 30 s (a failed request included) and switched off at the stop, and a camera that cannot be
// served ending its subscribers with 415 or 503.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "rtspserver/rtsp_camera_streams.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/video_monitoring_stand_in.h"
#include "video/custom_frame.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;
using testing::VideoMonitoringStandIn;

const TGUID kSite = StringToGUID("{5A17E000-0000-4000-8000-00000000BB01}");
const TGUID kHost = StringToGUID("{5A17E000-0000-4000-8000-00000000BB02}");
const TGUID kCamera = StringToGUID("{CA3E0000-0000-4000-8000-00000000BB01}");

// A camera frame of `format` whose payload is `bytes`, taken at `time`.
IVqVideoFramePtr Frame(TVqVideoFormat format, const std::vector<uint8_t>& bytes, TUTCTime time, bool key) {
  IVqDataPtr record = CreateVqData();
  record->WriteUTCTime("TimeStamp", time);
  record->WriteStringRaw("FrameType", "Image");
  if (key) record->WriteBoolean("KeyFrame", true);
  record->WriteBoolean("ReferenceFrame", true);
  record->WriteVqMem("Frame", CreateCustomVideoFrame(format, 64, 64, bytes.data(), bytes.size()));
  return ReadPlaybackVideoFrameFromStream(record, nullptr);
}

// What one subscriber got.
struct Got {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<timeval> times;
  std::vector<bool> keys;
  std::atomic<int> failure{0};
  IVqRTSPCameraStreams::FrameHandler OnFrame() {
    return [this](const uint8_t* frame, size_t size, bool key, const timeval& time) {
      std::lock_guard g(lock);
      frames.emplace_back(frame, frame + size);
      times.push_back(time);
      keys.push_back(key);
    };
  }
  IVqRTSPCameraStreams::FailureHandler OnFailure() {
    return [this](int32_t status) { failure = status; };
  }
  size_t Count() {
    std::lock_guard g(lock);
    return frames.size();
  }
};

// The full video mode requests the site got; the first `fail_first` of them fail.
struct Site {
  std::mutex lock;
  std::vector<IVqDataPtr> requests;
  int fail_first = 0;
  void operator()(const IVqDataPtr& request) {
    std::lock_guard g(lock);
    requests.push_back(request->Clone());
    if (static_cast<int>(requests.size()) <= fail_first) throw std::runtime_error("the site does not answer");
  }
  size_t Count() {
    std::lock_guard g(lock);
    return requests.size();
  }
  IVqDataPtr At(size_t i) {
    std::lock_guard g(lock);
    return requests.at(i);
  }
};

class RtspCameraStreamsTest : public ::testing::Test {
 protected:
  IVqRTSPCameraStreamsControlPtr Make() {
    TVqRTSPCameraStreamsParams params;
    params.Monitoring = engine_;
    params.SiteID = kSite;
    params.HostID = kHost;
    auto site = site_;
    params.SetFullVideoMode = [site](const IVqDataPtr& request) { (*site)(request); };
    params.TranscodeBitRate = 256 * 1024;
    return CreateRTSPCameraStreams(std::move(params));
  }
  // Moves the clock on once the timer thread sleeps on it, so the step reaches it.
  void Advance(uint64_t ms) {
    ASSERT_TRUE(testing::WaitForSleepers(clock_.clock(), 1));
    clock_->Advance(ms);
  }

  ScopedManualClock clock_;
  LogCapture log_;
  std::shared_ptr<VideoMonitoringStandIn> engine_ = std::make_shared<VideoMonitoringStandIn>();
  std::shared_ptr<Site> site_ = std::make_shared<Site>();
};

TEST_F(RtspCameraStreamsTest, OneSubscriptionPerCameraAndTheItemGoes2500msAfterTheLastLeaves) {
  IVqRTSPCameraStreamsControlPtr streams = Make();
  Got a, b;
  int owner_a = 0, owner_b = 0;
  streams->Subscribe(kCamera, "Door", &owner_a, a.OnFrame(), a.OnFailure());
  streams->Subscribe(kCamera, "Door", &owner_b, b.OnFrame(), b.OnFailure());
  EXPECT_EQ(engine_->Subscribes(), 1);
  EXPECT_EQ(LogCapture::Count("[Door] Video stream already exsist, attach."), 1);

  // H.264 goes on as it came; the capture time is the Unix time with the milliseconds as µs.
  const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
  constexpr TUTCTime kUnix2024 = 11644473600000 + 1704067200000;  // 2024-01-01 00:00:00 UTC
  engine_->Deliver(Frame(vfCustomVideoH264, unit, kUnix2024 + 250, true));
  ASSERT_EQ(a.Count(), 1u);
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(a.frames[0], unit);
  EXPECT_TRUE(a.keys[0]);
  EXPECT_EQ(a.times[0].tv_sec, 1704067200);
  EXPECT_EQ(a.times[0].tv_usec, 250000);

  const size_t before = b.Count();
  streams->Unsubscribe(kCamera, &owner_a);
  EXPECT_EQ(LogCapture::Count("[Door] Video stream has additional subscribles."), 1);
  EXPECT_EQ(engine_->Unsubscribes(), 0);
  engine_->Deliver(Frame(vfCustomVideoH264, unit, kUnix2024, false));
  EXPECT_EQ(b.Count(), before + 1);

  // The last one leaves: the subscription ends at once, the item 2500 ms later.
  streams->Unsubscribe(kCamera, &owner_b);
  EXPECT_EQ(engine_->Unsubscribes(), 1);
  EXPECT_EQ(streams->ItemCount(), 0u);
  EXPECT_EQ(streams->LiveItemCount(), 1u);
  EXPECT_EQ(LogCapture::Count("[Door] StopVideoMonitoringTCP OK."), 1);
  Advance(IVqRTSPCameraStreamsControl::kReleaseDelayMs - 1);
  ASSERT_TRUE(testing::WaitForSleepers(clock_.clock(), 1));
  EXPECT_EQ(streams->LiveItemCount(), 1u);
  EXPECT_EQ(LogCapture::Count("[Door] Monitoring item destroyed."), 0);
  clock_->Advance(1);
  ASSERT_TRUE(Eventually([&] { return streams->LiveItemCount() == 0; }));
  EXPECT_EQ(LogCapture::Count("[Door] Try free monitoring item..."), 1);
  EXPECT_EQ(LogCapture::Count("[Door] Monitoring item destroyed."), 1);

  // A new subscriber makes a new subscription.
  streams->Subscribe(kCamera, "Door", &owner_a, a.OnFrame(), a.OnFailure());
  EXPECT_EQ(engine_->Subscribes(), 2);
  streams->Unsubscribe(kCamera, &owner_a);
}

TEST_F(RtspCameraStreamsTest, FullVideoModeIsRenewedEvery30sAfterAFailureTooAndSwitchedOffAtTheStop) {
  site_->fail_first = 1;
  IVqRTSPCameraStreamsControlPtr streams = Make();
  Got a;
  int owner = 0;
  streams->Subscribe(kCamera, "Door", &owner, a.OnFrame(), a.OnFailure());
  ASSERT_TRUE(Eventually([&] { return site_->Count() == 1; }));
  EXPECT_EQ(site_->At(0)->ReadGUID("HostID"), kHost);
  EXPECT_EQ(site_->At(0)->ReadGUID("CameraID"), kCamera);
  EXPECT_TRUE(site_->At(0)->ReadBoolean("Enabled"));

  // The first request failed; the renewal comes all the same, 30 s later, and again.
  Advance(IVqRTSPCameraStreamsControl::kFullVideoRenewMs - 1);
  ASSERT_TRUE(testing::WaitForSleepers(clock_.clock(), 1));
  EXPECT_EQ(site_->Count(), 1u);
  clock_->Advance(1);
  ASSERT_TRUE(Eventually([&] { return site_->Count() == 2; }));
  Advance(IVqRTSPCameraStreamsControl::kFullVideoRenewMs);
  ASSERT_TRUE(Eventually([&] { return site_->Count() == 3; }));
  EXPECT_TRUE(site_->At(2)->ReadBoolean("Enabled"));

  // The stop switches it off at once, and nothing is renewed after it.
  streams->Unsubscribe(kCamera, &owner);
  ASSERT_TRUE(Eventually([&] { return site_->Count() == 4; }));
  EXPECT_FALSE(site_->At(3)->ReadBoolean("Enabled"));
  Advance(IVqRTSPCameraStreamsControl::kFullVideoRenewMs);
  ASSERT_TRUE(Eventually([&] { return streams->LiveItemCount() == 0; }));
  ASSERT_TRUE(testing::WaitForSleepers(clock_.clock(), 1));
  EXPECT_EQ(site_->Count(), 4u);
}

TEST_F(RtspCameraStreamsTest, ACameraThatCannotBeServedEndsItsSubscribersWithAStatus) {
  IVqRTSPCameraStreamsControlPtr streams = Make();
  Got a, b;
  int owner_a = 0, owner_b = 0;

  // A format that no decoder takes: 415 for every subscriber, and the subscription ends.
  streams->Subscribe(kCamera, "Hall", &owner_a, a.OnFrame(), a.OnFailure());
  streams->Subscribe(kCamera, "Hall", &owner_b, b.OnFrame(), b.OnFailure());
  engine_->Deliver(Frame(0x8005, {0, 0, 1, 0x40, 1, 2, 3}, Clock().UTCNow(), true));
  EXPECT_EQ(a.failure.load(), 415);
  EXPECT_EQ(b.failure.load(), 415);
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(engine_->Unsubscribes(), 1);
  EXPECT_EQ(LogCapture::Count("[Hall] Inbound video format is not supported, stop streaming."), 1);
  streams->Unsubscribe(kCamera, &owner_a);
  streams->Unsubscribe(kCamera, &owner_b);
  EXPECT_EQ(engine_->Unsubscribes(), 1);

  // The engine refuses the subscription: 503 at once.
  engine_->refuse = true;
  Got c;
  streams->Subscribe(kCamera, "Hall", &owner_a, c.OnFrame(), c.OnFailure());
  EXPECT_EQ(c.failure.load(), 503);
  EXPECT_EQ(streams->ItemCount(), 0u);
  streams->Unsubscribe(kCamera, &owner_a);
}

}  // namespace
}  // namespace vq
