/*
 * Empties a diagnostic log folder two levels deep. ClearLogDir lists the sub-folders, deletes the
 * matching files of the folder itself, then hands each sub-folder to DeleteDirWithSubFiles;
 * DeleteVqFiles does the work at both levels. Failing system calls are passed over silently, while
 * an exception inside ClearLogDir is logged and goes no further.
 */
#include "diag/log_folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "core/debug_log.h"

namespace vq {
namespace {

bool HasVqExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // The last dot decides and the ending may go on: "a.vqe" matches, "a.vqe.bak" does not.
  return dot != std::string::npos && name.compare(dot, 3, ".vq") == 0;
}

void DeleteVqFiles(const std::string& ADir, bool ARemoveWhenEmpty) {
  DIR* dir = ::opendir(ADir.c_str());
  if (!dir) return;
  // Paths are collected first, so the folder does not change while readdir still walks it.
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = ADir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither deleted nor traced to its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && HasVqExtension(name)) doomed.push_back(path);
  }
  ::closedir(dir);
  for (const auto& path : doomed) ::unlink(path.c_str());
  if (ARemoveWhenEmpty) ::rmdir(ADir.c_str());  // only succeeds when empty
}

}  // namespace

void DeleteDirWithSubFiles(const std::string& ADir) { DeleteVqFiles(ADir, true); }

void ClearLogDir(const std::string& ADir) {
  try {
    std::string dir = ADir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::vector<std::string> subdirs;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat sub {};
      const std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &sub) == 0 && S_ISDIR(sub.st_mode)) subdirs.push_back(path);
    }
    ::closedir(d);
    // The folder's own files go too; the folder itself only when it had no sub-folders.
    DeleteVqFiles(dir, subdirs.empty());
    // Folders nested deeper are left alone, and rmdir then fails on the sub-folder holding them.
    for (const auto& sub : subdirs) DeleteDirWithSubFiles(sub);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

}  // namespace vq
