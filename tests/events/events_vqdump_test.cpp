// vqdump --event: an operator reads a saved event as the one line a phone's notification shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "data/vq_data.h"
#include "events/event.h"
#include "support/event_documents.h"

namespace vq {
namespace {

// Runs the command through the shell and returns its standard output. If the pipe cannot be
// opened, status is left untouched, so callers should set it to a failing value first.
std::string RunTool(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Closed only after reading to the end, so the tool is not cut off while writing. A tool ended
  // by a signal has no exit code and is reported as -1.
  const int raw = ::pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// "'<tool>' --event '<file>'", built by appending: a concatenation that starts from a literal
// trips GCC 12's restrict warning at -O2 and above.
std::string EventCommand(const std::filesystem::path& tool, const std::filesystem::path& file) {
  // The quotes keep a path with spaces together as one shell word.
  std::string command = "'";
  command += tool.string();
  command += "' --event '";
  command += file.string();
  command += "'";
  return command;
}

TEST(EventsVqDumpTest, PrintsASavedEventsReadableLine) {
  const std::filesystem::path tool = std::filesystem::path(VQ_BINARY_DIR) / "bin" / "vqdump";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build the vqdump target first: " << tool;
  // The process ID in the name keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vqdump_event_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto message = std::make_shared<TVqAlarmEventMessage>(3, 0x102801, etAlarm, ecNormal, detSignal);
  message->SetMessageText("Plate found");
  // Kept in a variable because the expected line contains it; the detector's ID is not checked.
  const TGUID site = CreateGUID();
  TVqEvent event(message, 13300000000000, CreateGUID(), "Gate camera", "AlarmDetectorLPR", TVqVersion(2, 0),
                 ctOnBoardCamera, true, ltOnBoard, site, TGUID{}, "", testing::PlateEventInfo());
  const auto saved = dir / "event.vqd";
  event.SaveToVqData()->SaveToFile(saved.string());

  int status = -1;
  const std::string line = RunTool(EventCommand(tool, saved), status);
  EXPECT_EQ(status, 0);
  // Only the end of the output is compared, so whatever the tool prints before the site ID is left
  // open.
  const std::string expected = GUIDToString(site) + " Gate camera [AlarmDetectorLPR]: Plate found (" +
                               testing::kPlateEventInfoText + ")\n";
  // Must stop the test on failure: with a shorter output the subtraction below would wrap around
  // and substr would throw.
  ASSERT_GE(line.size(), expected.size()) << line;
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << line;

  // A file that is no document must make the tool exit with 1. Its error output is discarded by
  // the shell redirection appended to the command.
  std::FILE* bad = std::fopen((dir / "bad.bin").c_str(), "wb");
  std::fputs("not a document", bad);
  std::fclose(bad);
  RunTool(EventCommand(tool, dir / "bad.bin") + " 2>/dev/null", status);
  EXPECT_EQ(status, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
