// What an RTSP player sees of a stream: ffprobe's codec and size, or the error that refused it.
#pragma once

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace vq::testing {

// ffprobe over RTSP, its socket silence bounded at 20 s. A probe that times out with nothing
// read is made once more, as a player would: a session whose first player got no answer (seen
// now and then on a loaded machine) must serve the next one. A refusal is an answer and is not
// retried, and a stream that never plays still fails.
inline ProcessResult ProbeRtspStream(const std::string& url, const std::string& transport = "tcp",
                                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  ProcessResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = RunProcess(*FindOnPath("ffprobe"),
                   {"-v", "error", "-timeout", "20000000", "-rtsp_transport", transport, "-show_entries",
                    "stream=codec_name,width,height", "-of", "csv=p=0", url},
                   {}, limit);
    const bool timed_out =
        r.exit_code == -1 || r.err.find("timed out") != std::string::npos || (r.exit_code != 0 && r.err.empty());
    if (!r.out.empty() || !timed_out) break;
  }
  return r;
}

}  // namespace vq::testing
