#include "site/server_address.h"

#include "data/messages/vq_exception.h"
#include "data/vq_data.h"

namespace vq {

TVqServerAddress::TVqServerAddress(const IVqData& data)
    : FInternalAddress(data.ReadText("IP"), data.ReadInteger("TCPPort")),
      FExternalAddress(data.ReadText("ExternalIP"), data.ReadInteger("ExternalTCPPort")) {}

TVqNetworkAddress TVqServerAddress::GetAddress(bool prefer_external) const {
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
