// The video exporter driven as the export driver drives it: frames with their key frames, a
// flush after every step, a new numbered file when the current one is full or its picture
// size changed. MP4 parts are read back with ffprobe and decoded with FFmpeg; ZKV3 parts with
// the reader.
#include "client_library/export/video_exporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "support/child_process.h"
#include "support/ffmpeg_packets.h"
#include "support/encoded_frames.h"
#include "support/export_options.h"
#include "support/tool_process.h"

namespace vq {
namespace {

// Each test encodes small H.264 clips with known times, feeds them to a TVqVideoExporterBase and
// reads the written files back to compare counts, sizes and times with the clip. Lobby supplies
// the camera whose detector and calibration the ZKV3 tests look up again. Options sets type,
// target and size limit, and Drive plays the frames through the exporter for the splitting tests,
// while the others call it step by step. The order is Initalize with the first frame of a file,
// then AddFrame and FlushExportingGroup, and Clear before any file is read. ProbeMp4 judges a
// finished MP4 from outside the library.
constexpr TUTCTime kVideoExporterStart = 1765800000000;

// The values here are expected results elsewhere: the ZKV3 tests look for the detector's GUID as a
// name inside "MotionInfos" and for Points 4 inside "Configs", so a change here must be made there
// too.
TVqExportCamera Lobby() {
  TVqExportCamera c;
  c.SiteID = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
  c.SiteName = "Site";
  c.CameraID = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");
  c.CameraName = "Lobby";
  c.DeviceClass = "Corvane";
  TVqExportDetector motion;
  motion.ID = *TryStringToGUID("{D3E70000-0000-4000-8000-000000000001}");
  motion.ClassName = "AlarmDetectorMotion";
  motion.DisplayName = "Motion 1";
  motion.Data = CreateVqData();
  motion.Data->WriteString("Class", "AlarmDetectorMotion");
  c.Detectors.push_back(motion);
  c.Calibration = CreateVqData();
  c.Calibration->WriteInteger("Points", 4);
  return c;
}

// The export range is one hour, far longer than any clip here, so no frame falls past its end. The
// limit is in MiB; the tests that want no split by size pass 0.
TVqExportVideoOptions Options(TVqExportType type, const std::string& target, uint32_t limit_mib) {
  TVqExportVideoOptions o = testing::ExportOptions(type, target, kVideoExporterStart, kVideoExporterStart + 3600000, 25);
  o.FileSizeLimit = limit_mib;
  return o;
}

// What the export driver does with each played frame: the first frame of a file through
// Initalize, the others through AddFrame, a flush per step, and when the exporter says the
// current file is done, the next numbered file, played on from its export start. The names of
// the files written, in order.
std::vector<std::string> Drive(TVqVideoExporterBase& exporter, const std::vector<IVqVideoFramePtr>& frames) {
  // The list starts with the plain target name, and every later entry comes from StartNextFile.
  // The last entry may name a file that was never made, when no frame followed the split.
  std::vector<std::string> files{exporter.GetOptions().SaveTarget};
  bool first = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    const IVqVideoFramePtr& f = frames[i];
    // A key frame is its own key frame; any other frame brings the one its group starts with,
    // which a new file needs before it can begin.
    const IVqVideoFramePtr key = f->GetIsKeyFrame() ? f : f->GetKeyFrame();
    const TVqExportResult r =
        first ? exporter.Initalize(f, key) : exporter.AddFrame(f, key, f->GetImageTime(), false);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void. A refused frame is reported by its time and the run goes on.
    EXPECT_EQ(r, erOk) << f->GetImageTime();
    first = false;
    EXPECT_EQ(exporter.FlushExportingGroup(), erOk);
    if (exporter.ExceedFileLimit()) {
      files.push_back(exporter.StartNextFile(f->GetImageTime()));
      first = true;
      // Read after StartNextFile, which moves the export start to where the new file begins; the
      // value from before the call would send the loop back to the first frame.
      const TUTCTime from = exporter.GetOptions().ExportStart;
      while (i > 0 && frames[i]->GetImageTime() >= from) --i;  // located back to the export start
    }
  }
  // Finishes the last file; the callers open the files as soon as this function returns.
  exporter.Clear();
  return files;
}

// The packet count is -1 when ffprobe gave none, so a file that cannot be read never looks like
// one with 0 packets.
struct ProbeResult {
  std::string codec, size;
  int packets = 0;
  std::string decode_errors;
};
// Reads ffprobe's single csv line field by field, for example "h264,320,240,50", then lets FFmpeg
// decode the whole file into the null output. Messages on the error output count as decode errors
// even when FFmpeg exits with 0.
ProbeResult ProbeMp4(const std::string& file) {
  ProbeResult p;
  const testing::ProcessResult r = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
       "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", file});
  std::istringstream in(r.out);
  std::string w, h, n;
  std::getline(in, p.codec, ',');
  std::getline(in, w, ',');
  std::getline(in, h, ',');
  std::getline(in, n);
  p.size = w + "x" + h;
  // std::stoi throws on an empty string, so a failed probe becomes -1. That fails the whole-group
  // check as well, since -1 % 25 is -1 and not 0.
  p.packets = n.empty() ? -1 : std::stoi(n);
  const testing::ProcessResult d = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                       {"-v", "error", "-i", file, "-f", "null", "-"});
  p.decode_errors = d.exit_code == 0 ? d.err : "exit " + std::to_string(d.exit_code) + " " + d.err;
  return p;
}

