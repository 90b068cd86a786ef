// A site's servers as the site reports them: each server's internal and external endpoint
// (TVqServerAddress) and the table of them by server ID that a site connection keeps.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/guid_array.h"
#include "core/network_address.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqServerAddress {
 public:
  TVqServerAddress() = default;
  TVqServerAddress(TVqNetworkAddress internal_address, TVqNetworkAddress external_address)
      : FInternalAddress(std::move(internal_address)), FExternalAddress(std::move(external_address)) {}
  // "IP", "TCPPort", "ExternalIP", "ExternalTCPPort"; missing items are empty or 0.
  explicit TVqServerAddress(const IVqData& data);

  // Only the IP texts decide: no external IP gives the internal address, no internal IP the
  // external one, otherwise the preferred one.
  TVqNetworkAddress GetAddress(bool prefer_external) const;
  const TVqNetworkAddress& InternalAddress() const { return FInternalAddress; }
  const TVqNetworkAddress& ExternalAddress() const { return FExternalAddress; }

 private:
  TVqNetworkAddress FInternalAddress;
  TVqNetworkAddress FExternalAddress;
};

// The server address table, in the order the site listed the servers. Every operation locks;
// readers get copies.
class TVqServerAddressTable {
 public:
  // Replaces the table with the document {"{server id}": {IP, TCPPort, ...}, ...}. The new
  // table is built aside and swapped in whole: a null or empty document, or one with an item
  // whose name is not GUID text or whose value is no document, leaves the table unchanged
  // (the last raises the parse error).
  void Load(const IVqDataPtr& data);
  std::optional<TVqServerAddress> Find(const TGUID& server_id) const;
  TGUIDArray GetServerIDs() const;
  int GetCount() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<TGUID, TVqServerAddress>> FEntries;
};

// The first of the configured `servers` that answers a TCP connect within `probe_timeout_ms`,
// trying from a random one on in turn, so that the logins of many users spread over the site.
// Raises EVqCommNotConnected when none answers (or the list is empty).
TVqNetworkAddress PickAnsweringServer(const std::vector<TVqNetworkAddress>& servers, uint32_t probe_timeout_ms);

}  // namespace vq
