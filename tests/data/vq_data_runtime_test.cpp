// The documents the runtime writes (locale, call stack), and the byte form over streams and
// shared buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/mem.h"
#include "core/stream.h"
#include "data/vq_data.h"
#include "data/vq_data_call_stack.h"
#include "data/vq_data_locale.h"

namespace vq {
namespace {

// Builds documents, saves them, loads them back and checks what survives. The runtime documents
// are checked for fixed names, types and formats. The stream tests place a document between stray
// bytes to see where a load begins and ends. The sharing tests put saved bytes in a
// reference-counted buffer, load from it with views allowed, and use IsMapped to tell a view from
// a copy. Whichever way a value is held, saving the loaded document must give the source bytes
// again.
TEST(VqDataRuntimeDocs, LocaleRoundTripAndDefaults) {
  TVqLocaleInfo in{1031, 7, 1, false, true};
  // The numbers agree as a Windows language identifier: 1 * 1024 + 7 = 1031, with the sublanguage
  // above the ten bits of the primary language.
  IVqDataPtr d = LocaleToVqData(in);
  EXPECT_EQ(d->GetNames(), (std::vector<std::string>{"DefaultLCID", "PriLangID", "SubLangID", "FarEast", "MiddleEast"}));
  EXPECT_EQ(d->GetDataType(0), dtInteger);
  EXPECT_EQ(d->GetDataType(3), dtBoolean);
  TVqLocaleInfo out = VqDataToLocale(d);
  EXPECT_EQ(out.DefaultLCID, 1031);
  EXPECT_EQ(out.PriLangID, 7);
  EXPECT_EQ(out.SubLangID, 1);
  EXPECT_FALSE(out.FarEast);
  EXPECT_TRUE(out.MiddleEast);
  // An empty document holds none of the names, so the numbers fall back to -1 and the flags to
  // false. The fallback of -1 keeps a missing number distinct from a stored 0.
  TVqLocaleInfo empty = VqDataToLocale(CreateVqData());
  EXPECT_EQ(empty.DefaultLCID, -1);
  EXPECT_EQ(empty.SubLangID, -1);
  EXPECT_FALSE(empty.FarEast);
}

TEST(VqDataRuntimeDocs, CallStackDocument) {
  IVqDataPtr d = DumpSimpleCallStackToVqData();
  ASSERT_GE(d->GetCount(), 2);
  EXPECT_EQ(d->GetName(0), "Time|TID|TName");
  std::string head = d->ReadText(0);
  // "hh:nn:ss.zzz|[tid]|name"
  ASSERT_GE(head.size(), 15u);
  // "hh:nn:ss.zzz" fills positions 0 to 11, which puts the first colon at 2, the dot at 8 and "|["
  // at 12. The size check above keeps these reads in range.
  EXPECT_EQ(head[2], ':');
  EXPECT_EQ(head[8], '.');
  EXPECT_EQ(head.substr(12, 2), "|[");
  // Item 0 is the header, so the frames start at 1 and each is named by its own index.
  for (int i = 1; i < d->GetCount(); ++i) {
    EXPECT_EQ(d->GetName(i), std::to_string(i));
    std::string frame = d->ReadText(i);
    EXPECT_TRUE(frame == "Invalid proc location" || (frame[0] == '[' && frame.find(" (ln: ") != std::string::npos))
        << frame;
  }
}

TEST(VqDataStreams, LoadLeavesTheStreamAfterTheDocument) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("A", 1);
  // One stray byte goes before the document and one after it. A load that ignores the position
  // fails on the first, and one that reads to the end shows up in the position check, which
  // expects the index of 0x77.
  std::vector<uint8_t> bytes = {0xEE};
  d->AppendTo(bytes);
  bytes.push_back(0x77);
  TVqByteStream stream(bytes);
  stream.SetPosition(1);
  IVqDataPtr back = CreateVqDataFromStream(stream);
  EXPECT_EQ(back->ReadInteger("A"), 1);
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(bytes.size() - 1));
  // The same check on a stream made from a pointer and a length, this time loading into a document
  // that already holds a value.
  TVqStaticBufferStream fixed(bytes.data(), bytes.size());
  fixed.SetPosition(1);
  back->LoadFromStream(fixed);
  EXPECT_EQ(fixed.GetPosition(), static_cast<int64_t>(bytes.size() - 1));

  TVqByteStream out;
  d->SaveToStream(out);
  EXPECT_EQ(out.Bytes(), d->SaveToBytes());
}

TEST(VqDataStreams, SharedRawPayloadsAreViewsOnlyWhenAsked) {
  std::vector<uint8_t> big(10000, 0xAB), small(100, 0xCD);
  IVqDataPtr d = CreateVqData();
  d->WriteRawData("Big", big.data(), big.size());
  d->WriteRawData("Small", small.data(), small.size());
  IVqMemPtr wire = d->SaveToVqMem();

  IVqDataPtr shared = CreateVqData();
  // The second argument allows views. It does not force them: the 100-byte value is still copied.
  shared->LoadFromVqMem(wire, true);
  EXPECT_TRUE(shared->ReadVqMem("Big")->IsMapped());
  EXPECT_FALSE(shared->ReadVqMem("Small")->IsMapped());
  EXPECT_EQ(shared->ReadRawData("Big"), big);
  EXPECT_EQ(shared->SaveToBytes(), d->SaveToBytes());

  IVqDataPtr copied = CreateVqData();
  copied->LoadFromVqMem(wire);
  EXPECT_FALSE(copied->ReadVqMem("Big")->IsMapped());
  // Drops the test's own handle, so the read below depends on the reference that the view holds.
  wire.reset();
  EXPECT_EQ(shared->ReadRawData("Big"), big) << "a view keeps its buffer alive";
}