class ExportVideoExporter : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::ScratchPath("export"); }
  // remove_all accepts a path that does not exist, so a test that writes no file needs no special
  // case.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(ExportVideoExporter, FileNamesOfPartsAndPictures) {
  TVqExportVideoOptions o;
  o.SetOriginalSaveTarget("/srv/export/clip.mp4");
  EXPECT_EQ(o.FileCount, 1);
  o.CounterStart = 7;
  EXPECT_EQ(o.GetNextFileName(), "/srv/export/clip_007.mp4");
  // Taking a name uses up its number: 7 went into the name and the counter stands at 8 for the
  // next part.
  EXPECT_EQ(o.CounterStart, 8);
  o.CounterStart = 1234;
  // Three digits are the least width, not the greatest; a longer number is written out in full and
  // not cut.
  EXPECT_EQ(o.GetNextFileName(), "/srv/export/clip_1234.mp4");
  o.SetOriginalSaveTarget("/srv/ex.port/clip");
  o.CounterStart = 2;
  EXPECT_EQ(o.GetNextFileName(), "/srv/ex.port/clip_002") << "a dot in a folder is no extension";
  o.ExportType = etFrames;
  // For single pictures the save target is a folder, and the name is the counter filled to twelve
  // digits plus the export format as extension.
  o.SaveTarget = "/srv/pics";
  o.CounterStart = 5;
  o.ExportFormat = ".jpg";
  EXPECT_EQ(o.GetFileName(), "/srv/pics/000000000005.jpg");
  EXPECT_EQ(TVqExportVideoOptions::CreateCountedFileName(5, 2), "005");
  EXPECT_EQ(TVqExportVideoOptions::CreateCountedFileName(123456789012345, 11), "123456789012345");
  // The limit in bytes is 64-bit: 4096 MiB and more do not wrap.
  o.FileSizeLimit = 4096;
  // 4096 * 1048576 is 2^32, which would come out as 0 in 32 bits; 5000 MiB would come out as
  // 947912704.
  EXPECT_EQ(o.FileSizeLimitBytes(), 4294967296ull);
  o.FileSizeLimit = 5000;
  EXPECT_EQ(o.FileSizeLimitBytes(), 5242880000ull);
}

