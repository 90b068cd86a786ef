/*
 * Turns edits of the site's global views into site calls and mirrors the outcome in
 * FGlobalViewList. The Remote* methods and TryToSetNewList wrap one site call each and turn
 * exceptions into false; the public edits combine them, then reload or patch the local list.
 * FindViewByName searches only that local list, so AddView recognises an existing name only after
 * RefreshList has filled it. FGlobalLock guards the list and FFeaturesLock the feature names;
 * apart from SetViewList, the methods here do not take FGlobalLock for the duration of a site
 * call.
 */
#include "client/views/view_manager.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <exception>

#include "core/debug_log.h"
#include "core/text.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// The two features a site's view component may offer.
constexpr const char* kFeatureSetView = "SetView";
constexpr const char* kFeatureSetViewList = "SetViewList";

// Upper case by the Unicode rules of the C.UTF-8 locale, code unit by code unit as the
// user's locale does it; ASCII alone where that locale is missing.
std::u16string UpperCase(const std::string& utf8) {
  // Initialised once even when threads race here, and kept for the life of the process. newlocale
  // gives a null handle on failure, which sends the loop to its ASCII branch.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u16string text = Utf8ToUtf16(utf8);
  for (char16_t& c : text) {
    // Halves of a surrogate pair stay as they are, because neither is a character by itself;
    // characters above U+FFFF therefore match only when they are identical.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (unicode) {
      c = static_cast<char16_t>(towupper_l(static_cast<wint_t>(c), unicode));
    } else if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    }
  }
  return text;
}

// How the replacement of an existing global view went.
enum class TReplace {
  SetView,       // "SetView" took it
  DeletedAdded,  // the old one deleted, the new one added
  DeletedOnly,   // the old one deleted, the add failed
  Refused,       // the old one could not be deleted
};

}  // namespace

TVqClientViewMgr::~TVqClientViewMgr() { ClearGlobal(); }

void TVqClientViewMgr::OnSiteDisconnect() {
  ClearGlobal();
  TVqClientSiteComponent::OnSiteDisconnect();
}

void TVqClientViewMgr::ClearGlobal() {
  // Declared before the guard and so destroyed after it: the swap empties the list under the lock,
  // and the references to the views are dropped once the guard has let go. With the two
  // declarations exchanged, view destructors could run under this guard.
  TVqDisplayViewKeyedList released;
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  released.swap(FGlobalViewList);
}

// A recursive mutex counts its owner's entries, so each LockGlobal needs its own UnLockGlobal on
// the same thread.
void TVqClientViewMgr::LockGlobal() { FGlobalLock.lock(); }

void TVqClientViewMgr::UnLockGlobal() { FGlobalLock.unlock(); }

TVqDisplayViewKeyedList TVqClientViewMgr::GetGlobalList() {
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  return FGlobalViewList;
}

IVqDisplayViewListPtr TVqClientViewMgr::GetView(const TGUID& view_id) {
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  for (const auto& [id, view] : FGlobalViewList) {
    if (id == view_id) return view;
  }
  return nullptr;
}

bool TVqClientViewMgr::IsFeatureSupported(const std::string& feature) {
  std::lock_guard<std::mutex> g(FFeaturesLock);
  return std::find(FFeatures.begin(), FFeatures.end(), feature) != FFeatures.end();
}

// Both names are upper-cased, so "lobby" finds "Lobby"; null entries are passed over. view_id is
// written only on a match, so the result must be tested before the ID is used.
bool TVqClientViewMgr::FindViewByName(const std::string& view_name, TGUID& view_id) {
  const std::u16string wanted = UpperCase(view_name);
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  for (const auto& [id, view] : FGlobalViewList) {
    if (view && UpperCase(view->GetDisplayName()) == wanted) {
      view_id = view->GetViewID();
      return true;
    }
  }
  return false;
}