// A small camera frame is most of the message that carries it: it is a view of the message
// too, while a value of the same size beside a larger one is copied, and a tiny one always.
TEST(VqDataStreams, ValuesThatFillMostOfTheirBufferAreViews) {
  struct Case {
    size_t value, beside;
    bool view;
  };
  // 2000 beside 100 and 600 beside 300 (two thirds) fill most of the buffer. 2000 beside 3000 is
  // only 40 percent and is copied. 400 beside 10 fills nearly all of it but is too small. 4096
  // beside 20000 is about 17 percent and still a view, so there size alone is enough.
  const Case cases[] = {{2000, 100, true}, {600, 300, true}, {2000, 3000, false}, {400, 10, false}, {4096, 20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " beside " + std::to_string(c.beside));
    const std::vector<uint8_t> value(c.value, 0x5A), beside(c.beside, 0x11);
    IVqDataPtr d = CreateVqData();
    d->WriteRawData("Frame", value.data(), value.size());
    d->WriteRawData("Other", beside.data(), beside.size());
    IVqMemPtr wire = d->SaveToVqMem();
    IVqDataPtr shared = CreateVqData();
    shared->LoadFromVqMem(wire, true);
    EXPECT_EQ(shared->ReadVqMem("Frame")->IsMapped(), c.view);
    EXPECT_EQ(shared->ReadRawData("Frame"), value);
    EXPECT_EQ(shared->SaveToBytes(), d->SaveToBytes());
  }
}

// A document read from inside a received message: its large values, and a large nested
// document left packed, are views of the message (which they keep alive); an offset past the
// end or a document cut short is an error, never a read past it.
TEST(VqDataStreams, DocumentInsideAMessageSharesItsLargeParts) {
  std::vector<uint8_t> frame(20000);
  // The pattern repeats only every 256 bytes (index 37 gives 259, stored as 3), so a frame read
  // from a slightly wrong offset does not compare equal.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  IVqDataPtr record = CreateVqData();
  record->WriteRawData("Frame", frame.data(), frame.size());
  record->WriteInteger("FrameID", 42);
  IVqDataPtr small = CreateVqData();
  small->WriteString("Command", "Stop");
  IVqDataPtr d = CreateVqData();
  d->WriteString("StreamClass", "Video");
  d->WriteVqData("Data", record);
  d->WriteVqData("Small", small);
  const std::vector<uint8_t> doc_bytes = d->SaveToBytes();
  const std::vector<uint8_t> prefix = {0x02, 1, 2, 3, 4};  // what comes before a document in a message
  IVqMemPtr message = CreateVqMem(prefix.size() + doc_bytes.size());
  std::memcpy(message->GetMemory(), prefix.data(), prefix.size());
  std::memcpy(message->GetMemory() + prefix.size(), doc_bytes.data(), doc_bytes.size());

  IVqDataPtr whole = CreateVqDataFromVqMem(message, prefix.size());
  EXPECT_TRUE(whole->ReadVqData("Data")->ReadVqMem("Frame")->IsMapped());
  EXPECT_EQ(whole->SaveToBytes(), doc_bytes);

  IVqDataPtr packed = CreateVqDataFromVqMem(message, prefix.size(), nullptr, /*leave_packed=*/true, {"?"});
  // Fetching a nested document does not unpack it, as the two assertions show. Reading a value
  // inside it does.
  IVqDataPtr data = packed->ReadVqData("Data");
  IVqDataPtr small_back = packed->ReadVqData("Small");
  ASSERT_TRUE(data->IsPacked());
  ASSERT_TRUE(small_back->IsPacked());
  message.reset();
  IVqMemPtr frame_back = data->ReadVqMem("Frame");
  EXPECT_TRUE(frame_back->IsMapped()) << "unpacked from a view, the frame stays in the message";
  EXPECT_EQ(std::vector<uint8_t>(frame_back->GetMemory(), frame_back->GetMemory() + frame_back->GetSize()), frame);
  EXPECT_EQ(data->ReadInteger("FrameID"), 42);
  EXPECT_EQ(small_back->ReadString("Command"), "Stop");
  // Both nested documents have been read from by now, and saving must still give the original
  // bytes.
  EXPECT_EQ(packed->SaveToBytes(), doc_bytes);

  IVqMemPtr again = CreateVqMemFrom(doc_bytes.data(), doc_bytes.size());
  EXPECT_THROW(CreateVqDataFromVqMem(again, doc_bytes.size() + 1), EVqDataException);
  IVqMemPtr cut = CreateVqMemFrom(doc_bytes.data(), doc_bytes.size() - 100);
  EXPECT_THROW(CreateVqDataFromVqMem(cut, 0), EVqDataException);
  // Leaving nested documents packed must not put the error off until one of them is read: the cut
  // is reported by the load itself.
  EXPECT_THROW(CreateVqDataFromVqMem(cut, 0, nullptr, true, {"?"}), EVqDataException);
}

}  // namespace
}  // namespace vq
