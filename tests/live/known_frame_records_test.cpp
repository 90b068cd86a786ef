// The camera frame records that the streams of one camera share by their bytes: a record of
// bytes another stream brought is that stream's document, any other difference is a record of
// its own, documents not in their byte form are never kept, and a table lasts while a stream
// holds it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "data/vq_data.h"
#include "data/vq_data_packed.h"
#include "live/known_frame_records.h"

namespace vq {
namespace {

// A frame record as a stream's packet brings it: in its byte form, not yet parsed.
IVqDataPtr Record(int32_t frame_id, uint8_t fill = 0x5a, size_t bytes = 3000) {
  IVqDataPtr r = CreateVqData();
  r->WriteInteger("FrameID", frame_id);
  r->WriteStringRaw("FrameType", "Image");
  r->WriteRawData("Frame", std::vector<uint8_t>(bytes, fill));
  r->Pack();
  return r;
}

TEST(KnownFrameRecordsTest, TheSameBytesGiveTheFirstStreamsDocumentAndAnyDifferenceOneOfItsOwn) {
  TVqKnownFrameRecords known;
  const IVqDataPtr first = Record(1);
  ASSERT_TRUE(GetPackedBlock(*first));
  EXPECT_EQ(known.Share(first), first);
  // Another stream's packet of the same frame: the first one's document, parsed once for both.
  const IVqDataPtr again = Record(1);
  const IVqDataPtr shared = known.Share(again);
  EXPECT_EQ(shared, first);
  EXPECT_EQ(shared->ReadInteger("FrameID"), 1);
  EXPECT_EQ(known.Share(Record(1)), first) << "parsed meanwhile, still known by its bytes";
  // One byte of the frame, the frame's ID, or the length differs: not the same record.
  struct Other {
    const char* what;
    IVqDataPtr record;
  };
  for (const Other& o : {Other{"a byte of the picture", Record(1, 0x5b)}, Other{"the frame ID", Record(2)},
                         Other{"the length", Record(1, 0x5a, 3001)}}) {
    SCOPED_TRACE(o.what);
    EXPECT_EQ(known.Share(o.record), o.record);
    EXPECT_EQ(o.record->ReadInteger("FrameID"), o.what == std::string("the frame ID") ? 2 : 1);
  }
  EXPECT_EQ(known.Hits(), 2u);
  EXPECT_EQ(known.Kept(), 4u);
  // A document made item by item, or one parsed already, has no byte form to know it by.
  IVqDataPtr plain = CreateVqData();
  plain->WriteInteger("FrameID", 1);
  EXPECT_EQ(known.Share(plain), plain);
  const IVqDataPtr parsed = Record(1);
  parsed->ReadInteger("FrameID");
  EXPECT_EQ(known.Share(parsed), parsed);
  EXPECT_EQ(known.Share(nullptr), nullptr);
  EXPECT_EQ(known.Kept(), 4u);
}

TEST(KnownFrameRecordsTest, ARecordIsKnownUntilTheTableHoldsItsNumberOfNewerOnes) {
  TVqKnownFrameRecords known;
  const IVqDataPtr oldest = Record(1);
  known.Share(oldest);
  for (int32_t id = 2; id <= int32_t(kKnownFrameRecords); ++id) known.Share(Record(id));
  EXPECT_EQ(known.Share(Record(1)), oldest) << "the oldest of a full table";
  known.Share(Record(int32_t(kKnownFrameRecords) + 1));
  const IVqDataPtr late = Record(1);
  EXPECT_EQ(known.Share(late), late) << "gone once a newer one took its place";
}

TEST(KnownFrameRecordsTest, StreamsOfOneCameraSubStreamShareATableWhileOneHoldsIt) {
  const TGUID site = CreateGUID(), camera = CreateGUID();
  TVqKnownFrameRecordsPtr main = KnownFrameRecordsOf(site, camera, suMonitoring);
  EXPECT_EQ(KnownFrameRecordsOf(site, camera, suMonitoring), main);
  EXPECT_NE(KnownFrameRecordsOf(site, camera, suMonitoringLow), main);
  EXPECT_NE(KnownFrameRecordsOf(site, CreateGUID(), suMonitoring), main);
  EXPECT_NE(KnownFrameRecordsOf(CreateGUID(), camera, suMonitoring), main);
  const IVqDataPtr first = Record(7);
  main->Share(first);
  std::weak_ptr<TVqKnownFrameRecords> gone = main;
  main.reset();
  EXPECT_TRUE(gone.expired()) << "no stream holds it: nothing is kept";
  const IVqDataPtr later = Record(7);
  EXPECT_EQ(KnownFrameRecordsOf(site, camera, suMonitoring)->Share(later), later);
}

}  // namespace
}  // namespace vq
