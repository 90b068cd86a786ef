// The RTSP camera streams over an engine stand-in, on the manual clock: one engine subscription
// per camera for all its subscribers, H.264 handed on as it came with the capture time, the
// item let go 2500 ms after the last subscriber left, full video mode asked at once and every
// 30 s (a failed request included) and switched off at the stop, a camera that cannot be
// served ending its subscribers with 415 or 503, and a re-encoded camera's first frame leaving
// as H.264 at once, the encoder made anew at the camera's measured frame rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "rtspserver/rtsp_camera_streams.h"
#include "support/encoded_frames.h"
#include "support/ffmpeg_packets.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/tool_process.h"
#include "support/video_monitoring_stand_in.h"
#include "video/custom_frame.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"
#include "video/sharing/shared_video.h"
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

// The frames' "FrameID"s 1, 2, ... as the site numbers a camera's frames.
void NumberFrames(const std::vector<IVqVideoFramePtr>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) TVqVideoFrame::From(frames[i])->FFrameID = static_cast<int32_t>(i) + 1;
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
  // The streams of one RTSP login, over `engine` (the fixture's by default).
  IVqRTSPCameraStreamsControlPtr Make(std::shared_ptr<VideoMonitoringStandIn> engine = nullptr) {
    TVqRTSPCameraStreamsParams params;
    params.Monitoring = engine ? engine : engine_;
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

// The NAL unit types of an Annex B unit, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& unit) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) types.push_back(unit[i + 3] & 0x1F);
  }
  return types;
}

// A camera that is not H.264 gets video to its players with its first frame, not once its rate
// is known (a player waits at most 10 s for a key frame, and a loaded host decodes slowly); the
// encoder starts at an assumed 30 fps and is made anew, with a key frame, when the first
// interval shows another rate, so the bit rate is spent over the frames that really come.
TEST_F(RtspCameraStreamsTest, AReEncodedCameraSendsItsFirstFrameAtOnceAndTakesItsMeasuredRate) {
  struct Case {
    int fps;
    bool made_anew;
  };
  for (const Case& c : {Case{10, true}, Case{30, false}}) {
    SCOPED_TRACE(c.fps);
    LogCapture::Clear();
    testing::EncodedClip clip =
        testing::EncodeClip(testing::ScratchPath("rtsp_recompress"), true, 160, 120, 4, 30, Clock().UTCNow(), c.fps);
    std::filesystem::remove(clip.raw_path);
    ASSERT_EQ(clip.frames.size(), 4u) << "ffmpeg with libx265 is needed (scripts/setup)";
    NumberFrames(clip.frames);
    IVqRTSPCameraStreamsControlPtr streams = Make();
    Got a;
    int owner = 0;
    streams->Subscribe(kCamera, "Porch", &owner, a.OnFrame(), a.OnFailure());

    engine_->Deliver(clip.frames[0]);
    ASSERT_EQ(a.Count(), 1u) << "the first source frame left no H.264";
    EXPECT_TRUE(a.keys[0]);
    const std::vector<int> first = NalTypes(a.frames[0]);
    EXPECT_NE(std::find(first.begin(), first.end(), 7), first.end()) << "no SPS before the first picture";
    EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end()) << "the first picture is no key frame";

    for (size_t i = 1; i < clip.frames.size(); ++i) engine_->Deliver(clip.frames[i]);
    ASSERT_EQ(a.Count(), clip.frames.size());
    EXPECT_EQ(a.keys[1], c.made_anew);
    EXPECT_FALSE(a.keys[2]);
    EXPECT_EQ(LogCapture::Count("[Porch] Encoder created."), 1);
    EXPECT_EQ(LogCapture::Count("Encode to 160x120"), c.made_anew ? 2 : 1) << LogCapture::Text();
    EXPECT_EQ(LogCapture::Count("Frame rate measured: 10 fps, encoder made anew."), c.made_anew ? 1 : 0);
    EXPECT_EQ(a.failure.load(), 0);
    streams->Unsubscribe(kCamera, &owner);
  }
}

