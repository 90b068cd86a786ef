#include "comm/session/session_link_bounds.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"

namespace vq {

namespace {

struct InsideFrame;

// The links of one address, shared by their gates; the map entry goes with the last of them.
struct AddressLinks {
  std::string ip;
  std::mutex lock;
  std::vector<InsideFrame*> inside;  // under lock: the links of the address inside a frame now
};

// A link inside a frame, listed with its address while it is.
struct InsideFrame {
  std::weak_ptr<IVqSocket> socket;
  std::string user;  // its login's name
  uint64_t since_ms = 0;
  bool listed = false;  // under the address's lock
};

// The link to close for a newcomer when the address is at its most: the longest inside a frame
// of the user who has the most links inside one there (an honest user has one or two, so it is
// the one holding the address's share), the longest of all when no user has more than one.
std::vector<InsideFrame*>::iterator LinkToClose(std::vector<InsideFrame*>& inside) {
  auto pick = inside.end();
  size_t pick_count = 0;
  for (auto it = inside.begin(); it != inside.end(); ++it) {
    const size_t count = static_cast<size_t>(
        std::count_if(inside.begin(), inside.end(), [&](const InsideFrame* f) { return f->user == (*it)->user; }));
    if (pick == inside.end() || count > pick_count ||
        (count == pick_count && (*it)->since_ms < (*pick)->since_ms)) {
      pick = it;
      pick_count = count;
    }
  }
  return pick;
}

}  // namespace

struct TVqSessionLinkBounds::Shared {
  mutable std::mutex lock;
  TVqSessionLinkLimits limits;                                              // under lock
  std::unordered_map<const IVqLogin*, uint32_t> per_login;                  // under lock
  std::unordered_map<std::string, std::weak_ptr<AddressLinks>> per_address;  // under lock
  TRateLimitedLine refused_line;                                            // under lock
  TRateLimitedLine closed_line;                                             // under lock

  TVqSessionLinkLimits Limits() const {
    std::lock_guard<std::mutex> g(lock);
    return limits;
  }

  // A place of the login's given back: its count falls, and goes at 0.
  void GiveBack(const IVqLogin* login) {
    std::lock_guard<std::mutex> g(lock);
    auto it = per_login.find(login);
    if (it != per_login.end() && --it->second == 0) per_login.erase(it);
  }

  // The shared record of the address's links, made for its first.
  std::shared_ptr<AddressLinks> LinksFrom(const std::string& ip, const std::shared_ptr<Shared>& self) {
    std::lock_guard<std::mutex> g(lock);
    std::weak_ptr<AddressLinks>& slot = per_address[ip];
    if (auto links = slot.lock()) return links;
    std::weak_ptr<Shared> weak = self;
    std::shared_ptr<AddressLinks> links(new AddressLinks{ip, {}, {}}, [weak](AddressLinks* gone) {
      if (auto shared = weak.lock()) {
        std::lock_guard<std::mutex> g(shared->lock);
        auto it = shared->per_address.find(gone->ip);
        // A later link of the address may have made a new record meanwhile: that one stays.
        if (it != shared->per_address.end() && it->second.expired()) shared->per_address.erase(it);
      }
      delete gone;
    });
    slot = links;
    return links;
  }

  // One line at most a second for the links the gates close.
  void LogClose(const std::string& ip, uint64_t held_ms, uint32_t most) {
    uint64_t closed = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      if (!closed_line.Due(1, closed)) return;
    }
    DebugPrintFmt("Session link from %s closed after %llu ms inside a frame: that address's session links inside a "
                  "frame were at their most (%u) as another began one; %llu closed since the last such line",
                  ip.c_str(), static_cast<unsigned long long>(held_ms), most, static_cast<unsigned long long>(closed));
  }
};

// One link's gate: its frames are counted with its address's.
class TVqSessionLinkBounds::LinkGate final : public IVqFrameGate {
 public:
  LinkGate(std::shared_ptr<Shared> shared, std::shared_ptr<AddressLinks> address, std::weak_ptr<IVqSocket> socket,
           std::string user)
      : shared_(std::move(shared)), address_(std::move(address)) {
    me_.socket = std::move(socket);
    me_.user = std::move(user);
  }
  ~LinkGate() override { End(); }

