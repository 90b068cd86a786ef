// The reference a phone's watch is weighed against: one `ffmpeg -threads 1` process per phone,
// decoding the camera's video and encoding it again with x264 at the phone's size. N of them
// run at once, each reading a clip of the cameras' size and rate in real time (-re, looped),
// and each one's frames a second are read from its progress file over the measured window.
#pragma once

#include <string>
#include <vector>

#include "phoneload/load_options.h"

namespace vq::tools {

struct FfmpegRun {
  int processes = 0, running = 0;  // started; still running at the end of the window
  std::vector<double> fps;         // per process, over the window
  double cores = 0;                // the processes' CPU over the window
  double measured_s = 0;
};

// A clip of the cameras' size and rate for the reference to read; raises when ffmpeg cannot
// make it.
std::string MakeReferenceClip(const LoadOptions& o);
// Runs n transcodes at once (process i at the display size i of o.displays, in turn); once each has
// made a frame, waits o.warmup_seconds, then measures o.seconds; every process is ended before it returns.
FfmpegRun RunFfmpegFleet(const LoadOptions& o, const std::string& clip, int n);

}  // namespace vq::tools
