/*
 * Keeps a local copy of the site's maps and model hash table, and turns each map operation into a
 * named server call. An operation builds its request document, sends it through TryCall and reads
 * its result from the reply or from the failure flag. Refresh and GetItemFromStore catch
 * exceptions themselves, because reading their replies can fail as well as the call. The edit
 * operations leave the local list alone, so their effect shows there only after a later Refresh.
 */
#include "client/views/map_manager.h"

#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

IVqDataPtr MapRequest(const TGUID& map_id) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("MapID", map_id);
  return request;
}

void WriteItemType(const IVqDataPtr& request, TVqMapStoreType type) {
  request->WriteString("ItemType", MapStoreTypeName(type));
}

// Writing "ItemIDs" by name alone yields the nested document, which then takes the ID as an
// unnamed entry: a list of one.
void WriteOneItemID(const IVqDataPtr& request, const TGUID& item_id) {
  request->WriteVqData("ItemIDs")->AddGUID(item_id);
}

}  // namespace

TVqClientMapMgr::TVqClientMapMgr(const TVqClientSiteComponentCreateParams& params)
    : TVqClientSiteComponent(params), FMaps(TVqList<TGUID, IVqDataPtr>::Create()) {}

// Refresh handles std::exception itself, so a failed load does not stop the connect; the site is
// then connected with an empty list.
void TVqClientMapMgr::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  Refresh();
}

void TVqClientMapMgr::OnSiteDisconnect() {
  FMaps->Clear();
  TVqClientSiteComponent::OnSiteDisconnect();
}

bool TVqClientMapMgr::HasMap(const TGUID& map_id) { return FMaps->Contains(map_id); }

// The lock covers the reading of the pointer, not the later use of the document. Refresh puts
// another document in the member, so the one handed out here is not refilled.
IVqDataPtr TVqClientMapMgr::GetModelHashTable() {
  std::lock_guard<std::mutex> g(FHashTableLock);
  return FModelHashTable;
}

// The flag tells a call that threw from one that answered with null, since both return null.
// UpdateConfig and RemoveNode rely on it: for them a null reply still means success.
IVqDataPtr TVqClientMapMgr::TryCall(const std::string& proc_name, const IVqDataPtr& request, bool& failed) {
  failed = false;
  try {
    return CallRegisteredProc(proc_name, request, kClientCallTimeoutS);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    failed = true;
    return nullptr;
  }
}

