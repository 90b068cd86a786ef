// The demo script's check of its ports, as a newcomer meets it on a machine where other
// programs run: a port that another program's outgoing connection holds is as taken as one a
// listener holds (neither can be bound by the demo's servers), the error names the port and the
// variable that moves it, and the default ports lie outside the kernel's range of outgoing
// ports, so no outgoing connection can take them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::HasText;

const std::string kRunScript = std::string(VQ_SOURCE_DIR) + "/scripts/run";

// A socket's own port.
int LocalPort(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0 ? ntohs(at.sin_port) : 0;
}

// A listener on a port of the system's choosing, and a link to it: the link's own end holds a
// port of the outgoing range, as another program's outgoing connection would.
class HeldPorts {
 public:
  HeldPorts() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    at.sin_port = htons(static_cast<uint16_t>(LocalPort(listener_)));
    outgoing_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (outgoing_ < 0 || ::connect(outgoing_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "no outgoing link";
      return;
    }
    accepted_ = ::accept(listener_, nullptr, nullptr);
  }
  ~HeldPorts() {
    for (int fd : {accepted_, outgoing_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Listening() const { return LocalPort(listener_); }
  int Outgoing() const { return LocalPort(outgoing_); }

 private:
  int listener_ = -1, outgoing_ = -1, accepted_ = -1;
};

testing::ProcessResult CheckPorts(const std::map<std::string, std::string>& env) {
  testing::ProcessOptions options;
  options.env = env;
  return testing::RunProcess("/bin/bash", {kRunScript, "--check-ports"}, options, std::chrono::seconds(60));
}

TEST(DemoScript, APortHeldByAnOutgoingConnectionOrAListenerIsTakenAndNamedWithItsVariable) {
  HeldPorts held;
  ASSERT_GT(held.Outgoing(), 0);
  const struct {
    const char* variable;
    int port;
  } cases[] = {{"VQ_GATEWAY_PORT", held.Outgoing()}, {"VQ_RTSP_PORT", held.Listening()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const testing::ProcessResult r = CheckPorts({{c.variable, std::to_string(c.port)}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string named = "run: port " + std::to_string(c.port) + " (" + c.variable + ") is taken";
    EXPECT_TRUE(HasText(r.err, named)) << r.err;
    EXPECT_TRUE(HasText(r.err, std::string("set ") + c.variable + " to a free port")) << r.err;
  }
}

TEST(DemoScript, DefaultPortsLieBelowTheOutgoingRange) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const testing::ProcessResult help = testing::RunProcess("/bin/bash", {kRunScript, "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  const std::regex setting(R"((VQ_\w+_PORT) +the [^\n]*\(default (\d+))");
  int found = 0;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), setting); it != std::sregex_iterator(); ++it) {
    const int port = std::stoi((*it)[2]);
    EXPECT_TRUE(port < low || port > high) << (*it)[1] << " " << port << " lies in " << low << "-" << high;
    ++found;
  }
  EXPECT_EQ(found, 3) << help.out;  // the site's, the gateway's and the RTSP port
}

}  // namespace
}  // namespace vq
