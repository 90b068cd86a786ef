/*
 * Turns a folder of log files into counters by looking for fixed phrases in their lines. The
 * reader goes through the matching files and passes each line to the matcher, which adds to one
 * shared set of counts, so the totals span all the files. The phrases have to match the log's
 * wording letter for letter: a reworded message raises no error, it just stops being counted.
 */
#include "phoneload/gateway_log.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace vq::tools {

namespace {

// The first phrase that matches wins, so a line goes to one branch at most.
void CountLine(const std::string& line, GatewayLogCounts& counts) {
  if (line.find("the stream's own transcoder takes over") != std::string::npos) {
    ++counts.fallbacks;
  } else if (line.find("is served apart from it") != std::string::npos ||
             line.find("the stream follows its newest outputs") != std::string::npos) {
    ++counts.apart;
  } else if (line.find("none was accepted for") != std::string::npos) {
    ++counts.listener_stalls;
  } else if (line.find(") stopped reading: ") != std::string::npos) {
    ++counts.stopped_reading;
  } else if (line.find("Drop frame / overflow") != std::string::npos) {
    ++counts.writer_overflows;
  } else if (line.find("FRAME BUFFER FULL - DROP FRAME") != std::string::npos) {
    ++counts.intake_overflows;
  } else if (const size_t ended = line.find(" ended: "); ended != std::string::npos) {
    // Zeroed because sscanf leaves the numbers it does not reach untouched: a line that stops
    // after the third adds 0 for the other five.
    unsigned long long received = 0, sent = 0, shared = 0, behind = 0, awaiting_key = 0, passed_over = 0,
                       unplaced = 0, followed = 0;
    const int read = std::sscanf(line.c_str() + ended,
                                 " ended: %llu frames received, %llu sent (%llu through the shared video); %llu "
                                 "skipped behind the shared video, %llu waiting for its key frame, %llu passed over "
                                 "by its group, %llu before its place among the camera's frames, %llu taken from",
                                 &received, &sent, &shared, &behind, &awaiting_key, &passed_over, &unplaced, &followed);
    // Three conversions reach the shared-video number; other text after " ended: " converts fewer
    // and is not counted as a stream.
    if (read >= 3) {
      ++counts.streams_ended;
      counts.frames_received += received;
      counts.frames_sent += sent;
      counts.frames_shared += shared;
      counts.frames_behind += behind;
      counts.frames_awaiting_key += awaiting_key;
      counts.frames_passed_over += passed_over;
      counts.frames_unplaced += unplaced;
      counts.frames_followed += followed;
    }
  }
}

}  // namespace

GatewayLogCounts ReadGatewayLog(const std::filesystem::path& folder) {
  GatewayLogCounts counts;
  std::error_code error;
  // The error_code forms do not throw: a folder that cannot be opened gives zeros, and a failure
  // midway keeps what was counted so far.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Takes gateway-2.log but not gateway.log.1, whose last extension is .1.
    if (name.rfind("gateway", 0) != 0 || it->path().extension() != ".log") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) CountLine(line, counts);
  }
  return counts;
}

}  // namespace vq::tools
