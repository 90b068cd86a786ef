// phoneload's command line.
#pragma once

#include <string>
#include <vector>

namespace vq::tools {

struct DisplaySize {
  int width = 640, height = 360;
};

struct LoadOptions {
  std::vector<int> phones{20};      // one run per count and quality
  std::vector<int> qualities{30};   // "Quality" the phones ask for; 0: the camera's own video
  int cameras = 10;
  int width = 640, height = 360;    // the cameras' size
  int fps = 25;
  // How the site numbers frames, one run (or search) each: "camera" or "subscription".
  std::vector<std::string> frame_ids{"camera"};
  int join_over_seconds = 0;        // the phones start spread over this long; 0: all at once
  std::vector<DisplaySize> displays{DisplaySize{}};  // what the phones ask for, in turn by camera round
  int seconds = 30;                 // measured, after the warm-up
  int warmup_seconds = 5;
  int settle_seconds = 60;          // after the phones left, before memory is read again
  int slack_seconds = 300;          // a run's bound is its own time plus this
  std::vector<int> gateway_cpus;    // empty: wherever the system runs it
  std::vector<int> ffmpeg_cpus;     // the reference's transcodes; empty: wherever the system runs them
  std::string tls_folder;           // scripts/make-test-certs material; empty: plain TCP
  std::string gaps_file;            // each gap over a second of a phone, a line each; empty: none
  int stop_reading = 0;             // more phones, beside each run's, that stop reading their video
  bool find_max = false;            // step N for the most phones whose p10 holds kMaxP10Fps
  double min_p10_fps = 24;
  int max_phones = 1000;            // the step mode's ceiling
  bool ffmpeg_max = false;          // also step `ffmpeg -threads 1` transcodes, and compare
  int max_ffmpeg = 1000;
  int churn = 0;                    // phones that come and go instead (0: off), for --seconds
  int churn_min_s = 2, churn_max_s = 12;  // each watch lasts a random time in this range
  bool help = false;
};

// Raises std::invalid_argument with a one-line reason.
LoadOptions ParseLoadOptions(const std::vector<std::string>& args);
std::string LoadUsage();
// "2,3" for {2, 3}.
std::string CpuListText(const std::vector<int>& cpus);
// The command a program runs under to start on those CPUs ({"taskset", "-c", "2,3"}); empty for
// none, so that what a program sizes by at its start (its CPUs) is what it runs on.
std::vector<std::string> PinnedLauncher(const std::vector<int>& cpus);

}  // namespace vq::tools
