// What the video benchmarks share around the ffmpeg command line: test media made by it once
// per run, a stream split into packets by FFmpeg's demuxer, and ffmpeg's own CPU time for the
// same work as the reference side.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cpu_time.h"
#include "support/ffmpeg_packets.h"

namespace vq::bench {

// Runs `ffmpeg -v error -y <arguments> <file>` with the file in a folder of the temporary
// directory; the file's path, or empty when ffmpeg failed (missing, say).
inline std::string MakeMediaFile(const std::string& folder, const std::string& file, const std::string& arguments) {
  const auto dir = std::filesystem::temp_directory_path() / folder;
  std::filesystem::create_directories(dir);
  const std::string path = (dir / file).string();
  const std::string make = "ffmpeg -v error -y " + arguments + " '" + path + "'";
  return std::system(make.c_str()) == 0 ? path : std::string();
}

// The packets of a media file as FFmpeg's demuxer splits them; empty when it cannot be opened.
using vq::testing::ReadPackets;

// ffmpeg's CPU time for `frames` frames of the command `head` (the null output is added), its
// start-up left out: the least a run that stops after the first frame took (StartupCost) is
// taken away and the rest scaled to all frames.
inline void TimeFFmpegFrames(benchmark::State& state, const std::string& head, int frames) {
  const std::string all = head + " -f null - >/dev/null 2>&1";
  const std::string first = head + " -frames:v 1 -f null - >/dev/null 2>&1";
  StartupCost cost;
  for (auto _ : state) {
    double whole = 0;
    if (!TimeCommand(all, whole) || !cost.Measure(first)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(std::max(1e-6, (whole - cost.Least()) * frames / (frames - 1)));
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

}  // namespace vq::bench
