// phoneload's command line.
#pragma once

#include <string>
#include <vector>

namespace vq::tools {

struct LoadOptions {
  std::vector<int> phones{20};      // one run per count and quality
  std::vector<int> qualities{30};   // "Quality" the phones ask for; 0: the camera's own video
  int cameras = 10;
  int width = 640, height = 360;    // the cameras' size
  int fps = 25;
  int display_width = 640, display_height = 360;  // what the phones ask for
  int seconds = 30;                 // measured, after the warm-up
  int warmup_seconds = 5;
  int settle_seconds = 5;           // after the phones left, before memory is read again
  std::vector<int> gateway_cpus;    // empty: wherever the system runs it
  std::string tls_folder;           // scripts/make-test-certs material; empty: plain TCP
  bool find_max = false;            // step N for the most phones whose p10 holds kMaxP10Fps
  double min_p10_fps = 24;
  int max_phones = 1000;            // the step mode's ceiling
  bool help = false;
};

// Raises std::invalid_argument with a one-line reason.
LoadOptions ParseLoadOptions(const std::vector<std::string>& args);
std::string LoadUsage();

}  // namespace vq::tools
