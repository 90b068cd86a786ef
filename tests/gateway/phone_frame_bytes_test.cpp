// The bytes a phone is sent for a camera frame, as the gateway's road makes them: the site's
// "Stream" datagram read as the frame layer hands it over (a body from kDirectBodyBytes on in a
// buffer of its own, a smaller one in the link's reused buffer), decoded as the channel decodes
// it, read into a frame as the live engine reads it (or taken from the records another login's
// stream brought), the phone's record written by its compression, wrapped as the stream writer
// and the session wrap it, and encoded in parts for a gather write. They must be the bytes of
// the same frame decoded from a copy and encoded into one buffer, for frames on both sides of
// the sizes where the road changes, for a frame that passes unchanged and one from a shared
// encode, and for sites that number frames camera-wide and per subscription; and a frame read
// into a buffer of its own must stay a view of it up to the send (and, when large, leave from
// it), not a copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/transport/frame_format.h"
#include "core/mem.h"
#include "data/vq_data.h"
#include "live/known_frame_records.h"
#include "site/stream/stream_writer.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"
#include "video/recompress/mobile_compression.h"

namespace vq {
namespace phone_frame_bytes_test {

constexpr int kPhoneWidth = 640, kPhoneHeight = 360;

const TGUID kSite = StringToGUID("{6A0D6C3E-8C1B-4F4E-9E2A-0B7E5C1D2A01}");
const TGUID kCamera = StringToGUID("{6A0D6C3E-8C1B-4F4E-9E2A-0B7E5C1D2A02}");
const TGUID kSiteUser = StringToGUID("{6A0D6C3E-8C1B-4F4E-9E2A-0B7E5C1D2A03}");
const TGUID kPhoneUser = StringToGUID("{6A0D6C3E-8C1B-4F4E-9E2A-0B7E5C1D2A04}");

std::vector<uint8_t> Payload(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

IVqDataPtr WrapForUser(const TGUID& user, const IVqDataPtr& data) {
  IVqDataPtr wrapped = CreateVqData();
  wrapped->WriteGUID("UserID", user);
  wrapped->WriteVqData("Data", data);
  return wrapped;
}

// The site's "Stream" datagram of one key frame: the channel's payload.
TBytes SiteDatagram(const std::vector<uint8_t>& h264, int32_t frame_id) {
  IVqDataPtr record = CreateVqData();
  record->WriteGUID("SiteID", kSite);
  record->WriteGUID("CameraID", kCamera);
  record->WriteUTCTime("ImageTime", 130000000000000);
  const IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH264, kPhoneWidth, kPhoneHeight, h264.data(), h264.size());
  record->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
  record->WriteStringRaw("FrameType", "Image");
  record->WriteBoolean("KeyFrame", true);
  record->WriteBoolean("ReferenceFrame", true);
  record->WriteInteger("FrameID", frame_id);
  record->WriteVqData("DisplaySettings", TVqCameraDisplaySettings().SaveToVideoFrame());
  record->WriteVqMem("Frame", frame);
  record->WriteVqData("Alerts");
  const IVqDataPtr doc =
      MakeCommandDocument(kStreamSessionKey, WrapForUser(kSiteUser, BuildStreamPacket(kStreamClassVideo, record)));
  return EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, doc.get());
}

// One login's reading of its site link and writing to its phone.
struct Login {
  explicit Login(TVqKnownFrameRecords* known_records)
      : known(known_records),
        filter(known_records ? TVqDataLoadFromStreamPackedFilter{"?", "Data", "Data"}
                             : TVqDataLoadFromStreamPackedFilter{"?"}) {
    TVqVideoStreamParams params;
    params.SiteID = kSite;
    params.CameraID = kCamera;
    stream = std::make_shared<TVqVideoStream>(params);
    compression.SetCodec("h264", false);
  }
  TVqKnownFrameRecords* known;
  TVqDataLoadFromStreamPackedFilter filter;
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  IVqVideoStreamPtr stream;
  TMobileCompression compression{kPhoneWidth, kPhoneHeight, 0, {}};

  // The frame the live engine makes of a decoded datagram; `received` is the buffer the frame
  // layer read a large body into (null: the body came in the link's reused buffer).
  IVqVideoFramePtr Read(const TBytes& datagram, int32_t frame_id, IVqMemPtr& received, bool as_the_road_reads) {
    TChannelMessage message;
    received.reset();
    if (as_the_road_reads && datagram.size() >= kDirectBodyBytes) {
      received = CreateVqMemFrom(datagram.data(), datagram.size());
      EXPECT_TRUE(DecodeChannelMessage(received, nullptr, filter, message));
    } else {
      EXPECT_TRUE(DecodeChannelMessage(datagram.data(), datagram.size(), nullptr, filter, message));
    }
    std::string command;
    IVqDataPtr wrapped;
    EXPECT_EQ(ReadDatagramItems(*message.document, command, wrapped), TDatagramShape::dsOk);
    const IVqDataPtr packet = wrapped->ReadVqData("Data");
    EXPECT_EQ(packet->ReadString("StreamClass"), kStreamClassVideo);
    IVqDataPtr data = packet->ReadVqData("Data");
    if (known) data = known->Share(data);
    TVqLiveFrameReadParams read;
    read.Pool = pool;
    read.ExpectedFrameID = frame_id;
    return ReadVideoFrameFromStream(data, read).Frame;
  }

