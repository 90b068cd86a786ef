// The [RtspServer] section: keys in any case, values that are not whole integers ignored,
// hexadecimal forms, the re-encoding bit rate in 1024 bit/s units, and a missing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "rtspserver/rtsp_server_config.h"
#include "support/tool_process.h"

namespace vq {
namespace {

TEST(RtspServerConfig, SectionTable) {
  struct Case {
    std::string ini;
    int32_t port;
    int32_t http_port;
    double mbps;
    bool valid;
  };
  for (const Case& c : {
           Case{"", 0, 0, 1.0, false},
           Case{"[RtspServer]\nport = 8554\n", 8554, 0, 1.0, true},
           Case{"[RtspServer]\nPORT=8554\nHttpPort=8080\n", 8554, 8080, 1.0, true},
           Case{"[rtspserver]\nPort = 8554\n", 8554, 0, 1.0, true},
           Case{"[RtspServer]\nport =\n", 0, 0, 1.0, false},
           Case{"[RtspServer]\nport = 85x4\n", 0, 0, 1.0, false},
           Case{"[RtspServer]\nport = 8554.0\n", 0, 0, 1.0, false},
           Case{"[RtspServer]\nport = 99999999999\n", 0, 0, 1.0, false},
           Case{"[RtspServer]\nport = -5\n", -5, 0, 1.0, false},
           Case{"[RtspServer]\nport = $2162\n", 0x2162, 0, 1.0, true},
           Case{"[RtspServer]\nport = 0x2162\n", 0x2162, 0, 1.0, true},
           Case{"[RtspServer]\nport = 8554\nport = bad\n", 8554, 0, 1.0, true},
           Case{"[RtspServer]\nport = 8554\nport = 9000\n", 8554, 0, 1.0, true},  // the first counts
           Case{"[RtspServer]\ntranscodekbps = 2048\n", 0, 0, 2.0, false},
           Case{"[RtspServer]\nTranscodeKbps = 512\n", 0, 0, 0.5, false},
           Case{"[RtspServer]\ntranscodekbps = fast\n", 0, 0, 1.0, false},
           Case{"[Options]\nport = 8554\n[RtspServer]\nother = 1\n", 0, 0, 1.0, false},
       }) {
    TVqRTSPServerConfig config;
    ApplyRTSPServerConfig(c.ini, config);
    EXPECT_EQ(config.Port, c.port) << c.ini;
    EXPECT_EQ(config.HttpPort, c.http_port) << c.ini;
    EXPECT_DOUBLE_EQ(config.TranscodeMbps, c.mbps) << c.ini;
    EXPECT_EQ(config.IsValid(), c.valid) << c.ini;
  }
}

TEST(RtspServerConfig, IntegersAreWholeAnd32Bit) {
  EXPECT_EQ(ParseRTSPConfigInteger(" 42 "), 42);
  EXPECT_EQ(ParseRTSPConfigInteger("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseRTSPConfigInteger("2147483647"), INT32_MAX);
  EXPECT_EQ(ParseRTSPConfigInteger("2147483648"), std::nullopt);
  EXPECT_EQ(ParseRTSPConfigInteger("$FFFFFFFF"), -1);
  EXPECT_EQ(ParseRTSPConfigInteger("0x1FFFFFFFF"), std::nullopt);
  EXPECT_EQ(ParseRTSPConfigInteger("-$10"), -16);
  EXPECT_EQ(ParseRTSPConfigInteger("$"), std::nullopt);
  EXPECT_EQ(ParseRTSPConfigInteger("+"), std::nullopt);
  EXPECT_EQ(ParseRTSPConfigInteger("1 2"), std::nullopt);
}

TEST(RtspServerConfig, BitRateAndFiles) {
  TVqRTSPServerConfig config;
  EXPECT_EQ(config.TranscodeBitRate(), 1048576);
  ApplyRTSPServerConfig("[RtspServer]\ntranscodekbps=512\n", config);
  EXPECT_EQ(config.TranscodeBitRate(), 524288);

  TVqRTSPServerConfig unchanged;
  LoadRTSPServerConfig(testing::ScratchPath("missing") + ".ini", unchanged);
  EXPECT_EQ(unchanged.Port, 0);
  const std::string path = testing::ScratchPath("rtsp") + ".ini";
  std::ofstream(path) << "[Options]\nPort=53560\n[RtspServer]\nport=8554\nhttpport=8080\n";
  LoadRTSPServerConfig(path, unchanged);
  std::filesystem::remove(path);
  EXPECT_EQ(unchanged.Port, 8554);
  EXPECT_EQ(unchanged.HttpPort, 8080);
}

}  // namespace
}  // namespace vq
