/*
 * Checks the debug log from the format of one line up to the rotating files. Each print builds a
 * line of stamp, thread ID, thread name and text, which goes to the debugger output, where
 * LogCapture collects it, and to a file once StartDebugLog has opened one. Tests take lines apart
 * with kLine and TextOf. The log and its settings belong to the whole process, so the fixture
 * resets the limits before a test and stops the log after it. Ordinary lines reach the file in
 * batches, so a test stops the log, flushes it or lets the flusher run before it expects them
 * there.
 */
#include "core/debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exception.h"
#include "core/utc_time.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace vq {
namespace fs = std::filesystem;

// Free and member routines whose tags the tests read.
void TaggedFreeRoutine() { DebugPrintProcBegin(); }
// The call operator has parentheses in its own name, so a tag cut at the first parenthesis of the
// signature would come out wrong.
struct TaggedClass {
  void Method() { DebugPrintProcMsg("hello"); }
  int operator()(int) { DebugPrintProcEnd(); return 0; }
};
template <typename T>
struct TaggedTemplate {
  void Method(const T&) { DebugPrintProcMsgFmt("value %d", 7); }
};

namespace {

std::vector<std::string> TakeCaptured() { return testing::LogCapture::Take(); }

// The text after "time; {id}; name; ".
std::string TextOf(const std::string& line) {
  // Only the first three separators are skipped, so text with "; " in it stays whole. A file
  // header has no separators: each failed find gives npos, plus 2 wraps to 1, and the header comes
  // back without its first character.
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) pos = line.find("; ", pos) + 2;
  return line.substr(pos);
}

// Binary mode keeps the CR that getline leaves at the end of a line, so the CR LF endings can be
// checked. The check is an EXPECT because ASSERT macros work only in functions that return void.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.empty() || line.back() != '\r') << "line without CR LF in " << file;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The groups are thread ID, thread name and text. The dot does not match CR or LF, so a raw line
// break in the text makes the match fail.
const std::regex kLine(R"(^\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}; \{(\d+)\}; ([^;]*); (.*)$)");

// The path goes into the pattern as literal text, so its special characters are escaped: "a.b"
// becomes "a\.b". The number is the running count of files, which starts at 1, not the digit in
// the file name.
std::regex HeaderPattern(int number) {
  std::string exe = platform::ExecutablePath();
  std::string quoted;
  for (char c : exe) {
    if (std::strchr(R"(\^$.|?*+()[]{})", c)) quoted += '\\';
    quoted += c;
  }
  return std::regex("^### " + quoted + R"( v, Started at \d{4}\.\d\d\.\d\d\. \d\d:\d\d:\d\d\.\d{3}, Log file no. )" +
                    std::to_string(number) + " ###$");
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep parallel runs and other tests out of the folder. The
    // folder is not created here; tests that need it beforehand make it, and otherwise starting
    // the log does.
    dir_ = fs::temp_directory_path() /
           ("vq_debug_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    SetSendOutputDebugString(true);
    SetDebugLogFileSizeLimit(50'000'000);
    SetDebugLogReopenInterval(5000);
  }
  void TearDown() override {
    // Stopping comes first so that no waiting line or rotation writes into a folder that is being
    // deleted. Many tests have stopped the log already, so a second stop must do no harm.
    StopDebugLog();
    fs::remove_all(dir_);
  }
  TVqDebugLogSettings Start(const std::string& name = "gw.log") {
    TVqDebugLogSettings settings;
    settings.Enabled = true;
    // The name is a pattern for ten files: "gw.log" becomes gw0.log to gw9.log.
    settings.FileName = (dir_ / name).string();
    StartDebugLog(settings);
    return settings;
  }
  testing::LogCapture capture_;  // lines reach TakeCaptured while a test runs
  fs::path dir_;
};

