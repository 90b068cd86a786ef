// The plain TCP socket over loopback: read-ahead, resumable timed reads, completions on the
// starting thread, disconnect from another thread, connect time-outs and the listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/comm_test_util.h"
#include "comm/tasks/link_poller.h"
#include "comm/transport/linger_break.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_listener.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::MakeSocketPair;
using testing::Pattern;

TEST(TcpSocket, SmallReadsAreServedFromReadAhead) {
  auto pair = MakeSocketPair();
  std::string data = Pattern(20005);
  pair.client->Write(data.data(), static_cast<int>(data.size()));
  // Wait until everything is in the server's receive queue.
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 20005; }));
  char head[5];
  pair.server->Read(head, 5);
  EXPECT_EQ(std::string(head, 5), data.substr(0, 5));
  // The rest already sits in the read-ahead (one receive fetched it).
  EXPECT_EQ(pair.server->GetReadableCount(), 20000);
  // A read the read-ahead holds whole ends at once, as any read does.
  char next[3];
  pair.server->ReadAsync(next, 3);
  EXPECT_TRUE(pair.server->WaitForRead(0));
  EXPECT_EQ(std::string(next, 3), data.substr(5, 3));
  EXPECT_EQ(pair.server->GetLastReadCount(), 3);
  std::string body(19997, '\0');
  pair.server->Read(body.data(), 19997);
  EXPECT_EQ(body, data.substr(8));
  EXPECT_EQ(pair.server->GetLastReadCount(), 19997);
}

// A linger (HasInput's wait) ends when the thread's break descriptor is readable, unless
// another thread looks for that input itself; the link's own bytes still win over it.
TEST(TcpSocket, ALingerEndsWhenItsBreakIsReadableAndNoOtherThreadLooks) {
  auto pair = MakeSocketPair();
  const int other_links_ready = eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(other_links_ready, 0);
  std::atomic<bool> others_look{false};
  CurrentLingerBreak() = TVqLingerBreak{other_links_ready, &others_look};
  struct Restore {
    int fd;
    ~Restore() {
      CurrentLingerBreak() = TVqLingerBreak{};
      close(fd);
    }
  } restore{other_links_ready};
  EXPECT_FALSE(pair.server->HasInput(900000));
  EXPECT_TRUE(std::exchange(CurrentLingerBreak().broke, false)) << "the linger was not ended by its break";
  others_look = true;
  EXPECT_FALSE(pair.server->HasInput(20000));
  EXPECT_FALSE(std::exchange(CurrentLingerBreak().broke, false)) << "ended for input another thread looks for";
  others_look = false;
  pair.client->Write("x", 1);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 1; }));
  EXPECT_TRUE(pair.server->HasInput(900000));
  EXPECT_FALSE(CurrentLingerBreak().broke);
}

// A receive that emptied the socket answers HasInput without a wait from itself, so bytes
// that came since go unseen there; a park's watch is what finds them, at once, and a wait
// still asks the system.
TEST(TcpSocket, HasInputWithoutWaitAnswersFromAReceiveThatEmptiedTheSocket) {
  auto pair = MakeSocketPair();
  pair.client->Write("0123456789", 10);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 10; }));
  char got[10];
  pair.server->Read(got, 10);
  pair.client->Write("ab", 2);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 2; }));
  EXPECT_FALSE(pair.server->HasInput(0)) << "asked the system after a receive that emptied the socket";
  {
    std::atomic<bool> fired{false};
    TVqLinkPoller poller(1);
    const int fd = pair.server->BeginIdleWatch();
    ASSERT_GE(fd, 0);
    poller.Watch(fd, [&] { fired = true; });
    EXPECT_TRUE(Eventually([&] { return fired.load(); })) << "the park's watch missed the bytes";
    pair.server->EndIdleWatch(/*fired=*/true);
  }
  EXPECT_TRUE(pair.server->HasInput(0));
  pair.server->Read(got, 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  // A read that filled all it offered may have left bytes behind: the system is asked.
  const std::string many = Pattern(20000, 3);
  pair.client->Write(many.data(), static_cast<int>(many.size()));
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 20000; }));
  // A header's read takes 8 KiB ahead with it, which the next read empties, so the read-ahead
  // is out of the answer.
  std::string part(5 + 8192, '\0');
  pair.server->Read(part.data(), 5);
  pair.server->Read(part.data() + 5, 8192);
  EXPECT_EQ(part, many.substr(0, part.size()));
  EXPECT_TRUE(pair.server->HasInput(0)) << "answered no while the system holds bytes";
}

// A linger goes straight to its wait, which forgets the poller's stamp of when the bytes came
// (the reader is there from then on); bytes already there when it begins still came by the
// stamp, which stays for their frame's stall limit.
TEST(TcpSocket, ALingerKeepsThePollersStampOnlyForBytesAlreadyThere) {
  ScopedManualClock clock;
  auto pair = MakeSocketPair();
  char got[10];
  // Bytes a park's watch found, read without a wait: the stamp holds.
  const auto woken_and_read = [&](uint64_t came) {
    pair.client->Write("0123456789", 10);
    ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 10; }));
    ASSERT_GE(pair.server->BeginIdleWatch(), 0);
    pair.server->EndIdleWatch(/*fired=*/true, came);
    clock->Advance(5000);
    pair.server->Read(got, 10);
    ASSERT_EQ(pair.server->GetInputSinceMs(), came);
  };
  woken_and_read(clock->TickMs());
  EXPECT_FALSE(pair.server->HasInput(1000));
  EXPECT_EQ(pair.server->GetInputSinceMs(), 0u) << "a linger that waited for the peer kept the stamp";

  const uint64_t came = clock->TickMs();
  woken_and_read(came);
  pair.client->Write("ab", 2);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 2; }));
  EXPECT_TRUE(pair.server->HasInput(900000));
  EXPECT_EQ(pair.server->GetInputSinceMs(), came) << "a linger over bytes already there forgot when they came";
  pair.server->Read(got, 2);
  EXPECT_EQ(std::string(got, 2), "ab");
}

