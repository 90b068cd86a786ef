/*
 * Turns each request into a header line and a text body, then numbers and writes both as one
 * record.
 */
#include "sitesim/request_log.h"

#include <stdexcept>

#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "sitesim/activity_log.h"

namespace vq::tools {

// Truncating means each run starts a new file, in step with count_ starting at 0.
RequestLog::RequestLog(const std::string& path) : out_(path, std::ios::trunc | std::ios::binary) {
  if (!out_) throw std::runtime_error("cannot create the request log " + path);
}

void RequestLog::Record(int server_index, const IVqRequestPtr& request) {
  const std::string command = request->GetCommand();
  IVqDataPtr data = request->GetData();
  std::string user = "?";
  if (IVqSessionPtr session = request->GetSession()) {
    if (IVqLoginPtr login = session->GetLogin()) user = login->GetLoginName();
  }
  std::string header = " server=" + std::to_string(server_index) + " user=" + Printable(user) +
                       " command=" + Printable(command);
  if (data && (command == "CallRegisteredProc" || command == "CallRegisteredProcLocal")) {
    header += " call=" + Printable(data->ReadString("ComponentID") + "." + data->ReadString("ProcName"));
  }
  const std::string body = data ? VqDataToText(data) : std::string("# no data\n");
  // The text is built before the lock is taken; numbering and writing share the lock, so records
  // from different servers neither interleave nor run out of order.
  std::lock_guard<std::mutex> g(lock_);
  out_ << '#' << ++count_ << header << '\n' << body << '\n';
  out_.flush();
}

}  // namespace vq::tools