TEST_F(DebugLogTest, LineFormatAndThreadNames) {
  std::thread([] {
    DebugPrint("unnamed");
    SetCurrentThreadName("Worker", ThreadNameFlags({tnDontDebugPrintName}));
    DebugPrint("named");
    // Without tnDontDebugPrintName the rename logs a line of its own, so four prints give five
    // lines. The 300-letter name is cut to 255.
    SetCurrentThreadName(std::string(300, 'n'));
    DebugPrint("long");
    SetCurrentThreadName("", ThreadNameFlags({tnDontDebugPrintName}));
    DebugPrint("cleared");
  }).join();
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 5u);
  std::smatch m;
  std::vector<std::pair<std::string, std::string>> parts;  // name, text
  std::string id;
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    if (id.empty()) id = m[1];
    EXPECT_EQ(m[1], id);
    parts.emplace_back(m[2], m[3]);
  }
  EXPECT_EQ(parts[0], std::make_pair(id, std::string("unnamed")));  // the ID stands twice
  EXPECT_EQ(parts[1], std::make_pair(std::string("Worker"), std::string("named")));
  EXPECT_EQ(parts[2], std::make_pair(std::string(255, 'n'), std::string("New thread started")));
  EXPECT_EQ(parts[3].first, std::string(255, 'n'));
  EXPECT_EQ(parts[4], std::make_pair(id, std::string("cleared")));
  // Names belong to their thread, so the worker's renames leave the main thread's name alone.
  EXPECT_EQ(GetCurrentThreadName(), "Main");
}

TEST_F(DebugLogTest, StampsComeFromTheProcessClockInLocalTime) {
  // 2024-05-17 12:03:09.042 UTC.
  const int64_t unix_ms = 1715947389042;
  ScopedManualClock clock(UnixMsToUTCTime(unix_ms));
  DebugPrint("stamped");
  clock->Advance(1000);
  DebugPrint("a second later");
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The expected stamp is built with localtime_r, so the test holds in whatever time zone it
    // runs. The milliseconds stay at 042 because the clock moves by exactly one second.
    const time_t secs = static_cast<time_t>(unix_ms / 1000 + i);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%02d.%02d %02d:%02d:%02d.042; ", tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << lines[i] << " vs " << expected;
  }
}

TEST_F(DebugLogTest, ControlCharactersCannotForgeLines) {
  // Written raw, the CR LF would make the rest of the message look like a separate, genuine log
  // line. CR, LF and tab become short escapes and other control characters become \x with two hex
  // digits, in formatted arguments as well.
  DebugPrint("peer said: x\r\n05.17 14:03:09.042; {1}; Main; forged\t\x01\x7F end");
  DebugPrintFmt("%s", "a\nb");
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), R"(peer said: x\r\n05.17 14:03:09.042; {1}; Main; forged\t\x01\x7F end)");
  EXPECT_EQ(TextOf(lines[1]), R"(a\nb)");
}

TEST_F(DebugLogTest, RoutineTags) {
  TaggedFreeRoutine();
  TaggedClass c;
  c.Method();
  c(1);
  TaggedTemplate<int>().Method(1);
  [] { DebugPrintProc(); }();
  DebugPrintProcParams({"one"});
  DebugPrintProcParams({"a", "b", "c"});
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(TextOf(lines[0]), "TaggedFreeRoutine: BEGIN");
  EXPECT_EQ(TextOf(lines[1]), "TaggedClass::Method: hello");
  EXPECT_EQ(TextOf(lines[2]), "TaggedClass::operator(): END");
  // GCC names a template by its parameters, clang by its arguments.
  EXPECT_TRUE(TextOf(lines[3]) == "TaggedTemplate<T>::Method: value 7" ||
              TextOf(lines[3]) == "TaggedTemplate<int>::Method: value 7")
      << lines[3];
  EXPECT_NE(TextOf(lines[4]).find("<lambda>"), std::string::npos) << lines[4];
  // The test macro generates the routine's name, so the tag is taken from the line itself, up to
  // the parenthesis where the parameters begin.
  const std::string test_proc = TextOf(lines[5]).substr(0, TextOf(lines[5]).find('('));
  EXPECT_EQ(TextOf(lines[5]), test_proc + "(one)");
  EXPECT_EQ(TextOf(lines[6]), test_proc + "(a, b, c)");
  // What follows the last "::" or "." is kept, and a name with neither comes back whole.
  EXPECT_EQ(ExtractCallProcName("TaggedClass::Method"), "Method");
  EXPECT_EQ(ExtractCallProcName("Unit.TFoo.Bar"), "Bar");
  EXPECT_EQ(ExtractCallProcName("Bare"), "Bare");
  const auto here = SourceLocation::current();
  EXPECT_EQ(ProcNameLn(here), test_proc + "(ln=" + std::to_string(here.line()) + ")");
}

// A global, so that the plain function below can reach it without captured state.
int g_hook_calls = 0;
void CountingHook(const std::exception&) { ++g_hook_calls; }

