// vqclient's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/network_address.h"
#include "sitesim/tls_files.h"

namespace vq::tools {

struct ClientCommandLine {
  TVqNetworkAddress host{"127.0.0.1", 53540};
  std::string user;
  std::string password;
  bool password_given = false;
  TVqCommunicationSSLSupport tls_level = csAvoidSSL;
  TlsFiles tls;
  std::string session_key = "SiteManager";
  std::string request;    // the command
  std::string call;       // "Component.Procedure": wraps the document in a CallRegisteredProc
  std::string data_file;  // vqdump text; "-" is stdin; empty: no document
  std::string picture_file;  // with call: where the answer's "Image" goes; empty: nowhere
  int32_t timeout_s = 30;
  bool join = false;
  // Watch mode (watch.h): the camera's braced GUID; empty: one request.
  std::string watch_camera;
  std::string watch_output;
  std::string watch_times;
  bool watch_low = false;
  int32_t watch_seconds = 0;
  int32_t watch_frames = 0;
  int32_t watch_resize_after = 0;  // frames; 0: halfway through the seconds
  std::optional<std::pair<int32_t, int32_t>> watch_display, watch_resize;  // width, height
  std::optional<int32_t> watch_quality;
  std::vector<std::string> watch_features;
  // Play mode (play.h): the camera's braced GUID; empty: no play. It shares --out, --times,
  // --seconds, --frames, --display, --quality and --features with the watch.
  std::string play_camera;
  int64_t play_ago_s = 600;
  bool play_ago_given = false;
  bool play_backward = false;
  bool mobile = false;
  bool verbose = false;
  bool help = false;
};

// Reads the options, then VQCLIENT_USER / VQCLIENT_PASSWORD for what the options left out.
// Raises std::invalid_argument with a one-line reason.
ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& args);
std::string ClientUsage();

}  // namespace vq::tools
