// The gateway client's live video relay over a stand-in engine that hands real encoded frames to
// the subscriptions it was asked for, writing to recording frame sinks: what a phone's streams
// receive (re-encoded, passed as they are, masked), how starts replace and are capped, what the
// replay of a new subscription costs (also through the real live engine), how H.265 slots and
// the client's limits decide, and what a phone behind its shared encode, or one no shared
// encode serves, costs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "gateway/components/gateway_client_video_monitoring.h"
#include "gateway/gateway_errors.h"
#include "live/video_monitoring.h"
#include "support/eventually.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"
#include "support/video_monitoring_stand_in.h"
#include "video/custom_frame.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/encode_group.h"

namespace vq {
namespace {

using testing::Clip;
using testing::MakeClip;
using testing::OutputDecoder;
using testing::RectLuma;
using testing::VideoMonitoringStandIn;

// A phone's stream as the writer would take it.
class RecordingSink final : public IVqFrameSink {
 public:
  explicit RecordingSink(const TGUID& id) : id_(id) {}
  TGUID GetStreamID() const override { return id_; }
  bool WriteFrame(const std::string& stream_class, const IVqDataPtr& data, bool key_frame) override {
    EXPECT_EQ(stream_class, kStreamClassVideo);
    {
      std::unique_lock<std::mutex> g(stall_lock_);
      waiting_ = stalled_;
      stall_changed_.notify_all();
      stall_changed_.wait(g, [&] { return !stalled_; });
      waiting_ = false;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (!bound_) return false;
    // The writer's rule after a full queue: every frame dropped until a key frame finds room.
    if (full_ || (overflowed_ && !key_frame)) return false;
    overflowed_ = false;
    records_.push_back(data);
    keys_.push_back(key_frame);
    return true;
  }
  // The phone's queue is full: the next frame is dropped, and those after it until a key frame.
  void Overflow() {
    std::lock_guard<std::mutex> g(lock_);
    overflowed_ = true;
  }
  // The phone's queue stays full (its link does not drain): every frame is dropped.
  void SetFull(bool full) {
    std::lock_guard<std::mutex> g(lock_);
    full_ = full;
  }
  bool WriteData(const std::string&, const IVqDataPtr&) override { return true; }
  bool IsBound() override { return bound_; }
  // The phone's stream session closed (false) or bound again.
  void SetBound(bool bound) { bound_ = bound; }

  // From Stall to Resume a write waits, as the engine's reader does behind a phone that does
  // not read; WaitUntilStalled: a write is waiting (false after a minute).
  void Stall() {
    std::lock_guard<std::mutex> g(stall_lock_);
    stalled_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> g(stall_lock_);
    stalled_ = false;
    stall_changed_.notify_all();
  }
  bool WaitUntilStalled() {
    std::unique_lock<std::mutex> g(stall_lock_);
    return stall_changed_.wait_for(g, std::chrono::minutes(1), [&] { return waiting_; });
  }

  std::vector<IVqDataPtr> Records() {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
  }
  std::vector<bool> Keys() {
    std::lock_guard<std::mutex> g(lock_);
    return keys_;
  }

 private:
  const TGUID id_;
  std::mutex lock_;
  std::vector<IVqDataPtr> records_;
  std::vector<bool> keys_;
  bool overflowed_ = false;
  bool full_ = false;
  std::atomic<bool> bound_{true};
  std::mutex stall_lock_;  // the three below
  std::condition_variable stall_changed_;
  bool stalled_ = false;
  bool waiting_ = false;
};

struct Phone {
  TVqRelayStreamParams params;
  std::shared_ptr<RecordingSink> sink;
};

Phone MakePhone(int32_t width, int32_t height, int32_t quality, std::vector<std::string> features = {}) {
  Phone p;
  p.params.SiteID = CreateGUID();
  p.params.StreamID = CreateGUID();
  p.params.CameraID = CreateGUID();
  p.params.DisplayWidth = width;
  p.params.DisplayHeight = height;
  p.params.Quality = quality;
  p.params.ClientFeatures = std::move(features);
  p.sink = std::make_shared<RecordingSink>(p.params.StreamID);
  p.params.Sink = p.sink;
  return p;
}

TVqCustomFrameHeader HeaderOf(const IVqDataPtr& record) {
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  EXPECT_TRUE(UnpackCustomFrame(record->ReadVqMem("Frame"), header, payload));
  return header;
}

bool SameBytes(const IVqMemPtr& a, const IVqMemPtr& b) {
  return a && b && a->GetSize() == b->GetSize() && std::memcmp(a->GetMemory(), b->GetMemory(), a->GetSize()) == 0;
}

// A frame of the engine's replay to a new subscriber, `following` frames before its newest.
TVqFrameDelivery Replayed(size_t following) {
  return TVqFrameDelivery{.Replay = true, .ReplayFramesFollowing = static_cast<int32_t>(following)};
}

// What a phone got for a replayed chain of the clip's first `chain` frames: one record, a key
// frame of the chain's newest picture. The decoder goes on with the phone's next records.
void ExpectOnlyTheNewestReplayed(RecordingSink& sink, const Clip& clip, size_t chain, OutputDecoder& decoder) {
  const std::vector<IVqDataPtr> records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(sink.Keys()[0]);
  IVqImagePtr picture = decoder.Decode(records[0]);
  ASSERT_NE(picture, nullptr);
  EXPECT_NEAR(RectLuma(picture, 0, 0, clip.Width, clip.Height), testing::FlatLuma(int(chain) - 1, 0, 0), 4.0);
}

// The `live` records after the replay's: none a key frame, each decodable after it.
void ExpectLiveAfterTheReplay(RecordingSink& sink, size_t live, OutputDecoder& decoder) {
  const std::vector<IVqDataPtr> records = sink.Records();
  ASSERT_EQ(records.size(), 1 + live);
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_FALSE(sink.Keys()[i]);
    EXPECT_NE(decoder.Decode(records[i]), nullptr);
  }
}

class GatewayVideoRelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<VideoMonitoringStandIn> engine_ = std::make_shared<VideoMonitoringStandIn>();
  IVqGatewayClientVideoMonitoringPtr relay_ = CreateGatewayClientVideoMonitoring(engine_);
};

// Re-encoded at the size the phone's display takes, a key frame every 30 frames, the key flag
// going with each packet; a resize takes effect with a new key frame at once.
TEST_F(GatewayVideoRelayTest, FramesAreReencodedForThePhoneAndResizedOnRequest) {
  const Clip clip = MakeClip(640, 360, 40, testing::FlatLuma);
  Phone phone = MakePhone(320, 180, 30);
  const TGUID stream_id = phone.params.StreamID;
  relay_->SubscribeVideoStream(phone.params);
  ASSERT_EQ(engine_->Streams().size(), 1u);
  EXPECT_EQ(engine_->Stream(0)->GetPriority(), 255);
  engine_->Play(0, clip.Frames, 0, 32);
  std::vector<IVqDataPtr> records = phone.sink->Records();
  ASSERT_EQ(records.size(), 32u);
  const std::vector<bool> keys = phone.sink->Keys();
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i], i % 30 == 0);
    EXPECT_TRUE(records[i]->ReadBoolean("Recompressed"));
    // The display's width, the picture's shape, heights down to a multiple of 16.
    EXPECT_EQ(HeaderOf(records[i]).Width, 320);
    EXPECT_EQ(HeaderOf(records[i]).Height, 176);
  }
  IVqDataPtr resize = CreateVqData();
  resize->WriteString("Type", "res");
  resize->WriteInteger("Width", 160);
  resize->WriteInteger("Height", 90);
  EXPECT_EQ(relay_->SetMobileFPS(stream_id, resize), -1);
  IVqDataPtr other = CreateVqData();
  other->WriteString("Type", "RES");
  other->WriteInteger("Width", 640);
  other->WriteInteger("Height", 360);
  EXPECT_EQ(relay_->SetMobileFPS(stream_id, other), -1);
  EXPECT_EQ(relay_->SetMobileFPS(CreateGUID(), resize), -1);
  engine_->Play(0, clip.Frames, 32, 34);
  records = phone.sink->Records();
  ASSERT_EQ(records.size(), 34u);
  EXPECT_EQ(HeaderOf(records[32]).Width, 160);
  EXPECT_EQ(HeaderOf(records[32]).Height, 80);
  EXPECT_TRUE(phone.sink->Keys()[32]);
  EXPECT_FALSE(phone.sink->Keys()[33]);
}

