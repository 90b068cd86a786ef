// CPU of the shared road a camera's re-encoded phones cost whatever their number: the one
// decode of the camera, the pictures scaled for the display sizes and one encode each, for a
// 640x360 H.264 camera at 25 fps and phones of the three display sizes the phones-per-machine
// bench asks for (800x480, 640x360, 320x180), quality 30, no zones.
//
// "ours" runs the road through the camera's encode groups (the code the gateway runs); the
// reference is the road as the groups made it before they read the decoder's own planes: every
// output's picture taken from the hub as its packed 4:2:2 copy (point-sampled from the decoded
// picture), then scaled and converted into the encoder's 4:2:0 picture and encoded, with the
// same per-output steps (TVqPictureEncode). Both in the same run, as camera frames
// per CPU second of the bench's thread, each pass of one paired with a pass of the other (the
// median of the pairs' ratios); beside them the decode alone, for the split.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "data/vq_data.h"
#include "support/camera_records.h"
#include "support/cpu_time.h"
#include "support/video_bench_main.h"
#include "support/ffmpeg_media.h"
#include "video/encode/h26x_video_encoder.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/recompress_encode.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/encode_group.h"

namespace {

using namespace vq;

constexpr int kWidth = 640, kHeight = 360, kGroup = 30, kQuality = 30;
struct Size {
  int width, height;  // display
};
const Size kSizes[] = {{800, 480}, {640, 360}, {320, 180}};

std::vector<IVqDataPtr> Records(const std::string& clip) {
  return bench::CameraFrameRecords(clip, kWidth, kHeight, kGroup, TGUID{}, TGUID{}, /*numbered=*/true);
}

std::vector<IVqVideoFramePtr> Frames(const std::vector<IVqDataPtr>& records) {
  std::vector<IVqVideoFramePtr> frames;
  bench::CameraRecordReader reader;
  for (const IVqDataPtr& record : records) frames.push_back(reader.Read(record));
  return frames;
}


constexpr int kFrames = 100;

const std::vector<IVqDataPtr>& Records() {
  static const std::vector<IVqDataPtr> records = [] {
    const std::string clip = bench::MakeMediaFile(
        "vq_shared_road_bench", "camera-640x360-" + std::to_string(kFrames) + ".h264",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kFrames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 "
            "-pix_fmt yuv420p -f h264");
    return clip.empty() ? std::vector<IVqDataPtr>{} : Records(clip);
  }();
  return records;
}

// What a phone of each size asks for, as its transcoder plans it.
std::vector<TVqEncodeGroupParams> PhoneParams(const IVqVideoFramePtr& frame) {
  std::vector<TVqEncodeGroupParams> params;
  for (const Size& s : kSizes) {
    TMobileCompression compression(s.width, s.height, kQuality, {});
    compression.SetCodec("h264", false);
    const TVqRecompressPlan plan = compression.PlanRecompress(frame, {});
    params.push_back(MakeEncodeGroupParams({kWidth, kHeight}, rt0, plan.Target, plan.ScaleDown, plan.Settings, {}));
  }
  return params;
}

// One pass of the camera's frames through a table of groups, a phone of each size.
void OursPass(const std::vector<IVqVideoFramePtr>& frames, const std::vector<TVqEncodeGroupParams>& params) {
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  std::vector<TVqEncodeGroupMember> phones(params.size());
  for (size_t i = 0; i < params.size(); ++i) phones[i].Use(table, params[i]);
  for (const IVqVideoFramePtr& frame : frames) {
    for (TVqEncodeGroupMember& phone : phones) {
      if (phone.Next(frame).Status != TVqEncodeGroupStatus::Ok) throw std::runtime_error("a shared frame was not made");
    }
  }
}

// The same with the groups' steps as they were: each distinct output's packed picture from the
// hub, then its own scaling and encode.
void ReferencePass(const std::vector<IVqVideoFramePtr>& frames, const std::vector<TVqEncodeGroupParams>& params) {
  auto hub = std::make_shared<TVqDecodeHub>();
  std::vector<TVqEncodeGroupParams> outputs;
  for (const TVqEncodeGroupParams& p : params) {
    if (std::none_of(outputs.begin(), outputs.end(), [&](const TVqEncodeGroupParams& o) { return o.Key == p.Key; })) {
      outputs.push_back(p);
    }
  }
  std::vector<TVqPictureEncode> encodes(outputs.size());
  bool first = true;
  for (const IVqVideoFramePtr& frame : frames) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      const TVqSharedPicture picture = hub->Picture(frame, outputs[i].Key.ScaleDown);
      if (encodes[i]
              .Encode(picture.Picture, frame->GetRotationType(), outputs[i].Target, outputs[i].Settings, {},
                      frame->GetImageTime(), first)
              .Data == nullptr) {
        throw std::runtime_error("a frame was not encoded");
      }
    }
    first = false;
  }
}

