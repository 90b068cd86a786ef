/*
 * Keeps the site's audio sources in a map by ID and brings it in line with the server's list on
 * connect, on a device list refresh and, if asked, after sending changes. RefreshAudioSourceList
 * fetches and unpacks the reply without the lock, then merges it into the map under FLock.
 * Look-ups and selections take the same lock briefly and return shared pointers, so a caller may
 * keep a source after it has left the map.
 */
#include "client/devices/audio_source_manager.h"

#include <set>

#include "data/vq_data.h"

namespace vq {

IVqDataPtr TVqClientAudioSourceManager::GetDebugData() {
  IVqDataPtr data = TVqClientSubDeviceManager::GetDebugData();
  IVqDataPtr sources = data->WriteVqData("AudioSources");
  // Iterates over a snapshot, so FLock is free while the sources write their debug data.
  for (const IVqAudioSourcePtr& source : GetAudioSources()) {
    sources->WriteVqData(GUIDToName(source->GetAudioSourceID()), source->GetDebugData());
  }
  return data;
}

void TVqClientAudioSourceManager::OnSiteConnect() {
  TVqClientSubDeviceManager::OnSiteConnect();
  RefreshAudioSourceList();
}

// The inner scope releases FLock before the base class runs its own disconnect handling.
void TVqClientAudioSourceManager::OnSiteDisconnect() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FAudioSources.clear();
  }
  TVqClientSubDeviceManager::OnSiteDisconnect();
}

void TVqClientAudioSourceManager::OnDeviceListRefresh() {
  TVqClientSubDeviceManager::OnDeviceListRefresh();
  RefreshAudioSourceList();
}

void TVqClientAudioSourceManager::RefreshAudioSourceList() {
  // For a virtual site nothing is requested and the map stays as it is.
  if (GetVirtualSite()) return;
  IVqDataPtr reply = CallCompressedRegisteredProc("GetAudioSourceList", nullptr, kClientCallTimeoutS);
  std::vector<IVqDataPtr> documents;
  // A null reply leaves the document list empty, and the merge below then removes every source.
  if (reply) {
    IVqDataPtr list = reply->ReadVqData("AudioSources");
    // Checked before anything is reserved or merged, so an oversized list throws and leaves the
    // current sources untouched.
    if (static_cast<size_t>(list->GetCount()) > kMaxAudioSources) {
      throw EVqClientAudioSourceManager("The site sent " + std::to_string(list->GetCount()) +
                                        " audio sources; at most " + std::to_string(kMaxAudioSources) + " are kept.");
    }
    documents.reserve(static_cast<size_t>(list->GetCount()));
    for (int i = 0; i < list->GetCount(); ++i) {
      // An entry that is not a document reads as an empty one (a source with the null ID).
      documents.push_back(list->GetDataType(i) == dtVqData ? list->ReadVqData(i) : CreateVqData());
    }
  }
  std::set<TGUID> received;
  for (const IVqDataPtr& document : documents) received.insert(document->ReadGUID("SubDeviceID"));

  std::lock_guard<std::mutex> g(FLock);
  // Sources absent from the reply go first. With A and B held and B and C received, A is erased, B
  // reloaded and C created.
  std::erase_if(FAudioSources, [&](const auto& entry) { return received.count(entry.first) == 0; });
  for (const IVqDataPtr& document : documents) {
    // A repeated ID finds the entry made earlier in this loop, so the later document reloads that
    // object instead of adding another.
    auto found = FAudioSources.find(document->ReadGUID("SubDeviceID"));
    if (found != FAudioSources.end()) {
      // Reloaded in place: holders see the new values, and the class stays what it was.
      found->second->LoadFromVqData(document);
      continue;
    }
    IVqAudioSourcePtr source = CreateAudioSourceFromVqData(document);
    FAudioSources.emplace(source->GetAudioSourceID(), source);
  }
}

void TVqClientAudioSourceManager::SetAudioSources(const IVqDataPtr& data, bool refresh_audio_sources) {
  CallCompressedRegisteredProc("SetAudioSources", data, kClientCallTimeoutS);
  // The refresh fetches the list again from the server; without it the local map does not reflect
  // the change yet.
  if (refresh_audio_sources) RefreshAudioSourceList();
}

IVqAudioSourcePtr TVqClientAudioSourceManager::GetAudioSource(const TGUID& audio_source_id) {
  std::lock_guard<std::mutex> g(FLock);
  auto found = FAudioSources.find(audio_source_id);
  return found == FAudioSources.end() ? nullptr : found->second;
}

// For callers that need a source to exist: an unknown ID throws here, where GetAudioSource returns
// null.
IVqAudioSourcePtr TVqClientAudioSourceManager::GetVerifiedAudioSource(const TGUID& audio_source_id) {
  IVqAudioSourcePtr source = GetAudioSource(audio_source_id);
  if (!source) throw EVqClientAudioSourceManager("Invalid AudioSourceID.");
  return source;
}

// An empty result can mean either an unknown ID or a source without a name.
std::string TVqClientAudioSourceManager::GetAudioSourceName(const TGUID& audio_source_id) {
  IVqAudioSourcePtr source = GetAudioSource(audio_source_id);
  return source ? source->GetDisplayName() : std::string();
}

// The predicate runs under FLock, which is not recursive, so it must not call back into methods
// that take that lock. It may use the source's getters.
template <class Pred>
std::vector<IVqAudioSourcePtr> TVqClientAudioSourceManager::Select(Pred&& pred) {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<IVqAudioSourcePtr> selected;
  for (const auto& [id, source] : FAudioSources) {
    if (pred(*source)) selected.push_back(source);
  }
  return selected;
}

std::vector<IVqAudioSourcePtr> TVqClientAudioSourceManager::GetAudioSources() {
  return Select([](TVqAudioSource&) { return true; });
}

std::vector<IVqAudioSourcePtr> TVqClientAudioSourceManager::GetAudioSourcesByDeviceID(const TGUID& device_id) {
  return Select([&](TVqAudioSource& source) { return source.GetDeviceID() == device_id; });
}

std::vector<IVqAudioSourcePtr> TVqClientAudioSourceManager::GetEnabledGlobalAudioSources() {
  // Global here means that no camera is assigned to the source.
  return Select([](TVqAudioSource& source) { return source.GetEnabled() && source.GetAssignedCameraIDList().empty(); });
}

int32_t TVqClientAudioSourceManager::GetAudioSourceCount() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FAudioSources.size());
}

}  // namespace vq