// A new subscriber is handed the camera's latest group up to its newest frame. Only that frame
// is encoded, as a key frame showing the newest picture; the frames before it cost no encode.
TEST_F(GatewayVideoRelayTest, AReplayedChainIsEncodedOnlyAtItsNewestFrame) {
  const Clip clip = MakeClip(320, 240, 12, testing::FlatLuma);
  Phone phone = MakePhone(320, 240, 30);
  relay_->SubscribeVideoStream(phone.params);
  const size_t chain = 8;
  for (size_t i = 0; i < chain; ++i) {
    engine_->Stream(0)->DeliverFrame(clip.Frames[i], true, Replayed(chain - 1 - i));
  }
  OutputDecoder decoder;
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheNewestReplayed(*phone.sink, clip, chain, decoder));
  // Live frames go on from there, decodable after that key frame.
  engine_->Play(0, clip.Frames, chain, 12);
  ExpectLiveAfterTheReplay(*phone.sink, 12 - chain, decoder);
}

// A stream whose camera bytes pass as they are gets the whole replayed chain: the phone decodes
// it itself.
TEST_F(GatewayVideoRelayTest, APassedThroughReplayGoesWhole) {
  const Clip clip = MakeClip(320, 240, 6, testing::FlatLuma);
  Phone phone = MakePhone(320, 240, 0, {"H264-1-640-480"});
  relay_->SubscribeVideoStream(phone.params);
  for (size_t i = 0; i < 6; ++i) engine_->Stream(0)->DeliverFrame(clip.Frames[i], true, Replayed(5 - i));
  const std::vector<IVqDataPtr> records = phone.sink->Records();
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(SameBytes(records[i]->ReadVqMem("Frame"), clip.Frames[i]->GetFrame()));
}

