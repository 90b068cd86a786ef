// The nightly zip backup of the configuration files and its retention rule. Present for the
// programs that start the scheduler; the gateway does not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/config/config_files.h"
#include "data/config/config_storage.h"
#include "data/config/config_timer.h"

namespace vq {

namespace {

std::mutex gSchedulerLock;
std::string gBackupFolder;
TVqConfig* gLocalConfig = nullptr;
TVqConfig* gSystemConfig = nullptr;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

std::string FormatDate(int y, int m, int d, int hh, int nn) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d", y, m, d, hh, nn);
  return buf;
}

// "????-??-??_??-??.zip" and the "(?)", "(??)", "(???)" forms.
bool MatchesBackupPattern(const std::string& name) {
  if (name.size() < 20 || name.compare(name.size() - 4, 4, ".zip") != 0) return false;
  if (name[4] != '-' || name[7] != '-' || name[10] != '_' || name[13] != '-') return false;
  const size_t rest = name.size() - 4 - 16;  // after the stem, before ".zip"
  if (rest == 0) return true;
  if (rest < 3 || rest > 5) return false;
  return name[16] == '(' && name[name.size() - 5] == ')';
}

}  // namespace

std::string FormatBackupFileDate(TUTCTime AUTCTime) {
  const TTimeParts p = UTCTimeToLocalParts(AUTCTime);
  return FormatDate(p.year, p.month, p.day, p.hour, p.minute);
}

std::string GetUnusedBackupFileName(const std::string& AFolder, TUTCTime ANow) {
  const std::string stem = AFolder + FormatBackupFileDate(ANow);
  std::string name = stem + ".zip";
  for (int n = 1; ConfigFileExists(name); ++n) name = stem + "(" + std::to_string(n) + ").zip";
  return name;
}

uint64_t BackupTimerDelay(TUTCTime ANow) {
  const TTimeParts p = UTCTimeToLocalParts(ANow);
  const int64_t into_day = p.hour * 3600000LL + p.minute * 60000LL + p.second * 1000LL + p.millisecond;
  return static_cast<uint64_t>(86430000LL - into_day);
}

void TVqConfig::BackupConfigFile(zip* AZipFile) {
  std::lock_guard<std::recursive_mutex> guard(FSaveLock);
  // The bytes are taken under the save lock: libzip would otherwise read the file only when
  // the archive is closed, perhaps in the middle of the next save.
  std::FILE* f = std::fopen(FFileName.c_str(), "rb");
  if (!f) throw EVqConfigStorage("Cannot open file \"" + FFileName + "\". " + std::strerror(errno));
  std::vector<char> bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw EVqConfigStorage("Cannot read file \"" + FFileName + "\"");

  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!copy) throw EVqConfigStorage("Out of memory");
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(AZipFile, copy, bytes.size(), 1);
  if (!src) {
    std::free(copy);
    throw EVqConfigStorage(std::string("Cannot add file to backup: ") + zip_strerror(AZipFile));
  }
  const zip_int64_t index = zip_file_add(AZipFile, ExtractFileName(FFileName).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    throw EVqConfigStorage(std::string("Cannot add file to backup: ") + zip_strerror(AZipFile));
  }
  if (zip_set_file_compression(AZipFile, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
    throw EVqConfigStorage(std::string("Cannot add file to backup: ") + zip_strerror(AZipFile));
}

void BackupConfigFiles() {
  std::lock_guard<std::mutex> guard(gSchedulerLock);
  if (!gLocalConfig) return;
  try {
    const std::string name = GetUnusedBackupFileName(gBackupFolder, Clock().UTCNow());
    DebugPrintProcMsg("Backup config files: " + name);
    int err = 0;
    zip_t* archive = zip_open(name.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!archive) throw EVqConfigStorage("Cannot create archive " + name + " (libzip error " + std::to_string(err) + ")");
    try {
      gLocalConfig->BackupConfigFile(archive);
      if (gSystemConfig) gSystemConfig->BackupConfigFile(archive);
      if (zip_close(archive) != 0) throw EVqConfigStorage(std::string("Cannot write archive: ") + zip_strerror(archive));
    } catch (...) {
      zip_discard(archive);
      ::unlink(name.c_str());
      throw;
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void DeleteOldBackupConfigFiles(const std::string& ABackupFolder, TUTCTime ANow) {
  const TTimeParts today = UTCTimeToLocalParts(ANow);
  const int64_t today_days = DaysFromCivil(today.year, static_cast<unsigned>(today.month), static_cast<unsigned>(today.day));
  int y, m, d;
  CivilFromDays(today_days - 7, y, m, d);
  const std::string limit = FormatDate(y, m, d, 0, 0);

  std::vector<std::string> names;
  if (DIR* dir = ::opendir(ABackupFolder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || !MatchesBackupPattern(name)) continue;
      if (!ConfigFileExists(ABackupFolder + name)) continue;  // plain files only
      if (name < limit) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());

  std::string month_limit = FormatDate(today.year - 1, today.month, 1, 0, 0).substr(0, 8);
  for (const std::string& name : names) {
    const std::string month = name.substr(0, 8);
    if (month <= month_limit) {
      DebugPrintProcMsg("Delete old backup config file: " + ABackupFolder + name);
      ::unlink((ABackupFolder + name).c_str());
    } else {
      month_limit = month;
    }
  }
}

void TVqConfig::StartBackupScheduler(TVqConfig* ALocalConfig, TVqConfig* ASystemConfig) {
  std::lock_guard<std::mutex> guard(gSchedulerLock);
  gBackupFolder = ExtractFilePath(ALocalConfig->FileName()) + "BackupConfig/";
  std::error_code ec;
  std::filesystem::create_directories(gBackupFolder, ec);
  if (ec) throw EVqConfigStorage("Cannot create folder " + gBackupFolder + ": " + ec.message());
  gLocalConfig = ALocalConfig;
  gSystemConfig = ASystemConfig;
  ALocalConfig->StartBackupTimer();
}

void TVqConfig::StopBackupScheduler() {
  TVqConfig* local = nullptr;
  {
    std::lock_guard<std::mutex> guard(gSchedulerLock);
    local = gLocalConfig;
    gLocalConfig = nullptr;
    gSystemConfig = nullptr;
  }
  if (local) local->StopBackupTimer();
}

void TVqConfig::ForgetInBackupScheduler(TVqConfig* AConfig) {
  std::lock_guard<std::mutex> guard(gSchedulerLock);
  if (gLocalConfig == AConfig) gLocalConfig = nullptr;
  if (gSystemConfig == AConfig) gSystemConfig = nullptr;
}

void TVqConfig::StartBackupTimer() { FBackupTimer->Start(BackupTimerDelay(Clock().UTCNow())); }
void TVqConfig::StopBackupTimer() { FBackupTimer->Stop(); }

void TVqConfig::OnBackupTimer() {
  StopBackupTimer();
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(gSchedulerLock);
    folder = gBackupFolder;
  }
  BackupConfigFiles();
  try {
    if (!folder.empty()) DeleteOldBackupConfigFiles(folder, Clock().UTCNow());
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  StartBackupTimer();
}

}  // namespace vq