TEST(TcpSocket, LargeReadCompletesAcrossManyReceives) {
  auto pair = MakeSocketPair();
  std::string data = Pattern(100000, 7);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 7000) {
      pair.client->Write(data.data() + off, static_cast<int>(std::min<size_t>(7000, data.size() - off)));
      // The pause spreads the data over many receives: it is what the read is tested against.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string got(100000, '\0');
  pair.server->Read(got.data(), 100000);
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(TcpSocket, TimedOutReadStaysInFlightAndResumes) {
  auto pair = MakeSocketPair();
  char buf[10];
  pair.server->ReadAsync(buf, 10);
  EXPECT_FALSE(pair.server->WaitForRead(0));
  pair.client->Write("0123", 4);
  EXPECT_FALSE(pair.server->WaitForRead(20));
  // A second read while one is in flight is refused and leaves the first alone.
  char other[1];
  try {
    pair.server->ReadAsync(other, 1);
    FAIL() << "second read accepted";
  } catch (const EVqTCPSocket& e) {
    EXPECT_STREQ(e.what(), "Another Read operation in progress");
  }
  pair.client->Write("456789", 6);
  EXPECT_TRUE(pair.server->WaitForRead(kInfiniteTimeout));
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_TRUE(pair.server->WaitForRead(0));  // nothing in flight
}

TEST(TcpSocket, PeerCloseFailsTheReadGracefully) {
  auto pair = MakeSocketPair();
  char buf[4];
  pair.server->ReadAsync(buf, 4);
  pair.client->Write("ab", 2);
  pair.client->Disconnect();
  EXPECT_THROW(pair.server->WaitForRead(kInfiniteTimeout), EIdConnClosedGracefully);
}

// A read that takes what has arrived: the read-ahead first, then one receive into both
// regions of a split buffer, never more than offered; it waits only when nothing is there.
TEST(TcpSocket, ReadSomeTakesWhatArrived) {
  auto pair = MakeSocketPair();
  std::string data = Pattern(3000, 3);
  pair.client->Write(data.data(), 10);
  char head[4];
  pair.server->Read(head, 4);  // fetches the other 6 bytes into the read-ahead
  char a[100], b[5000];
  std::vector<iovec> regions{iovec{a, sizeof a}, iovec{b, sizeof b}};
  pair.server->ReadSomeAsync(regions);
  ASSERT_TRUE(pair.server->WaitForRead(5000));
  ASSERT_EQ(pair.server->GetLastReadCount(), 6);
  EXPECT_EQ(std::string(a, 6), data.substr(4, 6));

  pair.server->ReadSomeAsync(regions);
  EXPECT_FALSE(pair.server->WaitForRead(0));  // nothing yet: stays in flight
  pair.client->Write(data.data() + 10, 2990);
  ASSERT_TRUE(pair.server->WaitForRead(5000));
  int got = pair.server->GetLastReadCount();
  ASSERT_GT(got, 0);
  ASSERT_LE(got, 2990);
  std::string received = std::string(a, std::min(got, 100)) + std::string(b, std::max(got - 100, 0));
  // Whatever did not come with the first receive follows through plain reads.
  std::string rest(static_cast<size_t>(2990 - got), '\0');
  if (!rest.empty()) pair.server->Read(rest.data(), static_cast<int>(rest.size()));
  EXPECT_EQ(received + rest, data.substr(10));

  char small[8];
  pair.client->Write(data.data(), 20);
  pair.server->ReadSomeAsync({iovec{small, sizeof small}});
  ASSERT_TRUE(pair.server->WaitForRead(5000));
  EXPECT_EQ(pair.server->GetLastReadCount(), 8);  // never past the buffers
  EXPECT_EQ(std::string(small, 8), data.substr(0, 8));

  pair.client->Disconnect();
  std::string tail(12, '\0');
  pair.server->Read(tail.data(), 12);
  EXPECT_EQ(tail, data.substr(8, 12));
  pair.server->ReadSomeAsync({iovec{small, sizeof small}});
  EXPECT_THROW(pair.server->WaitForRead(5000), EIdConnClosedGracefully);
}

// One look without a wait: false while the read waits for the peer, true once it could end,
// after which WaitForRead returns at once with the bytes, or raises the peer's close.
TEST(TcpSocket, TryFinishReadLooksWithoutWaiting) {
  auto pair = MakeSocketPair();
  EXPECT_TRUE(pair.server->TryFinishRead());  // no read in flight
  char buf[16];
  pair.server->ReadSomeAsync({iovec{buf, sizeof buf}});
  EXPECT_FALSE(pair.server->TryFinishRead());
  EXPECT_FALSE(pair.server->TryFinishRead());
  pair.client->Write("hello", 5);
  ASSERT_TRUE(Eventually([&] { return pair.server->TryFinishRead(); }));
  EXPECT_TRUE(pair.server->WaitForRead(0));
  ASSERT_EQ(pair.server->GetLastReadCount(), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  pair.server->ReadAsync(buf, 4);
  EXPECT_FALSE(pair.server->TryFinishRead());
  pair.client->Disconnect();
  ASSERT_TRUE(Eventually([&] { return pair.server->TryFinishRead(); }));
  EXPECT_THROW(pair.server->WaitForRead(0), EIdConnClosedGracefully);
}

TEST(TcpSocket, CompletionRunsOnTheStartingThreadOnlyWhileItWaits) {
  auto pair = MakeSocketPair();
  std::string data = "hello";
  pair.client->Write(data.data(), 5);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 5; }));
  char buf[5];
  std::atomic<int> calls{0};
  std::thread::id ran_on;
  std::exception_ptr got_error = std::make_exception_ptr(1);
  pair.server->ReadAsync(std::vector<iovec>{{buf, 5}}, [&](std::exception_ptr e) {
    ++calls;
    ran_on = std::this_thread::get_id();
    got_error = e;
  });
  // Even with the bytes already there the routine waits for this thread's next wait.
  EXPECT_EQ(calls.load(), 0);
  while (calls.load() == 0) IoReactor::Current().Wait(1000);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(got_error);
  EXPECT_EQ(std::string(buf, 5), data);
}

