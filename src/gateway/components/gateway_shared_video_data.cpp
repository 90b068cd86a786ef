/*
 * Keeps one client's decoding limits and decides which of its streams get an H.265 slot. Update
 * parses the announced features into the limits, RequestH265Slot weighs a new key against them and
 * the running count, and ReleaseH265Slot gives the slot back. PhoneH264Output reads the same
 * limits to fill in the transcoder's output settings.
 */
#include "gateway/components/gateway_shared_video_data.h"

#include <map>
#include <mutex>

#include "video/sharing/stream_transcoder.h"

namespace vq {

namespace {

class TVqGatewayClientSharedVideoData final : public IVqGatewayClientSharedVideoData {
 public:
  // Changes the limits only. Keys already decided keep their answer, even when the new limits
  // would decide otherwise.
  void Update(const std::vector<std::string>& client_features) override {
    for (const std::string& feature : client_features) {
      std::lock_guard<std::recursive_mutex> g(FLock);
      if (feature.starts_with("H264-")) {
        FH264Limits.Update(feature);
      } else if (feature.starts_with("H265-")) {
        FH265Limits.Update(feature);
      }
    }
  }

  TVqSlotType HasH265Slot(const TGUID& key) override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FStreams.find(key);
    if (it == FStreams.end()) return stNotRequested;
    return it->second ? stAllocated : stUnavailable;
  }

  // With a limit of two streams and frames of a fitting size, keys A and B are granted and C is
  // recorded as refused. After A is released the count is 1, yet C still gets false until it is
  // released and asks again.
  bool RequestH265Slot(const TGUID& key, IVqVideoFrame& frame) override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FStreams.find(key);
    if (it != FStreams.end()) return it->second;
    const bool granted = FH265Limits.IsAcceptable(frame, FH265StreamCount);
    if (granted) ++FH265StreamCount;
    FStreams.emplace(key, granted);
    return granted;
  }

  bool ReleaseH265Slot(const TGUID& key) override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FStreams.find(key);
    if (it == FStreams.end()) return false;
    const bool held = it->second;
    // A refused key never raised the count, so releasing it must not lower it.
    if (held) --FH265StreamCount;
    FStreams.erase(it);
    return held;
  }

  TPoint GetH264MaxResolution() override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FH264Limits.MaxRes;
  }

  TPoint GetH265MaxResolution() override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FH265Limits.MaxRes;
  }

  TVqH264Limit GetH264Limit() override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return {FH264Limits.MaxRes, !FH264Limits.Malformed};
  }

  int32_t GetH265StreamCount() override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FH265StreamCount;
  }

 private:
  std::recursive_mutex FLock;
  std::map<TGUID, bool> FStreams;  // key -> holds a slot; one record per key
  TVqCodecLimits FH264Limits;
  TVqCodecLimits FH265Limits;
  int32_t FH265StreamCount = 0;  // records holding a slot
};

}  // namespace

IVqGatewayClientSharedVideoDataPtr CreateGatewayClientSharedVideoData() {
  return std::make_shared<TVqGatewayClientSharedVideoData>();
}

TVqClientOutput PhoneH264Output(IVqGatewayClientSharedVideoData& shared, int32_t width, int32_t height,
                                int32_t quality, const std::vector<std::string>& client_features) {
  TVqClientOutput output;
  output.Width = width;
  output.Height = height;
  output.Quality = quality;
  output.TurnsPictures = ClientTurnsPictures(client_features);
  output.Codec = "h264";
  // Size and pass-through flag come from one locked read, so both belong to the same announced
  // entry.
  const TVqH264Limit h264 = shared.GetH264Limit();
  output.MaxOutputResolution = h264.MaxRes;
  output.PassThroughAllowed = h264.PassThroughAllowed;
  output.H265MaxOutputResolution = shared.GetH265MaxResolution();
  return output;
}

}  // namespace vq
