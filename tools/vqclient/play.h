// vqclient's play mode: a camera's recording through a gateway, as a phone plays it. It logs
// in, joins, binds a "Stream" session to a fresh stream ID ("CreateTCPStream"), then calls the
// gateway's "PlaybackManager": "AddCamera" {CameraID, DisplayWidth, DisplayHeight, Quality,
// ClientFeatures}, "StartVideoPlayback" {StartDateTime, Direction, StreamID, PlaybackID} and,
// at the end, "StopVideoPlayback" and "RemoveCamera". The frames come as "Video" packets with
// the play's "PlaybackID"; they are counted and may be written to a file as the watch mode
// writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/manager/communication.h"

namespace vq::tools {

struct PlayOptions {
  std::string camera;         // braced GUID
  int64_t ago_s = 600;        // the play starts this long before now
  bool backward = false;      // play toward earlier times
  std::string output;         // empty: frames are counted, not written
  std::string times;          // one line per frame written: "<ImageTime ms> <1 key, 0 not>"
  int seconds = 5;            // how long to play
  int frames = 0;             // stop once this many frames have come; 0: no limit
  std::optional<std::pair<int32_t, int32_t>> display;  // none: the gateway's default
  std::optional<int32_t> quality;                      // none: the gateway's default
  std::vector<std::string> features;                   // none: "H264"
};

// Runs the play on an established login; the process's exit code: 0 when frames came, 1 when
// none did (or writing failed). Prints to stdout "play: camera <id> from <UTC time> on stream
// <id>", each second "play: <n> fps, <total> frames (<key> key), <bytes> bytes", and at the
// end "play: longest gap <ms> ms" and "play: done: <total> frames".
int RunPlay(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login, const PlayOptions& options,
            int32_t timeout_s);

}  // namespace vq::tools
