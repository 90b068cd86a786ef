// What a watching phone's frame costs the gateway outside the shared decode and encode: a
// site's "Stream" datagram carrying a camera frame record (3 KB of H.264, a camera's P-frame
// at a phone's size, or 12 KB) is taken from the socket's read-ahead into a buffer of its own
// as the frame reader takes it (the copy stands for the socket's read) and decoded as the
// channel decodes it, read as the stream reader and the live engine read it into a pooled
// frame, the encode group's output (the same bytes) is written into the phone's record as the
// phone's transcoder writes it, and the record is wrapped and encoded as the stream writer,
// the session and the channel send it (the values a gather write takes from their documents
// are not copied). Against the floor: a plain copy of the same bytes in
// and out; and the same road for a frame whose record another login's stream brought (the
// record left in its byte form by the stream reader's filter and taken from the camera's known
// records), against the frame read anew. Phone frames per second, on one thread and on eight at once (every link's reader
// and sender run on a thread of their own, so what they share costs here too). No socket: the
// kernel's send is the same for both and would hide the rest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/transport/frame_format.h"
#include "core/mem.h"
#include "data/vq_data.h"
#include "live/known_frame_records.h"
#include "site/stream/stream_writer.h"
#include "support/rate_report.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace {

using namespace vq;

constexpr int kWidth = 640, kHeight = 360;

struct Site {
  explicit Site(size_t payload_bytes) : h264(payload_bytes, 0x5a) {}
  TGUID site = CreateGUID(), camera = CreateGUID(), user = CreateGUID();
  std::vector<uint8_t> h264;
  IVqMemPtr output;  // the encode group's picture for the phones
  TBytes message;    // the site's datagram: channel payload
};

// The document a session sends: the sender's user beside the payload.
IVqDataPtr WrapForUser(const TGUID& user, const IVqDataPtr& data) {
  IVqDataPtr wrapped = CreateVqData();
  wrapped->WriteGUID("UserID", user);
  wrapped->WriteVqData("Data", data);
  return wrapped;
}

Site MakeSite(size_t payload_bytes) {
  Site s(payload_bytes);
  IVqDataPtr record = CreateVqData();
  record->WriteGUID("SiteID", s.site);
  record->WriteGUID("CameraID", s.camera);
  record->WriteUTCTime("ImageTime", 130000000000000);
  const IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH264, kWidth, kHeight, s.h264.data(), s.h264.size());
  record->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
  record->WriteStringRaw("FrameType", "Image");
  record->WriteBoolean("KeyFrame", true);
  record->WriteBoolean("ReferenceFrame", true);
  record->WriteInteger("FrameID", 1);
  record->WriteVqData("DisplaySettings", TVqCameraDisplaySettings().SaveToVideoFrame());
  record->WriteVqMem("Frame", frame);
  record->WriteVqData("Alerts");
  const IVqDataPtr doc =
      MakeCommandDocument(kStreamSessionKey, WrapForUser(s.user, BuildStreamPacket(kStreamClassVideo, record)));
  s.message = EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, doc.get());
  s.output = CreateCustomVideoFrame(vfCustomVideoH264, kWidth, kHeight, s.h264.data(), s.h264.size());
  return s;
}

const Site& SiteOf(int64_t payload_bytes) {
  static const Site small = MakeSite(3000), large = MakeSite(12000);
  return payload_bytes <= 3000 ? small : large;
}

// One phone's reading and writing state, as a login's reader and its phone's stream keep it.
struct Phone {
  // known: the phone's login brings a camera frame whose record another login's stream brought
  // already (the stream reader leaves the record in its byte form and the intake takes the
  // document read then), as every login but the first does.
  explicit Phone(const Site& s, TVqKnownFrameRecords* known_records = nullptr)
      : site(s), known(known_records), filter(known_records ? TVqDataLoadFromStreamPackedFilter{"?", "Data", "Data"}
                                                            : TVqDataLoadFromStreamPackedFilter{"?"}) {
    TVqVideoStreamParams params;
    params.SiteID = site.site;
    params.CameraID = site.camera;
    stream = std::make_shared<TVqVideoStream>(params);
  }
  const Site& site;
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  IVqVideoStreamPtr stream;
  TMobileCompression compression{kWidth, kHeight, 30, {}};
  TVqKnownFrameRecords* known;
  TVqDataLoadFromStreamPackedFilter filter;
  TBytes in;  // the link's reused buffer of small bodies
  TChannelMessageParts out;