// The live engine with sessions that only hold a stream ID: the test hands it the packets a
// server would send.
class SessionlessEngine final : public TVqVideoMonitoring {
 public:
  SessionlessEngine() : TVqVideoMonitoring(vflLossOfServer) {}
  TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) override {
    auto session = std::make_shared<Session>(sub_item);
    std::lock_guard<std::mutex> g(lock_);
    sessions_.push_back(session);
    return session;
  }
  // The stream ID of the first session once it is open; null until then.
  TGUID FirstStreamID() {
    std::lock_guard<std::mutex> g(lock_);
    return sessions_.empty() ? TGUID{} : sessions_.front()->GetStreamID();
  }

 private:
  struct Session final : TVqCameraSession {
    explicit Session(const TVqCameraSubItemPtr& sub) : TVqCameraSession(sub, "Cam") {}
    void StartStream() override {}
    void CloseStream(bool) override {}
  };
  std::mutex lock_;
  std::vector<TVqCameraSessionPtr> sessions_;
};

// The packet a server sends on stream_id for frame i of the clip.
TVqStreamData ClipPacket(const Clip& clip, size_t i, const TGUID& stream_id) {
  const IVqVideoFramePtr& frame = clip.Frames[i];
  TVqStreamData data;
  data.StreamID = stream_id;
  data.StreamClass = "Video";
  data.Data = testing::MakeFrameRecord(clip.Stream, frame->GetFrame(), static_cast<int>(i), frame->GetIsKeyFrame(), rt0);
  data.Data->WriteInteger("FrameID", static_cast<int32_t>(i) + 1);
  data.MessageSize = static_cast<int32_t>(frame->GetFrame()->GetSize());
  data.Tick = GetTickCount();
  data.FrameTime = frame->GetImageTime();
  return data;
}

// The whole road: a phone that joins a camera the engine already reads gets the engine's replay
// of the latest group encoded once, at its newest frame, as a key frame; the live frames follow.
TEST(GatewayVideoRelayEngineTest, ALatePhoneGetsTheEnginesReplayEncodedOnce) {
  const Clip clip = MakeClip(320, 240, 12, testing::FlatLuma);
  auto engine = std::make_shared<SessionlessEngine>();
  engine->Start();
  IVqGatewayClientVideoMonitoringPtr relay = CreateGatewayClientVideoMonitoring(engine);
  std::atomic<size_t> early_frames{0};
  IVqVideoStreamPtr early = engine->SubscribeVideoStream(
      clip.Stream->GetSiteID(), clip.Stream->GetCameraID(), 0, 320, 240,
      [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) { ++early_frames; }, suMonitoring, 0, false, false);
  TGUID stream_id;
  ASSERT_TRUE(testing::Eventually([&] { return !(stream_id = engine->FirstStreamID()).IsNull(); }));
  const size_t chain = 8;
  for (size_t i = 0; i < chain; ++i) engine->OnRead(ClipPacket(clip, i, stream_id));
  ASSERT_TRUE(testing::Eventually([&] { return early_frames == chain; })) << early_frames;

  Phone phone = MakePhone(320, 240, 30);
  phone.params.SiteID = clip.Stream->GetSiteID();
  phone.params.CameraID = clip.Stream->GetCameraID();
  relay->SubscribeVideoStream(phone.params);
  // The replay is part of the phone's attach, which ends with the phone on the sub-stream's list.
  ASSERT_TRUE(testing::Eventually([&] {
    TVqCameraItemPtr item = engine->FindCameraItem(phone.params.CameraID);
    return item && item->GetStream(suMonitoring)->GetStreamCount() == 2;
  }));
  OutputDecoder decoder;
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheNewestReplayed(*phone.sink, clip, chain, decoder));

  const size_t live = clip.Frames.size() - chain;
  for (size_t i = chain; i < clip.Frames.size(); ++i) engine->OnRead(ClipPacket(clip, i, stream_id));
  ASSERT_TRUE(testing::Eventually([&] { return phone.sink->Records().size() == 1 + live; }));
  ExpectLiveAfterTheReplay(*phone.sink, live, decoder);
  relay->UnsubscribeVideoStream(phone.params.StreamID);
  engine->UnsubscribeVideoStream(early);
  engine->Stop();
}

// Quality 0 and a camera within the client's H.264 limit: the camera's own bytes. A limit the
// camera exceeds, or an entry that cannot be read (which would otherwise mean "no limit"),
// re-encodes.
TEST_F(GatewayVideoRelayTest, PassThroughOnlyWithinAReadableLimit) {
  const Clip clip = MakeClip(320, 240, 2, testing::FlatLuma);
  struct Case {
    const char* feature;
    bool passes;
  };
  for (const Case& c : {Case{"H264-1-320-240", true}, Case{"H264-1-0-0", true}, Case{"H264-1-160-120", false},
                        Case{"H264-1-320", false}, Case{"H264-1-320-tall", false}}) {
    SCOPED_TRACE(c.feature);
    auto engine = std::make_shared<VideoMonitoringStandIn>();
    IVqGatewayClientVideoMonitoringPtr relay = CreateGatewayClientVideoMonitoring(engine);
    Phone phone = MakePhone(320, 240, 0, {c.feature});
    relay->SubscribeVideoStream(phone.params);
    engine->Play(0, clip.Frames, 0, 2);
    const std::vector<IVqDataPtr> records = phone.sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(SameBytes(records[0]->ReadVqMem("Frame"), clip.Frames[0]->GetFrame()), c.passes);
    EXPECT_EQ(records[0]->ReadBoolean("Recompressed"), !c.passes);
  }
}

