// vqclient's watch mode: live video of one camera. It logs in, joins (for the site ID), binds a
// "Stream" session to a fresh stream ID ("CreateTCPStream"), subscribes the camera with
// "VideoMonitoringManager"."StartVideoMonitoringTCP" (the items a site server and the gateway
// read: SiteID, CameraID, StreamID, HostID, LowQuality, DisplayWidth, DisplayHeight), and
// writes each received frame's elementary data to a file: H.264 and H.265 as Annex B, MJPEG as
// concatenated JPEGs, which ffprobe and ffplay read. Once a second it prints the frame rate.
// As a phone does with a gateway it may send "Quality" and "ClientFeatures", and halfway ask
// for another display size with "SetVideoMonitoringCompression" {MobileFPS: {Type: "res"}}
// (or once a given number of frames has come, which does not depend on the machine's speed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/manager/communication.h"

namespace vq::tools {

struct WatchOptions {
  std::string camera;   // braced GUID
  std::string output;   // empty: frames are counted, not written
  std::string times;    // one line per frame written: "<ImageTime ms> <1 key, 0 not>"; empty: none
  bool low = false;
  int seconds = 0;      // 0: until SIGINT or SIGTERM
  int frames = 0;       // stop once this many frames have come; 0: no limit
  int display_width = 1920, display_height = 1080;
  std::optional<int32_t> quality;         // "Quality"; none: the server's default
  std::vector<std::string> features;      // "ClientFeatures"; none: not sent
  std::optional<std::pair<int32_t, int32_t>> resize;  // halfway through `seconds`, or:
  int resize_after = 0;  // once this many frames have come (0: by the time)
};

// Runs the watch on an established login; the process's exit code. Prints to stdout:
// "watch: <n> fps, <total> frames (<key> key), <bytes> bytes" each second, "watch: loss of
// signal", "watch: stopped by the server", and at the end "watch: longest gap <ms> ms" (the longest time
// between two frames, once the first has come) and "watch: done: <total> frames".
int RunWatch(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login, const WatchOptions& options,
             int32_t timeout_s);

}  // namespace vq::tools
