// The playback relay's road for recorded frames, on a 640x360 H.264 clip (a key frame every
// 30) re-encoded for phones' 640x360 displays at quality 30 with one hidden privacy zone. The
// frames are read as a recording server sends them (playback items, each chained to the frame
// before it in its group, as the camera cache keeps them).
//
// One phone, frames per CPU second of the thread, reading included on both sides:
//   ours:      what the relay does for every frame it shows while playing forward (its
//              per-frame key, codec and re-encode settings, the move to a new position at the
//              start) and the camera's stream transcoder on the road of recorded video (the run
//              of the position: decode, mask, scale, encode);
//   reference: the same frames handed straight to a stream transcoder of recorded video.
//
// Four phones of equal settings on one camera at one position, each its own engine's frame
// objects of the same recordings, CPU seconds of the process per camera frame (reading them is
// the engines' work either way and is not timed):
//   ours:      four stream transcoders on the road of recorded video (one decode and one encode
//              of each frame, each phone's own record);
//   reference: four transcoders of their own (TMobileCompression), each decoding and encoding
//              every frame, as the relay did before recorded video was shared.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/rate_report.h"
#include "support/video_bench_main.h"
#include "video/custom_frame.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/stream_transcoder.h"

namespace {

constexpr int kGroup = 30;
constexpr int kFrames = 4 * kGroup;
constexpr int kWidth = 640, kHeight = 360;
constexpr int kQuality = 30;
constexpr int kPhones = 4;
constexpr vq::TUTCTime kStart = 130000000000000;

struct Media {
  std::vector<vq::IVqDataPtr> recorded;
  vq::IVqVideoStreamPtr stream;
};

const Media& Clip() {
  static Media media = [] {
    Media m;
    const std::string file = vq::bench::MakeMediaFile(
        "vq_playback_relay_bench", "clip.h264",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kFrames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " + std::to_string(kGroup) + " -keyint_min " +
            std::to_string(kGroup) + " -sc_threshold 0 -pix_fmt yuv420p");
    vq::TVqVideoStreamParams params;
    params.SiteID = vq::CreateGUID();
    params.CameraID = vq::CreateGUID();
    m.stream = std::make_shared<vq::TVqVideoStream>(params);
    const auto packets = vq::bench::ReadPackets(file);
    vq::TUTCTime key_time = kStart;
    for (size_t i = 0; i < packets.size(); ++i) {
      const vq::IVqMemPtr frame =
          vq::CreateCustomVideoFrame(vq::vfCustomVideoH264, kWidth, kHeight, packets[i].data(), packets[i].size());
      const vq::TUTCTime t = kStart + 40 * int64_t(i);
      const bool key = i % kGroup == 0;
      if (key) key_time = t;
      vq::IVqDataPtr item = vq::CreateVqData();
      item->WriteGUID("SubDeviceID", params.CameraID);
      item->WriteUTCTime("TimeStamp", t);
      item->WriteString("StreamClass", "Video");
      item->WriteStringRaw("FrameType", "Image");
      if (key) item->WriteBoolean("KeyFrame", true);
      item->WriteUTCTime("KeyFrameTime", key_time);
      item->WriteBoolean("ReferenceFrame", true);
      if (!key) item->WriteUTCTime("ReferenceFrameTime", t - 40);
      item->WriteVqMem("Frame", frame);
      item->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
      m.recorded.push_back(item);
    }
    return m;
  }();
  return media;
}

const vq::TVqMaskArray kZones = {{{{0, 0}, {5000, 0}, {5000, 2800}, {0, 2800}}}};

std::unique_ptr<vq::TMobileCompression> PhoneCompression() {
  auto compression =
      std::make_unique<vq::TMobileCompression>(kWidth, kHeight, kQuality, std::vector<std::string>{"H264"});
  compression->SetCodec("h264", false);
  return compression;
}

// A recorded stream's transcoder of a camera of its own (each iteration a new run).
std::unique_ptr<vq::TVqStreamTranscoder> RecordedTranscoder(const vq::TGUID& camera_id) {
  return std::make_unique<vq::TVqStreamTranscoder>(vq::CreateGUID(), PhoneCompression(),
                                                   vq::TVqRecordedCamera{vq::TGUID{}, camera_id});
}

// One engine's frame objects of the clip.
std::vector<vq::IVqVideoFramePtr> ReadRecorded(const Media& m) {
  std::vector<vq::IVqVideoFramePtr> frames;
  vq::IVqVideoFramePtr previous;
  for (size_t i = 0; i < m.recorded.size(); ++i) {
    previous = vq::ReadPlaybackVideoFrameFromStream(m.recorded[i], i % kGroup == 0 ? nullptr : previous);
    frames.push_back(previous);
  }
  return frames;
}

bool ClipMissing(benchmark::State& state, const Media& m) {
  if (m.recorded.size() == size_t(kFrames)) return false;
  state.SkipWithError("no test clip (ffmpeg missing?)");
  return true;
}

// One phone: the frames read as the camera cache reads them, then the relay's road or the
// transcoder alone.
void OnePhone(benchmark::State& state, bool relay) {
  const Media& m = Clip();
  if (ClipMissing(state, m)) return;
  for (auto _ : state) {
    const std::unique_ptr<vq::TVqStreamTranscoder> transcoder = RecordedTranscoder(vq::CreateGUID());
    vq::IVqVideoFramePtr previous;
    double seconds = 0;
    for (size_t i = 0; i < m.recorded.size(); ++i) {
      const double start = vq::bench::ThreadCpuSeconds();
      previous = vq::ReadPlaybackVideoFrameFromStream(m.recorded[i], i % kGroup == 0 ? nullptr : previous);
      if (relay) {
        // What the relay sets for every frame it shows while playing forward.
        vq::TVqPlaybackFlags flags;
        flags.NewPosition = i == 0;
        transcoder->SetPlaybackFlags(flags);
      }
      const std::optional<vq::TVqStreamRecord> out = transcoder->TranscodeRecorded(m.stream, previous, kZones, i == 0);
      seconds += vq::bench::ThreadCpuSeconds() - start;
      if (!out) {
        state.SkipWithError("a recorded frame was not transcoded");
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_PlaybackRelayRoad_Ours(benchmark::State& state) { OnePhone(state, true); }
void BM_StreamTranscoderAlone_Reference(benchmark::State& state) { OnePhone(state, false); }

// Four phones' frames of one camera, one frame of each phone in turn as their engines show
// them; shared: through stream transcoders of recorded video, else each through its own.
void FourPhones(benchmark::State& state, bool shared) {
  const Media& m = Clip();
  if (ClipMissing(state, m)) return;
  for (auto _ : state) {
    std::array<std::vector<vq::IVqVideoFramePtr>, kPhones> frames;
    for (auto& f : frames) f = ReadRecorded(m);
    const vq::TGUID camera_id = vq::CreateGUID();
    std::array<std::unique_ptr<vq::TVqStreamTranscoder>, kPhones> transcoders;
    std::array<std::unique_ptr<vq::TMobileCompression>, kPhones> own;
    for (int k = 0; k < kPhones; ++k) {
      if (shared) {
        transcoders[k] = RecordedTranscoder(camera_id);
      } else {
        own[k] = PhoneCompression();
      }
    }
    const double start = vq::bench::ProcessCpuSeconds();
    for (size_t i = 0; i < m.recorded.size(); ++i) {
      for (int k = 0; k < kPhones; ++k) {
        bool made = false;
        if (shared) {
          made = transcoders[k]->TranscodeRecorded(m.stream, frames[k][i], kZones, i == 0).has_value();
        } else {
          int32_t size = -1;
          made = own[k]->Recompress(m.stream, frames[k][i], {}, kZones, i == 0, size) != nullptr;
        }
        if (!made) {
          state.SkipWithError("a recorded frame was not transcoded");
          return;
        }
      }
    }
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FourPhonesShared_Ours(benchmark::State& state) { FourPhones(state, true); }
void BM_FourOwnTranscoders_Reference(benchmark::State& state) { FourPhones(state, false); }

BENCHMARK(BM_PlaybackRelayRoad_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_StreamTranscoderAlone_Reference)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_FourPhonesShared_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_FourOwnTranscoders_Reference)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(
        c, "a recorded frame through the playback relay's road vs the stream transcoder alone, 640x360 with a zone "
           "(frames per CPU second)",
        "BM_PlaybackRelayRoad_Ours", "BM_StreamTranscoderAlone_Reference", "frames/s", kFrames);
    const std::string ours = vq::bench::CpuTimedRun("BM_FourPhonesShared_Ours");
    const std::string reference = vq::bench::CpuTimedRun("BM_FourOwnTranscoders_Reference");
    if (c.Time(ours) > 0 && c.Time(reference) > 0) {
      // Milliseconds of CPU per camera frame for the four phones together.
      vq::bench::PrintComparison("4 playback phones of equal settings on one camera vs 4 own transcoders, 640x360 "
                                 "with a zone (CPU ms per camera frame)",
                                 c.Time(ours) / kFrames, c.Time(reference) / kFrames, false, "%.2f");
    }
  });
}