  // One site frame in, one phone frame out; the bytes sent.
  size_t OneFrame() {
    TChannelMessage message;
    if (site.message.size() >= kDirectBodyBytes) {
      DecodeChannelMessage(CreateVqMemFrom(site.message.data(), site.message.size()), nullptr, filter, message);
    } else {
      in.assign(site.message.begin(), site.message.end());
      DecodeChannelMessage(in.data(), in.size(), nullptr, filter, message);
    }
    std::string command;
    IVqDataPtr wrapped;
    ReadDatagramItems(*message.document, command, wrapped);
    const IVqDataPtr packet = wrapped->ReadVqData("Data");
    if (packet->ReadString("StreamClass") != kStreamClassVideo) return 0;
    TVqLiveFrameReadParams read;
    read.Pool = pool;
    read.ExpectedFrameID = 1;
    IVqDataPtr data = packet->ReadVqData("Data");
    if (known) data = known->Share(data);
    const IVqVideoFramePtr frame = ReadVideoFrameFromStream(data, read).Frame;
    int32_t frame_size = -1;
    const IVqDataPtr record = compression.WriteRecompressedRecord(
        stream, frame, frame->GetMotionInfos().GetMotionInfoIDs(), {site.output, {kWidth, kHeight}, true}, frame_size);
    const IVqDataPtr doc =
        MakeCommandDocument(kStreamSessionKey, WrapForUser(site.user, BuildStreamPacket(kStreamClassVideo, record)));
    EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, doc.get(), out);
    size_t bytes = out.bytes.size();
    for (const TVqDataLeftOut& value : out.left_out) bytes += value.size;
    return bytes;
  }
};

void PhoneFramePath(benchmark::State& state) {
  Phone phone(SiteOf(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(phone.OneFrame());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PhoneFramePath)->Arg(3000)->Arg(12000)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

// The same with the record known from another login's stream: the first login's document.
void PhoneFramePathKnown(benchmark::State& state) {
  static TVqKnownFrameRecords small, large;
  TVqKnownFrameRecords& known = state.range(0) <= 3000 ? small : large;
  Phone first(SiteOf(state.range(0)), &known);
  first.OneFrame();
  Phone phone(SiteOf(state.range(0)), &known);
  for (auto _ : state) benchmark::DoNotOptimize(phone.OneFrame());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PhoneFramePathKnown)->Arg(3000)->Arg(12000)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

// The floor: the site's bytes copied in, as many bytes as the phone is sent copied out.
void PlainCopyInAndOut(benchmark::State& state) {
  const Site& site = SiteOf(state.range(0));
  Phone probe(site);
  const size_t out_bytes = probe.OneFrame();
  std::vector<uint8_t> in(site.message.size()), out(out_bytes);
  for (auto _ : state) {
    std::memcpy(in.data(), site.message.data(), in.size());
    benchmark::ClobberMemory();
    std::memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainCopyInAndOut)->Arg(3000)->Arg(12000)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector reporter;
  vq::bench::RunInterleavedBenchmarks(argc, argv, reporter);
  benchmark::Shutdown();
  std::printf("\n");
  for (const char* bytes : {"3000", "12000"}) {
    for (const char* threads : {"threads:1", "threads:8"}) {
      const std::string suffix = std::string("/") + bytes + "/min_time:0.500/real_time/" + threads;
      vq::bench::PrintComparison(std::string("phone frames per second, site frame of ") + bytes +
                                     " bytes known from another login's stream, " + threads +
                                     ", vs the same frame read anew",
                                 reporter.Rate("PhoneFramePathKnown" + suffix), reporter.Rate("PhoneFramePath" + suffix),
                                 true);
      vq::bench::PrintComparison(std::string("phone frames per second, site frame of ") + bytes +
                                     " bytes in to phone frame out, " + threads +
                                     ", vs a plain copy of the bytes in and out",
                                 reporter.Rate("PhoneFramePath" + suffix),
                                 reporter.Rate("PlainCopyInAndOut" + suffix), true);
    }
  }
  return 0;
}