TEST(TcpSocket, DisconnectFromAnotherThreadEndsTheReadInFlight) {
  auto pair = MakeSocketPair();
  std::promise<void> started;
  std::atomic<uint32_t> reader_tid{0};
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    pair.server->ReadAsync(buf, 16);
    started.set_value();
    reader_tid = testing::CurrentThreadID();
    pair.server->WaitForRead(kInfiniteTimeout);
  });
  started.get_future().wait();
  ASSERT_TRUE(testing::WaitUntilBlocked(reader_tid));
  pair.server->Disconnect();
  EXPECT_THROW(reader.get(), EIdNotConnected);
  EXPECT_FALSE(pair.server->GetConnected());
  pair.server->Disconnect();  // a second call does nothing
  char b[1];
  EXPECT_THROW(pair.server->Read(b, 1), EIdNotConnected);
}

TEST(TcpSocket, DisconnectWaitsForARoutineOfAnotherThread) {
  auto pair = MakeSocketPair();
  std::atomic<bool> routine_ran{false};
  std::atomic<bool> stop{false};
  std::promise<void> started;
  std::thread owner([&] {
    char buf[16];
    pair.server->ReadAsync(std::vector<iovec>{{buf, 16}}, [&](std::exception_ptr e) {
      EXPECT_TRUE(e);
      routine_ran = true;
    });
    started.set_value();
    while (!stop) IoReactor::Current().Wait(100);
  });
  started.get_future().wait();
  pair.server->Disconnect();
  EXPECT_TRUE(routine_ran.load());
  stop = true;
  owner.join();
}

// The system call a thread sits in (its number from /proc), or -1 while it runs or is unknown.
long CurrentSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// The inode of the socket behind a descriptor, or 0 when the descriptor is closed.
ino_t SocketInode(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_ino;
}

// A reader waiting without limit for its own read, with nothing else for its thread to watch,
// waits in one blocking receive. Closing the link from another thread ends that receive, the
// descriptor is closed once the receive has let go of it, and the socket and the thread's
// reactor are freed when the thread ends.
TEST(TcpSocketBlockingReceive, ACloseEndsTheReceiveAndFreesEverything) {
  auto pair = MakeSocketPair();
  std::weak_ptr<IVqTCPSocket> socket_probe = pair.server;
  std::weak_ptr<IoReactor> reactor_probe;
  std::atomic<pid_t> reader_tid{0};
  std::exception_ptr reader_error;
  std::thread reader([&, server = pair.server]() mutable {
    reactor_probe = IoReactor::CurrentShared();
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    char buf[16];
    try {
      server->Read(buf, 16);
    } catch (...) {
      reader_error = std::current_exception();
    }
  });
  ASSERT_TRUE(Eventually([&] { return reader_tid.load() != 0 && CurrentSyscall(reader_tid) == SYS_recvmsg; }))
      << "the reader never sat in a receive";
  const int fd = static_cast<TVqTCPSocket*>(pair.server.get())->Handle();
  const ino_t inode = SocketInode(fd);
  ASSERT_NE(inode, 0u);
  pair.server->Disconnect();
  reader.join();
  ASSERT_TRUE(reader_error);
  EXPECT_THROW(std::rethrow_exception(reader_error), EIdNotConnected);
  EXPECT_NE(SocketInode(fd), inode) << "descriptor left open";
  pair.server.reset();
  EXPECT_TRUE(socket_probe.expired());
  EXPECT_TRUE(reactor_probe.expired());
}

// A link's thread whose last read ended in a blocking receive writes (a handshake answer the
// peer does not read), looks once at its reactor, and the link is closed from another thread
// while the write is still pending. Once the thread ends nothing may keep the socket or the
// thread's reactor alive: the reactor holds no socket after its wait returned.
TEST(TcpSocketBlockingReceive, ALinkClosedWithAWritePendingFreesTheSocketAndTheReactor) {
  auto pair = MakeSocketPair();
  std::weak_ptr<IVqTCPSocket> socket_probe = pair.server;
  std::weak_ptr<IoReactor> reactor_probe;
  std::promise<void> read_started, write_pending, closed;
  std::exception_ptr write_error;
  std::thread link([&, server = pair.server]() mutable {
    reactor_probe = IoReactor::CurrentShared();
    char hello[1];
    server->ReadAsync(hello, 1);  // nothing there yet: the read is in flight
    read_started.set_value();
    server->WaitForRead(kInfiniteTimeout);
    // More than the loopback buffers take while the peer reads nothing.
    std::string answer(64 << 20, 'a');
    server->WriteAsync({iovec{answer.data(), answer.size()}}, nullptr);
    IoReactor::Current().Wait(0);
    write_pending.set_value();
    closed.get_future().wait();
    try {
      server->WaitForWrite(kInfiniteTimeout);
    } catch (...) {
      write_error = std::current_exception();
    }
  });
  read_started.get_future().wait();
  pair.client->Write("h", 1);
  write_pending.get_future().wait();
  EXPECT_TRUE(static_cast<TVqTCPSocket*>(pair.server.get())->WritePending());
  pair.server->Disconnect();
  closed.set_value();
  link.join();
  ASSERT_TRUE(write_error);
  EXPECT_THROW(std::rethrow_exception(write_error), EIdNotConnected);
  pair.server.reset();
  EXPECT_TRUE(socket_probe.expired()) << "the socket outlived its link";
  EXPECT_TRUE(reactor_probe.expired()) << "the reactor outlived its thread";
}

// A link's reads and writes run on whichever threads serve it in turn: once a thread has ended,
// the socket it read and wrote keeps neither its reactor nor the reactor's wake-up descriptor.
TEST(TcpSocket, ASocketKeepsNoReactorOfAThreadThatUsedItAndEnded) {
  auto pair = MakeSocketPair();
  std::vector<std::weak_ptr<IoReactor>> reactors;
  for (int i = 0; i < 3; ++i) {
    std::thread serving([&] {
      reactors.push_back(IoReactor::CurrentShared());
      char byte;
      pair.server->ReadAsync(&byte, 1);
      pair.client->Write("x", 1);
      pair.server->WaitForRead(kInfiniteTimeout);
      pair.server->Write("y", 1);
    });
    serving.join();
    char echoed;
    pair.client->Read(&echoed, 1);
  }
  for (size_t i = 0; i < reactors.size(); ++i) {
    EXPECT_TRUE(reactors[i].expired()) << "the socket keeps the reactor of ended thread " << i;
  }
}