// Two H.265 cameras and a client that takes one H.265 stream: the stream whose first H.265
// frame comes first holds the slot and passes the camera's bytes; the other is re-encoded to
// H.264 for as long as it lives, even after the first ends.
TEST_F(GatewayVideoRelayTest, OneH265SlotGoesToTheFirstStreamAndTheOtherIsReencoded) {
  const Clip clip = MakeClip(320, 240, 4, testing::FlatLuma, rt0, AV_CODEC_ID_HEVC);
  ASSERT_EQ(clip.Frames.size(), 4u);
  Phone first = MakePhone(320, 240, 0, {"H265-1-1920-1080"});
  Phone second = MakePhone(320, 240, 0, {"H265-1-1920-1080"});
  relay_->SubscribeVideoStream(first.params);
  relay_->SubscribeVideoStream(second.params);
  engine_->Play(0, clip.Frames, 0, 2);
  engine_->Play(1, clip.Frames, 0, 2);
  EXPECT_EQ(relay_->GetSharedData()->GetH265StreamCount(), 1);
  ASSERT_EQ(first.sink->Records().size(), 2u);
  ASSERT_EQ(second.sink->Records().size(), 2u);
  EXPECT_TRUE(SameBytes(first.sink->Records()[0]->ReadVqMem("Frame"), clip.Frames[0]->GetFrame()));
  EXPECT_EQ(HeaderOf(first.sink->Records()[0]).Format, vfCustomVideoH265);
  EXPECT_EQ(HeaderOf(second.sink->Records()[0]).Format, vfCustomVideoH264);
  EXPECT_TRUE(second.sink->Records()[0]->ReadBoolean("Recompressed"));

  relay_->UnsubscribeVideoStream(first.params.StreamID);
  EXPECT_EQ(relay_->GetSharedData()->GetH265StreamCount(), 0);
  engine_->Play(1, clip.Frames, 2, 4);
  ASSERT_EQ(second.sink->Records().size(), 4u);
  EXPECT_EQ(HeaderOf(second.sink->Records()[3]).Format, vfCustomVideoH264);
}

// A slot is asked for only by a frame that would pass with it: a stream re-encoded anyway (a
// quality above 0, a hidden zone, a picture over the H.265 limit) that starts first leaves the
// client's one slot to the stream that can pass its camera's bytes.
TEST_F(GatewayVideoRelayTest, OnlyAStreamThatCanPassH265TakesASlot) {
  const Clip clip = MakeClip(320, 240, 2, testing::FlatLuma, rt0, AV_CODEC_ID_HEVC);
  const TVqMask corner = {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}};
  struct Case {
    const char* name;
    int32_t quality;
    const char* feature;
    bool masked;
  };
  for (const Case& c : {Case{"quality 30", 30, "H265-1-0-0", false}, Case{"masked", 0, "H265-1-0-0", true},
                        Case{"over the limit", 0, "H265-1-160-120", false}}) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<VideoMonitoringStandIn>();
    IVqGatewayClientVideoMonitoringPtr relay = CreateGatewayClientVideoMonitoring(engine);
    Phone first = MakePhone(320, 240, c.quality, {c.feature});
    if (c.masked) first.params.PrivacyZones = {corner};
    relay->SubscribeVideoStream(first.params);
    engine->Play(0, clip.Frames, 0, 2);
    ASSERT_EQ(first.sink->Records().size(), 2u);
    EXPECT_EQ(HeaderOf(first.sink->Records()[0]).Format, vfCustomVideoH264);
    EXPECT_EQ(relay->GetSharedData()->GetH265StreamCount(), 0);
    // The same client, its limit raised to the camera's size by its next request.
    Phone second = MakePhone(320, 240, 0, {"H265-1-320-240"});
    relay->SubscribeVideoStream(second.params);
    engine->Play(1, clip.Frames, 0, 2);
    ASSERT_EQ(second.sink->Records().size(), 2u);
    EXPECT_EQ(HeaderOf(second.sink->Records()[0]).Format, vfCustomVideoH265);
    EXPECT_TRUE(SameBytes(second.sink->Records()[1]->ReadVqMem("Frame"), clip.Frames[1]->GetFrame()));
    EXPECT_EQ(relay->GetSharedData()->GetH265StreamCount(), 1);
  }
}