// The decode alone, as the hub makes it.
void DecodePass(const std::vector<IVqVideoFramePtr>& frames, const std::vector<TVqEncodeGroupParams>&) {
  auto hub = std::make_shared<TVqDecodeHub>();
  for (const IVqVideoFramePtr& frame : frames) {
    if (hub->DecodedPicture(frame).Picture == nullptr) throw std::runtime_error("a frame was not decoded");
  }
}

// The frames each pass reads: each user's frame objects are its own, read anew each pass.
bool ReadPass(std::vector<IVqVideoFramePtr>& frames, std::vector<TVqEncodeGroupParams>& params,
              benchmark::State& state) {
  if (Records().empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return false;
  }
  frames = Frames(Records());
  params = PhoneParams(frames.front());
  return true;
}

// Camera frames per CPU second of each side, pass by pass: the two roads run in pairs, one
// after the other in turns, so a spell of a shared machine that slows one pass slows its pair.
std::vector<double> g_ours, g_packed;

void BM_SharedRoad_OursAndPacked(benchmark::State& state) {
  try {
    bool ours_first = true;
    for (auto _ : state) {
      double seconds[2] = {0, 0};  // ours, packed
      for (int side = 0; side < 2; ++side) {
        const bool ours = (side == 0) == ours_first;
        std::vector<IVqVideoFramePtr> frames;
        std::vector<TVqEncodeGroupParams> params;
        if (!ReadPass(frames, params, state)) return;
        const double start = bench::ThreadCpuSeconds();
        (ours ? OursPass : ReferencePass)(frames, params);
        seconds[ours ? 0 : 1] = bench::ThreadCpuSeconds() - start;
      }
      ours_first = !ours_first;
      g_ours.push_back(kFrames / seconds[0]);
      g_packed.push_back(kFrames / seconds[1]);
      state.SetIterationTime(seconds[0]);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_SharedRoad_DecodeAlone(benchmark::State& state) {
  try {
    for (auto _ : state) {
      std::vector<IVqVideoFramePtr> frames;
      std::vector<TVqEncodeGroupParams> params;
      if (!ReadPass(frames, params, state)) return;
      const double start = bench::ThreadCpuSeconds();
      DecodePass(frames, params);
      state.SetIterationTime(bench::ThreadCpuSeconds() - start);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_SharedRoad_OursAndPacked)->Apply(bench::CpuTimed);
BENCHMARK(BM_SharedRoad_DecodeAlone)->Apply(bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunVideoBenchmarks(argc, argv, 3, [](const bench::RateCollector& c) {
    if (g_ours.empty() || g_packed.empty()) return;
    bench::PrintPairedComparison("one 640x360 camera's shared decode, pictures and encodes for phones of 800x480, "
                                 "640x360 and 320x180 (camera frames per CPU second, paired passes)",
                                 g_ours, g_packed, true, "%.1f");
    // The split: what of a camera frame's CPU is its decode, and what the pictures and encodes.
    const double decode = c.Time(bench::CpuTimedRun("BM_SharedRoad_DecodeAlone")) / kFrames;
    if (decode > 0) {
      std::printf("a camera frame: ours %.3f ms, packed pictures %.3f ms, of which the decode %.3f ms (%zu pairs)\n",
                  1e3 / bench::MedianOf(g_ours), 1e3 / bench::MedianOf(g_packed), decode, g_ours.size());
    }
  });
}
