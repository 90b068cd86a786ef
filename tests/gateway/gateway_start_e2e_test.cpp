// What the gateway program says at a first start, as an operator reads it: the version of the
// build, one plain line for the local storage a new installation has not got yet, nothing about
// a sound folder nobody configured, the INI lines it skipped and the keys it does not know on
// standard error, and "RTSP server started" only once the RTSP port listens (a taken port is
// named instead).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "build_version.h"
#include "support/eventually.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::CountText;
using testing::Eventually;
using testing::HasText;
using testing::ScratchPath;

// A listening TCP socket on every address: the port is taken while it lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    socklen_t size = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      ADD_FAILURE() << "no port to take";
      return;
    }
    port_ = ntohs(at.sin_port);
  }
  ~TakenPort() { Release(); }
  int Port() const { return port_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

class GatewayStart : public ::testing::Test {
 protected:
  void TearDown() override {
    gateway_.reset();
    fs::remove(ini_);
    fs::remove_all(state_);
    fs::remove(log_.substr(0, log_.size() - 4) + "0.log");
  }

  void Start(const std::string& ini) {
    std::ofstream(ini_) << ini;
    fs::create_directories(state_);
    gateway_ = std::make_unique<testing::GatewayProcess>(kBin + "gateway",
                                                         testing::GatewayRun{ini_, log_, {"--state", state_}});
    ASSERT_NE(gateway_->Port(), 0);
  }
  std::string Log() const { return testing::ReadTextFile(gateway_->LogFile()); }

  const std::string ini_ = ScratchPath("start_ini"), state_ = ScratchPath("start_state");
  const std::string log_ = ScratchPath("start") + ".log";
  std::unique_ptr<testing::GatewayProcess> gateway_;
};

TEST_F(GatewayStart, AFirstStartSaysWhatItReadsPlainlyAndNamesATakenRtspPort) {
  TakenPort taken;
  Start("[options]\nport = 0\n[servers]\nsite = 127.0.0.1:1\nan entry without its equals sign\n[TLS]\nLevel = off\n"
        "[rtspserver]\nport = " +
        std::to_string(taken.Port()) + "\n[Options]\nPrt = 1\n");
  ASSERT_TRUE(Eventually([&] { return HasText(Log(), "Cannot create the RTSP server on port " + std::to_string(taken.Port())); }))
      << Log();
  gateway_->Stop();
  const std::string log = Log(), err = gateway_->Stderr();

  EXPECT_TRUE(HasText(log, " v" VQ_BUILD_VERSION ", Started at ")) << log;
  const std::string commit = VQ_BUILD_COMMIT;
  EXPECT_TRUE(HasText(log, "Corvane Video System Gateway " VQ_BUILD_VERSION +
                               (commit.empty() ? std::string(";") : " (commit " + commit + ");")))
      << log;
  EXPECT_TRUE(HasText(log, "Listening on port " + std::to_string(gateway_->Port()) + " of every address")) << log;
  EXPECT_EQ(CountText(log, "GatewayLocalConfig"), 1u) << log;
  EXPECT_TRUE(HasText(log, "GatewayLocalConfig.vqe does not exist yet")) << log;
  EXPECT_FALSE(HasText(log, "Cannot read config file")) << log;
  EXPECT_FALSE(HasText(log, "sound folder")) << log;
  EXPECT_TRUE(HasText(log, "a port is taken or cannot be bound")) << log;
  EXPECT_FALSE(HasText(log, "RTSP server started")) << log;
  for (const char* told : {"gateway: gateway configuration: line 5 is skipped",
                           "gateway: gateway configuration: [Options] Prt on line 11 is not a setting of the gateway"}) {
    EXPECT_TRUE(HasText(err, told)) << err;
  }
}

TEST_F(GatewayStart, RtspServerStartedIsWrittenWhenItsPortListens) {
  TakenPort free_port;
  const int port = free_port.Port();
  free_port.Release();
  Start("[Options]\nPort = 0\n[Servers]\nsite = 127.0.0.1:1\n[TLS]\nLevel = off\n[RtspServer]\nport = " +
        std::to_string(port) + "\n");
  ASSERT_TRUE(Eventually([&] { return HasText(Log(), "RTSP server started (port " + std::to_string(port) + ", HTTP port 0"); }))
      << Log();
  EXPECT_TRUE(Connects(port));
  EXPECT_EQ(CountText(Log(), "RTSP server started"), 1u) << Log();
}

}  // namespace
}  // namespace vq
