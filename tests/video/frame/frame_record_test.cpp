// Frame records: a two-group H.264 stream read into pooled frames and written back byte for
// byte, the pre-alarm rule, loss-of-signal records, the playback variant, and records from the
// network that are refused or partly skipped.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "core/clock.h"
#include "diag/debug_options.h"
#include "platform/process.h"

#include "frame_test_stream.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace vq {
namespace {

using testing::MakeRecord;
using testing::TestRecordStream;
using testing::TwoGroupStream;

// Gives the writer the site and camera IDs that the test records carry. With any others the byte
// comparison of written and sent records would fail.
IVqVideoStreamPtr StreamOf(const TestRecordStream& s) {
  TVqVideoStreamParams params;
  params.SiteID = s.SiteID;
  params.CameraID = s.CameraID;
  return std::make_shared<TVqVideoStream>(params);
}

TEST(FrameRecordTest, TwoGroupStreamReadAndWrittenBackByteForByte) {
  const TestRecordStream& s = TwoGroupStream();
  // The tests index frames by fixed numbers, so the stream must have its full length and key
  // frames at 0 and 30.
  ASSERT_EQ(s.Packets.size(), size_t(TestRecordStream::kFrames));
  ASSERT_TRUE(s.Key[0] && s.Key[30]);
  const IVqVideoStreamPtr stream = StreamOf(s);
  const std::vector<TGUID> motion_ids = {s.Detector};
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  TVqLastReferenceFramesForTemporalIDs last;
  IVqVideoFramePtr previous;
  std::vector<IVqVideoFramePtr> frames;
  for (int i = 0; i < TestRecordStream::kFrames; ++i) {
    const IVqDataPtr record = MakeRecord(s, i);
    // Saved before the read, because it serves two comparisons: the written record must equal it,
    // and so must the source record after reading.
    const std::vector<uint8_t> sent = record->SaveToBytes();
    TVqLiveFrameReadParams params;
    params.Pool = pool;
    params.LastReferenceFrames = &last;
    params.ExpectedFrameID = i;
    params.PreviousFrame = previous;
    const TVqLiveFrameReadResult read = ReadVideoFrameFromStream(record, params);
    ASSERT_NE(read.Frame, nullptr);
    EXPECT_EQ(read.SiteID, s.SiteID);
    EXPECT_EQ(read.CameraID, s.CameraID);
    const IVqVideoFramePtr& frame = read.Frame;
    EXPECT_EQ(frame->GetIsKeyFrame(), bool(s.Key[size_t(i)]));
    EXPECT_EQ(frame->GetFrameID(), i) << "absent FrameID: the expected one";
    EXPECT_FALSE(frame->GetIsPreAlarmFrame());
    if (!frame->GetIsKeyFrame()) {
      // The current frame is not in the vector yet, so its last element is the previous frame, the
      // one this frame has to refer to.
      EXPECT_EQ(frame->GetReferenceFrame(), frames.back()) << i;
      // Frames 1 to 29 belong to key frame 0 and frames 31 to 59 to key frame 30.
      EXPECT_EQ(frame->GetKeyFrame(), frames[size_t(i < 30 ? 0 : 30)]) << i;
    } else {
      EXPECT_EQ(frame->GetReferenceFrame(), nullptr);
      EXPECT_FALSE(frame->HasDecodersReferenceFrame()) << "the previous group was only read: no decoder to hand on";
    }
    // The alert is present in frames 3 and 33, the fourth of each group, so both the set and the
    // empty case are read and written.
    EXPECT_EQ(frame->GetAlerts().IsAlerting(s.Detector), i % 30 == 3);
    EXPECT_EQ(frame->GetMotionInfos().GetMotionInfoData(s.Detector)->ReadInteger("Version"), i);
    EXPECT_EQ(frame->GetVideoFormat(), vfCustomVideoH264);
    EXPECT_EQ(frame->GetOriginalWidth(), TestRecordStream::kWidth);

    const IVqDataPtr written = WriteVideoFrameToStream(stream, frame, motion_ids);
    // Equal bytes need the same keys in the same order with the same value types, so a writer that
    // reorders or adds a key fails here.
    EXPECT_EQ(written->SaveToBytes(), sent) << "record " << i;
    EXPECT_EQ(record->SaveToBytes(), sent) << "reading leaves the record as it was";
    // Updated after the checks, as the next frame must find this one as its reference.
    last.SetReferenceFrame(frame);
    previous = frame;
    frames.push_back(frame);
  }
}

TEST(FrameRecordTest, WriterRules) {
  const TestRecordStream& s = TwoGroupStream();
  const IVqVideoStreamPtr stream = StreamOf(s);
  // Frame 5 is not a key frame and is read without references, which is enough for writing: the
  // writer works on the frame's own data and flags.
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(MakeRecord(s, 5), {}).Frame;
  EXPECT_FALSE(WriteVideoFrameToStream(stream, frame, {})->Exists("MotionInfos")) << "no IDs asked: none written";
  // A new ID that the frame has no motion data for. Asking for it still creates the MotionInfos
  // document, unlike asking for no IDs at all.
  const TGUID other[] = {CreateGUID()};
  const IVqDataPtr without = WriteVideoFrameToStream(stream, frame, other);
  ASSERT_TRUE(without->Exists("MotionInfos"));
  EXPECT_EQ(without->ReadVqData("MotionInfos")->GetCount(), 0) << "IDs the frame lacks are skipped";
  EXPECT_EQ(without->ReadVqData("Alerts")->GetCount(), 0) << "no alerts: an empty document";
  EXPECT_FALSE(without->Exists("KeyFrame")) << "flags are never written as false";
  EXPECT_FALSE(without->Exists("TemporalID"));

  const IVqMemPtr reencoded = CreateVqMemFrom("jpeg", 4);
  // Data and flags passed in replace the frame's own: the frame is not a key frame, yet the record
  // says so. A flag passed as false leaves its key out.
  const IVqDataPtr given = WriteVideoFrameToStream(stream, frame, {}, reencoded, true, false, true);
  // Compares the handles, so the record refers to the very memory passed in and not to a copy.
  EXPECT_EQ(given->ReadVqMem("Frame"), reencoded);
  EXPECT_TRUE(given->ReadBoolean("KeyFrame"));
  EXPECT_FALSE(given->Exists("ReferenceFrame"));
  EXPECT_TRUE(given->ReadBoolean("ToStoreFrame"));

  // In this form the data goes under Layers, and the Frame key is left out.
  const IVqDataPtr layered = WriteVideoFrameToStream(nullptr, stream, frame, {}, false, false, false, 2, nullptr);
  EXPECT_FALSE(layered->Exists("Frame"));
  ASSERT_EQ(layered->ReadVqData("Layers")->GetCount(), 1) << "a custom frame has one layer";
}

TEST(FrameRecordTest, PreAlarmBySignedFrameIDDifference) {
  struct Case {
    int32_t expected;
    bool has_id;
    int32_t received;
    bool resync;
    bool pre_alarm;
  };
  // The rule takes received minus expected as a signed 32-bit number, and a negative result marks
  // a pre-alarm frame: 9 - 10 = -1 does, 10 - 10 = 0 does not. From 2147483647 to -2147483648 the
  // wrapped difference is +1, so a plain comparison of the two numbers would decide wrongly.
  const Case cases[] = {
      {2147483647, true, -2147483647 - 1, false, false},  // difference +1 across the wrap
      {2147483647, true, 2147483646, false, true},
      {2147483647, true, 2147483646, true, false},  // resync: never
      {10, true, 10, false, false},
      {10, true, 9, false, true},
      {-2147483647 - 1, true, 2147483647, false, true},  // difference -1 across the wrap
      {10, false, 0, false, false},                       // no FrameID: never
  };
  const TestRecordStream& s = TwoGroupStream();
  TVqLastReferenceFramesForTemporalIDs last;
  const IVqVideoFramePtr key = ReadVideoFrameFromStream(MakeRecord(s, 0), {}).Frame;
  // The table is filled once and not updated in the loop, so every case starts with the same key
  // frame as its possible reference.
  last.SetReferenceFrame(key);
  for (const Case& c : cases) {
    IVqDataPtr record = MakeRecord(s, 1);
    // Without a FrameID the frame takes the expected one, so the difference is zero and it cannot
    // count as pre-alarm.
    if (c.has_id) record->WriteInteger("FrameID", c.received);
    TVqLiveFrameReadParams params;
    params.LastReferenceFrames = &last;
    params.ExpectedFrameID = c.expected;
    params.FrameIDResyncRequired = c.resync;
    const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, params).Frame;
    EXPECT_EQ(frame->GetIsPreAlarmFrame(), c.pre_alarm) << c.expected << " / " << c.received;
    // A pre-alarm frame that is not a key frame refers to nothing.
    EXPECT_EQ(frame->GetReferenceFrame(), c.pre_alarm ? nullptr : key);
    EXPECT_EQ(frame->GetKeyFrame(), c.pre_alarm ? nullptr : key);
  }
}