  // The phone's record of the frame: unchanged, or the shared encode's picture.
  IVqDataPtr Record(const IVqVideoFramePtr& frame, const IVqMemPtr& shared_picture) {
    int32_t frame_size = -1;
    IVqDataPtr record;
    if (shared_picture) {
      record = compression.WriteRecompressedRecord(stream, frame, {}, {shared_picture, {kPhoneWidth, kPhoneHeight}, true, {kPhoneWidth, kPhoneHeight}},
                                                   frame_size);
    } else {
      record = compression.Recompress(stream, frame, {}, {}, false, frame_size);
    }
    EXPECT_TRUE(record);
    EXPECT_GT(frame_size, 0);
    return record;
  }
};

IVqDataPtr PhoneDatagram(const IVqDataPtr& record) {
  return MakeCommandDocument(kStreamSessionKey, WrapForUser(kPhoneUser, BuildStreamPacket(kStreamClassVideo, record)));
}

// The gathered write's bytes, in order.
TBytes Joined(TChannelMessageParts& parts) {
  TBytes bytes;
  for (const iovec& piece : parts.Gather()) {
    const auto* p = static_cast<const uint8_t*>(piece.iov_base);
    bytes.insert(bytes.end(), p, p + piece.iov_len);
  }
  return bytes;
}

bool Inside(const uint8_t* p, size_t n, const IVqMemPtr& mem) {
  return mem && p >= mem->GetMemory() && p + n <= mem->GetMemory() + mem->GetSize();
}

TEST(PhoneFrameBytes, ThePhonesBytesAreTheFramesBytesHoweverTheRoadCarriesThem) {
  const size_t sizes[] = {600, kDirectBodyBytes - 400, kDirectBodyBytes, 3000, 12000, 16 * 1024, 70000};
  for (const bool shared : {false, true}) {
    for (const bool camera_wide : {true, false}) {
      for (const size_t size : sizes) {
        SCOPED_TRACE(std::string(shared ? "shared encode" : "unchanged") + ", " +
                     (camera_wide ? "camera-wide" : "per subscription") + ", " + std::to_string(size) + " bytes");
        const std::vector<uint8_t> h264 = Payload(size, static_cast<uint8_t>(size));
        const std::vector<uint8_t> encoded = Payload(size / 2 + 100, 3);
        const IVqMemPtr picture =
            shared ? CreateCustomVideoFrame(vfCustomVideoH264, kPhoneWidth, kPhoneHeight, encoded.data(), encoded.size())
                   : nullptr;
        // Two logins of one camera: camera-wide, the second brings the first one's bytes and
        // takes its record; per subscription, each its own frame ID, so each its own record.
        TVqKnownFrameRecords known;
        for (int login = 0; login < 2; ++login) {
          SCOPED_TRACE("login " + std::to_string(login));
          const int32_t frame_id = camera_wide ? 1 : 1 + login * 1000;
          const TBytes datagram = SiteDatagram(h264, frame_id);

          Login reference(nullptr);
          IVqMemPtr unused;
          const IVqDataPtr expected_doc =
              PhoneDatagram(reference.Record(reference.Read(datagram, frame_id, unused, false), picture));
          const TBytes expected = EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, expected_doc.get());

          // Each login's road reads its own datagram; the known records outlive one of them.
          Login road(&known);
          IVqMemPtr received;
          const IVqVideoFramePtr frame = road.Read(datagram, frame_id, received, true);
          const IVqDataPtr doc = PhoneDatagram(road.Record(frame, picture));
          TChannelMessageParts parts;
          EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, doc.get(), parts);
          ASSERT_TRUE(Joined(parts) == expected);

          // A frame from kChannelMessageLeftOutBytes on leaves from where the road holds it:
          // unchanged, the buffer its datagram was read into (the first login's, when the
          // second takes its record); from a shared encode, the encode's own picture.
          const size_t frame_bytes = shared ? picture->GetSize() : h264.size() + kCustomFrameHeaderSize;
          // A phone-sized P-frame (3 KB) among them is read once, into a buffer of its own.
          if (!shared && size == 3000) {
            EXPECT_TRUE(received) << "a phone-sized frame is copied into the link's buffer";
          }
          if (!shared && received) {
            const IVqMemPtr kept = frame->GetFrame();
            EXPECT_EQ(Inside(kept->GetMemory(), kept->GetSize(), received), login == 0 || !camera_wide)
                << "the frame's bytes were copied on the way in";
          }
          if (frame_bytes < kChannelMessageLeftOutBytes) {
            EXPECT_TRUE(parts.left_out.empty());
            continue;
          }
          ASSERT_EQ(parts.left_out.size(), 1u);
          const TVqDataLeftOut& sent = parts.left_out[0];
          EXPECT_EQ(sent.size, frame_bytes);
          if (shared) {
            EXPECT_EQ(sent.data, picture->GetMemory());
          } else {
            ASSERT_TRUE(received);
            EXPECT_EQ(Inside(sent.data, sent.size, received), login == 0 || !camera_wide)
                << "the frame's bytes were copied on the way";
            EXPECT_EQ(sent.data, frame->GetFrame()->GetMemory());
          }
        }
      }
    }
  }
}

}  // namespace phone_frame_bytes_test
}  // namespace vq