// A stop and a start on one stream ID at once: the ending stream releases its own slot record
// only, never the one of the stream that replaces it, so the client's streams passing H.265
// never outnumber its slots.
TEST_F(GatewayVideoRelayTest, AnEndingStreamReleasesOnlyItsOwnSlot) {
  const Clip clip = MakeClip(320, 240, 2, testing::FlatLuma, rt0, AV_CODEC_ID_HEVC);
  Phone old_phone = MakePhone(320, 240, 0, {"H265-1-0-0"});
  std::mutex lock;
  std::condition_variable cv;
  bool hold = false, held = false;
  old_phone.params.ZonesSource = [&]() -> std::optional<TVqMaskArray> {
    std::unique_lock<std::mutex> g(lock);
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return !hold; });
    }
    return TVqMaskArray{};
  };
  relay_->SubscribeVideoStream(old_phone.params);
  engine_->Play(0, clip.Frames, 0, 1);
  ASSERT_EQ(relay_->GetSharedData()->GetH265StreamCount(), 1);
  // A key frame of the old stream is in its transcoder while the phone's stop comes.
  {
    std::lock_guard<std::mutex> g(lock);
    hold = true;
  }
  std::thread frame([&] { engine_->Stream(0)->DeliverFrame(clip.Frames[0], false); });
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
  }
  std::thread stop([&] { relay_->UnsubscribeVideoStream(old_phone.params.StreamID); });
  ASSERT_TRUE(testing::Eventually([&] { return relay_->GetStreamCount() == 0; }));
  Phone new_phone = MakePhone(320, 240, 0, {"H265-1-0-0"});
  new_phone.params.StreamID = old_phone.params.StreamID;
  new_phone.sink = std::make_shared<RecordingSink>(new_phone.params.StreamID);
  new_phone.params.Sink = new_phone.sink;
  relay_->SubscribeVideoStream(new_phone.params);
  engine_->Play(1, clip.Frames, 0, 1);
  {
    std::lock_guard<std::mutex> g(lock);
    hold = false;
  }
  cv.notify_all();
  frame.join();
  stop.join();
  // A third phone stream asks once the old stream has gone.
  Phone third = MakePhone(320, 240, 0, {"H265-1-0-0"});
  relay_->SubscribeVideoStream(third.params);
  engine_->Play(2, clip.Frames, 0, 1);
  engine_->Play(1, clip.Frames, 1, 2);
  int passing = 0;
  for (Phone* p : {&new_phone, &third}) {
    const std::vector<IVqDataPtr> records = p->sink->Records();
    ASSERT_FALSE(records.empty());
    if (HeaderOf(records.back()).Format == vfCustomVideoH265) ++passing;
  }
  EXPECT_EQ(passing, relay_->GetSharedData()->GetH265StreamCount());
  EXPECT_LE(passing, 1);
}

// A phone whose stream session closed while its login stays: once its stream has been unbound
// for the limit on the clock, the watch ends (the engine's subscription and the transcoder go);
// a session bound again before then starts the count anew.
TEST_F(GatewayVideoRelayTest, AWatchWhoseStreamSessionClosedEnds) {
  ScopedManualClock clock;
  const Clip clip = MakeClip(160, 96, 8, testing::FlatLuma);
  Phone phone = MakePhone(160, 96, 30);
  relay_->SubscribeVideoStream(phone.params);
  engine_->Play(0, clip.Frames, 0, 1);
  phone.sink->SetBound(false);
  engine_->Play(0, clip.Frames, 1, 2);
  clock->Advance(kUnboundVideoStreamEndMs - 1);
  phone.sink->SetBound(true);
  engine_->Play(0, clip.Frames, 2, 3);
  phone.sink->SetBound(false);
  engine_->Play(0, clip.Frames, 3, 4);
  clock->Advance(kUnboundVideoStreamEndMs - 1);
  engine_->Play(0, clip.Frames, 4, 5);
  EXPECT_EQ(relay_->GetStreamCount(), 1u);
  EXPECT_FALSE(engine_->Stream(0)->IsUnsubscribed());
  clock->Advance(1);
  engine_->Play(0, clip.Frames, 5, 6);
  EXPECT_TRUE(testing::Eventually([&] { return engine_->Stream(0)->IsUnsubscribed(); }));
  EXPECT_EQ(relay_->GetStreamCount(), 0u);
  EXPECT_EQ(phone.sink->Records().size(), 2u);
}

// The relay asks its engine for no bandwidth figure.
TEST_F(GatewayVideoRelayTest, TheEngineIsToldNoBandwidth) { EXPECT_EQ(engine_->bandwidth_kbps, -1); }

// Masks follow the client's latest camera list from the camera's next key frame on.
TEST_F(GatewayVideoRelayTest, NewMasksApplyFromTheNextKeyFrame) {
  const Clip clip = MakeClip(320, 240, 40, testing::Bright);
  Phone phone = MakePhone(320, 240, 30);
  std::atomic<bool> hidden{false};
  const TVqMask left_half = {{{0, 0}, {5000, 0}, {5000, 7500}, {0, 7500}}};
  phone.params.ZonesSource = [&]() -> std::optional<TVqMaskArray> {
    return hidden ? TVqMaskArray{left_half} : TVqMaskArray{};
  };
  relay_->SubscribeVideoStream(phone.params);
  engine_->Play(0, clip.Frames, 0, 5);
  hidden = true;
  engine_->Play(0, clip.Frames, 5, 32);
  const std::vector<IVqDataPtr> records = phone.sink->Records();
  ASSERT_EQ(records.size(), 32u);
  OutputDecoder decoder;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    IVqImagePtr picture = decoder.Decode(records[i]);
    ASSERT_NE(picture, nullptr);
    const double left = RectLuma(picture, 16, 16, 144, 224);
    if (i < 30) {
      EXPECT_GT(left, 150) << "masked before the key frame";
    } else {
      EXPECT_LT(left, 40) << "not masked from the key frame on";
    }
    EXPECT_GT(RectLuma(picture, 176, 16, 304, 224), 150);
  }
}

