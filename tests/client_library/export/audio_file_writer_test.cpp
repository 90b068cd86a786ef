// Audio-only exports through the exporter: a WAV file keeps G.711 A-law as it is and turns
// G.726 into PCM 16-bit; an MP4 (AAC) file transcodes mu-law; a list delivered twice is
// written once; an export in which no sound was written leaves no file.
#include "client_library/export/audio_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client_library/export/video_exporter.h"
#include "support/audio_packets.h"
#include "support/child_process.h"
#include "support/tool_process.h"

namespace vq {
namespace {

constexpr TUTCTime kStart = 13441775280000;

// Lists of 10 frames of 20 ms of the codec's tone, `seconds` long.
std::vector<IVqAudioFramesPtr> Lists(AVCodecID codec, TVqAudioCodec ours, int bit_rate, int seconds) {
  const testing::EncodedAudio enc = testing::EncodeTone(codec, 8000, bit_rate, 8000 * seconds);
  const TVqAudioFormat format = TVqAudioFormat::Create(ours, 8000, bit_rate > 0 ? bit_rate : 64000);
  std::vector<IVqAudioFramesPtr> lists;
  for (size_t i = 0; i < enc.packets.size(); ++i) {
    IVqAudioFramePtr f = CreateAudioFrame(kStart + static_cast<TUTCTime>(i) * 20, static_cast<TVqAudioFrameID>(i + 1),
                                          format, enc.packets[i].data(), enc.packets[i].size());
    if (i % 10 == 0) {
      lists.push_back(CreateAudioFrameList(f));
    } else {
      std::static_pointer_cast<IVqAudioFrameList>(lists.back())->AddFrame(f);
    }
  }
  return lists;
}

// "codec_name,sample_rate,duration" of the first audio stream, and the decode's errors.
std::pair<std::string, std::string> Probe(const std::string& file) {
  const testing::ProcessResult p = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,duration", "-of",
       "csv=p=0", file});
  const testing::ProcessResult d = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                       {"-v", "error", "-i", file, "-f", "null", "-"});
  std::string line = p.out.substr(0, p.out.find('\n'));
  return {line, d.exit_code == 0 ? d.err : "exit " + std::to_string(d.exit_code) + " " + d.err};
}

class ExportAudioFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::ScratchPath("audio_files"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The export driver's audio-only run: the first list of the source collected, the file made,
  // then every list played from the start.
  void Export(TVqExportType type, const std::string& file, const std::vector<IVqAudioFramesPtr>& lists,
              bool deliver_twice = false) {
    TVqExportVideoOptions o;
    o.ExportType = type;
    o.SetSaveTarget(file);
    o.ExportStart = kStart;
    o.ExportEnd = kStart + 3600000;
    TVqVideoExporterBase exporter(TVqExportCamera{}, {Source()}, o, false);
    exporter.AddAudioFrame(kSource, lists.front());
    exporter.AudioInitSegmentsFilled();
    for (const IVqAudioFramesPtr& l : lists) {
      exporter.AddAudioFrame(kSource, l);
      if (deliver_twice) exporter.AddAudioFrame(kSource, l);
    }
    EXPECT_TRUE(exporter.DataReceived() || lists.empty());
  }
  static TVqExportSubDeviceData Source() {
    TVqExportSubDeviceData d;
    d.SubDeviceID = kSource;
    d.Category = "AudioSource";
    d.DisplayName = "Door (Audio)";
    return d;
  }
  static inline const TGUID kSource = *TryStringToGUID("{A0D10000-0000-4000-8000-000000000001}");
  std::string dir;
};

TEST_F(ExportAudioFiles, WavKeepsG711AndTurnsG726IntoPcm) {
  Export(etWAV, dir + "/alaw.wav", Lists(AV_CODEC_ID_PCM_ALAW, TVqAudioCodec::acG711_PCMA, 0, 2), true);
  const auto alaw = Probe(dir + "/alaw.wav");
  EXPECT_EQ(alaw.first.substr(0, 14), "pcm_alaw,8000,") << alaw.first;
  EXPECT_EQ(alaw.second, "");
  // Delivered twice, written once: 2 s of 8000 one-byte samples after the header.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(dir + "/alaw.wav")), 16000.0 + 100, 100);

  Export(etWAV, dir + "/g726.wav", Lists(AV_CODEC_ID_ADPCM_G726, TVqAudioCodec::acG726_32_ADPCM, 32000, 2));
  const auto g726 = Probe(dir + "/g726.wav");
  EXPECT_EQ(g726.first.substr(0, 15), "pcm_s16le,8000,") << g726.first;
  EXPECT_EQ(g726.second, "");
}

TEST_F(ExportAudioFiles, MpaTranscodesToAacAndAnEmptyExportLeavesNoFile) {
  Export(etMPA, dir + "/mulaw.mp4", Lists(AV_CODEC_ID_PCM_MULAW, TVqAudioCodec::acG711_PCMU, 0, 3));
  const auto aac = Probe(dir + "/mulaw.mp4");
  EXPECT_EQ(aac.first.substr(0, 9), "aac,8000,") << aac.first;
  EXPECT_NEAR(std::stod(aac.first.substr(9)), 3.0, 0.3) << aac.first;
  EXPECT_EQ(aac.second, "");

  // Lists outside the export's span write nothing: the file goes again.
  {
    TVqExportVideoOptions o;
    o.ExportType = etMPA;
    o.SetSaveTarget(dir + "/none.mp4");
    o.ExportStart = kStart + 7200000;
    o.ExportEnd = kStart + 7300000;
    TVqVideoExporterBase exporter(TVqExportCamera{}, {Source()}, o, false);
    const auto lists = Lists(AV_CODEC_ID_PCM_MULAW, TVqAudioCodec::acG711_PCMU, 0, 1);
    exporter.AddAudioFrame(kSource, lists.front());
    exporter.AudioInitSegmentsFilled();
    EXPECT_TRUE(std::filesystem::exists(dir + "/none.mp4.part")) << "the file is written until it is complete";
    for (const IVqAudioFramesPtr& l : lists) exporter.AddAudioFrame(kSource, l);
    EXPECT_FALSE(exporter.DataReceived());
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.mp4.part"));
}

}  // namespace
}  // namespace vq
