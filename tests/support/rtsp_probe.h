// What an RTSP player sees of a stream: ffprobe's codec and size, or the error that refused it;
// and whether gst-launch-1.0 decoded a number of its frames.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vq::testing {

// ffprobe over RTSP, its socket silence bounded at 20 s. Made once, as a player would: a
// request left without an answer is a fault of the server, not something to try again. It still
// decodes the stream's first pictures for their format, but does not read on for 20 more to
// guess the frame rate, which nothing here asks of it.
inline ProcessResult ProbeRtspStream(const std::string& url, const std::string& transport = "tcp",
                                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  return RunProcess(*FindOnPath("ffprobe"),
                    {"-v", "error", "-timeout", "20000000", "-fpsprobesize", "0", "-rtsp_transport", transport,
                     "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url},
                    {}, limit);
}

// gst-launch-1.0 decoding `frames` frames of `url` (rtsp://host:port/path) as `user`; an empty
// `protocols` leaves rtspsrc's choice. Judge the run with PlayedToTheEnd.
inline ProcessResult DecodeRtspFrames(const std::string& url, const std::string& user, const std::string& password,
                                      int frames = 100, const std::string& protocols = "tcp",
                                      std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::vector<std::string> args = {"rtspsrc", "location=" + url, "user-id=" + user, "user-pw=" + password};
  if (!protocols.empty()) args.push_back("protocols=" + protocols);
  for (const char* element : {"rtph264depay", "h264parse", "avdec_h264"}) {
    args.push_back("!");
    args.push_back(element);
  }
  args.insert(args.end(), {"!", "fakesink", "num-buffers=" + std::to_string(frames)});
  return RunProcess(*FindOnPath("gst-launch-1.0"), args, {}, limit);
}

// The player decoded every frame it was asked for and reached the end of the stream. After
// that, gst-launch pauses and closes rtspsrc at once, and rtspsrc's close cuts off its own
// PAUSE request while it is being written; rtspsrc reports that ("Could not send message",
// from gst_rtspsrc_pause), or, when the link has already ended under the cut-off request
// ("Received end-of-file"), its TEARDOWN failing to be sent (from gst_rtspsrc_try_send and
// gst_rtspsrc_close). Those reports alone, after the end, are the player's own shutdown and not
// a fault of the stream.
inline bool PlayedToTheEnd(const ProcessResult& r) {
  const size_t end = r.out.find("Got EOS from element \"pipeline0\"");
  if (end == std::string::npos) return false;
  if (r.exit_code == 0) return true;
  if (r.exit_code != 1) return false;
  // Every error reported names rtspsrc's sending of a request as it shuts down.
  bool reported = false;
  for (size_t at = r.err.find("Additional debug info:"); at != std::string::npos;
       at = r.err.find("Additional debug info:", at + 1)) {
    const std::string info = r.err.substr(at, r.err.find('\n', r.err.find('\n', at) + 1) - at);
    if (info.find("gst_rtspsrc_pause") == std::string::npos && info.find("gst_rtspsrc_try_send") == std::string::npos &&
        info.find("gst_rtspsrc_close") == std::string::npos)
      return false;
    reported = true;
  }
  return reported && r.err.find("Could not send message") != std::string::npos;
}

}  // namespace vq::testing
