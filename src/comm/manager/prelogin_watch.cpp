/*
 * Keeps a deadline for each accepted link that has not logged in and closes the links that miss
 * it. Admit enters a link with the handshake deadline, HandshakeDone moves it to the login
 * deadline, and LoggedIn, Forget or the watcher thread takes it out. The maps for links,
 * deadlines, addresses and connections describe the same set of links and change together under
 * lock_. Run sleeps until the earliest deadline, takes the overdue links out under the lock and
 * closes them after releasing it.
 */
#include "comm/manager/prelogin_watch.h"

#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

int64_t Now() { return static_cast<int64_t>(Clock().TickMs()); }

}  // namespace

void TVqPreLoginWatch::SetLimits(const TVqPreLoginLimits& limits) {
  std::lock_guard<std::mutex> g(lock_);
  limits_ = limits;
}

TVqPreLoginLimits TVqPreLoginWatch::GetLimits() const {
  std::lock_guard<std::mutex> g(lock_);
  return limits_;
}

bool TVqPreLoginWatch::Admit(const IVqTCPServerClientSocketPtr& link, const std::string& peer_ip) {
  TVqPreLoginLimits limits;
  uint64_t refused = 0;
  bool log_refusal = false;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_) return false;
    limits = limits_;
    waiting = links_.size();
    // The lookup creates a zero count for a new address; a refusal erases it again below, so
    // refused addresses leave nothing behind.
    uint32_t& from_address = per_address_[peer_ip];
    // Both counts are taken before this link is added: with a cap of 100 per address, the link
    // that finds 99 is admitted and the next one, finding 100, is refused.
    if (waiting < limits.MaxWaiting && from_address < limits.MaxWaitingPerAddress) {
      ++from_address;
      Entry& entry = links_[link.get()];
      entry.Link = link;
      entry.PeerIP = peer_ip;
      entry.Due = due_.emplace(Now() + limits.HandshakeMs, link.get());
      // The thread starts with the first link, so a manager that only dials out has none.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      wake_.notify_one();
      return true;
    }
    if (from_address == 0) per_address_.erase(peer_ip);
    log_refusal = refused_line_.Due(1, refused);
  }
  if (log_refusal) {
    DebugPrintFmt("Link from %s refused: %zu links wait for their login (at most %u, %u from one address); "
                  "%llu refused since the last such line",
                  peer_ip.c_str(), waiting, limits.MaxWaiting, limits.MaxWaitingPerAddress,
                  static_cast<unsigned long long>(refused));
  }
  return false;
}

// The entry keeps the iterator of its one item in due_, so a new deadline replaces both. The wake
// makes the watcher work out its sleep again from the new earliest deadline.
void TVqPreLoginWatch::RescheduleLocked(Entry& entry, const IVqTCPServerClientSocket* key, int64_t due) {
  due_.erase(entry.Due);
  entry.Due = due_.emplace(due, key);
  wake_.notify_one();
}

void TVqPreLoginWatch::HandshakeDone(const IVqTCPServerClientSocket* link, const void* connection,
                                     const IVqTCPConnectionPtr& frames) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = links_.find(link);
  // A link already closed as overdue or forgotten is not put back by a handshake that ends late.
  if (it == links_.end()) return;
  // The login time counts from now, not from the accept: with the defaults, a handshake done after
  // 2000 ms moves the deadline from 5000 to 32000 ms after the accept.
  RescheduleLocked(it->second, link, Now() + limits_.LoginMs);
  if (connection) {
    it->second.Connection = connection;
    it->second.Frames = frames;
    by_connection_[connection] = link;
  }
}

void TVqPreLoginWatch::LoggedIn(const void* connection) {
  IVqTCPConnectionPtr frames;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto by = by_connection_.find(connection);
    if (by == by_connection_.end()) return;
    auto it = links_.find(by->second);
    if (it == links_.end()) return;
    // Taken before RemoveLocked destroys the entry, and held so that the frame limit can be set
    // after lock_ is released.
    frames = it->second.Frames.lock();
    RemoveLocked(it);
  }
  // Before the login's answer goes out, so the peer's next frame already meets the new limit.
  if (frames) frames->SetMaxFrameSize(kFrameSizeLimitConnection);
}

void TVqPreLoginWatch::Forget(const IVqTCPServerClientSocket* link) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = links_.find(link);
  if (it != links_.end()) RemoveLocked(it);
}

// Takes the link out of all four maps. The entry is erased last because the steps before it still
// read from it.
void TVqPreLoginWatch::RemoveLocked(std::unordered_map<const IVqTCPServerClientSocket*, Entry>::iterator it) {
  Entry& entry = it->second;
  due_.erase(entry.Due);
  if (entry.Connection) by_connection_.erase(entry.Connection);
  auto address = per_address_.find(entry.PeerIP);
  if (address != per_address_.end() && --address->second == 0) per_address_.erase(address);
  links_.erase(it);
}

size_t TVqPreLoginWatch::Waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return links_.size();
}

bool TVqPreLoginWatch::Watching(const IVqTCPServerClientSocket* link) const {
  std::lock_guard<std::mutex> g(lock_);
  return links_.count(link) != 0;
}

void TVqPreLoginWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    wake_.notify_all();
  }
  // Joined without lock_, which the watcher needs to leave its loop. Once stopped_ is set, Admit
  // no longer starts a thread.
  if (thread_.joinable()) thread_.join();
}

void TVqPreLoginWatch::Run() {
  SetCurrentThreadName("TVqPreLoginWatch");
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopped_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const int64_t first = due_.begin()->first;
    if (Now() < first) {
      // Any wake leads back to the top, since the first deadline may have been removed, moved or
      // preceded by an earlier one meanwhile.
      Clock().WaitOnce(wake_, lock, static_cast<uint64_t>(first));
      continue;
    }
    std::vector<std::shared_ptr<IVqTCPServerClientSocket>> overdue;
    std::string last_peer;
    const int64_t now = Now();
    while (!due_.empty() && due_.begin()->first <= now) {
      // The result needs no check: Admit adds the deadline and the entry under one lock, and
      // RemoveLocked takes out both.
      auto it = links_.find(due_.begin()->second);
      if (auto link = it->second.Link.lock()) overdue.push_back(std::move(link));
      last_peer = it->second.PeerIP;
      // Removed before it is closed, so a Forget or LoggedIn that comes later finds nothing and
      // the address count drops only once.
      RemoveLocked(it);
    }
    uint64_t closed = 0;
    const bool log_closes = overdue_line_.Due(overdue.size(), closed);
    const TVqPreLoginLimits limits = limits_;
    lock.unlock();
    // Disconnect only closes the socket: the link's task, wherever it waits, sees the end.
    for (auto& link : overdue) {
      // Caught per link, so that one failing close neither spares the remaining links nor ends the
      // watcher thread.
      try {
        link->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    if (log_closes) {
      DebugPrintFmt("Closed %llu links that did not log in in time (handshake %u ms from the accept, login %u ms "
                    "after it); the last from %s",
                    static_cast<unsigned long long>(closed), limits.HandshakeMs, limits.LoginMs, last_peer.c_str());
    }
    overdue.clear();  // the last references may go here, outside the lock
    lock.lock();
  }
}

}  // namespace vq
