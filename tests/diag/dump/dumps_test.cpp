// Exception dumps: where they go and the line that says so (or that they are off), names within
// one second, the encrypted document with its six items, the fatal-error handler's limits.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/debug_log.h"
#include "core/mem.h"
#include "core/runtime.h"
#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "diag/dump/exception_dump.h"
#include "support/log_capture.h"

namespace vq {
namespace {

class Dumps : public ::testing::Test {
 protected:
  static std::string KeysDir() { return ::testing::TempDir() + "vq_dumps_keys_" + std::to_string(::getpid()); }
  static void TearDownTestSuite() { std::filesystem::remove_all(KeysDir()); }
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vq_dumps_" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(dir_);
    SetProgramDataDirForTest(dir_);
    SetKeysFolder(KeysDir());  // one key pair for the suite: generating it takes a second
    ResetExceptionDumpForTest();
    TFatalErrorHandler::ResetCountsForTest();
  }
  void TearDown() override {
    ResetExceptionDumpForTest();
    std::filesystem::remove_all(dir_);
  }
  int CountDumps() {
    int n = 0;
    const std::string run = ExceptionDumpDir();
    if (run.empty() || !std::filesystem::exists(run)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(run)) n += e.path().extension() == ".vqe";
    return n;
  }
  std::string dir_;
};

TEST_F(Dumps, NoFolderNoDump) {
  EXPECT_EQ(CreateDumpFileName(), "");
  EXPECT_EQ(DumpException(Exception("x")), "");
  EXPECT_EQ(VqDataDump(nullptr, "Name"), "");
}

TEST_F(Dumps, DumpHoldsTheSixItemsAndDecryptsWithThePrivateKey) {
  InitExceptionDump("CorvaneGatewayDumps");
  const std::string run = ExceptionDumpDir();
  ASSERT_NE(run.find("CorvaneGatewayDumps/From "), std::string::npos);
  const std::string name = DumpException(EListError("List index out of bounds (5)"));
  ASSERT_FALSE(name.empty());
  IVqDataPtr doc = CreateVqDataFromEncryptedFile(name, BuiltInKeys2048());
  EXPECT_EQ(doc->GetNames(), (std::vector<std::string>{"DateTime", "FileDescription", "FileVersion", "ThreadID",
                                                       "ThreadName", "ExceptionStack"}));
  IVqDataPtr stack = doc->ReadVqData("ExceptionStack");
  ASSERT_GE(stack->GetCount(), 1);
  EXPECT_EQ(stack->ReadText(0), "EListError: List index out of bounds (5)");
  EXPECT_EQ(doc->ReadInteger("ThreadID"), static_cast<int32_t>(GetCurrentThreadID()));
}

// A service points its program data folder at its state folder: dumps go there, and the log
// says where; a folder that cannot be made turns dumps off with a line that says so.
TEST_F(Dumps, TheLogSaysWhereDumpsGoOrWhyTheyAreOff) {
  {
    testing::LogCapture log;
    SetProgramDataDir(dir_ + "state");
    InitExceptionDump("CorvaneGatewayDumps");
    ASSERT_EQ(ExceptionDumpDir().rfind(dir_ + "state/CorvaneGatewayDumps/From ", 0), 0u) << ExceptionDumpDir();
    EXPECT_EQ(log.Count("Exception dumps go to " + ExceptionDumpDir()), 1) << log.Text();
    const std::string name = DumpException(EOutOfMemory("Out of memory"));
    EXPECT_EQ(name.rfind(ExceptionDumpDir() + "/", 0), 0u) << name;
    EXPECT_TRUE(std::filesystem::exists(name));
  }
  ResetExceptionDumpForTest();
  {
    // Under a file no folder can be made, whoever runs the test.
    std::ofstream(dir_ + "a-file") << "x";
    testing::LogCapture log;
    SetProgramDataDir(dir_ + "a-file/state");
    InitExceptionDump("CorvaneGatewayDumps");
    EXPECT_EQ(ExceptionDumpDir(), "");
    EXPECT_EQ(log.Count("Exception dumps are off: the folder " + dir_ + "a-file/state/CorvaneGatewayDumps cannot be written"),
              1)
        << log.Text();
    EXPECT_EQ(DumpException(Exception("x")), "");
  }
}

TEST_F(Dumps, DumpsInOneSecondGetNumberedNamesAndNeverShareAFile) {
  InitExceptionDump("Dumps");
  const std::string name = CreateDumpFileName();
  ASSERT_FALSE(name.empty());
  const std::string base = name.substr(0, name.size() - 4);
  // The same chosen name three times (as two racing threads would pick it): each dump is
  // created exclusively and keeps its own file.
  EXPECT_EQ(DumpException(Exception("one"), name), base + ".vqe");
  EXPECT_EQ(DumpException(Exception("two"), name), base + "(2).vqe");
  EXPECT_EQ(DumpException(Exception("three"), name), base + "(3).vqe");
  IVqDataPtr first = CreateVqDataFromEncryptedFile(base + ".vqe", BuiltInKeys2048());
  EXPECT_EQ(first->ReadVqData("ExceptionStack")->ReadText(0), "Exception: one");
}

int g_handler_calls = 0;
void Handler() { ++g_handler_calls; }

TEST_F(Dumps, FatalErrorHandlerLimitsDumps) {
  InitExceptionDump("Dumps");
  TFatalErrorHandler::SetTooManyAccessViolationHandler(&Handler);
  g_handler_calls = 0;
  for (int i = 0; i < 1002; ++i) TFatalErrorHandler::HandleFatalError(EAccessViolation("Access violation"));
  EXPECT_EQ(CountDumps(), 9);  // the tenth and later are logged only
  EXPECT_EQ(g_handler_calls, 2);  // the 1,001st and 1,002nd
  TFatalErrorHandler::SetTooManyAccessViolationHandler(nullptr);

  for (int i = 0; i < 30; ++i) TFatalErrorHandler::HandleFatalError(EInvalidPointer("Invalid pointer operation"));
  EXPECT_EQ(CountDumps(), 9 + 29);

  TFatalErrorHandler::HandleFatalError(EVqMemOutOfMemory("VqMem.SetSize failed (Size=1)"));
  TFatalErrorHandler::HandleFatalError(EVqMemOutOfMemory("VqMem.SetSize failed (Size=1)"));
  EXPECT_EQ(CountDumps(), 9 + 29 + 2);  // every out-of-memory error
  TFatalErrorHandler::HandleFatalError(Exception("ordinary"));
  EXPECT_EQ(CountDumps(), 40);
  EXPECT_FALSE(GetMemoryUsageText().empty());
  EXPECT_GE(GetCurrentProcessThreadCount(), 1);
}

TEST_F(Dumps, LoggedExceptionReachesTheHandlerOnceInstalled) {
  InitExceptionDump("Dumps");
  TFatalErrorHandler::Install();
  DebugPrintException(EAccessViolation("Access violation at address 0"));
  EXPECT_EQ(TFatalErrorHandler::AccessViolationCount(), 1);
  EXPECT_EQ(CountDumps(), 1);
  SetExceptionLoggedHook(nullptr);
}

// An access violation is a signal here: the handler says what happened and the process ends
// with that signal.
TEST(FatalSignals, SegvIsReportedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallFatalSignalHandlers();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Fatal signal: SIGSEGV");
}

}  // namespace
}  // namespace vq