TEST_F(ExportVideoExporter, Mp4SizeLimitSplitsIntoNumberedPartsThatEachPlay) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_lossless", false, 320, 240, 100, 25, kVideoExporterStart, 25, 0);
  ASSERT_EQ(clip.frames.size(), 100u);
  // The clip is made under a path beside dir, not inside it, so TearDown would not clear it away.
  // The frames are already in memory.
  std::filesystem::remove(clip.raw_path);
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/clip.mp4", 1), false);
  const std::vector<std::string> files = Drive(exporter, clip.frames);
  ASSERT_GE(files.size(), 3u) << "the lossless clip is several MiB";
  // 100 frames make four groups of 25, so at most four parts hold frames, and a fifth name may
  // have been handed out after the last one.
  ASSERT_LE(files.size(), 5u) << "parts end at key frames, every 25 frames";
  int packets = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string want = i == 0 ? dir + "/clip.mp4" : dir + "/clip_" + TVqExportVideoOptions::CreateCountedFileName(static_cast<int64_t>(i), 2) + ".mp4";
    EXPECT_EQ(files[i], want);
    if (!std::filesystem::exists(files[i])) continue;  // the last part may have had no frame
    const ProbeResult p = ProbeMp4(files[i]);
    EXPECT_EQ(p.codec, "h264") << files[i];
    EXPECT_EQ(p.size, "320x240") << files[i];
    EXPECT_EQ(p.decode_errors, "") << files[i];
    EXPECT_EQ(p.packets % 25, i + 1 < files.size() ? 0 : 100 % 25) << "whole groups: " << files[i];
    if (i + 1 < files.size()) {
      // The limit is a threshold and not a ceiling: a part ends only after it has reached 1 MiB,
      // and then at a group boundary, so finished parts are at least that large.
      EXPECT_GE(std::filesystem::file_size(files[i]), 1048576u) << files[i];
    }
    packets += p.packets;
  }
  EXPECT_EQ(packets, 100) << "every frame once";
}

// An AVI export of the system's own frame records: each part's samples read back as the
// records of whole groups, the first a key frame carrying the file's "Configs".
TEST_F(ExportVideoExporter, AviSizeLimitSplitsIntoNumberedPartsOfRecords) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_lossless", false, 320, 240, 100, 25, kVideoExporterStart, 25, 0);
  ASSERT_EQ(clip.frames.size(), 100u);
  std::filesystem::remove(clip.raw_path);
  // The last argument is true here, unlike in the MP4 tests. With false the exporter refuses this
  // type for such frames, as AFirstFrameWithoutKeyFrameFails shows.
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etVideo, dir + "/clip.avi", 1), true);
  const std::vector<std::string> files = Drive(exporter, clip.frames);
  ASSERT_GE(files.size(), 3u) << "the lossless clip is several MiB";
  ASSERT_LE(files.size(), 5u) << "parts end at key frames, every 25 frames";
  std::vector<TUTCTime> times;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string want = i == 0 ? dir + "/clip.avi" : dir + "/clip_" + TVqExportVideoOptions::CreateCountedFileName(static_cast<int64_t>(i), 2) + ".avi";
    EXPECT_EQ(files[i], want);
    if (!std::filesystem::exists(files[i])) continue;  // the last part may have had no frame
    const std::vector<testing::StreamPacket> packets = testing::ReadStreamPackets(files[i]);
    ASSERT_FALSE(packets.empty()) << files[i];
    for (size_t k = 0; k < packets.size(); ++k) {
      const std::vector<uint8_t>& b = packets[k].bytes;
      // Keeps the b.size() - 8 below from wrapping around, and makes sure some record bytes follow
      // the 8 bytes in front.
      ASSERT_GT(b.size(), 8u);
      // The flags are bytes 4 to 7, lowest byte first. The top byte is cast before the shift
      // because a value of 128 or more shifted by 24 does not fit a signed int.
      const uint32_t flags = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
      IVqDataPtr record = CreateVqDataFromBytes(std::span<const uint8_t>(b.data() + 8, b.size() - 8));
      EXPECT_EQ(flags, record->ReadBoolean("KeyFrame") ? 16u : 0u);
      EXPECT_EQ(record->Exists("Configs"), k == 0) << files[i] << " " << k;
      if (k == 0) {
        EXPECT_TRUE(record->ReadBoolean("KeyFrame")) << "every part begins with a key frame";
      }
      times.push_back(record->ReadUTCTime("ImageTime"));
    }
    EXPECT_EQ(packets.size() % 25, i + 1 < files.size() ? 0u : 100u % 25) << "whole groups: " << files[i];
    if (i + 1 < files.size()) {
      EXPECT_GE(std::filesystem::file_size(files[i]), 1048576u) << files[i];
    }
  }
  ASSERT_EQ(times.size(), 100u) << "every frame once";
  // Comparing the times in order across all parts also catches a frame that was lost at one split
  // while another was written twice, which the count of 100 alone would miss.
  for (size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], clip.frames[k]->GetImageTime());
}