// The old names go before the site is asked, so after a failed call the optional calls count as
// unsupported. The lock is taken for each step and is not held while the site answers.
void TVqClientViewMgr::RefreshFeaturesList() {
  {
    std::lock_guard<std::mutex> g(FFeaturesLock);
    FFeatures.clear();
  }
  try {
    if (GetVirtualSite()) return;
    IVqDataPtr reply = CallRegisteredProc("GetFeatures", nullptr, kClientCallTimeoutS);
    IVqDataPtr features = reply ? reply->ReadVqData("Features") : CreateVqData();
    for (int i = 0; i < features->GetCount(); ++i) {
      std::string feature = features->ReadString(i);
      std::lock_guard<std::mutex> g(FFeaturesLock);
      FFeatures.push_back(std::move(feature));
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

// The old entries are dropped before the site is asked, so a failed call or null reply leaves the
// list empty, not stale. Views are built anew, so an object obtained earlier is no longer the one
// in the list; SetViewList, by contrast, keeps such objects.
void TVqClientViewMgr::RefreshList() {
  try {
    if (GetVirtualSite()) return;
    ClearGlobal();
    IVqDataPtr reply = CallRegisteredProc("GetViewList", nullptr, kClientCallTimeoutS);
    if (!reply) return;
    const TGUID site_id = GetSiteID();
    std::lock_guard<std::recursive_mutex> g(FGlobalLock);
    // The lock was free during the site call, so another thread may have filled the list since
    // ClearGlobal; without this second clear, two overlapping reloads would list the views twice.
    FGlobalViewList.clear();
    for (int i = 0; i < reply->GetCount(); ++i) {
      IVqDisplayViewListPtr view = CreateVqDisplayViewList(reply->ReadVqData(i), site_id);
      FGlobalViewList.emplace_back(view->GetViewID(), view);
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

bool TVqClientViewMgr::RemoteAddView(const IVqDisplayViewListPtr& view) {
  try {
    CallRegisteredProc("AddView", view->SaveToVqDataAsGlobal(), kClientCallTimeoutS);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

bool TVqClientViewMgr::RemoteSetView(const IVqDisplayViewListPtr& view) {
  // Returning false without a call is what makes Replace fall back on delete and add.
  if (!IsFeatureSupported(kFeatureSetView)) return false;
  try {
    CallRegisteredProc("SetView", view->SaveToVqData(), kClientCallTimeoutS);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

bool TVqClientViewMgr::RemoteDeleteView(const TGUID& view_id) {
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("ViewID", view_id);
    CallRegisteredProc("DeleteView", request, kClientCallTimeoutS);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

namespace {

// "SetView" when the site has it; otherwise (or when it failed) the old view is deleted and
// the new one added.
template <class SetView, class DeleteView, class AddView>
TReplace Replace(SetView&& set_view, DeleteView&& delete_view, AddView&& add_view) {
  // Each step depends on the one before: the delete runs only when the set did not work, the add
  // only when the delete did. A refused delete ends it, so the new view is not added beside the
  // old one.
  if (set_view()) return TReplace::SetView;
  if (!delete_view()) return TReplace::Refused;
  return add_view() ? TReplace::DeletedAdded : TReplace::DeletedOnly;
}

bool SiteTookIt(TReplace outcome) { return outcome == TReplace::SetView || outcome == TReplace::DeletedAdded; }

}  // namespace

bool TVqClientViewMgr::AddView(const IVqDisplayViewListPtr& view_list) {
  if (!view_list) return false;
  bool taken = false;
  TGUID existing;
  if (FindViewByName(view_list->GetDisplayName(), existing)) {
    // The caller's object takes the existing ID before anything is sent, so both "SetView" and the
    // delete-and-add fallback keep that ID on the site. The object keeps it even if the calls
    // fail.
    view_list->SetViewID(existing);
    taken = SiteTookIt(Replace([&] { return RemoteSetView(view_list); }, [&] { return RemoteDeleteView(existing); },
                               [&] { return RemoteAddView(view_list); }));
  } else {
    taken = RemoteAddView(view_list);
  }
  // Reloaded on failure too, because the delete may have worked before the add failed.
  RefreshList();
  return taken;
}

bool TVqClientViewMgr::RenameView(const IVqDisplayViewListPtr& view, const std::string& new_name) {
  if (!view) return false;
  const std::string old_name = view->GetDisplayName();
  // The name is set first because the Remote* methods serialise this object; it is put back below
  // when the site does not take it.
  view->SetDisplayName(new_name);
  bool taken = false;
  try {
    const TReplace outcome = Replace([&] { return RemoteSetView(view); },
                                     [&] { return RemoteDeleteView(view->GetViewID()); },
                                     [&] { return RemoteAddView(view); });
    // Once the old view is gone from the site the list is reloaded, whether the add worked.
    if (outcome == TReplace::DeletedAdded || outcome == TReplace::DeletedOnly) RefreshList();
    taken = SiteTookIt(outcome);
  } catch (...) {
    view->SetDisplayName(old_name);
    throw;
  }
  if (!taken) view->SetDisplayName(old_name);
  return taken;
}

bool TVqClientViewMgr::DeleteView(const TGUID& view_id) {
  // The local entry goes only after the site has agreed, and the list is patched in place without
  // a reload.
  if (!RemoteDeleteView(view_id)) return false;
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  auto it = std::find_if(FGlobalViewList.begin(), FGlobalViewList.end(),
                         [&](const auto& entry) { return entry.first == view_id; });
  if (it != FGlobalViewList.end()) FGlobalViewList.erase(it);
  return true;
}

bool TVqClientViewMgr::TryToSetNewList(const TVqDisplayViewKeyedList& views) {
  if (!IsFeatureSupported(kFeatureSetViewList)) return false;
  try {
    IVqDataPtr request = CreateVqData();
    IVqDataPtr list = request->WriteVqData("Views");
    for (const auto& [id, view] : views) {
      // Keyed by the view's own ID as text, not by the ID in the pair; null entries are left out.
      if (view) list->WriteVqData(GUIDToString(view->GetViewID()), view->SaveToVqDataAsGlobal());
    }
    CallRegisteredProc("SetViewList", request, kClientCallTimeoutS);
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

bool TVqClientViewMgr::SetViewList(const TVqDisplayViewKeyedList& views) {
  // Held through both site calls, so no other thread can see or change the list between sending
  // the views and swapping in the reply; other users of the list wait that long.
  std::lock_guard<std::recursive_mutex> g(FGlobalLock);
  if (!TryToSetNewList(views)) return false;
  IVqDataPtr reply = CallRegisteredProc("GetViewList", nullptr, kClientCallTimeoutS);
  if (!reply) return false;
  const TGUID site_id = GetSiteID();
  // Every view is built before the list changes, so a refused document leaves it as it was.
  std::vector<IVqDisplayViewListPtr> fresh;
  fresh.reserve(static_cast<size_t>(reply->GetCount()));
  for (int i = 0; i < reply->GetCount(); ++i) fresh.push_back(CreateVqDisplayViewList(reply->ReadVqData(i), site_id));

  const TVqDisplayViewKeyedList previous = FGlobalViewList;
  TVqDisplayViewKeyedList next;
  next.reserve(fresh.size());
  for (int i = 0; i < reply->GetCount(); ++i) {
    IVqDisplayViewListPtr view = fresh[static_cast<size_t>(i)];
    const TGUID id = view->GetViewID();
    // With A and B listed and a reply of B and C, next receives the old B object with reloaded
    // content and the fresh C, and A drops out.
    auto kept = std::find_if(previous.begin(), previous.end(), [&](const auto& entry) { return entry.first == id; });
    // Callers that hold the object see the new content; its target monitors stay as the
    // site sent them.
    if (kept != previous.end() && kept->second) {
      kept->second->LoadFromVqData(reply->ReadVqData(i), site_id);
      view = kept->second;
    }
    next.emplace_back(id, std::move(view));
  }
  FGlobalViewList.swap(next);
  return true;
}

}  // namespace vq