TEST(FrameRecordTest, LossOfSignalRecords) {
  IVqDataPtr record = CreateVqData();
  record->WriteStringRaw("FrameType", "LossOfSignal");
  record->WriteStringRaw("LossType", "vflLossOfServer");
  // Set to show that it is ignored: for a loss-of-signal record the reader stops before the
  // picture fields.
  record->WriteBoolean("KeyFrame", true);
  TVqLiveFrameReadParams params;
  // The record has no size of its own, so the caller's current size becomes the frame's original
  // size.
  params.CurrentSize = 77;
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, params).Frame;
  EXPECT_EQ(frame->GetFrameType(), vftLossOfSignal);
  EXPECT_EQ(frame->GetLossType(), vflLossOfServer);
  EXPECT_FALSE(frame->GetIsKeyFrame()) << "nothing else is read";
  EXPECT_EQ(frame->GetOriginalSize(), 77);
  const IVqDataPtr written = WriteVideoFrameToStream(StreamOf(TwoGroupStream()), frame, {});
  // Compares the order of the names as well as their presence. KeyFrame, Frame and the motion and
  // alert documents are absent.
  EXPECT_EQ(written->GetNames(), (std::vector<std::string>{"SiteID", "CameraID", "ImageTime", "OriginalSize",
                                                            "OriginalSpeedInBps", "FrameType", "LossType"}));
  EXPECT_EQ(written->ReadStringRaw("LossType"), "vflLossOfServer");

  struct Name {
    const char* text;
    bool present;
    TVqVideoFrameType live;
  };
  // The value must match exactly, so "image" in lower case counts as loss of signal, although key
  // names are found with case ignored.
  for (const Name& n : {Name{"Image", true, vftImage}, Name{"image", true, vftLossOfSignal},
                        Name{"", false, vftImage}, Name{"Sideways", true, vftLossOfSignal}}) {
    IVqDataPtr r = CreateVqData();
    if (n.present) r->WriteStringRaw("FrameType", n.text);
    EXPECT_EQ(ReadVideoFrameFromStream(r, {}).Frame->GetFrameType(), n.live) << n.text;
    // The two readers differ when FrameType is absent: the live one takes the record for a
    // picture, the playback one for a loss of signal.
    EXPECT_EQ(ReadPlaybackVideoFrameFromStream(r, nullptr)->GetFrameType(), n.present ? n.live : vftLossOfSignal)
        << "playback: " << n.text;
  }
  EXPECT_EQ(GetVideoFrameTypeText(vftImage), "Image");
  EXPECT_EQ(GetVideoFrameTypeText(static_cast<TVqVideoFrameType>(7)), "LossOfSignal");
}

