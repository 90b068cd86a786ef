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

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_version.h"
#include "support/child_process.h"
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

// One start of the gateway program as an operator meets it: what standard error and the log
// said, and whether it served (it is stopped again when it did) or ended with its exit code.
struct StartOutcome {
  bool served = false;
  std::optional<int> exit_code;  // of a start that ended by itself
  std::string err, log;
};

StartOutcome StartOnce(const std::string& ini_text, std::map<std::string, std::string> env,
                       const std::function<bool(const std::string& log)>& settled = {}) {
  const std::string ini = ScratchPath("table_ini"), state = ScratchPath("table_state");
  const std::string log = ScratchPath("table") + ".log", log_file = log.substr(0, log.size() - 4) + "0.log";
  std::ofstream(ini) << ini_text;
  fs::create_directories(state);
  testing::ProcessOptions options;
  options.env = std::move(env);
  options.env.emplace("HOME", "/");  // as the unit runs it: no home of its own
  testing::ChildProcess gateway(kBin + "gateway", {"--config", ini, "--state", state, "--log", log}, options);
  StartOutcome out;
  std::optional<int> code;
  EXPECT_TRUE(Eventually([&] {
    code = gateway.Wait(std::chrono::milliseconds(0));
    return code || HasText(gateway.Stdout(), "gateway: listening on port");
  }));
  if (!code) {
    out.served = true;
    if (settled) {
      EXPECT_TRUE(Eventually([&] { return settled(testing::ReadTextFile(log_file)); }))
          << testing::ReadTextFile(log_file);
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(std::chrono::seconds(60)), std::optional<int>(0)) << gateway.Stderr();
  } else {
    out.exit_code = code;
  }
  out.err = gateway.Stderr();
  out.log = testing::ReadTextFile(log_file);
  testing::ExpectNoSanitizerReport(out.err);
  fs::remove(ini);
  fs::remove_all(state);
  fs::remove(log_file);
  return out;
}

// The starts an operator gets wrong or leaves at their defaults, side by side: each says on
// standard error (the journal) and in the log what it is, and a start that cannot work ends with
// the exit code the unit does not retry (3), where one that may work later ends with 1.
TEST(GatewayStartTable, EachStartSaysWhatItIsOnStandardErrorAndInTheLog) {
  TakenPort rtsp_taken, phone_taken;
  const std::string scratch = ScratchPath("table_keys_file");
  std::ofstream(scratch) << "a file where the keys folder would go\n";
  const std::string base = "[Servers]\nsite = 127.0.0.1:1\n[TLS]\nLevel = off\n";
  const std::string rtsp_port = std::to_string(rtsp_taken.Port());
  const struct Case {
    const char* name;
    std::string ini;
    std::map<std::string, std::string> env;
    bool serves;
    int exit_code;                           // when it does not serve
    std::vector<std::string> err, log;       // said on standard error, written in the log
    std::vector<std::string> err_not, log_not;
    std::function<bool(const std::string&)> settled{};  // what the log holds before the stop
  } cases[] = {
      {"keys folder cannot be made", "[Options]\nPort = 0\n" + base, {{"VQ_KEYS_DIR", scratch + "/keys"}}, false, 3,
       {"gateway: ERROR: the keys folder " + scratch + "/keys (from VQ_KEYS_DIR) cannot be made (Not a directory)",
        "give it a folder its user may write (--state DIR, or VQ_KEYS_DIR)"},
       {"ERROR: the keys folder " + scratch + "/keys (from VQ_KEYS_DIR) cannot be made"}, {"listening"}, {}},
      {"RTSP port taken", "[Options]\nPort = 0\n" + base + "[RtspServer]\nport = " + rtsp_port + "\n", {}, true, 0,
       {"gateway: [RTSPServer] Cannot create the RTSP server on port " + rtsp_port +
        " (HTTP port 0): a port is taken or cannot be bound; tried again in 10000 ms (said once: the retries are in "
        "the log)"},
       {"[RTSPServer] Cannot create the RTSP server on port " + rtsp_port}, {}, {"RTSP server started"},
       // A retry has come and gone before the stop: the journal still has the one line.
       [&](const std::string& log) { return CountText(log, "Cannot create the RTSP server on port") >= 2; }},
      {"Port 0", "[Options]\nPort = 0\n" + base, {}, true, 0, {}, {"Listening on port "}, {"ERROR"},
       {"Listening on port 0 "}},
      {"Port 70000", "[Options]\nPort = 70000\n" + base, {}, false, 3,
       {"gateway: ERROR: Cannot initialize MobileGateway (VqException: gateway configuration: bad [Options] Port "
        "\"70000\" on line 2 (a port must lie in 0-65535; 0: any free port))"},
       {"bad [Options] Port \"70000\" on line 2"}, {}, {"Listening on port"}},
      {"Port -5", "[Options]\nPort = -5\n" + base, {}, false, 3,
       {"gateway: ERROR: Cannot initialize MobileGateway (VqException: gateway configuration: bad [Options] Port "
        "\"-5\" on line 2"},
       {"bad [Options] Port \"-5\" on line 2"}, {}, {"Listening on port"}},
      {"phone port taken", "[Options]\nPort = " + std::to_string(phone_taken.Port()) + "\n" + base, {}, false, 1,
       {"gateway: ERROR: Cannot start MobileGateway (EIdSocketError: Socket Error # 98 / Address already in use): the "
        "phone port " +
        std::to_string(phone_taken.Port()) + " ([Options] Port) is taken by another program"},
       {"the phone port " + std::to_string(phone_taken.Port()) + " ([Options] Port) is taken by another program"},
       {"\r"}, {"\\r\\n"}},
      {"[RtspServer] absent", "[Options]\nPort = 0\n" + base, {}, true, 0, {}, {"[RTSPServer] RTSP server off: [RtspServer] gives no port"},
       {"RTSP"}, {"Cannot start RTSP server because configuration is invalid", "RTSP server started"}},
      {"push off", "[Options]\nPort = 0\n" + base, {}, true, 0,
       {"gateway: [PM] No push service account is configured ([Push] ServiceAccountFile): push notifications are off"},
       {"[PM] No push service account is configured"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartOutcome out = StartOnce(c.ini, c.env, c.settled);
    EXPECT_EQ(out.served, c.serves) << out.err << out.log;
    if (!c.serves) {
      EXPECT_EQ(out.exit_code, std::optional<int>(c.exit_code)) << out.err;
    }
    for (const std::string& told : c.err) EXPECT_EQ(CountText(out.err, told), 1u) << told << "\n" << out.err;
    for (const std::string& written : c.log) EXPECT_TRUE(HasText(out.log, written)) << written << "\n" << out.log;
    for (const std::string& told : c.err_not) EXPECT_FALSE(HasText(out.err, told)) << told << "\n" << out.err;
    for (const std::string& written : c.log_not) EXPECT_FALSE(HasText(out.log, written)) << written << "\n" << out.log;
    // Noise no start writes: a listener that is not there yet, a home the unit gives no user.
    EXPECT_FALSE(HasText(out.log, "Stopping 0 connections")) << out.log;
    EXPECT_FALSE(HasText(out.log, "//.config")) << out.log;
  }
  fs::remove(scratch);
}

}  // namespace
}  // namespace vq