// A blocking receive and a send both run without the socket's lock, and a writer's room poller
// watches the descriptor without it. A close meanwhile only shuts the descriptor down; the last
// of them to end closes it, whichever ends first, so none reaches a number given to another file.
class DescriptorUsers final : public TVqTCPSocketBase {
 public:
  using TVqTCPSocketBase::BeginBlockingReceive;
  using TVqTCPSocketBase::BeginRoomUse;
  using TVqTCPSocketBase::BeginUnlockedSend;
  using TVqTCPSocketBase::EndBlockingReceive;
  using TVqTCPSocketBase::EndRoomUse;
  using TVqTCPSocketBase::EndUnlockedSend;
};

TEST(TcpSocketDescriptorInUse, ACloseWaitsForTheLastOfReceiveSendAndRoomWatch) {
  const char* names[] = {"receive", "send", "room watch"};
  for (int first = 0; first < 3; ++first) {
    SCOPED_TRACE(std::string(names[first]) + " ends first");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    DescriptorUsers socket;
    socket.SetSocket(fds[0]);
    const ino_t inode = SocketInode(fds[0]);
    ASSERT_NE(inode, 0u);
    std::lock_guard<std::recursive_mutex> lock(socket.SocketLock());
    ASSERT_EQ(socket.BeginBlockingReceive(), fds[0]);
    ASSERT_EQ(socket.BeginUnlockedSend(), fds[0]);
    ASSERT_EQ(socket.BeginRoomUse(), fds[0]);
    socket.Close();
    EXPECT_FALSE(socket.Connected());
    EXPECT_EQ(SocketInode(fds[0]), inode) << "closed under its users";
    char byte;
    EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0) << "not shut down: the peer sees no end";
    for (int i = 0; i < 3; ++i) {
      const int user = (first + i) % 3;
      if (user == 0) socket.EndBlockingReceive();
      if (user == 1) socket.EndUnlockedSend();
      if (user == 2) socket.EndRoomUse();
      if (i < 2) {
        EXPECT_EQ(SocketInode(fds[0]), inode) << "closed under one still using it, after " << names[user];
      } else {
        EXPECT_NE(SocketInode(fds[0]), inode) << "left open after all ended";
      }
    }
    close(fds[1]);
  }
}

// With a send backlog limit, a peer that reads nothing stops a write without waiting within
// about the limit and its window, not after the megabytes the system would buffer for it.
TEST(TcpSocketSendBacklogLimit, APeerThatReadsNothingStopsTheWritesSoon) {
  auto pair = MakeSocketPair();
  pair.server->SetSendBacklogLimit(64 * 1024);
  const std::string chunk = Pattern(100000, 3);
  size_t taken = 0;
  for (int i = 0; i < 1000; ++i) {
    const int n = pair.server->TryWrite(nullptr, 0, chunk.data(), static_cast<int>(chunk.size()));
    if (n == 0) break;
    taken += static_cast<size_t>(n);
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 1000000u);
  pair.server->Disconnect();
  pair.server->SetSendBacklogLimit(64 * 1024);  // without a descriptor: nothing to do, no error
}

// A peer of our own socket on a raw descriptor, so a test can set its Nagle rule and ask the
// system how many of its bytes are still unacknowledged.
struct RawPeer {
  int fd = -1;
  IVqTCPSocketPtr server;
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }
  int Unacknowledged() const {
    int queued = -1;
    EXPECT_EQ(ioctl(fd, SIOCOUTQ, &queued), 0);
    return queued;
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

std::unique_ptr<RawPeer> ConnectRawPeer(bool nagle) {
  TcpListener listener;
  listener.Open(0);
  auto peer = std::make_unique<RawPeer>();
  peer->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(peer->fd, 0);
  const int no_delay = nagle ? 0 : 1;
  EXPECT_EQ(setsockopt(peer->fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(listener.Port()));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(peer->fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  peer->server = listener.Accept(10000);
  EXPECT_TRUE(peer->server);
  return peer;
}

// A record as the frame reader takes it: a 5-byte header, then its body.
void ReadRecord(const IVqTCPSocketPtr& socket, const std::string& expected) {
  std::string got(expected.size(), '\0');
  socket->Read(got.data(), 5);
  socket->Read(got.data() + 5, static_cast<int>(expected.size() - 5));
  EXPECT_EQ(got, expected);
}

// With delayed acknowledgements the reader's side leaves the acknowledgement of a record it read
// whole to the system's delayed pace: right after the read, some records' bytes are still
// unacknowledged at their sender. Without them, every read that empties the link sends one.
TEST(TcpSocketDelayedAcks, WholeRecordsAreNotAcknowledgedOneByOne) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed acknowledgements" : "the system's default");
    auto peer = ConnectRawPeer(/*nagle=*/false);
    ASSERT_TRUE(peer->server);
    peer->server->SetDelayedAcks(delayed);
    // A large record first: the smaller ones after it are what the system takes for records
    // their sender pushed, which it acknowledges once they are read.
    const std::string large = Pattern(4000, 100);
    peer->Send(large);
    ASSERT_TRUE(Eventually([&] { return peer->server->GetReadableCount() >= static_cast<int>(large.size()); }));
    ReadRecord(peer->server, large);
    int held = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string record = Pattern(600, static_cast<unsigned>(i + 1));
      peer->Send(record);
      ASSERT_TRUE(Eventually([&] { return peer->server->GetReadableCount() >= static_cast<int>(record.size()); }));
      ReadRecord(peer->server, record);
      if (peer->Unacknowledged() > 0) ++held;
    }
    // Held ones are acknowledged by the system's timer within its 200 ms at most.
    if (delayed) {
      EXPECT_GT(held, 0) << "every record was acknowledged as soon as it was read";
    } else {
      EXPECT_EQ(held, 0);
    }
    EXPECT_TRUE(Eventually([&] { return peer->Unacknowledged() == 0; }));
  }
}

