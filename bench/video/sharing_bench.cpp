// CPU of the shared camera video against each phone's own transcoder, in one run:
//
// N = 1, 4 and 16 phones of N users, with the same settings (800x480 display, quality 30,
// one privacy zone), on one 1080p25 H.264 camera: the relay's CPU per camera frame through
// the shared video (one decode, one encode, each phone's own record) against N times the
// figure of one phone through its own transcoder, measured in the same run. Each user's
// subscription reads its own frame objects, as each user's engine does; reading them is
// the engine's work either way and is not timed.
// The phones one machine holds, measured end to end against one ffmpeg transcode per phone, are
// phoneload's (scripts/bench runs it last).
// The CPU figures are CPU seconds of the relay's thread.
//
// Usage: video_sharing_bench [frames per camera, default 100]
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
#include "support/ffmpeg_media.h"
#include "support/rate_report.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/encode_group.h"

namespace {

using namespace vq;

constexpr int kWidth = 1920, kHeight = 1080, kGroup = 30, kQuality = 30;
const TVqMaskArray kZones = {{{{1000, 1000}, {3000, 1000}, {3000, 2500}, {1000, 2500}}}};
struct Size {
  int width, height;  // display
};
const Size kSizes[] = {{800, 480}};

// The camera's frame records as the site sends them (the same for every user: same IDs).
std::vector<IVqDataPtr> Records(const std::string& clip) {
  return bench::CameraFrameRecords(clip, kWidth, kHeight, kGroup, TGUID{}, TGUID{}, /*numbered=*/true);
}

// One user's subscription: its own frame objects of the records, read in order.
struct Subscription {
  IVqVideoStreamPtr Stream;
  bench::CameraRecordReader Reader;

  Subscription() {
    TVqVideoStreamParams params;
    params.SiteID = CreateGUID();
    params.CameraID = CreateGUID();
    Stream = std::make_shared<TVqVideoStream>(params);
  }
  IVqVideoFramePtr Read(const IVqDataPtr& record) { return Reader.Read(record); }
};

// One phone through the shared video: its transcoder (own state) and its place in a group.
struct SharedPhone {
  TMobileCompression Compression;
  TVqEncodeGroupMember Member;
  explicit SharedPhone(const Size& s) : Compression(s.width, s.height, kQuality, {}) {
    Compression.SetCodec("h264", false);
  }
  // Whether a record was made; encoded: whether this call made the group's output.
  bool Frame(const TVqEncodeGroupTablePtr& table, const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
             bool* encoded = nullptr) {
    const TVqRecompressPlan plan = Compression.PlanRecompress(frame, kZones);
    Member.Use(table, MakeEncodeGroupParams({kWidth, kHeight}, rt0, plan.Target, plan.ScaleDown, plan.Settings, kZones));
    const uint64_t before = Member.GetGroup()->GetEncodeCount();
    const TVqEncodeGroupResult r = Member.Next(frame);
    if (encoded != nullptr) *encoded = Member.GetGroup()->GetEncodeCount() != before;
    int32_t size = -1;
    return Compression.WriteRecompressedRecord(stream, frame, {}, r.Output.Picture, size) != nullptr;
  }
};

// CPU seconds per camera frame of `phones` phones of one camera, each its own user, all at
// the first size, through the shared video.
double SharedPerFrame(const std::vector<IVqDataPtr>& records, int phones) {
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  std::vector<std::unique_ptr<Subscription>> users;
  std::vector<std::unique_ptr<SharedPhone>> relay;
  for (int i = 0; i < phones; ++i) {
    users.push_back(std::make_unique<Subscription>());
    relay.push_back(std::make_unique<SharedPhone>(kSizes[0]));
  }
  double seconds = 0;
  for (const IVqDataPtr& record : records) {
    for (int i = 0; i < phones; ++i) {
      const IVqVideoFramePtr frame = users[size_t(i)]->Read(record);
      const double start = bench::ThreadCpuSeconds();
      if (!relay[size_t(i)]->Frame(table, users[size_t(i)]->Stream, frame) && record != records.front()) {
        throw std::runtime_error("a shared frame was not sent");
      }
      seconds += bench::ThreadCpuSeconds() - start;
    }
  }
  return seconds / double(records.size());
}

// CPU seconds per camera frame of one phone through its own transcoder.
double OwnPerFrame(const std::vector<IVqDataPtr>& records) {
  Subscription user;
  TMobileCompression compression(kSizes[0].width, kSizes[0].height, kQuality, {});
  compression.SetCodec("h264", false);
  double seconds = 0;
  for (const IVqDataPtr& record : records) {
    const IVqVideoFramePtr frame = user.Read(record);
    int32_t size = -1;
    const double start = bench::ThreadCpuSeconds();
    if (compression.Recompress(user.Stream, frame, {}, kZones, false, size) == nullptr) {
      throw std::runtime_error("a frame was not transcoded");
    }
    seconds += bench::ThreadCpuSeconds() - start;
  }
  return seconds / double(records.size());
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;  // scripts/bench passes flags: the default
  const int frames = asked > 0 ? std::max(2 * kGroup, asked) : 100;
  try {
    const std::string clip = bench::MakeMediaFile(
        "vq_sharing_bench", "camera-" + std::to_string(frames) + ".h264",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(frames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 "
            "-pix_fmt yuv420p -f h264");
    if (clip.empty()) throw std::runtime_error("ffmpeg could not make the clip");
    const std::vector<IVqDataPtr> records = Records(clip);

    // 1. N phones with the same settings on one camera; medians of interleaved rounds (a
    // shared machine's speed varies from one second to the next).
    OwnPerFrame(records);  // warm: codec tables, the first encoder
    std::vector<double> owns, ones;
    for (int round = 0; round < 3; ++round) {
      owns.push_back(OwnPerFrame(records));
      ones.push_back(SharedPerFrame(records, 1));
    }
    const double own = bench::MedianOf(owns);
    const double shared1 = bench::MedianOf(ones);
    std::printf("one phone: own transcoder %.2f ms per frame, shared video %.2f ms\n", own * 1e3, shared1 * 1e3);
    for (const int n : {4, 16}) {
      const double shared = SharedPerFrame(records, n);
      std::printf("%d phones: shared %.2f ms per frame; each phone after the first adds %.1f %% of one phone\n", n,
                  shared * 1e3, 100.0 * (shared - shared1) / (n - 1) / own);
      bench::PrintComparison((std::to_string(n) + " phones, same settings, one 1080p camera: CPU per frame vs " +
                              std::to_string(n) + " own transcoders (ms)")
                                 .c_str(),
                             shared * 1e3, n * own * 1e3, false, "%.2f");
    }

  } catch (const std::exception& e) {
    std::fprintf(stderr, "video_sharing_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