TEST(FrameRecordTest, PlaybackRecords) {
  const TestRecordStream& s = TwoGroupStream();
  IVqDataPtr key_record = MakeRecord(s, 0);
  // Playback takes the image time from TimeStamp, so the value written here is the one the frame
  // must report.
  key_record->WriteUTCTime("TimeStamp", 555);
  const IVqVideoFramePtr key = ReadPlaybackVideoFrameFromStream(key_record, nullptr);
  EXPECT_EQ(key->GetImageTime(), 555);
  EXPECT_TRUE(key->GetIsKeyFrame());
  EXPECT_EQ(key->GetOriginalSize(), int32_t(key_record->ReadVqMem("Frame")->GetSize()));
  EXPECT_EQ(key->GetFrameID(), 0);
  EXPECT_TRUE(key->GetAlerts().Alerts.empty()) << "alerts are not read";
  EXPECT_TRUE(key->GetMotionInfos().Exists(s.Detector));
  IVqDataPtr next_record = MakeRecord(s, 1);
  // Playback has no expected ID to compare with, so the pre-alarm state comes from this flag.
  // Unlike in a live read, such a frame keeps its reference and key frame.
  next_record->WriteBoolean("PreAlarm", true);
  const IVqVideoFramePtr next = ReadPlaybackVideoFrameFromStream(next_record, key);
  EXPECT_EQ(next->GetReferenceFrame(), key);
  EXPECT_EQ(next->GetKeyFrame(), key);
  EXPECT_TRUE(next->GetIsPreAlarmFrame());
  EXPECT_FALSE(next->HasDecodersReferenceFrame());
}

