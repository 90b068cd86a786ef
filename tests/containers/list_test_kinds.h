// Element kinds for the typed list tests: each kind says how to make an item with an id,
// how to read the id back, how to make a list whose removals are recorded, and what the
// test must do with an item it took out. One case then runs over int, string, GUID,
// interface and owning-object lists alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/keyed_list.h"
#include "containers/list.h"
#include "core/guid.h"

namespace vq::test {

// Every removal or destruction the lists report, as item ids, in order.
struct RemovalLog {
  std::vector<int> removed;
};

// An object that records its destruction; the owning kinds check each is freed once.
struct Tracked {
  explicit Tracked(int id, RemovalLog* log) : id(id), log(log) { ++Alive(); }
  ~Tracked() {
    --Alive();
    if (log) log->removed.push_back(id);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  static int& Alive() {
    static int alive = 0;
    return alive;
  }
  int id;
  RemovalLog* log;
};

class IThing {
 public:
  virtual ~IThing() = default;
  virtual int Id() const = 0;
};
using IThingPtr = std::shared_ptr<IThing>;

class Thing final : public IThing {
 public:
  explicit Thing(int id) : id_(id) { ++Alive(); }
  ~Thing() override { --Alive(); }
  int Id() const override { return id_; }
  static int& Alive() {
    static int alive = 0;
    return alive;
  }

 private:
  int id_;
};

// A list of T whose removal hook records the ids of removed items.
template <class Kind>
class RecordingList final : public TVqList<typename Kind::Item> {
 public:
  explicit RecordingList(RemovalLog* log) : log_(log) {}
  ~RecordingList() override { this->Clear(); }

 protected:
  void ItemRemoved(const typename Kind::Item& item) override { log_->removed.push_back(Kind::Id(item)); }

 private:
  RemovalLog* log_;
};

struct IntKind {
  using Item = int32_t;
  static constexpr bool kOwning = false;
  static constexpr bool kCounted = false;
  // Offset so that the empty value 0 reads as no id.
  static Item Make(int id, RemovalLog* = nullptr) { return id + 100; }
  static int Id(const Item& x) { return x == 0 ? -1 : x - 100; }
  static void Dispose(const Item&) {}
  static int Alive() { return 0; }
};

struct StringKind {
  using Item = std::string;
  static constexpr bool kOwning = false;
  static constexpr bool kCounted = true;
  static Item Make(int id, RemovalLog* = nullptr) { return "item-" + std::to_string(id); }
  static int Id(const Item& x) { return x.empty() ? -1 : std::stoi(x.substr(5)); }
  static void Dispose(const Item&) {}
  static int Alive() { return 0; }
};

struct GuidKind {
  using Item = TGUID;
  static constexpr bool kOwning = false;
  static constexpr bool kCounted = false;
  // The id in the first byte of D4: byte order follows the id order.
  static Item Make(int id, RemovalLog* = nullptr) {
    TGUID g{};
    g.D1 = 0xA5A5A5A5;
    g.D4[0] = static_cast<uint8_t>(id);
    return g;
  }
  static int Id(const Item& x) { return x.D1 == 0 ? -1 : x.D4[0]; }
  static void Dispose(const Item&) {}
  static int Alive() { return 0; }
};

struct InterfaceKind {
  using Item = IThingPtr;
  static constexpr bool kOwning = false;
  static constexpr bool kCounted = true;
  static Item Make(int id, RemovalLog* = nullptr) { return std::make_shared<Thing>(id); }
  static int Id(const Item& x) { return x ? x->Id() : -1; }
  static void Dispose(const Item&) {}
  static int Alive() { return Thing::Alive(); }
};

struct OwnedObjectKind {
  using Item = Tracked*;
  static constexpr bool kOwning = true;
  static constexpr bool kCounted = false;
  static Item Make(int id, RemovalLog* log = nullptr) { return new Tracked(id, log); }
  static int Id(const Item& x) { return x ? x->id : -1; }
  // An item the test took out of an owning list is the test's to free.
  static void Dispose(Item x) { delete x; }
  static int Alive() { return Tracked::Alive(); }
};

// Makes the list under test for a kind: recording removals (owning lists record through
// the destructor of the freed object).
template <class Kind>
std::shared_ptr<IVqList<typename Kind::Item>> NewList(RemovalLog* log) {
  if constexpr (Kind::kOwning) {
    (void)log;
    return TVqObjectList<Tracked>::Create(otOwner);
  } else {
    return std::make_shared<RecordingList<Kind>>(log);
  }
}

// A keyed list (int32 keys) whose values are of the kind; removals record value ids.
template <class Kind>
class RecordingKeyedList final : public TVqList<int32_t, typename Kind::Item> {
 public:
  explicit RecordingKeyedList(RemovalLog* log) : log_(log) {}
  ~RecordingKeyedList() override { this->Clear(); }

 protected:
  void ItemRemoved(const int32_t& key) override { log_->removed.push_back(1000 + key); }
  void ObjectRemoved(const typename Kind::Item& value) override { log_->removed.push_back(Kind::Id(value)); }

 private:
  RemovalLog* log_;
};

template <class Kind>
std::shared_ptr<IVqList<int32_t, typename Kind::Item>> NewKeyedList(RemovalLog* log) {
  if constexpr (Kind::kOwning) {
    (void)log;
    return TVqObjectList<int32_t, Tracked>::Create(otOwner);
  } else {
    return std::make_shared<RecordingKeyedList<Kind>>(log);
  }
}

}  // namespace vq::test