// A record whose sender split it (Nagle's rule then holds the rest until the first part is
// acknowledged): with delayed acknowledgements the reader still acknowledges what came as soon
// as it must wait inside the record, so the rest is not held up by the system's delayed timer.
TEST(TcpSocketDelayedAcks, AReaderWaitingInsideARecordHasItsBytesAcknowledgedAtOnce) {
  struct Case {
    const char* name;
    size_t first_part;  // bytes of the 2,000-byte record sent before the reader must wait
  };
  for (const Case& c : {Case{"the header alone", 5}, Case{"the header and part of the body", 700}}) {
    SCOPED_TRACE(c.name);
    auto peer = ConnectRawPeer(/*nagle=*/true);
    ASSERT_TRUE(peer->server);
    peer->server->SetDelayedAcks(true);
    // A first record whole, so the link is past the system's first quick acknowledgements.
    const std::string first = Pattern(4000, 1);
    peer->Send(first);
    ASSERT_TRUE(Eventually([&] { return peer->server->GetReadableCount() >= static_cast<int>(first.size()); }));
    ReadRecord(peer->server, first);
    ASSERT_TRUE(Eventually([&] { return peer->Unacknowledged() == 0; }));

    const std::string record = Pattern(2000, 2);
    peer->Send(record.substr(0, c.first_part));
    ASSERT_TRUE(Eventually([&] { return peer->server->GetReadableCount() >= static_cast<int>(c.first_part); }));
    std::string got(record.size(), '\0');
    peer->server->Read(got.data(), 5);
    peer->server->ReadAsync(got.data() + 5, static_cast<int>(record.size() - 5));
    EXPECT_FALSE(peer->server->WaitForRead(0)) << "the record's rest had not been sent";
    EXPECT_EQ(peer->Unacknowledged(), 0) << "the part that came waits for the system's delayed acknowledgement";
    peer->Send(record.substr(c.first_part));
    ASSERT_TRUE(peer->server->WaitForRead(60000));
    EXPECT_EQ(got, record);
  }
}

// A thread that has more to watch than its own read keeps polling: a completion of another
// socket of the same thread runs while the thread waits for its read.
TEST(TcpSocketBlockingReceive, AThreadWithOtherWatchesKeepsRunningTheirCompletions) {
  auto first = MakeSocketPair();
  auto second = MakeSocketPair();
  std::atomic<bool> routine_ran{false};
  std::promise<void> started;
  std::thread owner([&] {
    char other[1];
    first.server->ReadAsync(std::vector<iovec>{{other, 1}}, [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      routine_ran = true;
    });
    started.set_value();
    char mine[1];
    second.server->Read(mine, 1);
  });
  started.get_future().wait();
  first.client->Write("x", 1);
  EXPECT_TRUE(Eventually([&] { return routine_ran.load(); }, std::chrono::seconds(20)))
      << "the completion waited for the other socket's data";
  second.client->Write("y", 1);
  owner.join();
  EXPECT_TRUE(routine_ran.load());
}

// A write to a peer that stopped reading fails once the send stall limit has passed (the
// kernel ends the link) instead of waiting for ever; without a limit it would still wait.
TEST(TcpSocketSendStallLimit, AWriteToAPeerThatStoppedReadingFails) {
  auto pair = MakeSocketPair();
  pair.server->SetSendStallLimit(300);
  std::string data = Pattern(64 << 20, 5);
  auto write = std::async(std::launch::async, [&] { pair.server->Write(data.data(), static_cast<int>(data.size())); });
  ASSERT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the write still waits";
  try {
    write.get();
    FAIL() << "the write to a peer that reads nothing succeeded";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ETIMEDOUT) << e.what();
  }
  pair.server->Disconnect();
  pair.server->SetSendStallLimit(300);  // without a descriptor: nothing to do, no error
}

TEST(TcpSocket, LargeWriteContinuesAfterPartialSends) {
  auto pair = MakeSocketPair();
  std::string data = Pattern(8 << 20, 3);
  std::string got(data.size(), '\0');
  std::thread reader([&] {
    size_t off = 0;
    while (off < got.size()) {
      size_t n = std::min<size_t>(100000, got.size() - off);
      pair.server->Read(got.data() + off, static_cast<int>(n));
      off += n;
    }
  });
  pair.client->Write("", 0, data.data(), static_cast<int>(data.size()));  // empty header left out
  reader.join();
  EXPECT_TRUE(got == data);
}

// Two threads trying writes on one link at once: each send is counted once, whole (a byte),
// the write's turn is given back after every try, and a close after them finds no send still
// holding the descriptor open.
TEST(TcpSocket, TwoThreadsTryingWritesAtOnceEachCountTheirOwnAndGiveTheTurnBack) {
  auto pair = MakeSocketPair();
  const int fd = pair.client->BeginIdleWatch();
  ASSERT_GE(fd, 0);
  const ino_t inode = SocketInode(fd);
  pair.client->EndIdleWatch();
  ASSERT_NE(inode, 0u);
  // The peer reads all along, so a try finds room but for the other thread's send.
  auto reader = std::async(std::launch::async, [&] {
    std::pair<int, int> got{0, 0};
    for (char c = 0; c != 'z';) {
      pair.server->Read(&c, 1);
      if (c == 'a') ++got.first;
      if (c == 'b') ++got.second;
    }
    return got;
  });
  constexpr int kTries = 20000;
  std::atomic<int> ready{0};
  const auto writer = [&](char mark) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    int sent = 0;
    // Past kTries a thread goes on until one send of its own went: on a loaded machine the
    // other thread's sends, or the reader's absence from the CPU, may fill all of them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kTries || (sent == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
      sent += pair.client->TryWrite(&mark, 1, nullptr, 0);
      if (i >= kTries) std::this_thread::yield();
    }
    return sent;
  };
  auto a = std::async(std::launch::async, writer, 'a');
  auto b = std::async(std::launch::async, writer, 'b');
  const int sent_a = a.get();
  const int sent_b = b.get();
  EXPECT_GT(sent_a, 0);
  EXPECT_GT(sent_b, 0);
  // A turn never given back makes this a second write in flight.
  EXPECT_NO_THROW(pair.client->Write("z", 1));
  const std::pair<int, int> got = reader.get();
  EXPECT_EQ(got.first, sent_a);
  EXPECT_EQ(got.second, sent_b);
  pair.client->Disconnect();
  char more = 0;
  EXPECT_THROW(pair.server->Read(&more, 1), EIdConnClosedGracefully) << "bytes beyond those counted: " << more;
  EXPECT_NE(SocketInode(fd), inode) << "a send left the descriptor marked in use";
}