// A second start on a stream ID replaces the first (never two transcoders on one stream); a
// client's streams are capped; a subscription the engine refuses reaches the caller and leaves
// nothing behind; a stop ends the stream and the relay's stop stops the engine.
TEST_F(GatewayVideoRelayTest, StartsReplaceAndAreCappedAndFailuresReachTheCaller) {
  Phone phone = MakePhone(320, 240, 30);
  relay_->SubscribeVideoStream(phone.params);
  relay_->SubscribeVideoStream(phone.params);
  ASSERT_EQ(engine_->Streams().size(), 2u);
  EXPECT_TRUE(engine_->Stream(0)->IsUnsubscribed());
  EXPECT_FALSE(engine_->Stream(1)->IsUnsubscribed());
  EXPECT_EQ(relay_->GetStreamCount(), 1u);

  for (size_t i = 1; i < kMaxRelayedVideoStreams; ++i) relay_->SubscribeVideoStream(MakePhone(320, 240, 30).params);
  EXPECT_EQ(relay_->GetStreamCount(), kMaxRelayedVideoStreams);
  Phone extra = MakePhone(320, 240, 30);
  EXPECT_TRUE(testing::RaisesCoded<EVqSite>([&] { relay_->SubscribeVideoStream(extra.params); },
                                            kMsgGatewayTooManyVideoStreams, "Too many video streams (16)."));
  relay_->SubscribeVideoStream(phone.params);  // a replacement is no stream more
  EXPECT_EQ(relay_->GetStreamCount(), kMaxRelayedVideoStreams);

  relay_->UnsubscribeVideoStream(phone.params.StreamID);
  EXPECT_EQ(relay_->GetStreamCount(), kMaxRelayedVideoStreams - 1);
  engine_->refuse = true;
  EXPECT_THROW(relay_->SubscribeVideoStream(extra.params), EVqVideoMonitoringException);
  EXPECT_EQ(relay_->GetStreamCount(), kMaxRelayedVideoStreams - 1);

  relay_->Stop();
  EXPECT_TRUE(engine_->stopped);
  EXPECT_EQ(relay_->GetStreamCount(), 0u);
  for (const auto& s : engine_->Streams()) EXPECT_TRUE(s->IsUnsubscribed());
  EXPECT_ANY_THROW(relay_->SubscribeVideoStream(extra.params));
}

// The handler form gets the camera's frames as they are.
TEST_F(GatewayVideoRelayTest, AHandlerStreamGetsTheFramesUnchanged) {
  const Clip clip = MakeClip(320, 240, 3, testing::FlatLuma);
  std::vector<IVqVideoFramePtr> got;
  const TGUID stream_id = CreateGUID();
  relay_->SubscribeVideoStream(CreateGUID(), stream_id, CreateGUID(),
                               [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame) { got.push_back(frame); });
  engine_->Play(0, clip.Frames, 0, 3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], clip.Frames[i]);
  EXPECT_EQ(relay_->SetMobileFPS(stream_id, CreateVqData()), -1);
}

// Phones of one camera, each its own client (a relay with its own engine subscription and its
// own frame objects of the camera's packets), so that they meet in the process's shared video.
struct CameraWatchers {
  struct Watcher {
    std::shared_ptr<VideoMonitoringStandIn> engine = std::make_shared<VideoMonitoringStandIn>();
    IVqGatewayClientVideoMonitoringPtr relay = CreateGatewayClientVideoMonitoring(engine);
    Phone phone;
  };

  // Packets of a camera; each watcher reads its own frames of them.
  static std::vector<IVqVideoFramePtr> ReadAgain(const Clip& clip, int interval_ms = 40) {
    std::vector<IVqMemPtr> data;
    std::vector<bool> key;
    for (const IVqVideoFramePtr& f : clip.Frames) {
      data.push_back(f->GetFrame());
      key.push_back(f->GetIsKeyFrame());
    }
    return testing::ReadFrames(testing::MakeTestStream(), data, key, rt0, interval_ms);
  }

  // A watcher of `site`/`camera` at 160 by 96, quality 30, subscribed.
  Watcher& Add(const TGUID& site, const TGUID& camera) {
    watchers.push_back(std::make_unique<Watcher>());
    Watcher& w = *watchers.back();
    w.phone = MakePhone(160, 96, 30);
    w.phone.params.SiteID = site;
    w.phone.params.CameraID = camera;
    w.relay->SubscribeVideoStream(w.phone.params);
    return w;
  }
  std::vector<std::unique_ptr<Watcher>> watchers;
};

