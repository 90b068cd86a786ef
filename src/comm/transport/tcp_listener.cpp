#include "comm/transport/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"

namespace vq {

namespace {

// One byte and room for one descriptor: what a link handed to the refusing thread travels in.
struct DescriptorMessage {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

// The thread that refuses a listening socket's queued links. Its file table is its own, made
// at its start with the listening socket alone in it, so that it has slots to accept into when
// the process has none. It does nothing that could need another descriptor of the process (no
// log line). With a refusal to say, it keeps each refused link until the refusal has gone (or
// its time is up), serving them all with poll, which needs no descriptor.
class TcpListener::Refuser {
 public:
  Refuser(int listen_fd, int port, TVqLinkRefusalFactory make, std::atomic<uint64_t>& answered)
      : listen_fd_(listen_fd), port_(port), make_(std::move(make)), answered_(answered) {
    // Links the process took but cannot serve reach the thread's table over this pair.
    int pair[2];
    if (make_ && socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
      give_fd_ = pair[0];
      take_fd_ = pair[1];
    }
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> g(lock_);
    started_wake_.wait(g, [&] { return started_; });
    // The thread's end is in the thread's table now (or the thread has ended); the process
    // keeps the giving end only.
    if (take_fd_ >= 0) close(take_fd_);
  }
  ~Refuser() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (give_fd_ >= 0) close(give_fd_);
  }
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Accepts every link queued now and closes it, at once or once told why; returns how many.
  // 0 when the thread could not get a table of its own.
  uint64_t RefuseQueued() {
    std::unique_lock<std::mutex> g(lock_);
    const uint64_t ticket = ++asked_;
    wake_.notify_all();
    done_wake_.wait(g, [&] { return done_ >= ticket || failed_; });
    return std::exchange(refused_, 0);
  }

  // Gives the thread a link the process has taken but cannot serve; the process's descriptor
  // stays the caller's to close. False when it cannot be given (the caller closes it unanswered).
  bool Pass(int fd) {
    if (give_fd_ < 0) return false;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (failed_) return false;
    }
    DescriptorMessage carried;
    cmsghdr* rights = CMSG_FIRSTHDR(&carried.message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    if (sendmsg(give_fd_, &carried.message, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return false;
    {
      std::lock_guard<std::mutex> g(lock_);
      ++passed_;
    }
    wake_.notify_all();
    return true;
  }

 private:
  // A refused link that is being told why.
  struct Link {
    int fd = -1;
    std::unique_ptr<IVqLinkRefusal> talk;
    TBytes out;
    size_t sent = 0;
    bool said = false;  // the refusal's last bytes are in `out`
    bool shut = false;  // all sent, the sending side shut: waiting for the peer to close
    bool heard = false;  // the peer has sent something
    uint64_t accepted_ms = 0;
    uint64_t until_ms = 0;
  };

  // How long a served link waits in poll before the thread looks at new asks again, and how
  // long a link that has its answer may take to close its side.
  static constexpr int kServeSliceMs = 20;
  static constexpr uint64_t kLingerMs = 1000;
  // A peer of the protocol speaks first and at once: a link silent this long gives its place
  // to a new one when the room is full, so silent links cannot keep every refusal from being said.
  static constexpr uint64_t kSilentMs = 500;

  void Run() {
    SetCurrentThreadName("TcpRefuse " + std::to_string(port_), ThreadNameFlags({tnDontDebugPrintName}));
    // A copy of the process's table, then all but the listening socket and the taking end of
    // the pair closed: it keeps no other file of the process alive.
    std::vector<unsigned> kept{static_cast<unsigned>(listen_fd_)};
    if (take_fd_ >= 0) kept.push_back(static_cast<unsigned>(take_fd_));
    std::sort(kept.begin(), kept.end());
    bool own = close_range(kept.back() + 1, ~0U, CLOSE_RANGE_UNSHARE) == 0;
    unsigned from = 0;
    for (unsigned fd : kept) {
      if (own && fd > from) own = close_range(from, fd - 1, 0) == 0;
      from = fd + 1;
    }
    std::unique_lock<std::mutex> g(lock_);
    started_ = true;
    started_wake_.notify_all();
    if (!own) {
      failed_ = true;
      done_wake_.notify_all();
      return;
    }
    std::vector<Link> links;
    for (;;) {
      if (links.empty()) wake_.wait(g, [&] { return stop_ || asked_ > done_ || passed_ > taken_; });
      if (stop_) break;
      if (passed_ > taken_) {
        const uint64_t passed = passed_;
        g.unlock();
        TakePassed(links);
        g.lock();
        taken_ = passed;
        continue;
      }
      if (asked_ > done_) {
        const uint64_t ticket = asked_;
        g.unlock();
        // Everyone queued now is refused at once; the backlog bounds the work.
        const uint64_t refused = AcceptQueued(links);
        g.lock();
        refused_ += refused;
        done_ = ticket;
        done_wake_.notify_all();
        continue;
      }
      g.unlock();
      Serve(links);
      g.lock();
    }
    g.unlock();
    for (Link& link : links) close(link.fd);
    if (take_fd_ >= 0) close(take_fd_);
  }

  // The links this table may hold while told why: the soft limit counts this table's slots too,
  // so half of it stays free, and one slot always, to accept and close the links past it.
  static size_t Room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostRefusing;
    return std::min<size_t>(kMostRefusing, static_cast<size_t>(limit.rlim_cur / 2));
  }

  uint64_t AcceptQueued(std::vector<Link>& links) {
    const size_t room = make_ ? Room() : 0;
    uint64_t refused = 0;
    for (;;) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;
      ++refused;
      Admit(links, client, room);
    }
    return refused;
  }