// The key a parking reader gives its poller is the one taken when its watch began, until the
// watch ends; a watch that a report ended leaves the next key to the socket's state then, and
// a close meanwhile takes the key's descriptor away.
TEST(TcpSocket, TheIdleWatchKeyIsTakenAtTheWatchesBeginAndLetGoAtItsEnd) {
  auto pair = MakeSocketPair();
  pair.client->Write("0123456789", 10);
  ASSERT_TRUE(Eventually([&] { return pair.server->GetReadableCount() >= 10; }));
  char got[10];
  pair.server->Read(got, 10);
  ASSERT_GE(pair.server->BeginIdleWatch(), 0);
  const IVqSocket::TIdleWatchKey emptied = pair.server->GetIdleWatchKey();
  EXPECT_NE(emptied.descriptor, 0u);
  EXPECT_TRUE(emptied.emptied) << "a receive that took less than it offered emptied the socket";
  pair.server->EndIdleWatch(/*fired=*/true, 0);
  EXPECT_FALSE(pair.server->GetIdleWatchKey().emptied) << "the ended watch's key outlived it";
  ASSERT_GE(pair.server->BeginIdleWatch(), 0);
  const IVqSocket::TIdleWatchKey woken = pair.server->GetIdleWatchKey();
  EXPECT_EQ(woken.descriptor, emptied.descriptor);
  EXPECT_FALSE(woken.emptied) << "woken by a report, the reader has not caught up with the socket";
  pair.server->Disconnect();
  EXPECT_EQ(pair.server->GetIdleWatchKey().descriptor, 0u) << "a closed link still gave its descriptor's key";
  pair.server->EndIdleWatch();
}

TEST(TcpSocket, AddressesOfAConnectedPair) {
  auto pair = MakeSocketPair();
  EXPECT_EQ(pair.client->GetPeerAddress().IP, "127.0.0.1");
  EXPECT_EQ(pair.client->GetPeerAddress().TCPPort, pair.server->GetLocalAddress().TCPPort);
  EXPECT_EQ(pair.client->GetLocalAddress().TCPPort, pair.server->GetPeerAddress().TCPPort);
  EXPECT_NE(pair.client->GetLocalAddress().TCPPort, 0);
  EXPECT_FALSE(pair.client->GetIsSecure());
}

// Runs a connect on another thread while the test drives the manual clock in steps: the
// connect must not end before 5000 ms of clock time have passed, and must end with the
// time-out error once they have.
void ExpectConnectTimesOutAfter5000(const std::string& host, int port) {
  ScopedManualClock clock;
  auto socket = CreateTCPClientSocket();
  auto result = std::async(std::launch::async, [&] { socket->Connect(host, port, 5000); });
  uint64_t advanced = 0;
  while (result.wait_for(std::chrono::milliseconds(60)) != std::future_status::ready) {
    ASSERT_LT(advanced, 600000u) << "connect never timed out";
    clock->Advance(250);
    advanced += 250;
  }
  EXPECT_GE(advanced, 5000u);
  try {
    result.get();
    FAIL() << "connected";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_STREQ(e.what(), "Connection timed out.");
  }
  EXPECT_FALSE(socket->GetConnected());
}

TEST(TcpClientSocket, RefusedPortFailsAtOnce) {
  TcpListener listener;
  listener.Open(0);
  int port = listener.Port();
  listener.Close();  // nothing listens there now
  // The manual clock never moves: only a refusal that ends the connect by itself gets past it.
  ScopedManualClock clock;
  auto socket = CreateTCPClientSocket();
  try {
    socket->Connect("127.0.0.1", port, 5000);
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED) << e.what();
  }
  EXPECT_FALSE(socket->GetConnected());
}

TEST(TcpClientSocket, SilentPortTimesOut) {
  // A listener that never accepts with a full queue drops further handshakes: the port is silent.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  // One of them fills the queue once its handshake is done; the others' are dropped.
  ASSERT_TRUE(Eventually([&] {
    return std::any_of(fillers.begin(), fillers.end(), [](int c) {
      pollfd p{c, POLLOUT, 0};
      return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    });
  }));
  ExpectConnectTimesOutAfter5000("127.0.0.1", port);
  for (int c : fillers) close(c);
  close(fd);
}

TEST(TcpClientSocket, UnresolvableHostRaisesSocketError) {
  auto socket = CreateTCPClientSocket();
  EXPECT_THROW(socket->Connect("no-such-host.invalid", 1, 1000), EIdSocketError);
  EXPECT_EQ(socket->ResolveHost("10.1.2.3"), "10.1.2.3");
}

TEST(TcpListener, StartStopStartOnOnePort) {
  TcpListener listener;
  listener.Open(0);
  int port = listener.Port();
  {
    auto client = CreateTCPClientSocket();
    client->Connect("127.0.0.1", port, 5000);
    auto server = listener.Accept(5000);
    ASSERT_TRUE(server);
    server->Disconnect();  // the server side closes first and keeps TIME_WAIT on the port
    client->Disconnect();
  }
  listener.Close();
  EXPECT_FALSE(listener.IsOpen());
  listener.Open(port);
  auto client = CreateTCPClientSocket();
  client->Connect("127.0.0.1", port, 5000);
  EXPECT_TRUE(listener.Accept(5000));
}

