#include "core/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "core/threads/thread_pool.h"
#include "platform/os_thread.h"
#include "platform/process.h"

namespace vq {
namespace {

TEST(RuntimeTest, ProgramTypeAndVersionFallbacks) {
  SysUtilsInit(2);
  EXPECT_EQ(ProgramType(), 2);
  EXPECT_EQ(FileDescription(), "");  // no text of its own for type 2
  EXPECT_EQ(FileVersion(), "");
  SysUtilsInit(ptMobileGateway);
  EXPECT_EQ(FileDescription(), "Corvane Video System MobileGateway");
  SetProgramVersionInfo("Gateway", "1.2.3.4");
  SysUtilsInit(ptMobileGateway);
  EXPECT_EQ(FileDescription(), "Gateway");
  EXPECT_EQ(FileVersion(), "1.2.3.4");
  EXPECT_EQ(GetLangID(), 0);
}

TEST(RuntimeTest, FoldersFollowTheExecutable) {
  const std::string exe = platform::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(ProgramDir(), exe.substr(0, exe.rfind('/') + 1));
  SysUtilsInit(ptMobileGateway);
  EXPECT_EQ(ProgramUserAppDataDir().back(), '/');
}

int g_steps = 0;
void CountStep() { ++g_steps; }

TEST(RuntimeTest, DoneClosesTheLogAndRunsRegisteredSteps) {
  const auto dir = std::filesystem::temp_directory_path() / ("vq_runtime_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  SetProgramDataDirForTest(dir.string());
  SetProgramVersionInfo("Gateway", "9.8");
  SysUtilsInit(ptMobileGateway);
  AddSysUtilsDoneStep(&CountStep);
  TVqDebugLogSettings settings;
  settings.Enabled = true;
  settings.SubDir = "logs";
  StartDebugLog(settings);  // default name below the data folder
  EXPECT_EQ(settings.FileName, (dir / "logs" / "Debug.log").string());
  DebugPrint("working");
  SysUtilsDone();
  EXPECT_EQ(g_steps, 1);
  EXPECT_FALSE(IsDebugLogFileOpen());
  std::ifstream in(dir / "logs" / "Debug0.log", std::ios::binary);
  std::string first, last, line;
  std::getline(in, first);
  while (std::getline(in, line)) last = line;
  EXPECT_NE(first.find(" v9.8, Started at "), std::string::npos) << first;
  EXPECT_NE(last.find("; {DEBUG FILE CLOSED}\r"), std::string::npos) << last;
  std::filesystem::remove_all(dir);
}

// A program's last call leaves no runtime thread behind: the delayed-procedure thread is gone
// (with the call still waiting on it dropped) and no pool worker lives.
TEST(RuntimeTest, StopRuntimeThreadsEndsTheDelayedThreadAndThePool) {
  ASSERT_NE(DelayedProcessThread(), nullptr);
  DelayedProcessThread()->AddAnonymProc(3600 * 1000, [] {});
  std::promise<uint32_t> worker;
  TVqThreadPool::QueueWorkItem([&] { worker.set_value(platform::CurrentThreadId()); }, "RuntimeTest");
  const std::string task = "/proc/self/task/" + std::to_string(worker.get_future().get());
  StopRuntimeThreads();
  EXPECT_EQ(DelayedProcessThread(), nullptr);
  EXPECT_EQ(TVqThreadPool::GetThreadCount(), 0);
  // Joined, not only out of its loop: the worker's thread is gone from the process.
  EXPECT_FALSE(std::filesystem::exists(task)) << "a pool worker's thread still runs";
  EXPECT_THROW(TVqThreadPool::QueueWorkItem([] {}, "RuntimeTest"), EVqThreadPoolShutDown);
  TVqThreadPool::Reinitialize();
}

}  // namespace
}  // namespace vq
