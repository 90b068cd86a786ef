// The ZKV3 recording file at the byte level: the header, frame documents each followed by the
// events collected before it, and the events collected after the last frame in a closing
// document; the reader gives back equal documents and refuses malformed bytes by offset.
#include "client_library/export/zkv3_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem.h"
#include "data/vq_data.h"
#include "support/event_documents.h"
#include "support/tool_process.h"

namespace vq {
namespace {

// Builds the event from a document. The ID is a fresh GUID on each call, so two events of the same
// class can still be told apart, which the ID comparison after reading relies on.
IVqEventPtr Event(const std::string& class_name, TUTCTime time) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("EventID", CreateGUID());
  doc->WriteString("DetectorClassName", class_name);
  doc->WriteText("DetectorName", class_name + " 1");
  doc->WriteUTCTime("EventTime", time);
  doc->WriteVqData("EventInfo", testing::PlateEventInfo());
  return TVqEvent::Create(doc);
}

// The content depends only on the two arguments. The test can therefore call it once for the
// writer and again for the expected bytes and still compare them byte for byte.
IVqDataPtr FrameRecord(TUTCTime time, uint8_t fill) {
  IVqDataPtr doc = CreateVqData();
  IVqMemPtr bytes = CreateVqMem(64);
  std::memset(bytes->GetMemory(), fill, 64);
  doc->WriteVqMem("Frame", bytes);
  doc->WriteText("SiteName", "Site");
  doc->WriteText("CameraName", "Lobby");
  doc->WriteString("FrameType", "Image");
  doc->WriteBoolean("KeyFrame", true);
  doc->WriteUTCTime("ImageTime", time);
  return doc;
}

// Mirrors the list the writer stores with a frame: one child per event in the order given, each
// holding the saved event and, beside it, the detector class.
IVqDataPtr EventInfos(const std::vector<IVqEventPtr>& events) {
  IVqDataPtr infos = CreateVqData();
  for (const IVqEventPtr& e : events) {
    IVqDataPtr info = infos->AddVqData();
    info->WriteVqData("EventInfo", e->SaveToVqData());
    info->WriteString("DetectorClass", e->GetDetectorClassName());
  }
  return infos;
}

// Binary mode keeps line-end translation from changing the bytes. A file that cannot be opened
// gives an empty vector, not an error.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExportZKV3File, ByteLevelRoundTrip) {
  // The test does not create the "sub" folder itself, so opening the writer must work with it
  // absent.
  const std::string path = testing::ScratchPath("zkv3") + "/sub/clip.zkv3";
  const IVqEventPtr e1 = Event("AlarmDetectorLPR", 1000), e2 = Event("AlarmDetectorMotion", 1001),
                    late = Event("AlarmDetectorMotion", 5000);
  std::vector<uint8_t> expected;
  {
    // The scope ends the writer before the whole file is compared. The last event has no frame
    // after it and is expected in a document of its own at the end.
    TVqZKV3FileWriter writer(path, 640, 480, 15);
    writer.AddEvent(e1);
    writer.AddEvent(e2);
    writer.AddFrame(FrameRecord(2000, 1));
    writer.AddFrame(FrameRecord(2040, 2));
    writer.AddEvent(late);
    // Measured while the writer is still open, so the reported size has to match what a second
    // reader already finds on disk.
    EXPECT_EQ(static_cast<size_t>(writer.GetFileSize()), FileBytes(path).size());
  }
  IVqDataPtr header = CreateVqData();
  header->WriteInteger("Width", 640);
  header->WriteInteger("Height", 480);
  header->WriteInteger("PlayingFPS", 15);
  // The expected file is plain concatenation: header, first frame, second frame, closing document,
  // with no count or separator between them.
  header->AppendTo(expected);
  IVqDataPtr f1 = FrameRecord(2000, 1), f2 = FrameRecord(2040, 2), closing = CreateVqData();
  // Both early events came before the first frame, so that frame carries them in the order they
  // were added.
  f1->WriteVqData("EventInfos", EventInfos({e1, e2}));
  // A frame with no new events still carries an empty list; leaving the key out would change the
  // bytes.
  f2->WriteVqData("EventInfos", CreateVqData());
  closing->WriteVqData("EventInfos", EventInfos({late}));
  f1->AppendTo(expected);
  f2->AppendTo(expected);
  closing->AppendTo(expected);
  const std::vector<uint8_t> bytes = FileBytes(path);
  EXPECT_EQ(bytes, expected);

  const TVqZKV3Contents contents = ReadZKV3(bytes);
  EXPECT_EQ(contents.Header->ReadInteger("Width"), 640);
  EXPECT_EQ(contents.Header->ReadInteger("Height"), 480);
  EXPECT_EQ(contents.Header->ReadInteger("PlayingFPS"), 15);
  // Two frames plus the closing document, which the reader returns as the last entry of the same
  // list.
  ASSERT_EQ(contents.Frames.size(), 3u);
  EXPECT_EQ(contents.Frames[0]->SaveToBytes(), f1->SaveToBytes());
  EXPECT_EQ(contents.Frames[1]->SaveToBytes(), f2->SaveToBytes());
  IVqDataPtr infos = contents.Frames[0]->ReadVqData("EventInfos");
  ASSERT_EQ(infos->GetCount(), 2);
  EXPECT_EQ(infos->ReadVqData(0)->ReadString("DetectorClass"), "AlarmDetectorLPR");
  EXPECT_EQ(TVqEvent(infos->ReadVqData(1)->ReadVqData("EventInfo")).GetEventID(), e2->GetEventID());
  EXPECT_EQ(contents.Frames[2]->IndexOf("Frame"), -1) << "the closing document holds only the late events";

  // An export that ends before any frame: the header alone.
  {
    // Opens the same path again. Reading back zero frames shows that the earlier recording is
    // replaced and that no closing document is written when no events wait.
    TVqZKV3FileWriter empty(path, 320, 200, 15);
  }
  EXPECT_EQ(ReadZKV3(FileBytes(path)).Frames.size(), 0u);
  // Two steps up from the file lead past "sub" to the scratch folder, so both are removed.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path().parent_path());
}

TEST(ExportZKV3File, MalformedBytesAreRefusedByOffset) {
  IVqDataPtr header = CreateVqData();
  header->WriteInteger("Width", 1);
  header->WriteInteger("Height", 1);
  header->WriteInteger("PlayingFPS", 15);
  std::vector<uint8_t> bytes = header->SaveToBytes();
  // Taken before the frame is appended, so it is the offset at which the frame document starts.
  const size_t header_size = bytes.size();
  FrameRecord(1, 7)->AppendTo(bytes);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // A well-formed frame in first place still counts as no header. With three bytes cut from the
  // end, the offset reported is where the damaged document starts, not where the bytes run out.
  // Five bytes cut into the header itself, hence offset 0.
  const std::vector<Case> cases = {
      {{}, "ZKV3: no header"},
      {FrameRecord(1, 7)->SaveToBytes(), "ZKV3: no header"},
      {std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), "ZKV3: malformed document at byte " + std::to_string(header_size)},
      {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), "ZKV3: malformed document at byte 0"},
  };
  for (const Case& c : cases) {
    try {
      ReadZKV3(c.bytes);
      // Reached only when the reader accepts the bytes; without it a case that throws nothing
      // would pass silently.
      ADD_FAILURE() << c.message;
    } catch (const EVqDataException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // The same bytes uncut are accepted, so the refusals above come from the cuts and not from the
  // way the sample was built.
  EXPECT_EQ(ReadZKV3(bytes).Frames.size(), 1u);
}

}  // namespace
}  // namespace vq
