#include "core/runtime.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/debug_log.h"
#include "platform/process.h"

namespace vq {
namespace {

struct RuntimeValues {
  std::mutex lock;
  TVqProgramType program_type = ptServer;
  std::string data_dir;  // empty until first use
  std::string user_app_data_dir;
  std::string file_description;
  std::string file_version;
  bool version_given = false;
  std::string given_description;
  std::string given_version;
  uint16_t lang_id = 0;
  std::vector<SysUtilsDoneStep> done_steps;
};

RuntimeValues& Values() {
  static RuntimeValues* values = new RuntimeValues();
  return *values;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The description a program without version information gets, by its type.
std::string DescriptionForType(TVqProgramType type) {
  switch (type) {
    case ptServer: return "Corvane Video System Server";
    case ptClient: return "Corvane Video System Client";
    case ptMobileGateway: return "Corvane Video System MobileGateway";
    case ptDownloadGateway: return "Corvane Video System Download Gateway";
    default: return std::string();
  }
}

}  // namespace

void SetProgramVersionInfo(std::string file_description, std::string file_version) {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  v.version_given = true;
  v.given_description = std::move(file_description);
  v.given_version = std::move(file_version);
}

void SysUtilsInit(TVqProgramType program_type) {
  // OpenSSL's exit-time clean-up frees every thread's OpenSSL state while pool workers may
  // still be ending, whose own thread-exit clean-up then frees it again. The process's end
  // releases that memory anyway, so the clean-up is left out. (Effective when this is the
  // process's first use of OpenSSL, which runs before any link or key exists.)
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  {
    RuntimeValues& v = Values();
    std::lock_guard<std::mutex> guard(v.lock);
    v.program_type = program_type;
    // The application's sub-folder name is empty for the service.
    v.user_app_data_dir = WithSlash(platform::UserAppDataFolder());
    if (v.version_given) {
      v.file_description = v.given_description;
      v.file_version = v.given_version;
    } else {
      v.file_description = DescriptionForType(program_type);
      v.file_version.clear();
    }
    v.lang_id = 0;
  }
}

void SysUtilsDone() {
  StopDebugLog();
  std::vector<SysUtilsDoneStep> steps;
  {
    RuntimeValues& v = Values();
    std::lock_guard<std::mutex> guard(v.lock);
    steps = v.done_steps;
  }
  for (SysUtilsDoneStep step : steps) {
    try {
      step();
    } catch (...) {
      DebugPrintProcException();
    }
  }
}

void AddSysUtilsDoneStep(SysUtilsDoneStep step) {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  v.done_steps.push_back(step);
}

TVqProgramType ProgramType() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.program_type;
}

std::string ProgramDir() { return platform::ExecutableFolder(); }

std::string ProgramDataDir() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  if (v.data_dir.empty()) {
    v.data_dir = platform::ExecutableFolder();
    std::error_code ignored;
    std::filesystem::create_directories(v.data_dir, ignored);
  }
  return v.data_dir;
}

std::string ProgramUserAppDataDir() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.user_app_data_dir;
}

std::string FileDescription() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.file_description;
}

std::string FileVersion() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.file_version;
}

uint16_t GetLangID() {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.lang_id;
}

void SetProgramDataDirForTest(std::string folder) {
  RuntimeValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  v.data_dir = WithSlash(std::move(folder));
}

}  // namespace vq