TEST_F(DebugLogTest, ExceptionLinesAndHook) {
  SetExceptionLoggedHook(&CountingHook);
  g_hook_calls = 0;
  const EListError error("List index out of bounds (5)");
  DebugPrintException(error);
  DebugPrintException("prefix ", error);
  DebugPrintExceptionFmt(error, "fmt %d: ", 3);
  try {
    throw EArgumentException("bad");
  } catch (...) {
    DebugPrintException();
    DebugPrintProcException();
    DebugPrintProcException("context");
    DebugPrintProcLnException();
    DebugPrintProcLnExceptionFmt("n=%d", 4);
    EXPECT_EQ(ExceptionMsg(), "EArgumentException: bad");
  }
  try {
    throw 42;  // not a std::exception: logged, no hook
  } catch (...) {
    DebugPrintException();
  }
  DebugPrintException();  // nothing being handled
  SetExceptionLoggedHook(nullptr);
  EXPECT_EQ(ExceptionMsg(), "");
  // Three calls with an explicit exception and five in the first handler make 8. The thrown int
  // and the call outside a handler log lines too, hence ten lines, but there is no std::exception
  // to pass to the hook.
  EXPECT_EQ(g_hook_calls, 8);

  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 10u);
  const std::string proc = ProcName(SourceLocation::current());
  EXPECT_EQ(TextOf(lines[0]), "EListError: List index out of bounds (5)");
  EXPECT_EQ(TextOf(lines[1]), "prefix EListError: List index out of bounds (5)");
  EXPECT_EQ(TextOf(lines[2]), "fmt 3: EListError: List index out of bounds (5)");
  EXPECT_EQ(TextOf(lines[3]), "EArgumentException: bad");
  EXPECT_EQ(TextOf(lines[4]), "Error in " + proc + ": EArgumentException: bad");
  EXPECT_EQ(TextOf(lines[5]), "context: Error in " + proc + ": EArgumentException: bad");
  // Each call logs the line it stands on, so the number is matched by pattern rather than by
  // value.
  EXPECT_TRUE(std::regex_match(TextOf(lines[6]),
                               std::regex("Error in .*\\(ln=\\d+\\): EArgumentException: bad")));
  EXPECT_TRUE(std::regex_match(TextOf(lines[7]),
                               std::regex("n=4: Error in .*\\(ln=\\d+\\): EArgumentException: bad")));
  EXPECT_EQ(TextOf(lines[8]), "Exception: unknown exception");
  EXPECT_EQ(TextOf(lines[9]), "");
}

TEST_F(DebugLogTest, StartMovesOldFilesAsideAndWritesHeader) {
  fs::create_directories(dir_);
  // Each temporary stream is closed at the end of its statement, so the contents are on disk
  // before the log starts.
  std::ofstream(dir_ / "gw3.log") << "old three";
  std::ofstream(dir_ / "gw3.bak") << "older three";
  std::ofstream(dir_ / "gw0.log") << "old zero";
  Start();
  EXPECT_TRUE(IsDebugLogFileOpen());
  std::stringstream bak3, bak0;
  bak3 << std::ifstream(dir_ / "gw3.bak").rdbuf();
  bak0 << std::ifstream(dir_ / "gw0.bak").rdbuf();
  // The old log replaces the backup that was there, so one earlier generation is kept per name.
  // This is done for gw3 as well as for gw0, the file about to be opened.
  EXPECT_EQ(bak3.str(), "old three");
  EXPECT_EQ(bak0.str(), "old zero");
  EXPECT_FALSE(fs::exists(dir_ / "gw3.log"));
  EXPECT_EQ(GetDebugLogFileName(9), (dir_ / "gw9.log").string());

  // The literal is split because the e would otherwise be read as another hex digit of \x9F. The
  // UTF-8 pairs C3 BC and C3 9F are stored as the single bytes FC and DF.
  DebugPrint("Gr\xC3\xBC\xC3\x9F" "e");  // stored in the 8-bit code page
  StopDebugLog();
  DebugPrint("after stop");
  const auto lines = ReadLines(dir_ / "gw0.log");
  // These are the header, two lines that the log writes on opening, the test's own line and the
  // closing line. "after stop" must not be among them.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0], HeaderPattern(1))) << lines[0];
  EXPECT_EQ(TextOf(lines[1]), "{DEBUG FILE OPENED}");
  EXPECT_EQ(TextOf(lines[2]).rfind("ProgramUserAppDataDir set to: \"", 0), 0u);
  EXPECT_EQ(TextOf(lines[3]), "Gr\xFC\xDF" "e");
  EXPECT_EQ(TextOf(lines[4]), "{DEBUG FILE CLOSED}");
}

