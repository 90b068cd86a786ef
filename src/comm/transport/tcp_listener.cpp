#include "comm/transport/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"

namespace vq {

// The thread that refuses a listening socket's queued links. Its file table is its own, made
// at its start with the listening socket alone in it, so that it has slots to accept into when
// the process has none. It does nothing that could need another descriptor (no log line).
class TcpListener::Refuser {
 public:
  Refuser(int listen_fd, int port) : listen_fd_(listen_fd), port_(port), thread_([this] { Run(); }) {}
  ~Refuser() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Accepts and closes every link queued now; returns how many. 0 when the thread could not
  // get a table of its own.
  uint64_t RefuseQueued() {
    std::unique_lock<std::mutex> g(lock_);
    const uint64_t ticket = ++asked_;
    wake_.notify_all();
    done_wake_.wait(g, [&] { return done_ >= ticket || failed_; });
    return std::exchange(refused_, 0);
  }

 private:
  void Run() {
    SetCurrentThreadName("TcpRefuse " + std::to_string(port_), ThreadNameFlags({tnDontDebugPrintName}));
    const unsigned fd = static_cast<unsigned>(listen_fd_);
    // A copy of the descriptors up to the listening socket's, then those below it closed: the
    // table holds the listening socket alone (and keeps no other file of the process alive).
    bool own = close_range(fd + 1, ~0U, CLOSE_RANGE_UNSHARE) == 0;
    if (own && fd > 0) own = close_range(0, fd - 1, 0) == 0;
    std::unique_lock<std::mutex> g(lock_);
    if (!own) {
      failed_ = true;
      done_wake_.notify_all();
      return;
    }
    for (;;) {
      wake_.wait(g, [&] { return stop_ || asked_ > done_; });
      if (stop_) return;
      const uint64_t ticket = asked_;
      g.unlock();
      // Everyone queued now is refused at once; the backlog bounds the work.
      uint64_t refused = 0;
      for (;;) {
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        close(client);
        ++refused;
      }
      g.lock();
      refused_ += refused;
      done_ = ticket;
      done_wake_.notify_all();
    }
  }

  const int listen_fd_;
  const int port_;
  std::mutex lock_;  // everything below
  std::condition_variable wake_;
  std::condition_variable done_wake_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  uint64_t refused_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

TcpListener::~TcpListener() {
  Close();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void TcpListener::RefuseWaiting() {
  std::shared_ptr<Refuser> refuser;
  {
    std::lock_guard<std::mutex> g(refuser_lock_);
    refuser = refuser_;
  }
  if (!refuser) return;
  const uint64_t refused = refuser->RefuseQueued();
  refused_accepts_.fetch_add(refused);
  dequeued_.fetch_add(refused, std::memory_order_relaxed);
}

void TcpListener::LogFailedAccept(int err) {
  ++unlogged_failures_;
  const uint64_t now = Clock().TickMs();
  if (last_failure_line_ != 0 && now - last_failure_line_ < kFailureLineIntervalMs) return;
  last_failure_line_ = now;
  DebugPrintFmt("TcpListener: accept failed (%d), listener continues; %llu failed since the last such line, "
                "%llu links refused for lack of descriptors in all",
                err, static_cast<unsigned long long>(std::exchange(unlogged_failures_, 0)),
                static_cast<unsigned long long>(refused_accepts_.load()));
}

void TcpListener::Open(int port, int backlog, const std::string& address) {
  Close();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) RaiseSocketError(EINVAL);
  if (wake_fd_ < 0) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) RaiseLastSocketError();
  } else {
    uint64_t v;
    while (read(wake_fd_, &v, sizeof v) > 0) {
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) RaiseLastSocketError();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    int err = errno;
    close(fd);
    RaiseSocketError(err);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  std::shared_ptr<Refuser> refuser;
  try {
    refuser = std::make_shared<Refuser>(fd, port_);
  } catch (const std::system_error& e) {
    // Without it a shortage still backs off; only the queued links wait out their handshake.
    DebugPrintFmt("TcpListener: no thread to refuse links while out of descriptors: %s", e.what());
  }
  {
    std::lock_guard<std::mutex> g(refuser_lock_);
    refuser_ = std::move(refuser);
  }
  fd_.store(fd);
}

void TcpListener::Close() {
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  shutdown(fd, SHUT_RDWR);
  std::shared_ptr<Refuser> refuser;
  {
    std::lock_guard<std::mutex> g(refuser_lock_);
    refuser = std::move(refuser_);
  }
  // Its table's copy of the socket goes with its thread (here, or after a refusal in flight).
  refuser.reset();
  close(fd);
}

uint32_t TcpListener::QueuedLinks() const {
  const int fd = fd_.load();
  if (fd < 0) return 0;
  // For a listening socket the kernel reports its accept queue's length as "unacked".
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

int TcpListener::AcceptFd(uint32_t timeout_ms) {
  struct PhaseScope {
    std::atomic<Phase>& phase;
    ~PhaseScope() { phase.store(Phase::kOutside, std::memory_order_relaxed); }
  } outside_on_return{phase_};
  TVqTimeout deadline;
  deadline.Init(static_cast<int32_t>(timeout_ms));
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) return -1;
    phase_.store(Phase::kAccepting, std::memory_order_relaxed);
    int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      dequeued_.fetch_add(1, std::memory_order_relaxed);
      backoff_ms_ = 0;
      return client;
    }
    int err = errno;
    switch (err) {
      case EAGAIN:
      case EINTR:
        break;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
        if (fd_.load() < 0) return -1;  // closed under us
        RaiseSocketError(err);
      default: {
        // Trouble with one connection (reset before accept, no descriptors or memory left):
        // that link is lost, the listener goes on.
        failed_accepts_.fetch_add(1);
        const bool out_of_descriptors = err == EMFILE || err == ENFILE;
        const bool shortage = out_of_descriptors || err == ENOBUFS || err == ENOMEM;
        // A shortage leaves the link queued; any other failure took it off the queue.
        if (!shortage) dequeued_.fetch_add(1, std::memory_order_relaxed);
        if (out_of_descriptors) RefuseWaiting();
        LogFailedAccept(err);
        if (shortage) {
          // Back off, growing while the shortage lasts, instead of spinning on it; Close
          // still wakes the wait at once.
          backoff_ms_ = backoff_ms_ == 0 ? kFirstBackoffMs : std::min(backoff_ms_ * 2, kLongestBackoffMs);
          pollfd p{wake_fd_, POLLIN, 0};
          poll(&p, 1, backoff_ms_);
        }
        uint32_t left = 0;
        if (!deadline.GetRemaining(left)) return -1;
        continue;
      }
    }
    uint32_t remaining = 0;
    if (!deadline.GetRemaining(remaining)) return -1;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Never an unbounded wait: a wake-up that does not come (for whatever reason) costs one
    // slice, after which accept4 looks at the queue itself.
    int slice = remaining == kInfiniteTimeout ? kLongestPollMs : static_cast<int>(remaining < 50 ? remaining : 50);
    phase_.store(Phase::kWaiting, std::memory_order_relaxed);
    int rc = poll(p, 2, slice);
    if (rc < 0 && errno != EINTR) RaiseLastSocketError();
  }
}

IVqTCPSocketPtr TcpListener::Accept(uint32_t timeout_ms) {
  int fd = AcceptFd(timeout_ms);
  if (fd < 0) return nullptr;
  return CreateTCPSocket(fd);
}

}  // namespace vq