TEST_F(ExportVideoExporter, AResolutionChangeStartsTheNextFileWithoutASizeLimit) {
  testing::EncodedClip big = testing::EncodeClip(dir + "_big", false, 320, 240, 50, 25, kVideoExporterStart);
  // Starts 2000 ms later, exactly where the 50 frames of 40 ms of the first clip end, so the
  // joined list has neither a gap nor a repeated time.
  testing::EncodedClip small = testing::EncodeClip(dir + "_small", false, 160, 120, 50, 25, kVideoExporterStart + 2000);
  ASSERT_EQ(big.frames.size(), 50u);
  ASSERT_EQ(small.frames.size(), 50u);
  std::filesystem::remove(big.raw_path);
  std::filesystem::remove(small.raw_path);
  std::vector<IVqVideoFramePtr> frames = big.frames;
  frames.insert(frames.end(), small.frames.begin(), small.frames.end());
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/clip.mp4", 0), false);
  const std::vector<std::string> files = Drive(exporter, frames);
  // Must be fatal, because files[1] is read right after it.
  ASSERT_EQ(files.size(), 2u);
  const ProbeResult first = ProbeMp4(files[0]), second = ProbeMp4(files[1]);
  EXPECT_EQ(first.size, "320x240");
  EXPECT_EQ(first.packets, 50);
  EXPECT_EQ(second.size, "160x120");
  EXPECT_EQ(second.packets, 50);
  EXPECT_EQ(first.decode_errors + second.decode_errors, "");
}

TEST_F(ExportVideoExporter, AResolutionChangeIsReportedAndTheFrameNotWritten) {
  testing::EncodedClip big = testing::EncodeClip(dir + "_big", false, 320, 240, 2, 25, kVideoExporterStart);
  testing::EncodedClip small = testing::EncodeClip(dir + "_small", false, 160, 120, 1, 25, kVideoExporterStart + 80);
  std::filesystem::remove(big.raw_path);
  std::filesystem::remove(small.raw_path);
  // The size change has to end the file both with a limit that is far from reached (5 MiB) and
  // with none (0).
  for (uint32_t limit : {5u, 0u}) {
    TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/c" + std::to_string(limit) + ".mp4", limit), false);
    ASSERT_EQ(exporter.Initalize(big.frames[0], big.frames[0]), erOk);
    EXPECT_EQ(exporter.FlushExportingGroup(), erOk);
    EXPECT_FALSE(exporter.ExceedFileLimit());
    // The result is erOk although the frame is not written. The caller learns of the change only
    // from FormatChanged and ExceedFileLimit, which is why Drive asks after every step.
    EXPECT_EQ(exporter.AddFrame(small.frames[0], small.frames[0], kVideoExporterStart + 80, false), erOk);
    EXPECT_TRUE(exporter.FormatChanged()) << limit;
    EXPECT_TRUE(exporter.ExceedFileLimit()) << limit;
    // Later frames of the old size are not written into this file either.
    EXPECT_EQ(exporter.AddFrame(big.frames[1], big.frames[0], kVideoExporterStart + 40, false), erOk);
    EXPECT_EQ(exporter.FlushExportingGroup(), erOk);
    // Only the first frame counts, less its 16-byte header, which does not go into an MP4. Neither
    // the small frame nor the later one of the old size has added anything.
    EXPECT_EQ(exporter.GetCurrentFileSize(), static_cast<int64_t>(big.frames[0]->GetFrame()->GetSize()) - 16);
  }
}

