/*
 * Files are served from a map in memory, keyed by category and file name. LoadFolder fills it from
 * disk, downloads read it and uploads change only the map, never the disk. Every session gets this
 * same object as its handler, so a file uploaded in one session can be downloaded in another, and
 * the mutex guards the map between them.
 */
#include "sitesim/file_repository_sessions.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "data/vq_data.h"
#include "sitesim/request_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {

void FileRepositorySessions::LoadFolder(const std::string& fixtures_dir) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(fixtures_dir) / "files";
  if (!fs::is_directory(root)) return;
  // Files are gathered here first, so a read failure throws before the shared map is touched and
  // the lock is not held during disk access.
  std::map<Key, std::vector<uint8_t>> loaded;
  for (const fs::directory_entry& category : fs::directory_iterator(root)) {
    if (!category.is_directory()) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(category.path())) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that could not be opened is neither good nor at its end, so it is refused here
      // instead of being stored as empty.
      if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + file.path().string());
      loaded[{category.path().filename().string(), file.path().filename().string()}] = std::move(bytes);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [key, bytes] : loaded) files_[key] = std::move(bytes);
}

TVqSessionAdmission FileRepositorySessions::OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr&) {
  TVqSessionAdmission admission;
  admission.Events = shared_from_this();
  return admission;
}

void FileRepositorySessions::OnRequest(const IVqRequestPtr& request) {
  // Recorded before the command is examined, so refused requests are logged too.
  if (log_) log_->Record(server_index_, request);
  IVqDataPtr data = request->GetData() ? request->GetData() : CreateVqData();
  IVqDataPtr file = data->ReadVqData("File");
  const Key key{file->ReadText("Category"), file->ReadText("FileName")};
  const std::string command = request->GetCommand();
  if (command == "DownloadFile") {
    IVqDataPtr answer = CreateVqData();
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = files_.find(key);
      if (it == files_.end()) throw EVqSite("File not found in the remote repository.");
      answer->WriteRawData("Data", it->second);
    }
    request->SendResponse(answer);
  } else if (command == "UploadFile") {
    std::vector<uint8_t> bytes = data->ReadRawData("Data");
    if (bytes.size() > kMaxUploadSize) throw EVqSite("The upload is too large.");
    {
      std::lock_guard<std::mutex> g(lock_);
      // The limit counts loaded files as well as uploads, but replacing an existing key is allowed
      // even when the map is full.
      if (files_.size() >= kMaxUploads && files_.count(key) == 0) throw EVqSite("Too many uploads.");
      files_[key] = std::move(bytes);
    }
    request->SendResponse(CreateVqData());
  } else {
    throw EVqSite("Unknown command (" + command + ").");
  }
}

}  // namespace vq::tools