// A line that goes nowhere is not even made; one the file takes is made without the debugger
// output, and one the debugger output takes without a file.
TEST_F(DebugLogTest, LinesReachTheFileWithTheDebuggerOutputOffAndTheOutputWithoutAFile) {
  Start();
  SetSendOutputDebugString(false);
  // Discards what starting the log sent to the debugger output, so that the check below sees only
  // the two prints.
  TakeCaptured();
  DebugPrint("plain line");
  DebugPrintFmt("formatted line %d", 7);
  EXPECT_TRUE(TakeCaptured().empty());
  StopDebugLog();
  SetSendOutputDebugString(true);
  std::vector<std::string> texts;
  for (const std::string& line : ReadLines(dir_ / "gw0.log")) texts.push_back(TextOf(line));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "plain line"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "formatted line 7"), texts.end());

  TakeCaptured();
  DebugPrintFmt("no file, line %d", 8);
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "no file, line 8");
}

TEST_F(DebugLogTest, DisabledLogCreatesTheFolderButNoFileAndMarkerEnablesIt) {
  TVqDebugLogSettings settings;
  settings.FileName = (dir_ / "sub" / "gw.log").string();
  StartDebugLog(settings);
  EXPECT_FALSE(settings.Enabled);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  DebugPrint("nothing to the file");
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));

  // The marker stands beside the executable and bears its name with the extension .debug.txt. It
  // turns the log on although the settings leave it off, and StartDebugLog reports that back
  // through settings.Enabled.
  fs::path marker(platform::ExecutablePath());
  marker.replace_extension(".debug.txt");
  std::ofstream(marker) << "";
  settings = TVqDebugLogSettings{};
  settings.FileName = (dir_ / "gw.log").string();
  StartDebugLog(settings);
  // Removed before the checks, because a marker left behind would turn the log on for later starts
  // too.
  fs::remove(marker);
  EXPECT_TRUE(settings.Enabled);
  EXPECT_TRUE(fs::exists(dir_ / "gw0.log"));
}

TEST_F(DebugLogTest, FilesCycleThroughTenNamesAndNumbersKeepCounting) {
  SetDebugLogFileSizeLimit(300);
  Start();
  // Each file takes lines until it passes 300 bytes; the line that passes stays in it.
  std::map<int, int> seen_numbers;
  // The text alone is 44 characters, so seven lines are sure to pass 300 bytes. The 400 lines
  // therefore need more than fifty files, and each of the ten names is used several times.
  for (int i = 0; i < 400; ++i) DebugPrintFmt("line %04d with some padding to fill the file", i);
  StopDebugLog();
  for (int i = 0; i < 10; ++i) {
    const auto lines = ReadLines(dir_ / ("gw" + std::to_string(i) + ".log"));
    ASSERT_FALSE(lines.empty()) << i;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(^### .* Log file no. (\d+) ###$)"))) << lines[0];
    const int number = std::stoi(m[1]);
    // File number 11 goes to gw0.log again: (11 - 1) % 10 = 0.
    EXPECT_EQ((number - 1) % 10, i) << "file " << i << " has number " << number;
    seen_numbers[i] = number;
    EXPECT_TRUE(std::regex_match(lines[0], HeaderPattern(number)));
    // The count passes 300 only with the last line of a file.
    size_t bytes = lines[0].size() + 2;
    // The size is tested before each line is added, because a line may start only while the file
    // is still within the limit. The 2 added per line is for the CR LF that ReadLines strips.
    for (size_t l = 1; l < lines.size(); ++l) {
      EXPECT_LE(bytes, 300u) << "file " << i << " went on after passing the limit";
      EXPECT_TRUE(std::regex_match(lines[l], kLine)) << lines[l];
      bytes += lines[l].size() + 2;
    }
  }
  EXPECT_GT(seen_numbers[0], 10);  // entry 0 was opened again and truncated
}

TEST_F(DebugLogTest, FailedOpenIsRetriedOnLaterLines) {
  // With no interval to wait out, the very next line tries the open again.
  SetDebugLogReopenInterval(0);
  Start();
  fs::create_directories(dir_ / "gw1.log");  // a folder where the next file should go
  SetDebugLogFileSizeLimit(100);             // the header alone is past it: rotate now
  TakeCaptured();
  DebugPrint("rotates, cannot open, so this line only reaches the debugger");
  EXPECT_FALSE(IsDebugLogFileOpen());
  auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 2u);
  // The line reaches the debugger before the file part runs.
  EXPECT_EQ(TextOf(lines[1]).rfind("Cannot open debug file(" + (dir_ / "gw1.log").string() +
                                       "): EOSError: CreateFile failed: ",
                                   0),
            0u)
      << lines[1];
  // The limit is raised first, since with 100 the new file's header alone would pass it and cause
  // another rotation.
  SetDebugLogFileSizeLimit(50'000'000);
  fs::remove(dir_ / "gw1.log");
  DebugPrint("later line");
  EXPECT_TRUE(IsDebugLogFileOpen());
  StopDebugLog();
  const auto file = ReadLines(dir_ / "gw1.log");
  ASSERT_EQ(file.size(), 3u);
  // The failed attempt used up no file number, so this is number 2. The file has no "{DEBUG FILE
  // OPENED}" line, which the log writes when it is started, not when it changes files.
  EXPECT_TRUE(std::regex_match(file[0], HeaderPattern(2))) << file[0];
  EXPECT_EQ(TextOf(file[1]), "later line");
  EXPECT_EQ(TextOf(file[2]), "{DEBUG FILE CLOSED}");
}

