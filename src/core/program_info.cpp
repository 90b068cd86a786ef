/*
 * Keeps process-wide facts about the running program (type, folders, description, version) in one
 * record behind one mutex. InitProgramInfo fills most of it; until then the getters give defaults
 * such as ptServer and empty texts. Texts passed to SetProgramVersionInfo show only once
 * InitProgramInfo copies them, so that call comes first. The data folder stands apart:
 * SetProgramDataDir sets it, or the first request works it out.
 */
#include "core/program_info.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/process.h"

namespace vq {
namespace {

struct ProgramValues {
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
};

// Allocated once and not deleted, so code running during static destruction can still lock and
// read it.
ProgramValues& Values() {
  static ProgramValues* values = new ProgramValues();
  return *values;
}

// "/data" becomes "/data/"; "/data/" stays as it is. An empty text stays empty, since a slash
// would turn it into the root folder.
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
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  v.version_given = true;
  v.given_description = std::move(file_description);
  v.given_version = std::move(file_version);
}

void InitProgramInfo(TVqProgramType program_type) {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  v.program_type = program_type;
  // The application's sub-folder name is empty for the service.
  v.user_app_data_dir = WithSlash(platform::UserAppDataFolder());
  // Tests the flag, not the texts, so even empty given texts win over the description by type.
  if (v.version_given) {
    v.file_description = v.given_description;
    v.file_version = v.given_version;
  } else {
    v.file_description = DescriptionForType(program_type);
    v.file_version.clear();
  }
  v.lang_id = 0;
}

TVqProgramType ProgramType() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.program_type;
}

std::string ProgramDir() { return platform::ExecutableFolder(); }

std::string ProgramDataDir() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  // Setting an empty folder therefore brings the default back on the next call.
  if (v.data_dir.empty()) {
    v.data_dir = platform::ExecutableFolder();
    // With an error_code a failed creation does not throw; the path is kept and returned all the
    // same.
    std::error_code ignored;
    std::filesystem::create_directories(v.data_dir, ignored);
  }
  return v.data_dir;
}

std::string ProgramUserAppDataDir() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.user_app_data_dir;
}

std::string FileDescription() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  // The copy is made before guard unlocks, so a later InitProgramInfo cannot change the caller's
  // text.
  return v.file_description;
}

std::string FileVersion() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.file_version;
}

uint16_t GetLangID() {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.lang_id;
}

void SetProgramDataDir(std::string folder) {
  ProgramValues& v = Values();
  std::lock_guard<std::mutex> guard(v.lock);
  // Stores the path without creating the folder; ProgramDataDir creates only its default.
  v.data_dir = WithSlash(std::move(folder));
}

void SetProgramDataDirForTest(std::string folder) { SetProgramDataDir(std::move(folder)); }

}  // namespace vq