TEST_F(ExportVideoExporter, ZKV3RecordsCarryTheirDecodeChainConfigsOnceAndEvents) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_zkv", false, 320, 240, 30, 25, kVideoExporterStart);
  ASSERT_EQ(clip.frames.size(), 30u);
  std::filesystem::remove(clip.raw_path);
  // The span begins at the fourth frame of a group: K, R1, R2 decode it.
  std::vector<IVqVideoFramePtr> span(clip.frames.begin() + 3, clip.frames.end());
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etZKV, dir + "/clip.zkv3", 1), false);
  IVqDataPtr event_doc = CreateVqData();
  event_doc->WriteString("DetectorClassName", "AlarmDetectorMotion");
  event_doc->WriteUTCTime("EventTime", kVideoExporterStart + 500);
  // Frame 3 is not a key frame, so the exporter gets the key frame of its group along with it and
  // can collect frames 0 to 2, which are needed to decode it.
  ASSERT_EQ(exporter.Initalize(span[0], clip.frames[0]), erOk);
  // Added after Initalize and before the first AddFrame. The record of the first frame is already
  // built by then, so the event lands in the second one, as the last two checks confirm.
  exporter.AddEvent(TVqEvent::Create(event_doc));
  for (size_t i = 1; i < span.size(); ++i) {
    ASSERT_EQ(exporter.AddFrame(span[i], span[i]->GetIsKeyFrame() ? span[i] : span[i]->GetKeyFrame(),
                                span[i]->GetImageTime(), false),
              erOk);
    ASSERT_EQ(exporter.FlushExportingGroup(), erOk);
  }
  EXPECT_FALSE(exporter.ExceedFileLimit()) << "a ZKV3 export is one file";
  EXPECT_EQ(exporter.GetOptions().Fps, 15);
  exporter.Clear();
  std::ifstream in(dir + "/clip.zkv3", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const TVqZKV3Contents zkv = ReadZKV3(bytes);
  EXPECT_EQ(zkv.Header->ReadInteger("Width"), 320);
  EXPECT_EQ(zkv.Header->ReadInteger("Height"), 240);
  EXPECT_EQ(zkv.Header->ReadInteger("PlayingFPS"), 15);
  // 30 - 3 = 27 records. The three frames needed for decoding are nested in the first record and
  // do not count as frames of their own.
  ASSERT_EQ(zkv.Frames.size(), span.size());
  const IVqDataPtr first = zkv.Frames[0];
  EXPECT_EQ(first->ReadUTCTime("ImageTime"), span[0]->GetImageTime());
  const IVqDataPtr chain = first->ReadVqData("FramesForDecode");
  ASSERT_EQ(chain->GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain->ReadVqData(i)->ReadUTCTime("ImageTime"), clip.frames[static_cast<size_t>(i)]->GetImageTime());
  // "Configs" goes into the first record built for the file: the key frame nested first.
  EXPECT_GE(chain->ReadVqData(0)->IndexOf("Configs"), 0);
  EXPECT_EQ(first->IndexOf("Configs"), -1);
  EXPECT_EQ(chain->ReadVqData(0)->ReadVqData("Configs")->ReadVqData("Calibration")->ReadInteger("Points"), 4);
  // The detector from Lobby is listed under its GUID even though these frames bring no motion for
  // it; "Empty" marks that.
  EXPECT_EQ(chain->ReadVqData(0)->ReadVqData("MotionInfos")->ReadVqData("{D3E70000-0000-4000-8000-000000000001}")->ReadBoolean("Empty"), true);
  for (size_t i = 1; i < zkv.Frames.size(); ++i) {
    EXPECT_EQ(zkv.Frames[i]->IndexOf("Configs"), -1) << i;
    EXPECT_EQ(zkv.Frames[i]->ReadUTCTime("ImageTime"), span[i]->GetImageTime()) << i;
    // A ZKV3 record keeps the whole frame with its 16-byte header, unlike the MP4 sizes, where the
    // header is taken off.
    EXPECT_EQ(zkv.Frames[i]->ReadVqMem("Frame")->GetSize(), span[i]->GetFrame()->GetSize()) << i;
  }
  // The event went into the record after it.
  EXPECT_EQ(zkv.Frames[0]->ReadVqData("EventInfos")->GetCount(), 0);
  EXPECT_EQ(zkv.Frames[1]->ReadVqData("EventInfos")->GetCount(), 1);
}

