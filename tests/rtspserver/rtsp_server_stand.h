// The RTSP server as this folder's tests start it: on loopback, at free ports whatever its INI
// names, configured from an INI file of the test's text that is gone once it was read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "rtspserver/rtsp_server.h"
#include "support/eventually.h"
#include "support/tool_process.h"

namespace vq::testing {

// An INI that names both ports and a bit rate of 512 kbit/s for re-encoded cameras.
inline const std::string kRtspServerIni =
    "[Options]\nPort=53560\n[RtspServer]\nPort=8554\nHttpPort=8080\nTranscodeKbps=512\n";

// `server` is the server of `params`, its configuration valid and started, with its RTSP port
// open (and its HTTP one, where `ini` names one). Call under ASSERT_NO_FATAL_FAILURE.
inline void StartRtspServer(TVqRTSPServerParams params, const std::string& ini, IVqRTSPServerPtr& server) {
  params.Library.Address = "127.0.0.1";
  params.AnyPorts = true;
  server = CreateGatewayRTSPServer(std::move(params));
  const std::string file = ScratchPath("rtsp_server") + ".ini";
  std::ofstream(file) << ini;
  server->LoadConfiguration(file);
  std::filesystem::remove(file);
  ASSERT_TRUE(server->IsConfigurationValid()) << ini;
  server->Start();
  const bool http = ini.find("HttpPort=") != std::string::npos;
  ASSERT_TRUE(Eventually([&] { return server->Ports().Rtsp > 0 && (!http || server->Ports().Http > 0); }));
}

}  // namespace vq::testing