// A player that joins a re-encoded camera's running stream asks for a key frame: it comes with
// the camera's next picture once a second of picture time has passed since the last one (key
// frames cost many pictures' worth of the bit rate), and the pictures before it still go out.
TEST_F(RtspCameraStreamsTest, AKeyFrameAskedForComesAsSoonAsASecondHasPassedSinceTheLast) {
  const std::string file = testing::ScratchPath("rtsp_key_ask") + ".mjpeg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 16 -c:v mjpeg "
                          "-f mjpeg " + file + " </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is needed (scripts/setup)";
  const std::vector<std::vector<uint8_t>> jpegs = testing::ReadPackets(file);
  std::filesystem::remove(file);
  ASSERT_EQ(jpegs.size(), 16u);
  struct Case {
    TUTCTime frame_ms;  // the camera's picture interval
    size_t first_key;   // the first key frame after the ask (made after frame 5)
  };
  // The encoder's own key frames come with frames 0 and 1 (made anew at the measured rate) and
  // then every 30 pictures.
  for (const Case& c : {Case{1000, 5}, Case{100, 11}}) {
    SCOPED_TRACE(c.frame_ms);
    IVqRTSPCameraStreamsControlPtr streams = Make();
    Got a;
    int owner = 0;
    streams->Subscribe(kCamera, "Gate", &owner, a.OnFrame(), a.OnFailure());
    const TUTCTime start = Clock().UTCNow();
    const auto deliver = [&](size_t i) {
      // Key frames are spaced on the process clock: it moves with the camera's pictures.
      if (i > 0) clock_->Advance(uint64_t(c.frame_ms));
      IVqVideoFramePtr frame =
          CreateKeyVideoFrame(CreateVqMemFrom(jpegs[i].data(), jpegs[i].size()), start + c.frame_ms * TUTCTime(i));
      TVqVideoFrame::From(frame)->FFrameID = static_cast<int32_t>(i) + 1;
      engine_->Deliver(frame);
    };
    for (size_t i = 0; i < 5; ++i) deliver(i);
    streams->RequestKeyFrame(kCamera);
    for (size_t i = 5; i < jpegs.size(); ++i) deliver(i);
    ASSERT_EQ(a.Count(), jpegs.size()) << LogCapture::Text();
    for (size_t i = 2; i < jpegs.size(); ++i) EXPECT_EQ(a.keys[i], i == c.first_key) << "frame " << i;
    streams->Unsubscribe(kCamera, &owner);
  }
}