TEST(TcpListener, CloseWakesABlockedAccept) {
  TcpListener listener;
  listener.Open(0);
  std::atomic<uint32_t> acceptor{0};
  auto accepted = std::async(std::launch::async, [&] {
    acceptor = testing::CurrentThreadID();
    return listener.AcceptFd(kInfiniteTimeout);
  });
  ASSERT_TRUE(testing::WaitUntilBlocked(acceptor));
  listener.Close();
  EXPECT_EQ(accepted.get(), -1);
}

// Cuts the soft descriptor limit to the descriptors in use (none above them may be made) and
// returns the limit before.
rlimit CutDescriptorLimit() {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  const int probe = dup(0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  close(probe);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  return old;
}

// A thread that never waited on a socket has no reactor yet, nor its wake-up descriptor: a
// write from it that goes at once needs no descriptor, where making the reactor first failed
// it with "Too many open files" (a refusal sent for want of descriptors never went out). One
// that has to wait, and so needs the reactor, fails with the error, not a hang.
TEST(TcpSocketAtTheDescriptorLimit, AWriteFromAThreadWithNoReactorNeedsADescriptorOnlyToWait) {
  auto pair = MakeSocketPair();
  const std::string big = Pattern(16 << 20, 5);
  std::string short_error = "none";
  std::string long_error = "none";
  const rlimit old = CutDescriptorLimit();
  std::thread writer([&] {
    try {
      pair.server->Write("refused", 7);
    } catch (const std::exception& e) {
      short_error = e.what();
    }
    try {
      pair.server->Write("", 0, big.data(), static_cast<int>(big.size()));  // the peer reads nothing yet
    } catch (const std::exception& e) {
      long_error = e.what();
    }
  });
  writer.join();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_NE(long_error.find("Too many open files"), std::string::npos) << long_error;
  ASSERT_EQ(short_error, "none");  // else nothing was sent, and the read below would wait for ever
  std::string got(7, '\0');
  pair.client->Read(got.data(), 7);
  EXPECT_EQ(got, "refused");
}

// One accept with the limit cut to the descriptors open now (given in `cut`), restored after it
// whatever the accept does.
int AcceptAtTheLimit(TcpListener& listener, int wait_ms, rlimit* cut = nullptr) {
  const rlimit old = CutDescriptorLimit();
  if (cut) getrlimit(RLIMIT_NOFILE, cut);
  int fd = -1;
  try {
    fd = listener.AcceptFd(wait_ms);
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &old);
  return fd;
}

// Unconnected sockets for links to a listener's port, made while descriptors are there to make.
struct Peers {
  Peers(int port, int count) {
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < count; ++i) fds.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  ~Peers() {
    for (int fd : fds) close(fd);
  }
  void Connect(int fd) { connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to); }
  // The links whose listener has ended them (a refusal), looking up to wait_ms at each.
  int Ended(int wait_ms) {
    int ended = 0;
    for (int fd : fds) {
      char c;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++ended;
    }
    return ended;
  }
  sockaddr_in to{};
  std::vector<int> fds;
};

// Out of descriptors, the link waiting is refused at once (its peer sees the link end instead
// of waiting out its handshake) and the listener goes on to serve the next one.
TEST(TcpListener, OutOfDescriptorsRefusesTheQueuedLinkAndKeepsListening) {
  TcpListener listener;
  listener.Open(0);
  auto refused = CreateTCPClientSocket();
  refused->Connect("127.0.0.1", listener.Port(), 5000);
  const int fd = AcceptAtTheLimit(listener, 100);
  EXPECT_EQ(fd, -1);
  EXPECT_GT(listener.FailedAccepts(), 0u);
  EXPECT_EQ(listener.RefusedAccepts(), 1u);
  // Its read fails, the link ended; bounded, so a link left waiting fails the test here.
  char c;
  bool ended = false, waits = false;
  try {
    refused->ReadAsync(&c, 1);
    waits = !refused->WaitForRead(10000);
  } catch (const std::exception&) {
    ended = true;
  }
  EXPECT_TRUE(ended) << (waits ? "the refused link still waits" : "a byte came");

  auto client = CreateTCPClientSocket();
  client->Connect("127.0.0.1", listener.Port(), 5000);
  auto server = listener.Accept(5000);
  ASSERT_TRUE(server);
  server->Write("x", 1);
  client->ReadAsync(&c, 1);
  ASSERT_TRUE(client->WaitForRead(10000));
  EXPECT_EQ(c, 'x');
}

