// The site's alarm objects (detectors, virtual detectors, partitions, actions) and the descriptions
// of its detector and action classes, as the client holds them. Each is loaded from the document
// the site's alarm manager sends and saves itself back into the same form, item for item and in the
// same order, because the gateway answers its phones with these saved documents: the document form
// is a wire contract.
//
// Every user logged in through the gateway holds a copy of every object of the site, so an object
// keeps its values as one immutable record (compact plain fields, no per-value locks). A load
// builds the new record aside and swaps it in whole under a small lock; getters take the current
// record, so a reader sees one load or the next, never a mix of both, and a refresh reloads an
// object in place: references held elsewhere stay valid across refreshes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/guid.h"
#include "core/guid_array.h"
#include "core/version.h"
#include "data/base_object.h"
#include "data/vq_data.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAlarmObject, Exception);

// The stored value of an enumeration without a value (missing item, or a name that is no member):
// written back as an empty String.
inline constexpr int8_t kAlarmEnumNone = -1;

// One immutable record behind a lock that is held only to take or swap the pointer. A load makes
// the new record without the lock, and the old one is freed outside it.
template <class T>
class TVqAlarmRecord {
 public:
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return record_;
  }
  // Returns the record that was replaced.
  std::shared_ptr<const T> Swap(std::shared_ptr<const T> record) {
    std::lock_guard<std::mutex> guard(lock_);
    record_.swap(record);
    return record;
  }
  // Replaces the record with change(current) as one step against other updates, unless the change
  // gives null; true when it replaced it. The change runs under the lock and must not call back
  // into the object.
  template <class F>
  bool Update(F&& change) {
    std::shared_ptr<const T> next;
    {
      std::lock_guard<std::mutex> guard(lock_);
      next = change(record_);
      if (!next) return false;
      record_.swap(next);
    }
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const T> record_;
};

// Item helpers shared by the object kinds. Texts and 8-bit strings are kept in their stored forms
// (UTF-16, code-page bytes), so what the site sent goes back unchanged.
namespace alarm_items {
int8_t ReadEnum(const IVqData& data, std::string_view name, TVqEnumInfo info);
void WriteEnum(IVqData& data, std::string_view name, TVqEnumInfo info, int8_t value);
TGUIDArray ReadGUIDList(const IVqData& data, std::string_view name);
void WriteGUIDList(IVqData& data, std::string_view name, const TGUIDArray& list);
// Equal when both hold the same GUIDs the same number of times, in any order.
bool SameGUIDs(const TGUIDArray& a, const TGUIDArray& b);
}  // namespace alarm_items

// The four values every alarm object has, in member order after the ID.
struct TVqAlarmObjectFields {
  TGUID ItemID;
  std::u16string DisplayName;
  std::u16string Description;
  bool Enabled = false;

  void Load(const IVqData& data, std::string_view id_name);
  void Save(IVqData& data, std::string_view id_name) const;
  bool SameMembers(const TVqAlarmObjectFields& other) const;
};

class TVqAlarmObject;
using IVqAlarmObjectPtr = std::shared_ptr<TVqAlarmObject>;
// Called after a change of the object's values (a load that changed a member, a state set), on the
// changing thread, outside every lock of the object.
using TVqAlarmObjectChange = std::function<void(TVqAlarmObject& sender)>;

// What every alarm object and class descriptor does with its document.
class TVqAlarmDocumentObject : public TVqInterfacedObject {
 public:
  // Missing items load their defaults; nothing here raises for a missing or mistyped item.
  virtual void LoadFromVqData(const IVqDataPtr& data) = 0;
  // Writes the items in member order into data (an item already there is replaced in place, a
  // new one appended), then the further items of the kind.
  virtual void SaveToVqData(const IVqDataPtr& data) const = 0;
  IVqDataPtr SaveToVqData() const;
  // Whether every member equals what its item in data would load.
  virtual bool IsEqualWithVqData(const IVqDataPtr& data) const = 0;
  std::string ToString() const { return {}; }
  // "ClassName" and the saved document ("SaveToVqData").
  IVqDataPtr GetDebugData() override;
};

class TVqAlarmObject : public TVqAlarmDocumentObject {
 public:
  TGUID GetSiteID() const { return site_id_; }
  TGUID GetItemID() const { return BaseFields()->ItemID; }
  std::u16string GetDisplayName() const { return BaseFields()->DisplayName; }
  std::u16string GetDescription() const { return BaseFields()->Description; }
  bool GetEnabled() const { return BaseFields()->Enabled; }

  // Set when the site's list no longer holds the object; the next load clears it.
  bool GetDeletedFromSite() const { return deleted_from_site_.load(std::memory_order_acquire); }
  virtual void MarkDeletedFromSite() { deleted_from_site_.store(true, std::memory_order_release); }
  bool GetReleased() const { return released_.load(std::memory_order_acquire); }
  // The owner's release (not the reference count's): marks it deleted from the site first when
  // asked.
  void Release(bool mark_deleted_from_site);

