// Export files whose container is readable only once it is completed (an MP4's index comes
// last, for video and for sound): a process killed in the middle of writing one, or a close
// that cannot write the end, leaves no file under the export's name; a completed one has the
// name and reads in full. The killed and the failing writers run in a child process: this
// program again, running only InterruptedExportChild.Write.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_library/export/audio_file_writer.h"
#include "client_library/export/mp4_writer.h"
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
  // The writer of the file before anything came to write (its file not made yet).
  std::function<std::unique_ptr<TVqBaseAVWriter>(const std::string& file)> make_idle;
  std::function<void(TVqBaseAVWriter& writer, int piece)> write;
  std::vector<std::string> probe_entries;  // what ffprobe shows of the completed file
  std::string want;
};

class InterruptedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child's material goes into its parent's folder, which the parent removes.
    const char* child_file = std::getenv("VQ_INTERRUPTED_FILE");
    dir = child_file ? std::filesystem::path(child_file).parent_path().append("child").string()
                     : testing::ScratchPath("interrupted_export");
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
         [](const std::string& file) { return std::make_unique<TVqMp4Writer>(file, 25, 0); },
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
         [source](const std::string& file) {
           return std::make_unique<TVqMPAAudioFileCreator>(file, TVqExportSubDeviceDataArray{source},
                                                           std::map<TGUID, IVqAudioFramesPtr>{}, false);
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

  // Runs InterruptedExportChild.Write in a child process: mode "kill" or "fail" on the writer
  // case of that index, writing to file. Its exit code (128 + N for signal N), or -1.
  static int RunChild(const std::string& mode, size_t index, const std::string& file) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing::ProcessOptions options;
    options.env = {{"VQ_INTERRUPTED_MODE", mode}, {"VQ_INTERRUPTED_CASE", std::to_string(index)},
                   {"VQ_INTERRUPTED_FILE", file}};
    testing::ChildProcess child(self, {"--gtest_filter=InterruptedExportChild.Write"}, options);
    const std::optional<int> code = child.Wait(std::chrono::seconds(60));
    if (code && *code != 0 && *code != 128 + SIGKILL) ADD_FAILURE() << child.Stdout() << child.Stderr();
    return code.value_or(-1);
  }

  std::string dir;
  testing::EncodedClip clip;
  std::vector<IVqAudioFramesPtr> lists;
};

class InterruptedExportChild : public InterruptedExport {};

// The child half. "kill": the writer writes half of its case and the process is killed.
// "fail": it writes all, the file size limit is set at what is on disk, so the end of the file
// (the rest of the data, then the index) cannot be written, and the close must say so.
TEST_F(InterruptedExportChild, Write) {
  const char* mode = std::getenv("VQ_INTERRUPTED_MODE");
  const char* index = std::getenv("VQ_INTERRUPTED_CASE");
  const char* file = std::getenv("VQ_INTERRUPTED_FILE");
  if (!mode || !index || !file) GTEST_SKIP() << "runs only inside the interrupted-export tests";
  const WriterCase c = Cases().at(static_cast<size_t>(std::atoi(index)));
  std::unique_ptr<TVqBaseAVWriter> writer = c.make(file);
  if (std::string(mode) == "kill") {
    for (int i = 0; i < c.pieces / 2; ++i) c.write(*writer, i);
    ASSERT_FALSE(HasFailure());
    std::raise(SIGKILL);
  }
  for (int i = 0; i < c.pieces; ++i) c.write(*writer, i);
  const auto on_disk = static_cast<rlim_t>(std::filesystem::file_size(std::string(file) + ".part"));
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{on_disk, on_disk};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(writer->Close()) << "the close was reported good";
}

TEST_F(InterruptedExport, AProcessKilledWhileWritingLeavesNoFileUnderTheExportsName) {
  const std::vector<WriterCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = dir + "/killed.mp4";
    ASSERT_EQ(RunChild("kill", i, file), 128 + SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(file + ".part")) << "the child wrote nothing";
    EXPECT_FALSE(std::filesystem::exists(file)) << "a file cut short carries the export's name";
    std::filesystem::remove(file + ".part");
  }
}

// The killed run's part goes as soon as the export of the same file starts again, whether or
// not the new run comes to write anything.
TEST_F(InterruptedExport, AnExportStartedAgainRemovesThePartItsKilledRunLeft) {
  const std::vector<WriterCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = dir + "/again.mp4";
    ASSERT_EQ(RunChild("kill", i, file), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(file + ".part"));
    {
      const std::unique_ptr<TVqBaseAVWriter> again = cases[i].make_idle(file);
      EXPECT_FALSE(std::filesystem::exists(file + ".part")) << "the killed run's part is still there";
      EXPECT_TRUE(again->Close());
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    EXPECT_FALSE(std::filesystem::exists(file));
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

// The end of the file cannot be written: the close says so (in the child), and no file is left.
TEST_F(InterruptedExport, AFailedCloseIsReportedAndLeavesNoFile) {
  const std::vector<WriterCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = dir + "/failed.mp4";
    EXPECT_EQ(RunChild("fail", i, file), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  }
}

}  // namespace
}  // namespace vq