// A player may drop what comes before it has its answer to PLAY, the key frame made for its
// start among it: the first frame once a second has passed after a player's start asks for a
// key frame again, which the encoder makes as soon as its spacing allows. A key frame asked for
// that comes with that frame is the second one too; a later player's start moves the second ask
// after its own.
TEST_F(RtspCameraStreamsTest, APlayersStartAsksForAKeyFrameAgainOnceASecondHasPassed) {
  const std::string file = testing::ScratchPath("rtsp_key_again") + ".mjpeg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 36 -c:v mjpeg "
                          "-f mjpeg " + file + " </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is needed (scripts/setup)";
  const std::vector<std::vector<uint8_t>> jpegs = testing::ReadPackets(file);
  std::filesystem::remove(file);
  ASSERT_EQ(jpegs.size(), 36u);
  struct Case {
    TUTCTime frame_ms;           // the camera's picture interval
    std::vector<size_t> starts;  // players start after these frames
    std::vector<size_t> keys;    // the key frames from frame 2 on
  };
  // The encoder's own key frames come with frames 0 and 1 (made anew at the measured rate) and
  // then 30 pictures after the last key frame.
  const Case cases[] = {
      // Asked again at frame 21, a second after the start; the last key frame, frame 12's, is
      // 0.9 s before it.
      {100, {11}, {12, 22}},
      // The second player's own key frame comes at 22; the ask again moved to 25 waits for the
      // spacing after it.
      {100, {11, 15}, {12, 22, 32}},
      // Frame 5 comes a second after the start: its key frame answers both asks (35: the
      // encoder's own, 30 pictures after the last).
      {1000, {4}, {5, 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_ms << " ms, " << c.starts.size() << " players");
    IVqRTSPCameraStreamsControlPtr streams = Make();
    Got a;
    int owner = 0;
    streams->Subscribe(kCamera, "Gate", &owner, a.OnFrame(), a.OnFailure());
    const TUTCTime start = Clock().UTCNow();
    for (size_t i = 0; i < jpegs.size(); ++i) {
      // Key frames are spaced on the process clock: it moves with the camera's pictures.
      if (i > 0) clock_->Advance(uint64_t(c.frame_ms));
      IVqVideoFramePtr frame =
          CreateKeyVideoFrame(CreateVqMemFrom(jpegs[i].data(), jpegs[i].size()), start + c.frame_ms * TUTCTime(i));
      TVqVideoFrame::From(frame)->FFrameID = static_cast<int32_t>(i) + 1;
      engine_->Deliver(frame);
      if (std::find(c.starts.begin(), c.starts.end(), i) != c.starts.end()) streams->RequestKeyFrame(kCamera);
    }
    ASSERT_EQ(a.Count(), jpegs.size()) << LogCapture::Text();
    std::vector<size_t> keys;
    for (size_t i = 2; i < jpegs.size(); ++i) {
      if (a.keys[i]) keys.push_back(i);
    }
    EXPECT_EQ(keys, c.keys);
    streams->Unsubscribe(kCamera, &owner);
  }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// The camera's shared video as the statistics show it; a default entry when it has none.
TVqSharedCameraStats SharedCamera() {
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) {
    if (s.SiteID == kSite && s.CameraID == kCamera) return s;
  }
  return {};
}

// Players of two RTSP logins on one MJPEG camera: each login's streams subscribe the camera at
// their own engine and get frame objects of their own, yet the camera's frames are decoded and
// re-encoded once, and both players get the same H.264 bytes.
TEST_F(RtspCameraStreamsTest, PlayersOfTwoLoginsOnOneMjpegCameraCostOneEncode) {
  const std::string file = testing::ScratchPath("rtsp_mjpeg") + ".mjpeg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 6 -c:v mjpeg "
                          "-f mjpeg " + file + " </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is needed (scripts/setup)";
  const std::vector<std::vector<uint8_t>> jpegs = testing::ReadPackets(file);
  std::filesystem::remove(file);
  ASSERT_EQ(jpegs.size(), 6u);

  auto engine_b = std::make_shared<VideoMonitoringStandIn>();
  IVqRTSPCameraStreamsControlPtr login_a = Make(), login_b = Make(engine_b);
  Got a, b;
  int owner_a = 0, owner_b = 0;
  login_a->Subscribe(kCamera, "Yard", &owner_a, a.OnFrame(), a.OnFailure());
  login_b->Subscribe(kCamera, "Yard", &owner_b, b.OnFrame(), b.OnFailure());
  const TUTCTime start = Clock().UTCNow();
  for (size_t i = 0; i < jpegs.size(); ++i) {
    // The same numbered frame read by each login's own session, in either order.
    std::vector<IVqVideoFramePtr> frames;
    for (int login = 0; login < 2; ++login) {
      frames.push_back(CreateKeyVideoFrame(CreateVqMemFrom(jpegs[i].data(), jpegs[i].size()),
                                           start + 40 * static_cast<TUTCTime>(i)));
      TVqVideoFrame::From(frames.back())->FFrameID = static_cast<int32_t>(i) + 1;
    }
    (i % 2 == 0 ? engine_ : engine_b)->Deliver(frames[0]);
    (i % 2 == 0 ? engine_b : engine_)->Deliver(frames[1]);
  }
  ASSERT_EQ(a.Count(), jpegs.size()) << LogCapture::Text();
  ASSERT_EQ(b.Count(), jpegs.size()) << LogCapture::Text();
  EXPECT_TRUE(a.keys[0]);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.keys, b.keys);
  const TVqSharedCameraStats shared = SharedCamera();
  EXPECT_EQ(shared.Groups, 1u);
  EXPECT_EQ(shared.Encodes, jpegs.size());
  EXPECT_EQ(shared.Decode.FrameDecodes, jpegs.size());

  login_a->Unsubscribe(kCamera, &owner_a);
  login_b->Unsubscribe(kCamera, &owner_b);
  EXPECT_EQ(SharedCamera().Groups, 0u);
}

}  // namespace
}  // namespace vq