  // The links the process gave, as they came.
  void TakePassed(std::vector<Link>& links) {
    const size_t room = Room();
    for (;;) {
      DescriptorMessage carried;
      if (recvmsg(take_fd_, &carried.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const cmsghdr* rights = CMSG_FIRSTHDR(&carried.message);
      if (!rights || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
      if (fd >= 0) Admit(links, fd, room);
    }
  }

  // Keeps a refused link to tell it why, or closes it when there is no room.
  void Admit(std::vector<Link>& links, int client, size_t room) {
    const uint64_t now = Clock().TickMs();
    if (room > 0 && links.size() >= room) MakeRoom(links, now);
    std::unique_ptr<IVqLinkRefusal> talk;
    if (links.size() < room) {
      try {
        talk = make_();
      } catch (const std::exception&) {
      }
    }
    if (!talk) {
      close(client);
      return;
    }
    Link link;
    link.fd = client;
    link.talk = std::move(talk);
    link.accepted_ms = now;
    link.until_ms = now + kRefusalMs;
    links.push_back(std::move(link));
  }

  // Closes the link silent longest, if one has been silent past kSilentMs.
  static void MakeRoom(std::vector<Link>& links, uint64_t now) {
    auto silent = links.end();
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->heard || now - it->accepted_ms < kSilentMs) continue;
      if (silent == links.end() || it->accepted_ms < silent->accepted_ms) silent = it;
    }
    if (silent == links.end()) return;
    close(silent->fd);
    links.erase(silent);
  }

  // One wait for the links' bytes and room, then what each can do; the links done are closed.
  void Serve(std::vector<Link>& links) {
    std::vector<pollfd> polled(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
      const Link& link = links[i];
      polled[i] = pollfd{link.fd, static_cast<short>(POLLIN | (link.sent < link.out.size() ? POLLOUT : 0)), 0};
    }
    poll(polled.data(), polled.size(), kServeSliceMs);
    const uint64_t now = Clock().TickMs();
    size_t kept = 0;
    for (size_t i = 0; i < links.size(); ++i) {
      Link& link = links[i];
      const bool done = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Read(link);
      if (done || !Send(link, now) || now >= link.until_ms) {
        close(link.fd);
        continue;
      }
      if (kept != i) links[kept] = std::move(link);
      ++kept;
    }
    links.resize(kept);
  }

  // False when the link is done: its peer closed or failed, or it is none of the protocol.
  bool Read(Link& link) {
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      link.heard = true;
      if (link.said) continue;  // what comes after the answer is not read
      try {
        if (link.talk->Take(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), link.out)) {
          link.said = true;
          if (!link.talk->Said()) return link.sent < link.out.size();
        }
      } catch (const std::exception&) {
        return false;
      }
    }
  }

  // Sends what waits; once the answer is all gone, shuts the sending side and gives the peer a
  // moment to close its own, so the answer is not cut by a reset. False when the link is done.
  bool Send(Link& link, uint64_t now) {
    while (link.sent < link.out.size()) {
      const ssize_t n = send(link.fd, link.out.data() + link.sent, link.out.size() - link.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        link.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      return false;
    }
    if (!link.said || link.shut) return true;
    if (!link.talk->Said()) return false;
    answered_.fetch_add(1, std::memory_order_relaxed);
    shutdown(link.fd, SHUT_WR);
    link.shut = true;
    link.until_ms = std::min(link.until_ms, now + kLingerMs);
    return true;
  }

  const int listen_fd_;
  const int port_;
  const TVqLinkRefusalFactory make_;
  std::atomic<uint64_t>& answered_;
  int give_fd_ = -1;  // in the process's table
  int take_fd_ = -1;  // in the thread's
  std::mutex lock_;  // everything below
  std::condition_variable wake_;
  std::condition_variable done_wake_;
  std::condition_variable started_wake_;
  bool started_ = false;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  uint64_t passed_ = 0;
  uint64_t taken_ = 0;
  uint64_t refused_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;  // started once the rest is made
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

bool TcpListener::NearDescriptorLimit(int fd) {
  // A new descriptor takes the lowest free number: every one below it is open.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<uint64_t>(fd) + kAcceptHeadroom >= limit.rlim_cur;
}

bool TcpListener::PassToRefuser(int fd) {
  std::shared_ptr<Refuser> refuser;
  {
    std::lock_guard<std::mutex> g(refuser_lock_);
    refuser = refuser_;
  }
  return refuser && refuser->Pass(fd);
}

void TcpListener::LogNearLimitRefusal() {
  uint64_t refused = 0;
  if (!near_limit_line_.Due(1, refused)) return;
  DebugPrintFmt("TcpListener: %llu links taken with fewer than %u descriptors left were refused since the last "
                "such line; %llu links refused for lack of descriptors in all, %llu of them told why",
                static_cast<unsigned long long>(refused), kAcceptHeadroom,
                static_cast<unsigned long long>(refused_accepts_.load()),
                static_cast<unsigned long long>(answered_refusals_.load()));
}

void TcpListener::LogFailedAccept(int err) {
  uint64_t failed = 0;
  if (!failure_line_.Due(1, failed)) return;
  DebugPrintFmt("TcpListener: accept failed (%d), listener continues; %llu failed since the last such line, "
                "%llu links refused for lack of descriptors in all, %llu of them told why",
                err, static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(refused_accepts_.load()),
                static_cast<unsigned long long>(answered_refusals_.load()));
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
    refuser = std::make_shared<Refuser>(fd, port_, refusal_, answered_refusals_);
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
      if (!refusal_ || !NearDescriptorLimit(client) || !PassToRefuser(client)) return client;
      close(client);
      refused_accepts_.fetch_add(1);
      LogNearLimitRefusal();
      uint32_t left = 0;
      if (!deadline.GetRemaining(left)) return -1;
      continue;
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