// Takes the file as it stands, even while the log has it open, and gives an empty text if it
// cannot be read.
std::string FileText(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

TEST_F(DebugLogTest, LinesReachTheFileInBatchesExceptionLinesAtOnce) {
  // Installed before the log starts, so that the flusher's waits run on this clock from the
  // beginning.
  ScopedManualClock clock;
  Start();
  const fs::path file = dir_ / "gw0.log";
  DebugPrint("batched line");
  // The manual clock stands still, so the flusher cannot have reached its 200 ms yet.
  EXPECT_EQ(FileText(file).find("batched line"), std::string::npos);

  // The flusher writes it once 200 ms have passed on the process clock.
  ASSERT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
  clock->Advance(200);
  // The flusher writes on its own thread, so the text may appear a little after Advance returns.
  EXPECT_TRUE(testing::Eventually([&] { return FileText(file).find("batched line") != std::string::npos; }));

  // With nothing waiting the flusher sleeps without a time-out; the next line wakes it and is
  // written 200 ms after it was logged, however long the log was quiet before.
  clock->Advance(60000);
  ASSERT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
  DebugPrint("after a quiet minute");
  clock->Advance(200);
  EXPECT_TRUE(testing::Eventually([&] { return FileText(file).find("after a quiet minute") != std::string::npos; }));

  DebugPrint("waits");
  // An exception line is written before the call returns. The earlier line must go out with it, or
  // the file would lose its order.
  DebugPrintException(EListError("boom"));  // takes the waiting line with it
  EXPECT_NE(FileText(file).find("waits"), std::string::npos);
  EXPECT_NE(FileText(file).find("EListError: boom"), std::string::npos);

  SetDebugLogWriteThrough(true);
  DebugPrint("direct");
  EXPECT_NE(FileText(file).find("direct"), std::string::npos);
  SetDebugLogWriteThrough(false);
  DebugPrint("again batched");
  FlushDebugLog();
  EXPECT_NE(FileText(file).find("again batched"), std::string::npos);
}

TEST_F(DebugLogTest, EightNamedThreadsWriteHundredThousandLines) {
  // Drops the debugger output, so that 100,000 lines are not collected in memory.
  platform::SetDebuggerOutputSink([](std::string_view) {});
  // At about 50 bytes a line, 8 times 12,500 lines come to some 5 MB, or about four files. That is
  // enough to test rotation under load, while staying below ten means no file is overwritten and
  // each line can be counted.
  SetDebugLogFileSizeLimit(1'500'000);  // several files, no wrap-around
  Start();
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 12'500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      SetCurrentThreadName("Writer-" + std::to_string(t), ThreadNameFlags({tnDontDebugPrintName}));
      for (int i = 0; i < kLinesPerThread; ++i) DebugPrintFmt("seq %d", i);
    });
  }
  for (auto& th : threads) th.join();
  StopDebugLog();

  std::map<std::string, int> next_seq;
  int files = 0;
  for (int i = 0; i < 10; ++i) {
    const fs::path file = dir_ / ("gw" + std::to_string(i) + ".log");
    if (!fs::exists(file)) break;
    ++files;
    const auto lines = ReadLines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], HeaderPattern(i + 1))) << lines[0];
    std::smatch m;
    for (size_t l = 1; l < lines.size(); ++l) {
      ASSERT_TRUE(std::regex_match(lines[l], m, kLine)) << lines[l];
      const std::string name = m[2];
      // Skips the lines that the log writes for itself, such as the opening and closing ones.
      if (name.rfind("Writer-", 0) != 0) continue;
      const std::string text = m[3];
      // The map starts each name at 0, so each writer's lines must run 0, 1, 2 and so on across
      // file borders. How the threads interleave is left open.
      ASSERT_EQ(text, "seq " + std::to_string(next_seq[name])) << name;
      ++next_seq[name];
    }
  }
  EXPECT_GE(files, 3);
  ASSERT_EQ(next_seq.size(), static_cast<size_t>(kThreads));
  // The full count shows that no lines were lost at the end, which the sequence check alone would
  // not notice.
  for (const auto& [name, count] : next_seq) EXPECT_EQ(count, kLinesPerThread) << name;
}