// A shortage that lasts while links keep arriving: every link is refused at once, the listener
// backs off (10 ms doubling to 1 s) instead of failing an accept per arrival, and logs at most
// one line a second. The links' sockets are made before the limit is cut, since a process out of
// descriptors cannot make them.
TEST(TcpListener, ALastingDescriptorShortageBacksOffAndLogsOnceASecond) {
  TcpListener listener;
  listener.Open(0);
  Peers peers(listener.Port(), 60);
  testing::LogCapture log;
  // The sanitizers' type checks need a descriptor the first time they meet a type: every path
  // the shortage takes runs once before it.
  EXPECT_EQ(listener.AcceptFd(1), -1);
  DebugPrintFmt("TcpListener test: cutting the descriptor limit (%d)", 0);
  // Started before the cut: a thread cannot start in a sanitized process out of descriptors.
  std::atomic<bool> started{false};
  std::atomic<bool> go{false};
  std::atomic<bool> restored{false};
  std::thread arrivals([&] {
    started.store(true);
    go.wait(false);
    for (int fd : peers.fds) {
      peers.Connect(fd);
      // Arrivals spread over the accept's limit, so that it meets the shortage again and again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nor can a thread end in it.
    restored.wait(false);
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  const rlimit old = CutDescriptorLimit();
  go.store(true);
  go.notify_all();
  const auto start = std::chrono::steady_clock::now();
  const int accepted = listener.AcceptFd(1500);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setrlimit(RLIMIT_NOFILE, &old);
  restored.store(true);
  restored.notify_all();
  arrivals.join();
  EXPECT_EQ(accepted, -1);
  EXPECT_GE(listener.FailedAccepts(), 1u);
  // Eight doublings reach 1 s; one failed accept per arrival would be about 60 here.
  EXPECT_LE(listener.FailedAccepts(), 12u);
  EXPECT_LE(testing::LogCapture::Count("TcpListener: accept failed (24)"), static_cast<int>(seconds) + 1);
  // Every link that arrived while the shortage lasted learns of it at once.
  const uint64_t refused = listener.RefusedAccepts();
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(static_cast<uint64_t>(peers.Ended(0)), refused);
}

// Out of descriptors, the queued links are refused even while another thread of the process
// takes every descriptor let go at once (a new thread's wake-up, a link's socket): the refusals
// need no slot of the process's table, so none can be taken from under them. With a spare
// descriptor given up for the accepts, the other thread took its slot and nothing was refused.
TEST(TcpListener, QueuedLinksAreRefusedWhileAnotherThreadTakesEveryDescriptorLetGo) {
  TcpListener listener;
  listener.Open(0);
  constexpr int kPeers = 8;
  Peers peers(listener.Port(), kPeers);
  // Every path the shortage takes runs once before it (the sanitizers' first look at a type
  // needs a descriptor).
  EXPECT_EQ(listener.AcceptFd(1), -1);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::mutex stolen_lock;
  std::vector<int> stolen;
  // Started before the cut: a thread cannot start in a sanitized process out of descriptors.
  std::vector<std::thread> thieves;
  for (int t = 0; t < 4; ++t) {
    thieves.emplace_back([&] {
      while (!stop.load()) {
        const int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(stolen_lock);
        stolen.push_back(fd);
        taken.fetch_add(1);
      }
    });
  }
  const rlimit old = CutDescriptorLimit();
  for (int fd : peers.fds) peers.Connect(fd);
  const int accepted = listener.AcceptFd(300);
  setrlimit(RLIMIT_NOFILE, &old);
  stop.store(true);
  for (auto& t : thieves) t.join();
  for (int fd : stolen) close(fd);
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(listener.RefusedAccepts(), static_cast<uint64_t>(kPeers)) << taken.load() << " descriptors taken";
  EXPECT_EQ(peers.Ended(1000), kPeers);
}

// A refusal that answers "busy" to the peer's "hello", as a protocol's refusal answers its
// first request.
class BusyAfterHello final : public IVqLinkRefusal {
 public:
  bool Take(std::span<const uint8_t> received, TBytes& reply) override {
    heard_.append(received.begin(), received.end());
    if (heard_.find("hello") == std::string::npos) return false;
    const std::string answer = "busy";
    reply.insert(reply.end(), answer.begin(), answer.end());
    said_ = true;
    return true;
  }
  bool Said() const override { return said_; }

 private:
  std::string heard_;
  bool said_ = false;
};

// Out of descriptors, with a refusal to say, the queued links are accepted from the refusing
// thread's own table and told why before they close, also after the process has descriptors
// again; the links past the room the thread keeps are closed unanswered, at once, as before.
TEST(TcpListener, OutOfDescriptorsTheRefusalIsSaidBeforeTheLinkCloses) {
  TcpListener listener;
  listener.SetLinkRefusal([] { return std::make_unique<BusyAfterHello>(); });
  listener.Open(0);
  constexpr int kPeers = 3;
  Peers peers(listener.Port(), kPeers);
  // Every path the shortage takes runs once before it (the sanitizers' first look at a type
  // needs a descriptor).
  EXPECT_EQ(listener.AcceptFd(1), -1);
  for (int fd : peers.fds) peers.Connect(fd);
  rlimit cut{};
  const int fd = AcceptAtTheLimit(listener, 100, &cut);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(listener.RefusedAccepts(), static_cast<uint64_t>(kPeers));
  // The refusing thread keeps half its table's limit for links it answers.
  const int room = std::min<int>(static_cast<int>(cut.rlim_cur / 2), kPeers);
  ASSERT_GE(room, 1) << "limit cut to " << cut.rlim_cur;
  int answered = 0, unanswered = 0;
  for (int peer : peers.fds) {
    ASSERT_EQ(send(peer, "hello", 5, MSG_NOSIGNAL), 5);
  }
  for (int peer : peers.fds) {
    std::string got;
    char buffer[16];
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "a refused link still waits";
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    if (got == "busy") {
      ++answered;
    } else {
      EXPECT_EQ(got, "") << "a link heard something else";
      ++unanswered;
    }
  }
  EXPECT_EQ(answered, room);
  EXPECT_EQ(unanswered, kPeers - room);
  EXPECT_TRUE(Eventually([&] { return listener.AnsweredRefusals() == static_cast<uint64_t>(room); }));

  // Descriptors back: the next link is the listener's again.
  auto client = CreateTCPClientSocket();
  client->Connect("127.0.0.1", listener.Port(), 5000);
  EXPECT_TRUE(listener.Accept(5000));
}

// A link accepted with fewer descriptors left than a link's task needs to start is refused too,
// from the refusing thread's table, and told why: it is never handed out to die unanswered.
TEST(TcpListener, ALinkTakenNearTheDescriptorLimitIsPassedOnAndToldWhy) {
  TcpListener listener;
  listener.SetLinkRefusal([] { return std::make_unique<BusyAfterHello>(); });
  listener.Open(0);
  Peers peers(listener.Port(), 1);
  EXPECT_EQ(listener.AcceptFd(1), -1);
  peers.Connect(peers.fds[0]);
  // Room for the accept, less than the headroom beyond it.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  const int probe = dup(0);
  close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe + TcpListener::kAcceptHeadroom / 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int fd = -1;
  try {
    fd = listener.AcceptFd(200);
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &old);
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1) << "a link taken at the limit was handed out";
  EXPECT_EQ(listener.RefusedAccepts(), 1u);
  EXPECT_EQ(listener.FailedAccepts(), 0u);
  const int peer = peers.fds[0];
  ASSERT_EQ(send(peer, "hello", 5, MSG_NOSIGNAL), 5);
  std::string got;
  char buffer[16];
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the refused link still waits";
    const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "busy");
  EXPECT_TRUE(Eventually([&] { return listener.AnsweredRefusals() == 1u; }));
}

}  // namespace
}  // namespace vq