  // Never refuses: at the address's most, another link makes room.
  bool TryBegin() override {
    const uint32_t most = shared_->Limits().MaxInsideFramePerAddress;
    if (most == 0) return true;
    const uint64_t now = Clock().TickMs();
    IVqSocketPtr closed;
    uint64_t held_ms = 0;
    {
      std::lock_guard<std::mutex> g(address_->lock);
      std::vector<InsideFrame*>& inside = address_->inside;
      if (inside.size() >= most) {
        auto victim = LinkToClose(inside);
        // Its reader finds the link closed and gives its thread back.
        (*victim)->listed = false;
        closed = (*victim)->socket.lock();
        held_ms = now - std::min(now, (*victim)->since_ms);
        inside.erase(victim);
      }
      me_.since_ms = now;
      me_.listed = true;
      inside.push_back(&me_);
    }
    if (closed) {
      closed->Disconnect();
      shared_->LogClose(address_->ip, held_ms, most);
    }
    return true;
  }

  void End() override {
    std::lock_guard<std::mutex> g(address_->lock);
    if (!me_.listed) return;
    me_.listed = false;
    std::vector<InsideFrame*>& inside = address_->inside;
    inside.erase(std::remove(inside.begin(), inside.end(), &me_), inside.end());
  }

  // Tests and diagnostics.
  static size_t InsideOf(AddressLinks& address) {
    std::lock_guard<std::mutex> g(address.lock);
    return address.inside.size();
  }

 private:
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<AddressLinks> address_;
  InsideFrame me_;  // listed with the address by its pointer while inside a frame
};

class TVqSessionLinkBounds::Place final : public TVqSessionLinkPlace {
 public:
  Place(std::shared_ptr<Shared> shared, std::shared_ptr<IVqLogin> login, IVqFrameGatePtr gate)
      : shared_(std::move(shared)), login_(std::move(login)), gate_(std::move(gate)) {}
  ~Place() override { shared_->GiveBack(login_.get()); }
  IVqFrameGatePtr FrameGate() const override { return gate_; }

 private:
  const std::shared_ptr<Shared> shared_;
  // Held so that its address stays this login's key while the place counts under it.
  const std::shared_ptr<IVqLogin> login_;
  const IVqFrameGatePtr gate_;
};

TVqSessionLinkBounds::TVqSessionLinkBounds() : shared_(std::make_shared<Shared>()) {}

TVqSessionLinkBounds::~TVqSessionLinkBounds() = default;

void TVqSessionLinkBounds::SetLimits(const TVqSessionLinkLimits& limits) {
  std::lock_guard<std::mutex> g(shared_->lock);
  shared_->limits = limits;
}

TVqSessionLinkLimits TVqSessionLinkBounds::GetLimits() const { return shared_->Limits(); }

TVqSessionLinkPlacePtr TVqSessionLinkBounds::Take(const std::shared_ptr<IVqLogin>& login, const std::string& peer_ip,
                                                  const std::weak_ptr<IVqSocket>& socket) {
  uint32_t limit = 0, held = 0;
  uint64_t refused = 0;
  bool refuse = false, log = false;
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    limit = shared_->limits.MaxPerLogin;
    uint32_t& count = shared_->per_login[login.get()];
    held = count;
    refuse = limit != 0 && count >= limit;
    if (refuse) {
      log = shared_->refused_line.Due(1, refused);
    } else {
      ++count;
    }
  }
  if (refuse) {
    if (log) {
      DebugPrintFmt("Session link from %s refused: login LN=%s holds %u session links (at most %u); %llu refused "
                    "since the last such line",
                    peer_ip.c_str(), LogTextPrefix(login->GetLoginName()).c_str(), held, limit,
                    static_cast<unsigned long long>(refused));
    }
    throw EVqCommTooManySessionLinks("Too many session links of this login (at most " + std::to_string(limit) + ")");
  }
  try {
    auto gate = std::make_shared<LinkGate>(shared_, shared_->LinksFrom(peer_ip, shared_), socket, login->GetLoginName());
    return std::make_shared<Place>(shared_, login, std::move(gate));
  } catch (...) {
    // The count is given back as the place would have.
    shared_->GiveBack(login.get());
    throw;
  }
}

uint32_t TVqSessionLinkBounds::LinksOf(const IVqLogin* login) const {
  std::lock_guard<std::mutex> g(shared_->lock);
  auto it = shared_->per_login.find(login);
  return it == shared_->per_login.end() ? 0 : it->second;
}

uint32_t TVqSessionLinkBounds::InsideFrameFrom(const std::string& peer_ip) const {
  std::shared_ptr<AddressLinks> links;
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    auto it = shared_->per_address.find(peer_ip);
    if (it != shared_->per_address.end()) links = it->second.lock();
  }
  // Let go outside the lock: the last holder's release takes it.
  return links ? static_cast<uint32_t>(LinkGate::InsideOf(*links)) : 0;
}

}  // namespace vq
