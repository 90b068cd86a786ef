/*
 * Answers questions about the site's servers from a copy of the site information and from the
 * address table, sending a request only when the table lacks a server. The lookups build on each
 * other: a list of names uses single names, and a name falls back to the address.
 */
#include "site/site_connection_servers.h"

#include "core/debug_log.h"
#include "site/site_errors.h"

namespace vq {
namespace {

constexpr int32_t kSiteRequestTimeoutS = 300;

}  // namespace

TVqServerFeatures TVqSiteConnectionServers::GetPrimaryServerFeatures() const {
  IVqServerConnectionPtr primary = Primary();
  // The record pointer found below points into this copy, so the copy must outlive it.
  const TVqSiteInfo info = Info();
  if (primary) {
    if (const TVqSiteServerRecord* record = info.FindServer(primary->GetServerID())) return record->Features;
  }
  // Reached without a primary, or when the site information does not list it.
  if (!info.Servers.empty()) return info.Servers.front().Features;
  return TVqServerFeatures{};
}

std::string TVqSiteConnectionServers::GetServerName(const TGUID& server_id) {
  {
    const TVqSiteInfo info = Info();
    const TVqSiteServerRecord* record = info.FindServer(server_id);
    if (record && !record->DisplayName.empty()) return record->DisplayName;
  }
  try {
    const TVqNetworkAddress address = GetServerAddress(server_id);
    if (!address.IP.empty()) return address.ToString();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return {};
}

std::string TVqSiteConnectionServers::GetServerNames(const TGUIDArray& server_ids) {
  std::string names;
  for (size_t i = 0; i < server_ids.size(); ++i) {
    std::string name;
    try {
      name = GetServerName(server_ids[i]);
    } catch (const std::exception&) {
      name.clear();
    }
    // An unnamed server shows as its ID: if only the first of two has a name, the result is that
    // name, a comma and the second ID.
    if (name.empty()) name = GUIDToString(server_ids[i]);
    if (i) names += ",";
    names += name;
  }
  return names;
}

TVqNetworkAddress TVqSiteConnectionServers::GetServerAddress(const TGUID& server_id, bool use_external) {
  if (auto entry = FAddresses.Find(server_id)) return entry->GetAddress(use_external);
  if (server_id.IsNull()) {
    throw EVqSiteConnection("TVqSiteConnection.GetServerAddress: Invalid ServerID (" + GUIDToString(server_id) + ")");
  }
  try {
    FAddresses.Load(CallRegisteredProc("SiteManager", "GetServersNetworkAddress", nullptr, kSiteRequestTimeoutS));
  } catch (const std::exception& e) {
    // A failed refresh does not end the call; the second search below decides between address and
    // exception.
    DebugPrintProcException(e);
  }
  if (auto entry = FAddresses.Find(server_id)) return entry->GetAddress(use_external);
  throw EVqSiteConnection("Cannot retrieve network address: invalid ServerID.");
}

}  // namespace vq
