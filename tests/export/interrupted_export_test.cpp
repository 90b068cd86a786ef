// Export files whose container is readable only once it is completed (an MP4's index comes
// last, for video and for sound): a process killed in the middle of writing one, or a close
// that cannot write the end, leaves no file under the export's name; a completed one has the
// name and reads in full. The killed and the failing writers run in a child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "export/audio_file_writer.h"
#include "export/mp4_writer.h"
#include "support/audio_packets.h"
#include "support/child_process.h"
#include "support/encoded_frames.h"
#include "support/tool_process.h"

namespace vq {
namespace {

constexpr TUTCTime kInterruptedStart = 1765800000000;
const TGUID kInterruptedSource = *TryStringToGUID("{A0D10000-0000-4000-8000-000000000071}");

// A writer and what it writes, piece by piece.
struct WriterCase {
  const char* name;
  int pieces;
  std::function<std::unique_ptr<TVqBaseAVWriter>(const std::string& file)> make;
  std::function<void(TVqBaseAVWriter& writer, int piece)> write;
  std::vector<std::string> probe_entries;  // what ffprobe shows of the completed file
  std::string want;
};

// The exit code of a child process running body, or -1.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());  // no destructor, no exit handler: as a killed process
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class InterruptedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::ScratchPath("interrupted_export");
    std::filesystem::create_directories(dir);
    clip = testing::EncodeClip(dir + "/clip", false, 320, 240, 50, 25, kInterruptedStart);
    ASSERT_EQ(clip.frames.size(), 50u);
    const testing::EncodedAudio tone = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000 * 2);
    const TVqAudioFormat format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
    for (size_t i = 0; i < tone.packets.size(); ++i) {
      IVqAudioFramePtr f = CreateAudioFrame(kInterruptedStart + static_cast<TUTCTime>(i) * 20,
                                            static_cast<TVqAudioFrameID>(i + 1), format, tone.packets[i].data(),
                                            tone.packets[i].size());
      if (i % 10 == 0) {
        lists.push_back(CreateAudioFrameList(f));
      } else {
        std::static_pointer_cast<IVqAudioFrameList>(lists.back())->AddFrame(f);
      }
    }
    ASSERT_EQ(lists.size(), 10u);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<WriterCase> Cases() {
    TVqExportSubDeviceData source;
    source.SubDeviceID = kInterruptedSource;
    source.Category = "AudioSource";
    source.DisplayName = "Door (Audio)";
    return {
        {"mp4 video", 50, [](const std::string& file) { return std::make_unique<TVqMp4Writer>(file, 25, 0); },
         [this](TVqBaseAVWriter& w, int i) {
           ASSERT_EQ(static_cast<TVqMp4Writer&>(w).AddFrame(clip.frames[static_cast<size_t>(i)], {}), erOk);
         },
         {"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets"},
         "h264,50"},
        {"mp4 sound", 10,
         [this, source](const std::string& file) {
           return std::make_unique<TVqMPAAudioFileCreator>(
               file, TVqExportSubDeviceDataArray{source},
               std::map<TGUID, IVqAudioFramesPtr>{{kInterruptedSource, lists.front()}}, false);
         },
         [this](TVqBaseAVWriter& w, int i) {
           ASSERT_EQ(static_cast<TVqMPAAudioFileCreator&>(w).AddAudioFrame(
                         kInterruptedSource, lists[static_cast<size_t>(i)], kInterruptedStart, kInterruptedStart + 60000),
                     erOk);
         },
         {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate"},
         "aac,8000"},
    };
  }

  std::string dir;
  testing::EncodedClip clip;
  std::vector<IVqAudioFramesPtr> lists;
};

TEST_F(InterruptedExport, AProcessKilledWhileWritingLeavesNoFileUnderTheExportsName) {
  for (const WriterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/killed.mp4";
    const int code = InChild([&] {
      TVqBaseAVWriter* writer = c.make(file).release();  // never closed
      for (int i = 0; i < c.pieces / 2; ++i) c.write(*writer, i);
      return ::testing::Test::HasFailure() ? 2 : 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(file)) << "a file cut short carries the export's name";
    std::filesystem::remove(file + ".part");
  }
}

TEST_F(InterruptedExport, ACompletedFileHasTheNameAndReadsInFull) {
  for (const WriterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/done.mp4";
    {
      std::unique_ptr<TVqBaseAVWriter> writer = c.make(file);
      for (int i = 0; i < c.pieces; ++i) c.write(*writer, i);
      EXPECT_TRUE(writer->Close());
      EXPECT_TRUE(writer->Close()) << "a second close gives the first answer";
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), c.probe_entries.begin(), c.probe_entries.end());
    args.insert(args.end(), {"-of", "csv=p=0", file});
    const testing::ProcessResult r = testing::RunProcess(testing::FindOnPath("ffprobe").value_or("ffprobe"), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.want);
    std::filesystem::remove(file);
  }
}

// The end of the file (the rest of the data, then the index) cannot be written: the file size
// limit is set at what is on disk. The close says so, and no file is left.
TEST_F(InterruptedExport, AFailedCloseIsReportedAndLeavesNoFile) {
  for (const WriterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/failed.mp4";
    const int code = InChild([&] {
      std::unique_ptr<TVqBaseAVWriter> writer = c.make(file);
      for (int i = 0; i < c.pieces; ++i) c.write(*writer, i);
      if (::testing::Test::HasFailure()) return 2;
      std::error_code ec;
      const auto on_disk = static_cast<rlim_t>(std::filesystem::file_size(file + ".part", ec));
      if (ec) return 3;
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{on_disk, on_disk};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
      return writer->Close() ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "1: the close was reported good";
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  }
}

}  // namespace
}  // namespace vq
