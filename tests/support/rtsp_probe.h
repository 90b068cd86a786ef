// What an RTSP player sees of a stream: ffprobe's codec and size, or the error that refused it.
#pragma once

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace vq::testing {

// ffprobe over RTSP, its socket silence bounded at 20 s. Made once, as a player would: a
// request left without an answer is a fault of the server, not something to try again.
inline ProcessResult ProbeRtspStream(const std::string& url, const std::string& transport = "tcp",
                                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  return RunProcess(*FindOnPath("ffprobe"),
                    {"-v", "error", "-timeout", "20000000", "-rtsp_transport", transport, "-show_entries",
                     "stream=codec_name,width,height", "-of", "csv=p=0", url},
                    {}, limit);
}

}  // namespace vq::testing
