/*
 * Chooses which site server to contact and which of its endpoints to use. One part probes a
 * configured list with TCP connects; the other parses the site's own server document into a table
 * keyed by server ID. The table is filled by Load and read under the same lock, so a reader sees
 * either the old list or the new one.
 */
#include "site/server_address.h"

#include <random>

#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data.h"

namespace vq {

TVqNetworkAddress PickAnsweringServer(const std::vector<TVqNetworkAddress>& servers, uint32_t probe_timeout_ms) {
  const size_t n = servers.size();
  // Must come before the draw below: with n = 0 the upper bound n - 1 would wrap to the largest
  // size_t.
  if (n == 0) RaiseVqCommNotConnected();
  static thread_local std::minstd_rand random(std::random_device{}());
  size_t i = std::uniform_int_distribution<size_t>(0, n - 1)(random);
  // Each server is probed at most once, wrapping at the end: with n = 3 and a start of 2 the order
  // is 2, 0, 1.
  for (size_t tries = 0; tries < n; ++tries, i = (i + 1) % n) {
    if (CheckTCPConnection(servers[i], static_cast<int>(probe_timeout_ms))) return servers[i];
    DebugPrintFmt("Site server %s does not answer", servers[i].ToString().c_str());
  }
  RaiseVqCommNotConnected();
}

TVqServerAddress::TVqServerAddress(const IVqData& data)
    : FInternalAddress(data.ReadText("IP"), data.ReadInteger("TCPPort")),
      FExternalAddress(data.ReadText("ExternalIP"), data.ReadInteger("ExternalTCPPort")) {}

TVqNetworkAddress TVqServerAddress::GetAddress(bool prefer_external) const {
  // With both IPs empty this test wins, so the internal address is returned with its empty IP.
  if (FExternalAddress.IP.empty()) return FInternalAddress;
  if (FInternalAddress.IP.empty()) return FExternalAddress;
  return prefer_external ? FExternalAddress : FInternalAddress;
}

void TVqServerAddressTable::Load(const IVqDataPtr& data) {
  if (!data || data->GetCount() == 0) return;
  std::vector<std::pair<TGUID, TVqServerAddress>> entries;
  entries.reserve(static_cast<size_t>(data->GetCount()));
  for (int i = 0; i < data->GetCount(); ++i) {
    const std::string name = data->GetName(i);
    const TGUID id = NameToGUID(name);
    if (data->GetDataType(i) != dtVqData) {
      throw VqException("Server address entry " + name + " is not a document");
    }
    entries.emplace_back(id, TVqServerAddress(*data->ReadVqData(i)));
  }
  std::lock_guard<std::mutex> g(FLock);
  // The lock covers just the swap; the old entries are freed after it is released, since the guard
  // is destroyed before the vector.
  FEntries.swap(entries);
}

std::optional<TVqServerAddress> TVqServerAddressTable::Find(const TGUID& server_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& [id, address] : FEntries) {
    if (id == server_id) return address;
  }
  return std::nullopt;
}

TGUIDArray TVqServerAddressTable::GetServerIDs() const {
  std::lock_guard<std::mutex> g(FLock);
  TGUIDArray ids;
  ids.reserve(FEntries.size());
  for (const auto& entry : FEntries) ids.push_back(entry.first);
  return ids;
}

int TVqServerAddressTable::GetCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FEntries.size());
}

}  // namespace vq
