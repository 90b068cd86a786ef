// The record of every request a simulated site receives, for tests to read: one record per
// request, in the order the servers received them, appended and flushed at once.
//
//   #<n> server=<index> user=<login name> command=<command>[ call=<Component>.<Procedure>]
//   <the request's document in the vqdump text form, or "# no data">
//   <an empty line>
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "comm/session/session_intf.h"

namespace vq::tools {

class RequestLog {
 public:
  // Raises std::runtime_error when the file cannot be created.
  explicit RequestLog(const std::string& path);
  void Record(int server_index, const IVqRequestPtr& request);

 private:
  std::mutex lock_;
  std::ofstream out_;
  uint64_t count_ = 0;
};

}  // namespace vq::tools
