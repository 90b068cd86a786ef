/*
 * Stores descriptors as ID and pointer pairs in a vector, so a lookup is a linear scan that
 * returns the oldest match. The ID is read from a descriptor once, when it is added, and later
 * searches compare that stored copy. The accessors of the list and of the default ID share one
 * mutex that is not recursive, so none may call another while holding it.
 */
#include "site/connection_manager_descs.h"

#include <algorithm>

#include "site/site_errors.h"

namespace vq {

TGUID TVqConnectionManagerDescs::GetDefaultConnectionDescID() const {
  std::lock_guard<std::mutex> g(FDescLock);
  return FDefaultConnectionDescID;
}

void TVqConnectionManagerDescs::SetDefaultConnectionDescID(const TGUID& desc_id) {
  std::lock_guard<std::mutex> g(FDescLock);
  FDefaultConnectionDescID = desc_id;
}

IVqSiteConnectionDescPtr TVqConnectionManagerDescs::GetSiteConnectionDesc(const TGUID& desc_id) const {
  std::lock_guard<std::mutex> g(FDescLock);
  for (const auto& [id, desc] : FSiteConnectionDescs) {
    if (id == desc_id) return desc;
  }
  return nullptr;
}

IVqSiteConnectionDescPtr TVqConnectionManagerDescs::GetVerifiedSiteConnectionDesc(const TGUID& desc_id) const {
  if (IVqSiteConnectionDescPtr desc = GetSiteConnectionDesc(desc_id)) return desc;
  throw EVqConnectionManager("Invalid SiteConnectionDescID");
}

TVqSiteConnectionDescArray TVqConnectionManagerDescs::GetSiteConnectionDescs() const {
  TVqSiteConnectionDescArray descs;
  std::lock_guard<std::mutex> g(FDescLock);
  for (const auto& entry : FSiteConnectionDescs) descs.push_back(entry.second);
  return descs;
}

void TVqConnectionManagerDescs::AddNewSiteConnectionDesc(const IVqSiteConnectionDescPtr& desc) {
  if (!desc) throw EVqConnectionManager("No SiteConnectionDesc to add.");
  // Asked before the lock, so the descriptor's code does not run under it. A repeated ID is
  // accepted and stays behind the earlier entry until that one is deleted.
  const TGUID id = desc->GetDescID();
  std::lock_guard<std::mutex> g(FDescLock);
  FSiteConnectionDescs.emplace_back(id, desc);
}

void TVqConnectionManagerDescs::DeleteSiteConnectionDesc(const TGUID& desc_id) {
  // Declared before the guard and so destroyed after it.
  IVqSiteConnectionDescPtr released;  // let go outside the lock
  std::lock_guard<std::mutex> g(FDescLock);
  auto it = std::find_if(FSiteConnectionDescs.begin(), FSiteConnectionDescs.end(),
                         [&](const auto& e) { return e.first == desc_id; });
  if (it == FSiteConnectionDescs.end()) return;
  released = std::move(it->second);
  FSiteConnectionDescs.erase(it);
}

}  // namespace vq