// A camera of five pictures a second (a group of pictures of 30 is six seconds) and two users'
// phones of one output. One phone's queue fills once: the writer drops its frames until a key
// frame, and the relay asks the group for one, which comes a second after the group's last key
// frame rather than at the group's next one by count. The other phone loses nothing, and a
// phone that stays full asks no more.
TEST(GatewayVideoRelayLoadTest, APhoneWhoseQueueOverflowedGetsAKeyFrameWithinASecond) {
  constexpr size_t kFrames = 40, kOverflowAt = 10, kFullFrames = 40;
  const Clip clip = testing::MakeClip(160, 96, int(kFrames + kFullFrames), testing::FlatLuma, rt0, AV_CODEC_ID_H264, 30, 200);
  const TGUID site = CreateGUID(), camera = CreateGUID();
  CameraWatchers phones;
  phones.Add(site, camera);
  phones.Add(site, camera);
  const std::vector<std::vector<IVqVideoFramePtr>> frames = {CameraWatchers::ReadAgain(clip, 200),
                                                             CameraWatchers::ReadAgain(clip, 200)};
  RecordingSink& full = *phones.watchers[1]->phone.sink;
  // The process clock moves on with the camera's pictures.
  ScopedManualClock clock;
  for (size_t i = 0; i < kFrames; clock->Advance(200), ++i) {
    if (i == kOverflowAt) full.Overflow();
    for (size_t k = 0; k < 2; ++k) phones.watchers[k]->engine->Play(0, frames[k], i, i + 1);
  }
  EXPECT_EQ(phones.watchers[0]->phone.sink->Records().size(), kFrames) << "the other phone loses nothing";
  const std::vector<bool> keys = full.Keys();
  // Frame 10 dropped by the writer; 11, encoded before the relay asked, not sent; 12 the key
  // frame asked for.
  ASSERT_EQ(keys.size(), kFrames - 2);
  EXPECT_TRUE(keys[kOverflowAt]) << "the first after the drop";
  // The first and the one asked for: the group's own next comes 30 after that one.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2);

  // The phone's link stops draining for eight seconds: one key frame asked for, not one each
  // second, and the other phone's pictures go on.
  full.SetFull(true);
  for (size_t i = kFrames; i < kFrames + kFullFrames; clock->Advance(200), ++i) {
    for (size_t k = 0; k < 2; ++k) phones.watchers[k]->engine->Play(0, frames[k], i, i + 1);
  }
  const std::vector<bool> other = phones.watchers[0]->phone.sink->Keys();
  ASSERT_EQ(other.size(), kFrames + kFullFrames);
  // The one asked for, and the group's own, 30 after the one asked for at 12.
  EXPECT_EQ(std::count(other.begin() + long(kFrames), other.end(), true), 2);
}

// Twenty phones of one output share an encode. One phone's writes stall (its reader is held up)
// for longer than the group keeps outputs. The other nineteen get every frame meanwhile; the
// stalled one, let go, drops what it is behind on, goes on from a key frame of the group's and
// takes the group's bytes from there, and no transcoder of its own is made: a laggard costs no
// encode.
TEST(GatewayVideoRelayLoadTest, AStalledPhoneRejoinsItsGroupAtAKeyFrameAndCostsNoTranscoder) {
  constexpr size_t kPhones = 20, kStalled = 7, kStallAt = 10;
  constexpr size_t kCaughtUp = kStallAt + kEncodeGroupKeptOutputs + 40;  // where the others are when it resumes
  constexpr size_t kFrames = kCaughtUp + 40;
  const Clip clip = MakeClip(160, 96, int(kFrames), testing::FlatLuma);
  const TGUID site = CreateGUID(), camera = CreateGUID();
  testing::LogCapture log;
  const TVqOwnTranscoderStats own_before = GetOwnVideoTranscoderStats();
  CameraWatchers phones;
  std::vector<std::vector<IVqVideoFramePtr>> frames;
  for (size_t k = 0; k < kPhones; ++k) {
    phones.Add(site, camera);
    frames.push_back(CameraWatchers::ReadAgain(clip));
  }
  auto play = [&](size_t k, size_t from, size_t to) { phones.watchers[k]->engine->Play(0, frames[k], from, to); };
  // Frame by frame to every phone but `except`, as their readers run side by side.
  auto play_all = [&](size_t from, size_t to, size_t except) {
    for (size_t i = from; i < to; ++i) {
      for (size_t k = 0; k < kPhones; ++k) {
        if (k != except) play(k, i, i + 1);
      }
    }
  };
  play_all(0, kStallAt, kPhones);

  RecordingSink& stalled = *phones.watchers[kStalled]->phone.sink;
  stalled.Stall();
  std::thread reader([&] { play(kStalled, kStallAt, kCaughtUp); });
  ASSERT_TRUE(stalled.WaitUntilStalled());
  play_all(kStallAt, kCaughtUp, kStalled);
  stalled.Resume();
  reader.join();
  play_all(kCaughtUp, kFrames, kPhones);

  const std::vector<IVqDataPtr> first = phones.watchers[0]->phone.sink->Records();
  ASSERT_EQ(first.size(), kFrames);
  OutputDecoder decoder;
  for (size_t i = 0; i < first.size(); ++i) ASSERT_NE(decoder.Decode(first[i]), nullptr) << "frame " << i;
  for (size_t k = 1; k < kPhones; ++k) {
    if (k == kStalled) continue;
    SCOPED_TRACE("phone " + std::to_string(k));
    const std::vector<IVqDataPtr> records = phones.watchers[k]->phone.sink->Records();
    ASSERT_EQ(records.size(), kFrames) << "every frame";
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(SameBytes(records[i]->ReadVqMem("Frame"), first[i]->ReadVqMem("Frame"))) << "frame " << i;
    }
  }

  const std::vector<IVqDataPtr> records = stalled.Records();
  const std::vector<bool> keys = stalled.Keys();
  ASSERT_GT(records.size(), kStallAt + 1) << "the stalled phone got nothing after its stall";
  EXPECT_LT(records.size(), kFrames) << "it skipped what it was behind on";
  EXPECT_TRUE(keys[kStallAt + 1]) << "it goes on from a key frame";
  OutputDecoder stalled_decoder;
  for (size_t i = 0; i < records.size(); ++i) EXPECT_NE(stalled_decoder.Decode(records[i]), nullptr) << "record " << i;
  // From the key frame on it takes the group's bytes, the last frames with the others.
  for (size_t back = 1; back <= kFrames - kCaughtUp; ++back) {
    EXPECT_TRUE(SameBytes(records[records.size() - back]->ReadVqMem("Frame"), first[kFrames - back]->ReadVqMem("Frame")))
        << "frame " << kFrames - back;
  }
  EXPECT_EQ(GetOwnVideoTranscoderStats().Started, own_before.Started) << "an own transcoder was made";
  EXPECT_EQ(log.Count("own transcoder takes over"), 0);
  // The line that says so comes at most once a second for the whole process, so an earlier
  // test may have taken this second's: the count behind it is what this stream must raise.
  EXPECT_GT(GetOwnVideoTranscoderStats().Behind, own_before.Behind) << "no skip behind the group was counted";
}