  // The item name of the object's ID ("DetectorID", "PartitionID", "ActionID").
  virtual std::string_view ItemIDName() const = 0;

  void SetOnChange(TVqAlarmObjectChange on_change);

  // Whether loading item would change nothing: the values are still the ones the last load built
  // (no state set, mark or other load since) and item writes the very bytes of the document that
  // load read (VqDataWritesBytes: the same items, in the same order, at every depth). A refresh
  // skips these objects: most of the site's items come unchanged, and a load parses every nested
  // list of its item. Any difference in the item, however deep, makes this false.
  bool IsLoadedFrom(const IVqData& item) const;

 protected:
  explicit TVqAlarmObject(const TGUID& site_id) : site_id_(site_id) {}
  virtual std::shared_ptr<const TVqAlarmObjectFields> BaseFields() const = 0;
  // The deleted mark goes with every load.
  void LoadedFromSite() { deleted_from_site_.store(false, std::memory_order_release); }
  // The same for a load of the whole object: record is the values it put in place, source the
  // document it read (its bytes are kept for IsLoadedFrom, not the document: callers reuse their
  // documents, and the bytes take a fraction of the memory).
  void LoadedFromSite(std::shared_ptr<const TVqAlarmObjectFields> record, const IVqData& source);
  void FireChange();
  // What the owner's release does; a kind with more to let go of calls this first.
  virtual void DoRelease() { released_.store(true, std::memory_order_release); }

 private:

  const TGUID site_id_;
  std::atomic<bool> deleted_from_site_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex change_lock_;
  std::shared_ptr<const TVqAlarmObjectChange> on_change_;
  // The last load: its record (weak: a later record replaces it, and an expired one never
  // matches) and the byte form of its document, as many bytes as the item takes in the site's
  // reply (under 1 KiB for a detector).
  mutable std::mutex load_lock_;
  std::weak_ptr<const TVqAlarmObjectFields> loaded_record_;
  std::shared_ptr<const std::vector<uint8_t>> loaded_bytes_;
};

// What every class descriptor holds. The two texts are never saved nor compared: the catalogue's
// texts win over the site's, the site's fill what the catalogue leaves empty, and a text once set
// stays while the class name stays the same.
struct TVqClassDescriptorFields {
  bool Supported = false;
  std::string ClassName;  // code-page bytes as sent
  TVqVersion Version;
  std::string ClassDisplayName;  // UTF-8
  std::string ClassDescription;  // UTF-8

  // Fills empty texts from "ClassDisplayName"/"ClassDescription".
  void FillTexts(const IVqData& data);
};

class TVqAlarmObjectClassDescriptor : public TVqAlarmDocumentObject {
 public:
  bool GetSupported() const { return ClassFields().Supported; }
  std::string GetAlarmObjectClassName() const { return ClassFields().ClassName; }
  TVqVersion GetVersion() const { return ClassFields().Version; }
  std::string GetClassDisplayName() const { return ClassFields().ClassDisplayName; }
  std::string GetClassDescription() const { return ClassFields().ClassDescription; }
  virtual std::string GetText() const { return GetClassDisplayName(); }

 protected:
  // A copy of the current class values (texts included).
  virtual TVqClassDescriptorFields ClassFields() const = 0;
};
using IVqAlarmObjectClassDescriptorPtr = std::shared_ptr<TVqAlarmObjectClassDescriptor>;

// A class descriptor over its kind's class values: TFields has Load(data, previous), which
// keeps the texts while the class stays, Save(data) and SameMembers(other).
template <class TFields>
class TVqAlarmClassDescriptorOf : public TVqAlarmObjectClassDescriptor {
 public:
  void LoadFromVqData(const IVqDataPtr& data) override {
    const std::shared_ptr<const TFields> previous = record_.Get();
    auto next = std::make_shared<TFields>();
    next->Load(data ? *data : *CreateVqData(), previous.get());
    record_.Swap(std::move(next));
  }
  using TVqAlarmObjectClassDescriptor::SaveToVqData;
  void SaveToVqData(const IVqDataPtr& data) const override { Fields()->Save(*data); }
  bool IsEqualWithVqData(const IVqDataPtr& data) const override {
    const std::shared_ptr<const TFields> current = Fields();
    TFields other;
    other.Load(data ? *data : *CreateVqData(), current.get());
    return current->SameMembers(other);
  }
  // The current values; empty ones before the first load.
  std::shared_ptr<const TFields> Fields() const {
    if (std::shared_ptr<const TFields> fields = record_.Get()) return fields;
    static const auto kEmpty = std::make_shared<const TFields>();
    return kEmpty;
  }

 protected:
  TVqClassDescriptorFields ClassFields() const override { return *Fields(); }

 private:
  TVqAlarmRecord<TFields> record_;
};

}  // namespace vq
