/*
 * Writes communication documents to .vqd files for debugging, one file per logged call, in a
 * subfolder per caller-given folder name. LogCommunicationData filters by the debug options,
 * builds a time-stamped name and saves a redacted copy of the document. A process-wide list,
 * oldest first, records the files written so that the number kept can be capped and the files
 * deleted at shutdown. One lock covers that list and the choice of a free name. Shutdown deletion
 * happens only if InstallCommunicationLogShutdown has registered the step.
 */
#include "diag/comm_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/debug_log_stack.h"
#include "core/runtime.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "data/vq_data_call_stack.h"
#include "data/vq_data_value.h"
#include "diag/debug_options.h"
#include "diag/sync/vq_critical_section.h"

namespace vq {
namespace {

struct CommLogState {
  TVqCriticalSection Lock;  // guards the list and the choice of file names
  std::deque<std::string> Files;
};

CommLogState& State() {
  static auto* state = new CommLogState;  // outlives static destruction (late shut-down steps)
  return *state;
}

// Holds the lock for a scope, so it is also released when saving throws.
class CommLogGuard {
 public:
  CommLogGuard() : lock_(State().Lock) { lock_.GetEnter()(); }
  ~CommLogGuard() { lock_.GetLeave()(); }

 private:
  TVqCriticalSection& lock_;
};

const char* const kDirectionNames[] = {"REQ", "resp", "Read"};

bool FileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

std::string TwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool IsSensitiveName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "passwd", "token", "key", "secret"}) {
    // Matches anywhere in the name, so "AccessToken" is caught, and so is a harmless "Keyboard".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Panel users travel as JSON texts that hold their PINs: "UserData" always, and "User" or
// "Users" when it is such a text (a login's "User" is a plain name and stays readable).
bool IsPanelUserData(const IVqData& data, int index, const std::string& name) {
  if (EqualsNoCase(name, "UserData")) return true;
  // The type is checked before the text is read below; a "User" item of another type is not
  // treated as panel data.
  if (!(EqualsNoCase(name, "User") || EqualsNoCase(name, "Users")) || data.GetValue(index).Type() != dtText) {
    return false;
  }
  const std::string text = data.ReadText(index);
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

void RedactInPlace(IVqData& data, int depth) {
  for (int i = 0; i < data.GetCount(); ++i) {
    const std::string name = data.GetName(i);
    if (!name.empty() && (IsSensitiveName(name) || IsPanelUserData(data, i, name))) {
      // A matching item is replaced whatever its type, so a nested document under such a name
      // disappears as a whole and is not walked.
      data.SetString(i, "<redacted>");
    } else if (data.GetValue(i).Type() == dtVqData && depth < kVqDataMaxDepth) {
      RedactInPlace(*data.ReadVqData(i), depth + 1);
    }
  }
}

void SaveData(int AKind, const std::string& AFileName, const IVqDataPtr& AData) {
  // Null stays null here, as RedactSecrets would turn it into an empty document and the empty-file
  // branch below would not be reached.
  IVqDataPtr data = AData ? RedactSecrets(AData) : nullptr;
  if (AKind == cdkRequest && DebugOptions.CommunicationLog.IncludeCallStackInRequest) {
    // The call stack needs a document to hold it, even for a request without data. It goes into
    // the redacted copy, not the caller's document.
    if (!data) data = CreateVqData();
    data->WriteVqData("__CallStack", DumpSimpleCallStackToVqData());
  }
  if (data) {
    data->SaveToFile(AFileName, false);
  } else {
    std::ofstream(AFileName, std::ios::binary | std::ios::trunc);
  }
}

}  // namespace

std::string SanitizeLogNameComponent(const std::string& AText) {
  std::string out;
  out.reserve(AText.size());
  for (unsigned char c : AText) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > 120) out.resize(120);
  // Keeps the component from being empty or naming the current or parent directory: ".." becomes
  // "_..", and an empty text becomes "_".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

IVqDataPtr RedactSecrets(const IVqDataPtr& AData) {
  IVqDataPtr copy = CreateVqData();
  if (!AData) return copy;
  copy->AppendDataFrom(AData);  // nested documents are deep-copied: the caller's stays intact
  RedactInPlace(*copy, 0);
  return copy;
}

void LogCommunicationData(int AKind, const std::string& AFolder, const std::string& ACommand, const IVqDataPtr& AData) {
  const auto& options = DebugOptions.CommunicationLog;
  if (!options.Enabled || ACommand.empty()) return;
  if ((AKind == cdkRequest && !options.LogRequests) || (AKind == cdkResponse && !options.LogResponses) ||
      (AKind == cdkRead && !options.LogEventReads) || (ACommand == "Test" && !options.LogTestSignals)) {
    return;
  }
  // AKind indexes kDirectionNames below, which has three entries.
  if (AKind < 0 || AKind > 2) return;
  try {
    std::string dir = options.LogDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string folder = dir + "/" + SanitizeLogNameComponent(AFolder);
    std::filesystem::create_directories(folder);
    const TTimeParts t = UTCTimeToLocalParts(GetUTCTime());
    char stamp[32];
    // Month, day and time without the year: 7 March, 14:05:09.042 gives "03-07_14-05-09.042".
    std::snprintf(stamp, sizeof stamp, "%s-%s_%s-%s-%s.%03d", TwoDigits(t.month).c_str(), TwoDigits(t.day).c_str(),
                  TwoDigits(t.hour).c_str(), TwoDigits(t.minute).c_str(), TwoDigits(t.second).c_str(), t.millisecond);
    const std::string base = folder + "/" + SanitizeLogNameComponent(ACommand) + "_" + kDirectionNames[AKind] + "_" + stamp;

    // Taken before looking for a free name and held until the file is written, so two threads
    // cannot choose the same one.
    CommLogGuard guard;
    std::string name = base + ".vqd";
    if (FileExists(name)) {
      // The first duplicate gets ".(2)", the next ".(3)", and so on.
      int n = 2;
      while (FileExists(base + ".(" + std::to_string(n) + ").vqd")) ++n;
      name = base + ".(" + std::to_string(n) + ").vqd";
    }
    SaveData(AKind, name, AData);
    // A cap below 1 would leave the new file unlisted; keep at least the newest.
    const size_t cap = static_cast<size_t>(std::max(options.MaxFileNumber, 1));
    auto& files = State().Files;
    // Makes room before adding, so the list ends at no more than cap entries: with a cap of 3 and
    // three files listed, the oldest goes. If the cap was lowered meanwhile, several go at once.
    while (files.size() >= cap) {
      ::unlink(files.front().c_str());
      files.pop_front();
    }
    files.push_back(name);
  } catch (const std::exception& e) {
    // A failure such as a folder that cannot be created is reported here and does not reach the
    // caller.
    DebugPrintProcException(e);
  }
}

void DeleteCommunicationLogFiles() {
  CommLogGuard guard;
  auto& files = State().Files;
  while (!files.empty()) {
    ::unlink(files.front().c_str());
    files.pop_front();
  }
}

static void CommunicationLogShutdownStep() {
  // The option is read when the step runs, so a change made after installation still counts.
  if (DebugOptions.CommunicationLog.DeleteLogFilesOnShutdown) DeleteCommunicationLogFiles();
}

void InstallCommunicationLogShutdown() { AddSysUtilsDoneStep(&CommunicationLogShutdownStep); }

std::vector<std::string> CommunicationLogFiles() {
  CommLogGuard guard;
  // The copy is made under the lock, so callers can walk the result without it.
  return {State().Files.begin(), State().Files.end()};
}

}  // namespace vq
