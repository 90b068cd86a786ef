// TVqGatewayProcess: the parts of the gateway's process that outlive any one service object and
// that main owns, so that they end before main returns as every thread must: the shared camera
// video (its directories of cameras and recorded runs and the encode pool's workers).
//
// Ownership: main makes one before the service and destroys it after the service has stopped
// and been destroyed; while it lives, the process's shared video (SharedVideo) is its own. The
// rest that is one per process is listed, with who sets it, in docs/architecture.md.
//
// Threading: made and destroyed on main's thread; what it holds is used from any thread.
// Failure: the destructor never raises; a camera still relayed at exit keeps working without
// the pool (shared_video.h).
#pragma once

#include <string>
#include <vector>

#include "video/sharing/shared_video.h"

namespace vq {

class TVqGatewayProcess {
 public:
  TVqGatewayProcess() = default;
  // Joins the encode pool's workers and releases the shared video's directories.
  ~TVqGatewayProcess() = default;
  TVqGatewayProcess(const TVqGatewayProcess&) = delete;
  TVqGatewayProcess& operator=(const TVqGatewayProcess&) = delete;

  TVqSharedVideo& SharedVideo() { return FSharedVideo.Get(); }

  // The names of the process's threads other than the caller's, from the kernel's task list
  // (empty where there is none to read): what main names at exit when something was left.
  static std::vector<std::string> OtherThreads();

 private:
  TVqSharedVideoScope FSharedVideo;
};

}  // namespace vq