// Streams whose frames no group can serve (other bytes at the camera's picture times) are
// re-encoded alone, at most kMaxOwnVideoTranscoders at once in the process: one more gets its
// own key frames alone meanwhile (never the camera's shared output, made from another user's
// frames), with a line saying why, until one of them ends; then it takes the place with its
// next frame, from a key frame.
TEST(GatewayVideoRelayLoadTest, OwnTranscodersAreBoundedAndAFreedPlaceIsTakenAgain) {
  ScopedManualClock clock;  // the refusal line's minute a standing clock never ends
  testing::LogCapture log;
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  ASSERT_EQ(before.Running, 0u);
  const TGUID site = CreateGUID(), camera = CreateGUID();
  const Clip shared = MakeClip(160, 96, 3, testing::FlatLuma);
  const Clip foreign = MakeClip(160, 96, 3, testing::Bright);  // the same frame IDs, other bytes
  CameraWatchers phones;
  phones.Add(site, camera).engine->Play(0, shared.Frames, 0, 3);
  // The other users' streams, their clients' stream cap apart.
  const size_t kForeign = kMaxOwnVideoTranscoders + 1;
  std::vector<std::pair<CameraWatchers::Watcher*, size_t>> streams;  // client, its subscription
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  for (size_t i = 0; i < kForeign; ++i) {
    if (i % kMaxRelayedVideoStreams == 0) phones.Add(site, camera);  // a client with its first stream
    CameraWatchers::Watcher& client = *phones.watchers.back();
    if (i % kMaxRelayedVideoStreams != 0) {
      Phone more = MakePhone(160, 96, 30);
      more.params.SiteID = site;
      more.params.CameraID = camera;
      client.relay->SubscribeVideoStream(more.params);
      sinks.push_back(more.sink);
    } else {
      sinks.push_back(client.phone.sink);
    }
    streams.emplace_back(&client, i % kMaxRelayedVideoStreams);
  }
  for (auto& [client, index] : streams) client->engine->Play(index, foreign.Frames, 0, 2);
  for (size_t i = 0; i < kForeign; ++i) {
    EXPECT_EQ(sinks[i]->Records().size(), i < kMaxOwnVideoTranscoders ? 2u : 1u) << "stream " << i;
  }
  // The one left out shows its own site's key frame, not the camera as the shared group
  // encodes it from the other user's frames.
  ASSERT_EQ(sinks.back()->Records().size(), 1u);
  EXPECT_TRUE(sinks.back()->Keys()[0]);
  OutputDecoder decoder;
  const IVqImagePtr picture = decoder.Decode(sinks.back()->Records()[0]);
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(RectLuma(picture, 0, 0, picture->GetWidth(), picture->GetHeight()), 150) << "another user's picture";
  TVqOwnTranscoderStats now = GetOwnVideoTranscoderStats();
  EXPECT_EQ(now.Running, kMaxOwnVideoTranscoders);
  EXPECT_EQ(now.Started - before.Started, kMaxOwnVideoTranscoders);
  EXPECT_EQ(now.Refused - before.Refused, 2u);
  EXPECT_EQ(log.Count("own transcoders, the most it runs: until one is free such streams get their own key frames "
                      "alone"),
            1)
      << "one line for the standing minute";
  // The first stream ends; the one left out takes its place with its next frame.
  streams[0].first->relay->UnsubscribeVideoStream(sinks[0]->GetStreamID());
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders - 1);
  auto& [last_client, last_index] = streams.back();
  last_client->engine->Play(last_index, foreign.Frames, 2, 3);
  ASSERT_EQ(sinks.back()->Records().size(), 2u);
  EXPECT_TRUE(sinks.back()->Keys()[1]) << "its own encoder starts anew";
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders);
  EXPECT_EQ(log.Count("own transcoder takes over"), int(kForeign));
  phones.watchers.clear();
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, 0u) << "every place is given back";
}

}  // namespace
}  // namespace vq