// The camera's client-side motion information goes into the first record of a file with the
// object's class and an empty name, for the detectors that have an object only.
TEST_F(ExportVideoExporter, ClientMotionInfosGoIntoTheFirstRecord) {
  // Has no content on purpose: the test needs only a pointer that is not null, as the written
  // fields come from the class name and the metadata document.
  struct ClientMotion : IVqMotionInfo {};
  testing::EncodedClip clip = testing::EncodeClip(dir + "_client", false, 160, 120, 3, 25, kVideoExporterStart);
  std::filesystem::remove(clip.raw_path);
  TVqExportCamera camera = Lobby();
  const TGUID with_object = *TryStringToGUID("{C11E0000-0000-4000-8000-000000000001}");
  const TGUID without_object = *TryStringToGUID("{C11E0000-0000-4000-8000-000000000002}");
  IVqDataPtr metadata = CreateVqData();
  metadata->WriteInteger("Cells", 12);
  camera.ClientMotionInfos.push_back({with_object, std::make_shared<ClientMotion>(), "ClientMotionGrid", metadata});
  // Same class name and same metadata as the entry above, so the null object is the only thing
  // that can keep this one out of the file.
  camera.ClientMotionInfos.push_back({without_object, nullptr, "ClientMotionGrid", metadata});
  TVqVideoExporterBase exporter(camera, {}, Options(etZKV, dir + "/client.zkv3", 0), false);
  ASSERT_EQ(exporter.Initalize(clip.frames[0], clip.frames[0]), erOk);
  for (size_t i = 1; i < clip.frames.size(); ++i) {
    ASSERT_EQ(exporter.AddFrame(clip.frames[i], clip.frames[0], clip.frames[i]->GetImageTime(), false), erOk);
    ASSERT_EQ(exporter.FlushExportingGroup(), erOk);
  }
  exporter.Clear();
  std::ifstream in(dir + "/client.zkv3", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const TVqZKV3Contents zkv = ReadZKV3(bytes);
  ASSERT_EQ(zkv.Frames.size(), 3u);
  // The export begins on a key frame, so there is no nested decode chain and the information sits
  // directly in the first record; in the test above it is in the nested key frame.
  const IVqDataPtr infos = zkv.Frames[0]->ReadVqData("MotionInfos");
  ASSERT_TRUE(infos->Exists(GUIDToName(with_object)));
  const IVqDataPtr client = infos->ReadVqData(GUIDToName(with_object));
  EXPECT_EQ(client->ReadString("Class"), "ClientMotionGrid");
  EXPECT_EQ(client->ReadText("DisplayName"), "");
  EXPECT_EQ(client->ReadInteger("Cells"), 12);
  EXPECT_FALSE(infos->Exists(GUIDToName(without_object))) << "no motion-information object";
  EXPECT_TRUE(infos->Exists("{D3E70000-0000-4000-8000-000000000001}")) << "the site's detectors stay";
  // Both camera entries share this document, so "Class" has to be written into a copy; otherwise
  // it would show up here.
  EXPECT_EQ(metadata->IndexOf("Class"), -1) << "the camera's document is not changed";
  for (size_t i = 1; i < zkv.Frames.size(); ++i) {
    EXPECT_FALSE(zkv.Frames[i]->ReadVqData("MotionInfos")->Exists(GUIDToName(with_object))) << i;
  }
}

TEST_F(ExportVideoExporter, AFirstFrameWithoutKeyFrameFails) {
  testing::EncodedClip clip = testing::EncodeClip(dir + "_nokey", false, 160, 120, 2, 25, kVideoExporterStart);
  std::filesystem::remove(clip.raw_path);
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/clip.mp4", 0), false);
  // Frame 1 depends on the key frame before it, and with null in its place nothing could decode
  // the start of the file. The refusal must come before a file is created.
  EXPECT_EQ(exporter.Initalize(clip.frames[1], nullptr), erFail);
  EXPECT_FALSE(std::filesystem::exists(dir + "/clip.mp4"));
  TVqVideoExporterBase avi(Lobby(), {}, Options(etVideo, dir + "/clip.avi", 0), false);
  // Here the frame is a proper key frame, so the refusal comes from the type together with the
  // false argument and not from a missing key frame.
  EXPECT_EQ(avi.Initalize(clip.frames[0], clip.frames[0]), erFail) << "AVI with a foreign codec";
  EXPECT_FALSE(std::filesystem::exists(dir + "/clip.avi"));
}

}  // namespace
}  // namespace vq