// A record's keys are found as a document finds a name: the exact spelling first, then the
// first with letter case ignored; and a key of another type reads as an empty value.
TEST(FrameRecordTest, KeysFollowTheDocumentLookupRule) {
  const TestRecordStream& s = TwoGroupStream();
  // Gathers what one read gives, so that two records can be compared as a whole with the defaulted
  // operator and a failure in any field shows.
  struct Seen {
    TUTCTime image_time;
    bool key;
    bool reference;
    int32_t original_size;
    TVqRotationType rotation;
    size_t frame_bytes;
    size_t alerts;
    int motion_infos;
    bool operator==(const Seen&) const = default;
  };
  // Each call reads into a new frame. Missing frame data counts as size 0, so an empty result can
  // be compared like any other.
  auto read = [](const IVqDataPtr& record) {
    const IVqVideoFramePtr f = ReadVideoFrameFromStream(record, {}).Frame;
    const IVqMemPtr data = f->GetFrame();
    return Seen{f->GetImageTime(),    f->GetIsKeyFrame(),        f->GetIsReferenceFrame(),
                f->GetOriginalSize(), f->GetRotationType(),      data ? data->GetSize() : 0,
                f->GetAlerts().Alerts.size(), f->GetMotionInfos().MotionInfoCount()};
  };
  // Frame 3 is chosen because it has an alert, and it is turned so that its rotation is not the
  // default. The checks below make sure that a key that is not found would change the result.
  const Seen plain = read(MakeRecord(s, 3, rt90));
  ASSERT_FALSE(plain.key);
  ASSERT_EQ(plain.alerts, 1u);
  ASSERT_EQ(plain.motion_infos, 1);
  ASSERT_EQ(plain.rotation, rt90);

  for (const char* key : {"ImageTime", "ReferenceFrame", "OriginalSize", "DisplaySettings", "Frame", "Alerts",
                          "MotionInfos"}) {
    std::string other(key);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    IVqDataPtr record = MakeRecord(s, 3, rt90);
    ASSERT_TRUE(record->Rename(key, other));
    EXPECT_EQ(read(record), plain) << "found with case ignored: " << other;
  }

  // An exact key wins over an earlier one that matches only with case ignored.
  IVqDataPtr record = MakeRecord(s, 3, rt90);
  // Added under a differently cased name while the record has no KeyFrame key, since frame 3 is
  // not a key frame. The exact key then follows later in the record and still wins.
  record->AddSlot("keyframe").SetBoolean(true);
  EXPECT_TRUE(read(record).key) << "no exact key: the folded one";
  record->AddSlot("KeyFrame").SetBoolean(false);
  EXPECT_FALSE(read(record).key) << "the exact key";

  // Keys of another type read as empty values, as a read by name gives.
  IVqDataPtr typed = MakeRecord(s, 3, rt90);
  typed->WriteInteger("Alerts", 5);
  typed->WriteInteger("Frame", 5);
  typed->WriteStringRaw("ImageTime", "now");
  // Only the three retyped keys turn empty; motion data, rotation and the remaining fields must
  // come through unchanged.
  Seen expected = plain;
  expected.alerts = 0;
  expected.frame_bytes = 0;
  expected.image_time = 0;
  EXPECT_EQ(read(typed), expected);
}

TEST(FrameRecordTest, LayeredRecordJoinsItsLayersOnFirstUse) {
  const TestRecordStream& s = TwoGroupStream();
  IVqDataPtr record = MakeRecord(s, 0);
  const IVqMemPtr whole = record->ReadVqMem("Frame");
  // Moves the whole frame into a single layer and leaves Frame empty, so the data can be reached
  // only through Layers.
  record->WriteVqMem("Frame", CreateVqMem());
  record->WriteVqData("Layers")->AddVqMem(whole);
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, {}).Frame;
  EXPECT_EQ(frame->GetLayerCount(), 1);
  // The format is asked for before the data, so the answer has to come from the layer itself. With
  // one layer the joined frame is as long as the original.
  EXPECT_EQ(frame->GetVideoFormat(), vfCustomVideoH264) << "the first format query determines it";
  EXPECT_EQ(frame->GetFrame()->GetSize(), whole->GetSize());
}

