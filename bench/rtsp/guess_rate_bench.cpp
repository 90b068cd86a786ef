// How fast a password guesser gets its guesses checked: 8 links from one address send wrong
// digests for one user to the RTSP server library as fast as it answers (a new link after 20
// tries, the most a stranger's link may send before it proves a password), for a bounded time.
//   ours:      the guesses checked (answered 401) per second;
//   reference: the guesser's requests answered at all (401 or 503) per second, the pace an
//              unbounded check would let it guess at.
// The ratio is the share of the guesses checked; lower is better. Loopback only.
//
// Usage: rtsp_guess_rate_bench [seconds, default 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_library.h"
#include "support/rtsp_digest_request.h"

namespace {

using namespace vq;


// One guesser link: DESCRIBE requests one at a time; the status of each, -1 once the link ended.
class Link {
 public:
  explicit Link(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    timeval limit{10, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Link() {
    if (fd_ >= 0) close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int Describe(const std::string& user = "", const std::string& password = "") {
    if (fd_ < 0) return -1;
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port_) + "/front";
    const std::string request = testing::DigestDescribeRequest(uri, ++cseq_, user, password, nonce_);
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    return Read();
  }

 private:
  int Read() {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return -1;
      head.append(buffer, static_cast<size_t>(n));
    }
    // The server answers one request at a time and sends no body with these answers.
    const size_t at = head.find("nonce=\"");
    if (at != std::string::npos) nonce_ = head.substr(at + 7, head.find('"', at + 7) - at - 7);
    return head.rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
  }

  int port_;
  int fd_ = -1;
  int cseq_ = 0;
  std::string nonce_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  TRTSPServerOptions options;
  options.Address = "127.0.0.1";
  TRTSPServerHandle server;
  std::atomic<int> site_calls{0};
  const TRTSPStatus created = CreateRTSPServer(
      kRTSPAnyPort, 0,
      [&](TRTSPServerEvent& e) {
        if (e.EventType != TRTSPEventType::PasswordRequest) return true;
        ++site_calls;
        if (std::strcmp(e.UserName, "alice") != 0) return false;
        std::snprintf(e.PasswordBuffer, e.PasswordBufferSize, "%s", "alice-secret");
        return true;
      },
      server, options);
  if (created != TRTSPStatus::Ok) {
    std::fprintf(stderr, "rtsp_guess_rate: the server could not be made\n");
    return 1;
  }
  const int port = GetRTSPServerPorts(server).Rtsp;
  std::thread serving([&] { StartRTSPServer(server); });

  std::atomic<bool> stop{false};
  std::atomic<long> checked{0}, held{0}, other{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      long tries = 0;
      while (!stop) {
        Link link(port);
        if (link.Describe() != 401) {
          ++other;
          continue;
        }
        for (int i = 0; i < 20 && !stop; ++i) {
          const int status = link.Describe("alice", "guess" + std::to_string(g) + "-" + std::to_string(tries++));
          if (status == 401) ++checked;
          else if (status == 503) ++held;
          else {
            ++other;
            break;
          }
        }
      }
    });
  }
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : guessers) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  DestroyRTSPServer(server);
  serving.join();

  const double checked_rate = checked / elapsed;
  const double answered_rate = (checked + held) / elapsed;
  std::printf("guesser: %ld checked (401), %ld held (503), %ld other in %.1f s on 8 links; %d password requests\n",
              checked.load(), held.load(), other.load(), elapsed, site_calls.load());
  std::printf("rtsp_guess_rate: ours %.1f checked guesses/s, reference %.0f answered guesses/s, ratio %.6f (lower is "
              "better)\n",
              checked_rate, answered_rate, answered_rate > 0 ? checked_rate / answered_rate : 0.0);
  return 0;
}
