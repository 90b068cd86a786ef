// The "FileRepository" transfer sessions of a simulated server. The files of the fixture
// folder's "files/<Category>/" sub-folders are read once at start; "DownloadFile"
// {File: {Category, FileName}} answers {Data: the bytes}, "UploadFile" {File, Data} keeps the
// bytes in memory (at most kMaxUploadSize each, kMaxUploads in all), so a later download gets
// them. Names from a peer only ever look up that table. Requests go to the site's request log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/session/session_intf.h"

namespace vq::tools {

class RequestLog;

class FileRepositorySessions final : public IVqSessionManager,
                                     public IVqSessionEvents,
                                     public std::enable_shared_from_this<FileRepositorySessions> {
 public:
  static constexpr size_t kMaxUploadSize = 2097152;
  static constexpr size_t kMaxUploads = 256;

  FileRepositorySessions(int server_index, std::shared_ptr<RequestLog> log)
      : server_index_(server_index), log_(std::move(log)) {}

  // Reads <fixtures_dir>/files/<Category>/<FileName>; a missing "files" folder is no error.
  // Raises std::runtime_error naming a file it cannot read.
  void LoadFolder(const std::string& fixtures_dir);

  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr&) override {}

 private:
  using Key = std::pair<std::string, std::string>;  // category, file name

  const int server_index_;
  const std::shared_ptr<RequestLog> log_;
  std::mutex lock_;  // files_: requests come from every session's reader thread
  std::map<Key, std::vector<uint8_t>> files_;
};

}  // namespace vq::tools
