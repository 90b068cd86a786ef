// What the file repository's tests share: a temporary folder that is removed afterwards,
// reading, writing and listing real files, and the site's file records and "GetFileList"
// replies.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "client/files/local_file_cache.h"
#include "client/files/remote_file.h"
#include "data/vq_data.h"

namespace vq::testing {

// A fresh folder under the system's temporary folder (path with a trailing '/').
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vq_files") {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
                .string() +
            "/";
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  // Writes the file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + name, std::ios::binary) << content;
    return path_ + name;
  }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// Every file and folder below the folder, as paths relative to it.
inline std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    files.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return files;
}

// The site's record of a file with this content.
inline IVqDataPtr FileRecord(const std::string& name, const std::string& content, bool enabled = true,
                             const std::string& category = "Sound") {
  TVqRemoteFileData record;
  record.FRemoteFile = TVqRemoteFile(category, name);
  record.FFileSize = static_cast<int32_t>(content.size());
  record.FFileTime = UTCTimeToDateTime(UnixMsToUTCTime(1600000000000));
  record.FHash = Crc32(content.data(), content.size());
  record.FEnabled = enabled;
  return record.SaveToVqData(false);
}

// A "GetFileList" reply listing the records.
inline IVqDataPtr FileList(const std::vector<IVqDataPtr>& records) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr files = reply->WriteVqData("Files");
  for (const IVqDataPtr& record : records) files->AddVqData(record);
  return reply;
}

}  // namespace vq::testing
