// The "MapManager" component: the site's maps (each map's document as the server sent it,
// listed by map ID) and its model hash table, loaded when the site connects; and one call per
// server operation on maps, nodes, stored items and custom models, whose replies go back to
// the caller untouched. Only Refresh changes the list or the hash table.
//
// No operation raises for a failed call: each logs the failure and gives its failure result.
// The list has its own lock, taken per step by Refresh (a reader during a refresh sees a
// partial list); the hash table is replaced whole.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/component/client_component.h"
#include "client/views/map_config.h"
#include "containers/keyed_list.h"

namespace vq {

using TVqMapDataList = IVqListPtr<TGUID, IVqDataPtr>;

class TVqClientMapMgr final : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "MapManager";

  explicit TVqClientMapMgr(const TVqClientSiteComponentCreateParams& params);

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientMapMgr"; }
  void OnSiteConnect() override;
  // Empties the list; the hash table stays.
  void OnSiteDisconnect() override;

  bool HasMap(const TGUID& map_id);
  // "GetMaps": the list rebuilt in reply order (duplicates kept; a map without "Config" or
  // "MapID" under the null GUID) and the reply's "ModelHashTable" (an empty one when absent).
  void Refresh();
  IVqDataPtr CreateMap(const IVqDataPtr& map_data);
  bool UpdateConfig(const TGUID& map_id, const TVqMapConfig& config);
  IVqDataPtr AddNode(const TGUID& map_id, const TGUID& parent_id, const IVqDataPtr& node_data);
  bool RemoveNode(const TGUID& map_id, const TGUID& node_id);
  IVqDataPtr UpdateNode(const TGUID& map_id, const TGUID& node_id, const IVqDataPtr& node_data);
  // The reply's "ItemDatas" entry named by the item's ID (the last one when several are).
  IVqDataPtr GetItemFromStore(const TGUID& map_id, const TGUID& item_id, TVqMapStoreType type);
  // The ID the server gave the item, or the null GUID when it names none; when the call fails,
  // the ID that was proposed.
  TGUID SetItemToStore(const TGUID& map_id, const IVqDataPtr& item_data, TVqMapStoreType type);
  // True when the reply's "Successes" name the item.
  bool DeleteItemFromStore(const TGUID& map_id, const TGUID& item_id, TVqMapStoreType type);
  bool UpdateItemInStore(const TGUID& map_id, const TGUID& item_id, const IVqDataPtr& item_data,
                         TVqMapStoreType type);
  // Never null: an empty document when there is no reply or the call fails.
  IVqDataPtr AddCustomModels(const TGUID& map_id, const IVqDataPtr& model_data);
  IVqDataPtr RemoveCustomModels(const TGUID& map_id, const IVqDataPtr& model_data);
  IVqDataPtr GetModelThumbnails(const IVqDataPtr& data);

  // The list itself, not a copy: a holder sees later refreshes and locks it while it walks it.
  TVqMapDataList GetMapDataList() const { return FMaps; }
  // Null until the first successful "GetMaps".
  IVqDataPtr GetModelHashTable();

 private:
  // The call, or null after logging its failure.
  IVqDataPtr TryCall(const std::string& proc_name, const IVqDataPtr& request, bool& failed);
  bool SuccessesName(const IVqDataPtr& reply, const TGUID& item_id);
  // "AddCustomModels" / "RemoveCustomModels": the reply, or an empty document.
  IVqDataPtr CallCustomModels(const std::string& proc_name, const IVqDataPtr& model_data);

  const TVqMapDataList FMaps;
  std::mutex FHashTableLock;
  IVqDataPtr FModelHashTable;
};

}  // namespace vq