// A thread-local whose destructor logs. Made before the log's own per-thread state, it is
// destroyed after it, as a service stopped from a static destructor logs after the main
// thread's thread-locals are gone.
struct LogsWhenDestroyed {
  bool armed = false;
  ~LogsWhenDestroyed() {
    if (!armed) return;
    DebugPrint("late line");
    DebugPrintProcMsg("late routine");
    SetCurrentThreadName("Renamed late", ThreadNameFlags({tnDontDebugPrintName}));
    DebugPrint("late name " + GetCurrentThreadName());
  }
};

TEST_F(DebugLogTest, DestructorsLogAfterTheThreadsOwnLogStateIsGone) {
  std::string id;
  std::thread([&id] {
    // Passing this declaration constructs the object, ahead of the first log call on this thread.
    // Thread-locals are destroyed in reverse order, so its destructor runs after the log's own
    // state has gone.
    thread_local LogsWhenDestroyed late;
    late.armed = true;
    SetCurrentThreadName("Ending", ThreadNameFlags({tnDontDebugPrintName}));
    DebugPrintProcMsg("early");
    id = std::to_string(GetCurrentThreadID());
  }).join();
  const auto lines = TakeCaptured();
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  std::vector<std::pair<std::string, std::string>> parts;  // name, text
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[1], id) << line;
    parts.emplace_back(m[2], m[3]);
  }
  EXPECT_EQ(parts[0].first, "Ending");
  EXPECT_TRUE(parts[0].second.ends_with(": early")) << parts[0].second;
  // Once its state is gone the thread shows as unnamed, and a late rename changes nothing.
  EXPECT_EQ(parts[1], std::make_pair(id, std::string("late line")));
  EXPECT_EQ(parts[2].first, id);
  EXPECT_TRUE(parts[2].second.ends_with("~LogsWhenDestroyed: late routine")) << parts[2].second;
  // GetCurrentThreadName also falls back to the ID, just as the name field of the line does.
  EXPECT_EQ(parts[3], std::make_pair(id, "late name " + id));
}

// The view is copied to add the line end and to send both in a single write. Writing straight to
// the descriptor leaves nothing in a stream buffer while the process is exiting.
void LogLineToStderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void LogAtExit() { DebugPrint("stopped at exit"); }

// The main thread's thread-locals go before the program's exit handlers and static
// destructors run, where a service kept in a static is stopped and logs.
TEST_F(DebugLogTest, ExitHandlersLogAfterTheMainThreadsLogStateIsGone) {
  // This style runs the test program afresh for the child process instead of carrying on from a
  // bare fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit destroys the main thread's thread-locals before it calls LogAtExit. The pattern
  // still expects "Main", unlike other threads, which fall back to their ID once their state is
  // gone.
  EXPECT_EXIT(
      {
        platform::SetDebuggerOutputSink(&LogLineToStderr);
        DebugPrint("running");
        std::atexit(&LogAtExit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "; Main; stopped at exit");
}
}  // namespace
}  // namespace vq
