// A client's codec limits read from its feature strings, and the H.265 slots its streams ask
// for: who gets one, who stays refused, and what a malformed entry allows (nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/components/gateway_shared_video_data.h"
#include "video/custom_frame.h"
#include "video/frame/video_frame_pool.h"

namespace vq {
namespace {

// A frame whose size is all the slot test reads.
IVqVideoFramePtr FrameOfSize(int32_t width, int32_t height) {
  const uint8_t payload[16] = {0, 0, 0, 1};
  return CreateKeyVideoFrame(CreateCustomVideoFrame(vfCustomVideoH265, width, height, payload, sizeof payload),
                             130000000000000);
}

TEST(GatewayCodecLimitsTest, FeatureEntries) {
  struct Case {
    const char* text;
    int32_t streams, width, height;
    bool malformed;
  };
  for (const Case& c : {
           Case{"H265-2-1920-1080", 2, 1920, 1080, false},
           Case{"H264-1-0-0", 1, 0, 0, false},
           Case{"H265-2-1920", 0, 0, 0, true},              // three parts
           Case{"H265-2-1920-1080-", 0, 0, 0, true},        // a trailing "-": five parts
           Case{"H265-2--1920-1080", 0, 0, 0, true},        // a doubled "-"
           Case{"H265-two-1920-1080", 0, 0, 0, true},       // a stream count that is no number
           Case{"H264-1-wide-1080", 0, 0, 0, true},         // a size that is no number: not "no limit"
       }) {
    SCOPED_TRACE(c.text);
    TVqCodecLimits limits;
    limits.MaxStream = 9;
    limits.Update(c.text);
    EXPECT_EQ(limits.MaxStream, c.streams);
    EXPECT_EQ(limits.MaxRes, (TPoint{c.width, c.height}));
    EXPECT_EQ(limits.Malformed, c.malformed);
  }
}

TEST(GatewayCodecLimitsTest, UpdateTakesTheLastEntryOfEachKindAndIgnoresOthers) {
  IVqGatewayClientSharedVideoDataPtr data = CreateGatewayClientSharedVideoData();
  EXPECT_EQ(data->GetH264MaxResolution(), (TPoint{0, 0}));
  EXPECT_TRUE(data->GetH264Limit().PassThroughAllowed);
  data->Update({"H264-1-1280-720", "h265-4-0-0", "H2652-1-0-0", "Rotation", "H264-1-640-360", "H265-3-1920-1080"});
  EXPECT_EQ(data->GetH264MaxResolution(), (TPoint{640, 360}));
  EXPECT_EQ(data->GetH265MaxResolution(), (TPoint{1920, 1080}));
  // A list without an entry of a kind keeps that kind's limits.
  data->Update({"PrivacyZone"});
  EXPECT_EQ(data->GetH264MaxResolution(), (TPoint{640, 360}));
  // A malformed H.264 entry: no size known, so nothing may pass as it is.
  data->Update({"H264-1-640"});
  EXPECT_EQ(data->GetH264Limit().MaxRes, (TPoint{0, 0}));
  EXPECT_FALSE(data->GetH264Limit().PassThroughAllowed);
  data->Update({"H264-1-0-0"});
  EXPECT_TRUE(data->GetH264Limit().PassThroughAllowed);
}

TEST(GatewayH265SlotsTest, SlotsGoToTheFirstAskersWithinCountAndSize) {
  IVqGatewayClientSharedVideoDataPtr data = CreateGatewayClientSharedVideoData();
  const TGUID a = CreateGUID(), b = CreateGUID(), c = CreateGUID(), d = CreateGUID();
  IVqVideoFramePtr full_hd = FrameOfSize(1920, 1080), too_tall = FrameOfSize(1920, 1088), small = FrameOfSize(640, 360);

  // No "H265-" entry: every request refused, and the key stays refused.
  EXPECT_EQ(data->HasH265Slot(a), stNotRequested);
  EXPECT_FALSE(data->RequestH265Slot(a, *small));
  EXPECT_EQ(data->HasH265Slot(a), stUnavailable);
  data->Update({"H265-2-1920-1080"});
  EXPECT_FALSE(data->RequestH265Slot(a, *small)) << "a refused key asks again and is granted";

  // Exactly the limit passes; one row more is refused for the key's whole life.
  EXPECT_TRUE(data->RequestH265Slot(b, *full_hd));
  EXPECT_FALSE(data->RequestH265Slot(c, *too_tall));
  EXPECT_FALSE(data->RequestH265Slot(c, *small));
  EXPECT_EQ(data->HasH265Slot(c), stUnavailable);
  EXPECT_TRUE(data->RequestH265Slot(d, *small));
  EXPECT_EQ(data->GetH265StreamCount(), 2);
  const TGUID e = CreateGUID();
  EXPECT_FALSE(data->RequestH265Slot(e, *small)) << "a third stream while two hold slots";

  // A release frees the slot for the next new key; a second release changes nothing.
  EXPECT_TRUE(data->ReleaseH265Slot(b));
  EXPECT_FALSE(data->ReleaseH265Slot(b));
  EXPECT_FALSE(data->ReleaseH265Slot(e));
  EXPECT_EQ(data->GetH265StreamCount(), 1);
  EXPECT_TRUE(data->RequestH265Slot(CreateGUID(), *small));

  // Lower limits take no slot away; the same key gets its first answer again.
  data->Update({"H265-0-0-0"});
  EXPECT_TRUE(data->RequestH265Slot(d, *small));
  EXPECT_EQ(data->HasH265Slot(d), stAllocated);
}

TEST(GatewayH265SlotsTest, AMalformedEntryAllowsNoStream) {
  for (const char* entry : {"H265-2-1920", "H265-x-0-0", "H265-2-0-y"}) {
    SCOPED_TRACE(entry);
    IVqGatewayClientSharedVideoDataPtr data = CreateGatewayClientSharedVideoData();
    data->Update({entry});
    EXPECT_FALSE(data->RequestH265Slot(CreateGUID(), *FrameOfSize(640, 360)));
    EXPECT_EQ(data->GetH265StreamCount(), 0);
  }
}

}  // namespace
}  // namespace vq
