#include "comm/server/tcp_server_socket.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "comm/server/listener_stall_watch.h"
#include "comm/transport/net_util.h"
#include "comm/transport/tcp_listener.h"
#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

constexpr uint64_t kStallLookIntervalMs = 1000;

class TVqTCPServerClientSocket final : public IVqTCPServerClientSocket {
 public:
  TVqTCPServerClientSocket(IVqTCPServerSocketPtr server, IVqTCPSocketPtr socket)
      : server_(std::move(server)), socket_(std::move(socket)) {}
  IVqTCPSocketPtr GetSocket() const override { return socket_; }
  IVqTCPServerSocketPtr GetTCPServer() const override { return server_; }
  void Disconnect() override { socket_->Disconnect(); }

 private:
  IVqTCPServerSocketPtr server_;
  IVqTCPSocketPtr socket_;
};

class TVqTCPServerSocket final : public IVqTCPServerSocket, public std::enable_shared_from_this<TVqTCPServerSocket> {
 public:
  TVqTCPServerSocket(TVqTCPServerClientSocketConnectEvent handler, TVqLinkRefusalFactory refusal)
      : handler_(std::move(handler)), refusal_(std::move(refusal)) {}
  ~TVqTCPServerSocket() override { Stop(); }

  int32_t GetTCPPort() const override { return port_.load(); }
  bool GetActive() const override { return active_.load(); }
  uint64_t GetFailedAccepts() const override {
    std::lock_guard<std::mutex> guard(control_);
    return listener_ ? listener_->FailedAccepts() : 0;
  }

  void Start(int32_t port, const std::string& address = {}) override {
    std::lock_guard<std::mutex> guard(control_);
    StopLocked();
    auto listener = std::make_shared<TcpListener>();
    listener->SetLinkRefusal(refusal_);
    // Links that reconnect together (phones after a network blip) arrive as one burst: a
    // short queue drops their SYNs and costs each a one-second retry. Links not yet logged in
    // are bounded by the handshake limit, so the deepest queue costs nothing.
    listener->Open(port, SystemMaxListenBacklog(), address);
    port_.store(port != 0 ? port : listener->Port());
    listener_ = listener;
    active_.store(true);
    std::weak_ptr<TVqTCPServerSocket> weak = weak_from_this();
    thread_ = std::thread([weak, listener] { ListenerLoop(weak, listener); });
    {
      std::lock_guard<std::mutex> stall_guard(stall_lock_);
      stall_stop_ = false;
    }
    stall_thread_ = std::thread([this, listener] { StallWatchLoop(*listener); });
  }

  void Stop() override {
    std::lock_guard<std::mutex> guard(control_);
    StopLocked();
  }

 private:
  void StopLocked() {
    if (!listener_) return;
    active_.store(false);
    {
      std::lock_guard<std::mutex> stall_guard(stall_lock_);
      stall_stop_ = true;
    }
    stall_wake_.notify_all();
    // Joined first: it looks at the listening socket, which Close gives back.
    if (stall_thread_.joinable()) stall_thread_.join();
    listener_->Close();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went on the listener thread itself
      } else {
        thread_.join();
      }
    }
    listener_.reset();
  }

  // Looks at the listener once a second from a thread of its own, so that an accept stopped
  // anywhere on the listener thread is seen and logged.
  void StallWatchLoop(TcpListener& listener) {
    SetCurrentThreadName("TcpAcceptWatch " + std::to_string(listener.Port()));
    TVqListenerStallWatch watch(listener.Port());
    std::unique_lock<std::mutex> lock(stall_lock_);
    while (!stall_stop_) {
      if (Clock().WaitFor(stall_wake_, lock, kStallLookIntervalMs, [this] { return stall_stop_; })) break;
      watch.Look(listener.QueuedLinks(), listener.Dequeued(), listener.AcceptPhase());
    }
  }

  static void ListenerLoop(std::weak_ptr<TVqTCPServerSocket> weak, std::shared_ptr<TcpListener> listener) {
    // Named, so that a dump of a process with thousands of threads shows which one accepts.
    SetCurrentThreadName("TcpAccept " + std::to_string(listener->Port()));
    while (listener->IsOpen()) {
      IVqTCPSocketPtr socket;
      try {
        socket = listener->Accept(kInfiniteTimeout);
      } catch (const std::exception& e) {
        // The listening socket itself failed: log it and keep trying after a pause, since the
        // server still reports itself active and links must keep arriving.
        DebugPrintProcException(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!socket) continue;  // closed, or a spurious wake
      auto self = weak.lock();
      if (!self) {
        socket->Disconnect();
        return;
      }
      auto client = std::make_shared<TVqTCPServerClientSocket>(self, socket);
      try {
        self->handler_(client);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
        client->Disconnect();
      }
    }
  }

  TVqTCPServerClientSocketConnectEvent handler_;
  const TVqLinkRefusalFactory refusal_;
  mutable std::mutex control_;
  std::shared_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex stall_lock_;
  std::condition_variable stall_wake_;
  bool stall_stop_ = false;
  std::thread stall_thread_;
  std::atomic<int32_t> port_{0};
  std::atomic<bool> active_{false};
};

}  // namespace

IVqTCPServerSocketPtr CreateTCPServerSocket(TVqTCPServerClientSocketConnectEvent on_client_connect,
                                            TVqLinkRefusalFactory refusal) {
  return std::make_shared<TVqTCPServerSocket>(std::move(on_client_connect), std::move(refusal));
}

}  // namespace vq
