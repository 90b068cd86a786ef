#include "video/frame/motion_info.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "data/vq_data.h"

namespace vq {

namespace {
std::atomic<TVqMotionInfoFactory> g_factory{nullptr};
// The documents whose motion info this thread is building (innermost last).
thread_local std::vector<const IVqData*> g_under_construction;
}  // namespace

void RegisterMotionInfoFactory(TVqMotionInfoFactory factory) { g_factory.store(factory, std::memory_order_release); }

IVqMotionInfoPtr CreateMotionInfo(const IVqDataPtr& data, IVqVideoFrame* source_frame) {
  const TVqMotionInfoFactory factory = g_factory.load(std::memory_order_acquire);
  return factory != nullptr ? factory(data, source_frame) : nullptr;
}

TVqVideoFrameMotionInfos::TVqVideoFrameMotionInfos()
    : FLock(CreateCriticalSection()), FEntries(std::make_shared<Entries>()) {}

TVqVideoFrameMotionInfos::TVqVideoFrameMotionInfos(const TVqVideoFrameMotionInfos& other)
    : FLock(other.FLock),
      FEntries(other.FEntries),
      FCount(other.FCount.load(std::memory_order_relaxed)),
      FSourceFrame(other.FSourceFrame) {}

TVqVideoFrameMotionInfos& TVqVideoFrameMotionInfos::operator=(const TVqVideoFrameMotionInfos& other) {
  if (this == &other) return *this;
  FLock = other.FLock;
  FEntries = other.FEntries;
  FCount.store(other.FCount.load(std::memory_order_relaxed), std::memory_order_release);
  FSourceFrame = other.FSourceFrame;
  return *this;
}

TVqVideoFrameMotionInfos::Entries& TVqVideoFrameMotionInfos::OwnEntries() {
  if (FEntries.use_count() > 1) FEntries = std::make_shared<Entries>(*FEntries);
  return *FEntries;
}

void TVqVideoFrameMotionInfos::Clear() {
  // A frame goes back to its pool through here: most carried none, and need not take the lock.
  if (SeenEmpty()) return;
  std::lock_guard guard(*FLock);
  // Entries no copy shares are emptied where they are (a frame's every release came here, and
  // a block made and freed for it each time, most often on another thread than the one that
  // made it); shared ones stay with the copies.
  if (FEntries.use_count() == 1) {
    FEntries->Items.clear();
    FEntries->IDs.clear();
    FEntries->Names.clear();
  } else {
    FEntries = std::make_shared<Entries>();
  }
  FCount.store(0, std::memory_order_release);
}

void TVqVideoFrameMotionInfos::AddMotionInfoData(const TGUID& detector_id, const std::string& detector_id_name,
                                                 const IVqDataPtr& data) {
  std::lock_guard guard(*FLock);
  Entries& e = OwnEntries();
  e.Items.push_back({data, nullptr});
  e.IDs.push_back(detector_id);
  e.Names.push_back(detector_id_name);
  FCount.store(static_cast<int32_t>(e.Items.size()), std::memory_order_release);
}

void TVqVideoFrameMotionInfos::UpdateMotionInfo(const TGUID& detector_id, const TGUID& new_detector_id,
                                                const std::string& new_name, const IVqDataPtr& new_data) {
  std::lock_guard guard(*FLock);
  const int32_t i = IndexOfMotionInfo(detector_id);
  if (i < 0) {
    AddMotionInfoData(new_detector_id, new_name, new_data);
    return;
  }
  Entries& e = OwnEntries();
  e.IDs[size_t(i)] = new_detector_id;
  e.Names[size_t(i)] = new_name;
  e.Items[size_t(i)] = {new_data, nullptr};
}

int32_t TVqVideoFrameMotionInfos::IndexOfMotionInfo(const TGUID& detector_id) const {
  std::lock_guard guard(*FLock);
  const auto& ids = FEntries->IDs;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == detector_id) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TVqVideoFrameMotionInfos::MotionInfoCount() const {
  std::lock_guard guard(*FLock);
  return static_cast<int32_t>(FEntries->Items.size());
}

std::vector<TGUID> TVqVideoFrameMotionInfos::GetMotionInfoIDs() const {
  if (SeenEmpty()) return {};
  std::lock_guard guard(*FLock);
  return FEntries->IDs;
}

IVqMotionInfoPtr TVqVideoFrameMotionInfos::GetMotionInfo(const TGUID& detector_id) {
  std::lock_guard guard(*FLock);
  const int32_t i = IndexOfMotionInfo(detector_id);
  if (i < 0) return nullptr;
  // Decoded into the shared entry, so the frame and every copy see the one motion info.
  Item& item = FEntries->Items[size_t(i)];
  if (item.MotionInfo) return item.MotionInfo;
  if (!item.Data) item.Data = CreateVqData();
  // A record that asks its own frame for itself (a tracker-based record filed under the
  // tracker's ID) finds its document under construction on this thread and gets nothing,
  // instead of building it again until the stack runs out.
  const IVqDataPtr data = item.Data;
  if (std::find(g_under_construction.begin(), g_under_construction.end(), data.get()) != g_under_construction.end()) {
    return nullptr;
  }
  g_under_construction.push_back(data.get());
  IVqMotionInfoPtr info;
  try {
    info = CreateMotionInfo(data, FSourceFrame);
  } catch (...) {
    g_under_construction.pop_back();
    throw;
  }
  g_under_construction.pop_back();
  // A nested request may have appended, which moves this record to entries of its own: the
  // result goes to the entry that holds the document now.
  const int32_t j = IndexOfMotionInfo(detector_id);
  if (j >= 0 && FEntries->Items[size_t(j)].Data == data && !FEntries->Items[size_t(j)].MotionInfo) {
    FEntries->Items[size_t(j)].MotionInfo = info;
  }
  return info;
}

IVqDataPtr TVqVideoFrameMotionInfos::GetMotionInfoData(const TGUID& detector_id) const {
  std::lock_guard guard(*FLock);
  const int32_t i = IndexOfMotionInfo(detector_id);
  return i < 0 ? nullptr : FEntries->Items[size_t(i)].Data;
}

std::string TVqVideoFrameMotionInfos::GetMotionInfoIDName(const TGUID& detector_id) const {
  std::lock_guard guard(*FLock);
  const int32_t i = IndexOfMotionInfo(detector_id);
  return i < 0 ? std::string() : FEntries->Names[size_t(i)];
}

IVqDataPtr TVqVideoFrameMotionInfos::GetMotionInfoDataByIndex(int32_t index) const {
  std::lock_guard guard(*FLock);
  if (index < 0 || size_t(index) >= FEntries->Items.size()) return nullptr;
  return FEntries->Items[size_t(index)].Data;
}

std::string TVqVideoFrameMotionInfos::GetMotionInfoIDNameByIndex(int32_t index) const {
  std::lock_guard guard(*FLock);
  if (index < 0 || size_t(index) >= FEntries->Names.size()) return {};
  return FEntries->Names[size_t(index)];
}

IVqDataPtr TVqVideoFrameMotionInfos::SaveToVqData() const {
  std::lock_guard guard(*FLock);
  IVqDataPtr result = CreateVqData();
  for (size_t i = 0; i < FEntries->Items.size(); ++i) result->WriteVqData(FEntries->Names[i], FEntries->Items[i].Data);
  return result;
}

IVqDataPtr TVqVideoFrameMotionInfos::SaveToVqData(std::span<const TGUID> enabled) const {
  std::lock_guard guard(*FLock);
  IVqDataPtr result = CreateVqData();
  for (const TGUID& id : enabled) {
    const int32_t i = IndexOfMotionInfo(id);
    if (i < 0 || !FEntries->Items[size_t(i)].Data) continue;
    result->WriteVqData(FEntries->Names[size_t(i)], FEntries->Items[size_t(i)].Data);
  }
  return result;
}

}  // namespace vq
