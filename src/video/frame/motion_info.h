// A frame's per-detector analytics metadata: one entry per detector with its metadata
// document, decoded into an IVqMotionInfo by the analytics layer's factory only when somebody
// asks for it.
//
// TVqVideoFrameMotionInfos is a value: a copy (what a frame hands out) shares the frame's lock
// and entries, so a motion info decoded through a copy is seen by the frame and every other
// copy; appending through a copy (or through the frame while copies exist) gives the appender
// entries of its own, copy-on-write. Every operation takes the shared lock (the owning frame's,
// re-entrant), but for SeenEmpty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/critical_section.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

class IVqVideoFrame;

// One detector's decoded metadata of a frame; the frame code only stores and hands it out.
class IVqMotionInfo {
 public:
  virtual ~IVqMotionInfo() = default;
};
using IVqMotionInfoPtr = std::shared_ptr<IVqMotionInfo>;

// The analytics layer's factory: the decoded metadata of a document {"Class", "Data",
// "Version"} for the frame it belongs to (not owned: a motion info must not keep the pointer
// beyond the call), or nullptr for an unknown class. Registered once at start-up.
using TVqMotionInfoFactory = IVqMotionInfoPtr (*)(const IVqDataPtr& data, IVqVideoFrame* source_frame);
void RegisterMotionInfoFactory(TVqMotionInfoFactory factory);
// nullptr while no factory is registered.
IVqMotionInfoPtr CreateMotionInfo(const IVqDataPtr& data, IVqVideoFrame* source_frame);

class TVqVideoFrameMotionInfos {
 public:
  TVqVideoFrameMotionInfos();
  TVqVideoFrameMotionInfos(const TVqVideoFrameMotionInfos& other);
  TVqVideoFrameMotionInfos& operator=(const TVqVideoFrameMotionInfos& other);

  void SetLock(ICriticalSectionPtr lock) { FLock = std::move(lock); }
  // The frame the metadata belongs to, handed to the factory.
  void SetSourceFrame(IVqVideoFrame* frame) { FSourceFrame = frame; }

  // Empties this record's entries (copies keep theirs).
  void Clear();
  void AddMotionInfoData(const TGUID& detector_id, const std::string& detector_id_name, const IVqDataPtr& data);
  // The first entry of detector_id takes the new ID, name and data and loses its decoded
  // motion info; without one, the new entry is appended.
  void UpdateMotionInfo(const TGUID& detector_id, const TGUID& new_detector_id, const std::string& new_name,
                        const IVqDataPtr& new_data);
  bool Exists(const TGUID& detector_id) const { return IndexOfMotionInfo(detector_id) >= 0; }
  // The first entry of the detector, -1 when absent.
  int32_t IndexOfMotionInfo(const TGUID& detector_id) const;
  int32_t MotionInfoCount() const;
  // No entries, read without the lock: an entry appended on another thread at this moment
  // may be missed, as a call just before the append would miss it.
  bool SeenEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }
  std::vector<TGUID> GetMotionInfoIDs() const;
  // Decoded on first use and kept in the shared entry; nullptr for an unknown detector or when
  // the factory gives none (tried again next time).
  IVqMotionInfoPtr GetMotionInfo(const TGUID& detector_id);
  IVqDataPtr GetMotionInfoData(const TGUID& detector_id) const;
  std::string GetMotionInfoIDName(const TGUID& detector_id) const;
  // Index checked: nullptr / empty outside the entries.
  IVqDataPtr GetMotionInfoDataByIndex(int32_t index) const;
  std::string GetMotionInfoIDNameByIndex(int32_t index) const;
  // Every entry's metadata under its ID name.
  IVqDataPtr SaveToVqData() const;
  // The listed detectors only, in the list's order; IDs without an entry or metadata skipped.
  IVqDataPtr SaveToVqData(std::span<const TGUID> enabled) const;

 private:
  struct Item {
    IVqDataPtr Data;
    IVqMotionInfoPtr MotionInfo;
  };
  struct Entries {
    std::vector<Item> Items;
    std::vector<TGUID> IDs;
    std::vector<std::string> Names;
  };
  // Entries of this record alone, copied when shared (lock held).
  Entries& OwnEntries();

  ICriticalSectionPtr FLock;
  std::shared_ptr<Entries> FEntries;
  // The size of FEntries' lists, set under the lock after each change of this record's entries.
  std::atomic<int32_t> FCount{0};
  IVqVideoFrame* FSourceFrame = nullptr;
};

}  // namespace vq
