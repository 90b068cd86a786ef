#include "site/server_slots.h"

#include <algorithm>
#include <chrono>

namespace vq {

namespace {

// A caller that finds another caller connecting to the same server waits this long for it;
// the connect itself is bounded by the link's connect and handshake limits well below this.
constexpr auto kConcurrentConnectWait = std::chrono::seconds(120);

}  // namespace

IVqServerConnectionWithConnectPtr TVqServerSlot::Get() {
  std::lock_guard<std::mutex> g(lock);
  return value;
}

void TVqServerSlot::Set(const IVqServerConnectionWithConnectPtr& v) {
  std::lock_guard<std::mutex> g(lock);
  value = v;
}

void TVqServerSlot::Finish() {
  {
    std::lock_guard<std::mutex> g(lock);
    connecting = false;
  }
  done_cv.notify_all();
}

bool TVqServerSlot::IsStale() {
  std::lock_guard<std::mutex> g(lock);
  return !connecting && !(value && value->GetConnected());
}

bool TVqServerSlot::WaitFinished() {
  std::unique_lock<std::mutex> g(lock);
  return done_cv.wait_for(g, kConcurrentConnectWait, [&] { return !connecting; });
}

TVqServerSlot::~TVqServerSlot() {
  if (value) value->Disconnect();
}

TVqServerSlotPtr TVqServerSlots::Find(const TGUID& server_id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [id, slot] : slots_) {
    if (id == server_id) return slot;
  }
  return nullptr;
}

void TVqServerSlots::Remove(const TVqServerSlotPtr& slot) {
  TVqServerSlotPtr released;  // freed outside the lock: its release disconnects
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& e) { return e.second == slot; });
  if (it != slots_.end()) {
    released = it->second;
    slots_.erase(it);
  }
}

IVqServerConnectionPtr TVqServerSlots::Connection(const TGUID& server_id) const {
  if (server_id.IsNull()) return nullptr;
  TVqServerSlotPtr slot = Find(server_id);
  return slot ? slot->Get() : nullptr;
}

TGUIDArray TVqServerSlots::ConnectedIDs() const {
  std::vector<TVqServerSlotPtr> slots;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& entry : slots_) slots.push_back(entry.second);
  }
  TGUIDArray ids;
  for (const TVqServerSlotPtr& slot : slots) {
    IVqServerConnectionPtr connection = slot->Get();
    if (connection && connection->GetConnected()) ids.push_back(connection->GetServerID());
  }
  return ids;
}

void TVqServerSlots::AddConnected(const IVqServerConnectionWithConnectPtr& connection) {
  auto slot = std::make_shared<TVqServerSlot>();
  slot->value = connection;
  slot->connecting = false;
  std::lock_guard<std::mutex> g(lock_);
  slots_.emplace_back(connection->GetServerID(), std::move(slot));
}

TVqServerSlotPtr TVqServerSlots::Claim(const TGUID& server_id, const std::function<bool()>& connected, bool& mine,
                                       TVqServerSlotPtr& stale) {
  TVqServerSlotPtr slot;
  mine = false;
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->first != server_id) continue;
    // A link that has just ended stays in its slot until its loss is reported; a caller
    // meanwhile connects anew instead of being refused by the dead link.
    if (it->second->IsStale()) {
      stale = it->second;
      slots_.erase(it);
    } else {
      slot = it->second;
    }
    break;
  }
  if (!slot) {
    if (!connected()) return nullptr;
    slot = std::make_shared<TVqServerSlot>();
    slots_.emplace_back(server_id, slot);
    mine = true;
  }
  return slot;
}

TVqServerSlots::TEntries TVqServerSlots::TakeAll() {
  TEntries slots;
  std::lock_guard<std::mutex> g(lock_);
  slots.swap(slots_);
  return slots;
}

}  // namespace vq