void TVqClientMapMgr::Refresh() {
  // Cleared before the call, so a failed "GetMaps" leaves no maps from an earlier load. The hash
  // table is replaced only after a reply, so it outlives such a failure.
  FMaps->Clear();
  try {
    IVqDataPtr reply = CallRegisteredProc("GetMaps", nullptr, kClientCallTimeoutS);
    // An empty document stands in for a null reply, so the reads below need no null tests and give
    // an empty list and an empty table.
    if (!reply) reply = CreateVqData();
    {
      std::lock_guard<std::mutex> g(FHashTableLock);
      FModelHashTable = reply->ReadVqData("ModelHashTable");
    }
    IVqDataPtr maps = reply->ReadVqData("Maps");
    for (int i = 0; i < maps->GetCount(); ++i) {
      // An item that is not a document still gets an entry, an empty one, so the list has as many
      // entries as the reply. If reading the third item throws, the first two stay listed.
      IVqDataPtr map = maps->GetDataType(i) == dtVqData ? maps->ReadVqData(i) : CreateVqData();
      const TGUID map_id = map->ReadVqData("Config")->ReadGUID("MapID");
      FMaps->AddObject(map_id, map);  // under the list's lock, one entry at a time
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

IVqDataPtr TVqClientMapMgr::CreateMap(const IVqDataPtr& map_data) {
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("MapData", map_data);
  bool failed = false;
  return TryCall("CreateMap", request, failed);
}

bool TVqClientMapMgr::UpdateConfig(const TGUID& map_id, const TVqMapConfig& config) {
  IVqDataPtr request = CreateVqData();
  // The configuration is named by its map's ID inside "Maps", which here holds this one entry.
  request->WriteVqData("Maps")->WriteVqData(map_id, config.SaveToVqData());
  bool failed = false;
  TryCall("UpdateMapsConfig", request, failed);
  return !failed;
}

IVqDataPtr TVqClientMapMgr::AddNode(const TGUID& map_id, const TGUID& parent_id, const IVqDataPtr& node_data) {
  IVqDataPtr request = CreateVqData();
  // The client chooses the new node's ID, and each call makes another one, so repeating a call
  // does not repeat the ID.
  request->WriteGUID("ID", CreateGUID());
  request->WriteGUID("MapID", map_id);
  request->WriteGUID("ParentID", parent_id);
  request->WriteVqData("CreateData")->WriteVqData("NodeData", node_data);
  bool failed = false;
  return TryCall("AddNode", request, failed);
}

bool TVqClientMapMgr::RemoveNode(const TGUID& map_id, const TGUID& node_id) {
  IVqDataPtr request = MapRequest(map_id);
  request->WriteGUID("NodeID", node_id);
  bool failed = false;
  TryCall("RemoveNode", request, failed);
  return !failed;
}

IVqDataPtr TVqClientMapMgr::UpdateNode(const TGUID& map_id, const TGUID& node_id, const IVqDataPtr& node_data) {
  IVqDataPtr request = MapRequest(map_id);
  request->WriteGUID("NodeID", node_id);
  request->WriteVqData("UpdateData")->WriteVqData("NodeData", node_data);
  bool failed = false;
  return TryCall("UpdateNode", request, failed);
}

IVqDataPtr TVqClientMapMgr::GetItemFromStore(const TGUID& map_id, const TGUID& item_id, TVqMapStoreType type) {
  IVqDataPtr request = MapRequest(map_id);
  WriteItemType(request, type);
  WriteOneItemID(request, item_id);
  IVqDataPtr found;
  try {
    IVqDataPtr reply = CallRegisteredProc("GetItemFromStore", request, kClientCallTimeoutS);
    IVqDataPtr items = reply ? reply->ReadVqData("ItemDatas") : CreateVqData();
    for (int i = 0; i < items->GetCount(); ++i) {
      // A name that is not a GUID ends the walk as a failure; the match found so far stays.
      if (NameToGUID(items->GetName(i)) != item_id) continue;
      // A matching entry that is not a document gives an empty one, so a null result means that no
      // match was reached, or that the call failed.
      found = items->GetDataType(i) == dtVqData ? items->ReadVqData(i) : CreateVqData();
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return found;
}

TGUID TVqClientMapMgr::SetItemToStore(const TGUID& map_id, const IVqDataPtr& item_data, TVqMapStoreType type) {
  const TGUID proposed = CreateGUID();
  IVqDataPtr request = MapRequest(map_id);
  request->WriteGUID("ItemID", proposed);
  WriteItemType(request, type);
  // Null item data is sent as an empty document, so "ItemDatas" still holds one entry.
  request->WriteVqData("ItemDatas")->AddVqData(item_data ? item_data : CreateVqData());
  bool failed = false;
  IVqDataPtr reply = TryCall("SetItemToStore", request, failed);
  // The failure must be tested before the reply: TryCall's null would otherwise pass for a reply
  // without IDs and give the null GUID instead of the proposed ID.
  if (failed) return proposed;
  IVqDataPtr ids = reply ? reply->ReadVqData("ItemIDs") : CreateVqData();
  if (ids->GetCount() == 0) return TGUID{};
  // Only the first entry counts; if it is not a GUID, the result is the null GUID even when a
  // later entry is one.
  return ids->GetDataType(0) == dtGUID ? ids->ReadGUID(0) : TGUID{};
}

// A null reply counts as no success, which also covers a failed call. That is why the delete and
// update operations pass TryCall's result straight in and do not look at the flag.
bool TVqClientMapMgr::SuccessesName(const IVqDataPtr& reply, const TGUID& item_id) {
  if (!reply) return false;
  IVqDataPtr successes = reply->ReadVqData("Successes");
  for (int i = 0; i < successes->GetCount(); ++i) {
    if (successes->GetDataType(i) == dtGUID && successes->ReadGUID(i) == item_id) return true;
  }
  return false;
}

bool TVqClientMapMgr::DeleteItemFromStore(const TGUID& map_id, const TGUID& item_id, TVqMapStoreType type) {
  IVqDataPtr request = MapRequest(map_id);
  WriteItemType(request, type);
  WriteOneItemID(request, item_id);
  bool failed = false;
  return SuccessesName(TryCall("DeleteItemFromStore", request, failed), item_id);
}

bool TVqClientMapMgr::UpdateItemInStore(const TGUID& map_id, const TGUID& item_id, const IVqDataPtr& item_data,
                                        TVqMapStoreType type) {
  IVqDataPtr request = MapRequest(map_id);
  WriteItemType(request, type);
  // The entry is named by the item's ID, which tells the server which item to change;
  // SetItemToStore adds its entry without a name and sends the ID separately.
  request->WriteVqData("ItemDatas")->WriteVqData(item_id, item_data);
  bool failed = false;
  // The site's procedure is spelled so.
  return SuccessesName(TryCall("UpdateItemFromStore", request, failed), item_id);
}

IVqDataPtr TVqClientMapMgr::CallCustomModels(const std::string& proc_name, const IVqDataPtr& model_data) {
  // The map ID is not part of these requests: custom models belong to the whole site.
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("ModelData", model_data);
  bool failed = false;
  // The flag is not looked at: a failed call and a null reply both end as the empty document, so
  // the caller cannot tell them apart.
  IVqDataPtr reply = TryCall(proc_name, request, failed);
  return reply ? reply : CreateVqData();
}

IVqDataPtr TVqClientMapMgr::AddCustomModels(const TGUID&, const IVqDataPtr& model_data) {
  return CallCustomModels("AddCustomModels", model_data);
}

IVqDataPtr TVqClientMapMgr::RemoveCustomModels(const TGUID&, const IVqDataPtr& model_data) {
  return CallCustomModels("RemoveCustomModels", model_data);
}

// The caller's document is the whole request, with nothing wrapped around it. Null comes back both
// for a failed call and for a null reply.
IVqDataPtr TVqClientMapMgr::GetModelThumbnails(const IVqDataPtr& data) {
  bool failed = false;
  return TryCall("GetModelThumbnails", data, failed);
}

}  // namespace vq
