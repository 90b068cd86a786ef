// The site's refusals of RTSP players as the players and the log see them, for every stand that
// puts the RTSP server in front of a simulated site whose RTSP users and cameras give alice the
// password "alice-rtsp", no stream "back", a "lobby" under a privacy mask and a "ghost" the
// site's camera list lacks, and know no "mallory". Run inside a LogCapture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/log_capture.h"
#include "support/rtsp_probe.h"
#include "support/tool_process.h"

namespace vq::testing {

// The server's address for a player: user, password, stream name.
using RtspPlayerUrl = std::function<std::string(const std::string&, const std::string&, const std::string&)>;

inline void ExpectTheSitesRefusalsReachThePlayers(const RtspPlayerUrl& url) {
  struct Case {
    std::string url;
    std::string status;
    std::string line;
  };
  for (const Case& c : {
           Case{url("alice", "wrong", "front"), "401 Unauthorized", "Query RTSP user success."},
           Case{url("mallory", "x", "front"), "401 Unauthorized", "Query RTSP user fail! User not found. (mallory)"},
           Case{url("alice", "alice-rtsp", "back"), "404 Not Found", "Query RTSP user fail! Camera not found. (back)"},
           Case{url("alice", "alice-rtsp", "lobby"), "401 Unauthorized",
                "Query RTSP user fail! Camera has privacy mask. (lobby)"},
           // A player's name reaches the log as a bounded part of it.
           Case{url(std::string(100, 'm'), "x", "front"), "401 Unauthorized",
                "Query RTSP user fail! User not found. (" + std::string(64, 'm') + "... (100 bytes))"},
           Case{url("alice", "alice-rtsp", "ghost"), "404 Not Found", "Camera not found."},
       }) {
    const ProcessResult r = ProbeRtspStream(c.url);
    EXPECT_NE(r.exit_code, 0) << c.url;
    EXPECT_TRUE(HasText(r.err, c.status)) << c.url << ": " << r.err;
    EXPECT_GE(LogCapture::Count(c.line), 1) << c.url << "\n" << LogCapture::Text();
  }
  EXPECT_EQ(LogCapture::Count(std::string(65, 'm')), 0);
  // The missing camera refreshed the camera list once; a second ask within 30 s does not.
  EXPECT_EQ(LogCapture::Count("Camera not found. Try to refresh camera list..."), 1);
  ProbeRtspStream(url("alice", "alice-rtsp", "ghost"));
  EXPECT_EQ(LogCapture::Count("Camera not found. Try to refresh camera list..."), 1);
  EXPECT_EQ(LogCapture::Count("alice-rtsp"), 0);
}

}  // namespace vq::testing