TEST(FrameRecordTest, NetworkRecordsAreBoundedAndBadDetectorNamesSkipped) {
  const TestRecordStream& s = TwoGroupStream();
  testing::LogCapture log;
  IVqDataPtr record = MakeRecord(s, 0);
  // This is the record's own nested document and not a copy, so the entry added next is part of
  // what the reader sees.
  IVqDataPtr infos = record->ReadVqData("MotionInfos");
  infos->WriteVqData("not a detector")->WriteStringRaw("Class", "X");
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, {}).Frame;
  EXPECT_EQ(frame->GetMotionInfos().MotionInfoCount(), 1) << "the bad entry alone is skipped";
  EXPECT_TRUE(frame->GetMotionInfos().Exists(s.Detector));
  EXPECT_EQ(testing::LogCapture::Count("not a GUID: \"not a detector\""), 1);

  IVqDataPtr metadata_only = MakeRecord(s, 0);
  // With MotionInfos renamed, the reader falls back to MetaData and finds the same detector there.
  metadata_only->Rename("MotionInfos", "MetaData");
  EXPECT_TRUE(ReadVideoFrameFromStream(metadata_only, {}).Frame->GetMotionInfos().Exists(s.Detector));

  IVqDataPtr layers = MakeRecord(s, 0);
  IVqDataPtr many = layers->WriteVqData("Layers");
  // One layer more than the four allowed. The whole record is refused, unlike the bad detector
  // name above, which costs a single entry.
  for (int i = 0; i < 5; ++i) many->AddVqMem(CreateVqMemFrom("x", 1));
  EXPECT_TRUE(testing::Raises<EVqVideoFrameRecord>([&] { ReadVideoFrameFromStream(layers, {}); },
                                                   [](const EVqVideoFrameRecord& e) {
                                                     EXPECT_EQ(e.Message(), "Invalid frame record: 5 layers (at most 4)");
                                                   }));
  IVqDataPtr huge = MakeRecord(s, 0);
  // The header claims 60000x200 for three bytes of data. The record is refused while it is read,
  // before any decoder sees it.
  huge->WriteVqMem("Frame", CreateCustomVideoFrame(vfCustomVideoH264, 60000, 200, "abc", 3));
  EXPECT_TRUE(testing::Raises<EVqVideoFrameRecord>([&] { ReadVideoFrameFromStream(huge, {}); },
                                                   [](const EVqVideoFrameRecord& e) {
                                                     EXPECT_NE(e.Message().find("60000x200"), std::string::npos);
                                                   }));
  IVqDataPtr alerts = MakeRecord(s, 0);
  IVqDataPtr list = alerts->WriteVqData("Alerts");
  // The loop includes its limit and so adds one alert too many. The playback reader applies the
  // bound as well, although it gives no alerts to its frames.
  for (int i = 0; i <= kMaxFrameRecordAlerts; ++i) list->AddGUID(TGUID{});
  EXPECT_TRUE(testing::Raises<EVqVideoFrameRecord>([&] { ReadPlaybackVideoFrameFromStream(alerts, nullptr); }));
}

TEST(FrameRecordTest, DebugDumpKeepsTheNewestFilesAndMayDropTheFrame) {
  // Time moves only through Advance, so the four dumps get different times and which of them is
  // the oldest does not depend on the machine's speed.
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr previous_clock = SetClock(clock);
  // A copy of the whole group of settings, put back at the end together with the clock, since both
  // are shared with other tests.
  const auto saved = DebugOptions.CameraFramesLog;
  DebugOptions.CameraFramesLog.Enabled = true;
  DebugOptions.CameraFramesLog.MaxFileNumber = 3;
  const TestRecordStream& s = TwoGroupStream();
  // A new camera ID gives the test a folder of its own, so dumps from other tests or runs are not
  // counted and the folder can be deleted afterwards.
  const TGUID camera = CreateGUID();
  const auto folder = std::filesystem::path(platform::ExecutableFolder()) / "CameraFramesLog" / GUIDToString(camera);
  for (int i = 0; i < 4; ++i) {
    IVqDataPtr record = MakeRecord(s, i);
    record->WriteGUID("CameraID", camera);
    ReadVideoFrameFromStream(record, {});
    clock->Advance(1);
  }
  size_t files = 0;
  // Dumps are counted by their extension. Four were written with a limit of three, so the first
  // must be gone.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.path().extension() == ".vqd";
  EXPECT_EQ(files, 3u) << "the oldest of four dumps was deleted";

  // From here on the frame data is taken out of the record. This changes the caller's record,
  // while the frame read from it still has its bytes.
  DebugOptions.CameraFramesLog.RemoveFrameFromFrame = true;
  IVqDataPtr record = MakeRecord(s, 4);
  record->WriteGUID("CameraID", camera);
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, {}).Frame;
  EXPECT_FALSE(record->Exists("Frame")) << "the caller's record loses the frame";
  EXPECT_GT(frame->GetFrame()->GetSize(), 0u) << "the frame keeps its data";

  IVqDataPtr loss = CreateVqData();
  loss->WriteStringRaw("FrameType", "LossOfSignal");
  loss->WriteGUID("CameraID", camera);
  ReadVideoFrameFromStream(loss, {});
  files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.path().extension() == ".vqd";
  EXPECT_EQ(files, 3u) << "loss-of-signal records are not dumped";
  DebugOptions.CameraFramesLog = saved;
  SetClock(previous_clock);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vq
