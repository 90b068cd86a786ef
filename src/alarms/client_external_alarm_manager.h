// The "ExternalAlarmManager" component of one site connection: the client side of the site's
// intrusion panels. It keeps the alarm centres and external detectors that the alarm manager meets
// in the site's detector list (the alarm manager makes and removes them through this manager,
// inside its detector merge), indexes the external detectors by alarm centre, object type and
// object identifier, refreshes their states from the site at most once per second, marks them all
// offline when the site cannot be reached, sends panel commands, and passes the panel-user
// procedures through.
//
// Locking: every list here shares the alarm manager's detector-list lock (reentrant), so a merge
// of the detector list and a state refresh never see each other half-way. No lock is held during
// a site call.
//
// Panel users' documents ("UserData", "User") carry PINs: they are passed through as they are and
// never logged.
#pragma once

#include <atomic>
#include <bit>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarms/external_alarm_objects.h"
#include "client/component/client_component.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientExternalAlarmManager, EVqClientSiteComponent);

// What the external alarm manager asks of the alarm manager that made it.
class IVqClientExternalAlarmManagerSupport {
 public:
  virtual ~IVqClientExternalAlarmManagerSupport() = default;
  // The detector-list refresh with states shown (which ends with RefreshStates).
  virtual void RefreshDetectors() = 0;
};

// The order of GUIDs' stored bytes (the order of every list), compared as two big-endian 64-bit
// words: the same order as byte by byte, without a call into memcmp for each of the thousands of
// look-ups a state reply makes.
struct TVqGUIDStoredOrder {
  static uint64_t Word(const TGUID& g, size_t at) noexcept {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&g) + at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  bool operator()(const TGUID& a, const TGUID& b) const noexcept {
    const uint64_t a0 = Word(a, 0), b0 = Word(b, 0);
    return a0 != b0 ? a0 < b0 : Word(a, 8) < Word(b, 8);
  }
};
template <class T>
using TVqGUIDMap = std::map<TGUID, T, TVqGUIDStoredOrder>;

// Alarm-centre ID to (user ID to user name), both in key order.
using TVqAlarmCenterUserNames = TVqGUIDMap<std::multimap<std::u16string, std::u16string>>;

// Applies one "GetExternalAlarmStates" reply to the objects: each named object loads its state
// document, objects the reply leaves out are marked deleted from the site, items whose names are
// no GUIDs (or that are no documents) are skipped and counted in the log. The caller holds the
// lists' lock and has checked that the reply has "States".
void ApplyExternalAlarmStates(const IVqData& states, TVqGUIDMap<IVqClientExternalAlarmCenterPtr>& alarm_centers,
                              TVqGUIDMap<IVqClientExternalDetectorPtr>& detectors);
// The user names of a "GetAlarmCenterUserNames" reply: alarm centres whose names are no GUIDs,
// and those without users, are left out.
TVqAlarmCenterUserNames ReadAlarmCenterUserNames(const IVqData& reply);

class TVqClientExternalAlarmManager final : public TVqClientSiteComponent,
                                            public IVqClientExternalDetectorSupport,
                                            public std::enable_shared_from_this<TVqClientExternalAlarmManager> {
 public:
  static constexpr const char* kComponentID = "ExternalAlarmManager";
  // A state query less than this long after the last one sends nothing.
  static constexpr uint64_t kStateRefreshIntervalMs = 1000;

  // lock: the alarm manager's detector-list lock, which guards every list here too.
  TVqClientExternalAlarmManager(const TVqClientSiteComponentCreateParams& params,
                                std::weak_ptr<IVqClientExternalAlarmManagerSupport> support,
                                std::shared_ptr<std::recursive_mutex> lock);
  ~TVqClientExternalAlarmManager() override;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientExternalAlarmManager"; }
  // Refresh: the alarm manager's detector refresh with states.
  void OnSiteConnect() override;
  void OnSiteDisconnect() override;
  void ReleaseComponent() override;

  // Snapshots in the order of the IDs' stored bytes.
  std::vector<IVqClientExternalAlarmCenterPtr> GetAlarmCenters() const;
  std::vector<IVqClientExternalDetectorPtr> GetExternalDetectors() const;
  IVqClientExternalAlarmCenterPtr TryGetAlarmCenter(const TGUID& alarm_center_id) const override;
  // The detector last indexed under the three; null when any level is missing.
  IVqClientExternalDetectorPtr TryGetExternalDetector(const TGUID& alarm_center_id,
                                                      TVqExternalAlarmObjectType object_type,
                                                      const std::u16string& object_id) const;

  // The alarm manager's detector refresh with states. A communication failure marks everything
  // offline and raises again.
  void Refresh();
  // Asks "GetExternalAlarmStates" (at most once per kStateRefreshIntervalMs of the injectable
  // clock) and applies the reply. A failed query, and a reply without "States", mark everything
  // "Server offline" and are not passed on; the next call asks again at once. Items whose names
  // are no GUIDs are skipped.
  void RefreshStates();
  // "RefreshExternalAlarmCenterConfigurations", then Refresh.
  void RefreshAlarmCenterConfigurations();
  // Applies one "GetExternalAlarmStates" reply; one without "States" marks everything offline.
  void ApplyStates(const IVqDataPtr& reply);

  // Made and removed by the alarm manager's detector merge.
  IVqClientExternalAlarmCenterPtr CreateAlarmCenter(const TGUID& alarm_center_id, const IVqDataPtr& data);
  // Also takes the centre's detectors out of the lists and the index (marked deleted from the
  // site): a panel that is gone leaves no objects that could still be commanded.
  void RemoveAlarmCenter(const IVqClientExternalAlarmCenterPtr& alarm_center);
  IVqClientExternalDetectorPtr CreateExternalDetector(const TGUID& detector_id, const IVqDataPtr& data);
  void RemoveExternalDetector(const IVqClientExternalDetectorPtr& detector);

  // IVqClientExternalDetectorSupport. Refuses (nothing sent) a detector this manager no longer
  // holds.
  void ExecuteCommand(const TVqClientExternalDetector& detector, TVqExternalAlarmCommand command) override;
  void DetectorReloaded(const IVqClientExternalDetectorPtr& detector) override;

  // Panel users. User data travels as the site's JSON text, unread.
  TVqAlarmCenterUserNames GetAlarmCenterUserNames();
  int32_t GetAtsPinLength(const TGUID& alarm_center_id);
  std::u16string GetAtsUserGroupsAsJsonString(const TGUID& alarm_center_id);
  std::u16string GetAtsUsersAsJsonString(const TGUID& alarm_center_id);
  // Empty unless the site answers "Success".
  std::u16string GetAtsUserAsJsonString(const TGUID& alarm_center_id, int32_t user_id);
  // user_id: the new user's ID, -1 unless the site answers "Success" with one.
  bool AddAtsUser(const TGUID& alarm_center_id, const std::u16string& user_data, int32_t& user_id);
  bool ModifyAtsUser(const TGUID& alarm_center_id, int32_t user_id, const std::u16string& user_data);
  bool DeleteAtsUser(const TGUID& alarm_center_id, int32_t user_id);

 private:
  using ObjectIndex =
      TVqGUIDMap<std::map<TVqExternalAlarmObjectType, std::map<std::u16string, std::vector<IVqClientExternalDetectorPtr>>>>;
  void MarkAllOffline();
  void ReleaseAll();
  void AddToIndex(const TVqExternalObjectKey& key, const IVqClientExternalDetectorPtr& detector);
  void RemoveFromIndex(const TVqClientExternalDetector* detector);

  std::weak_ptr<IVqClientExternalAlarmManagerSupport> support_;
  const std::shared_ptr<std::recursive_mutex> lock_;
  TVqGUIDMap<IVqClientExternalAlarmCenterPtr> alarm_centers_;
  TVqGUIDMap<IVqClientExternalDetectorPtr> detectors_;
  ObjectIndex objects_;
  // The key each detector stands under in objects_: it is removed by that key, never by fields
  // a reload may have changed since.
  std::map<const TVqClientExternalDetector*, TVqExternalObjectKey> indexed_keys_;
  std::atomic<uint64_t> last_refresh_states_tick_{0};
};
using IVqClientExternalAlarmManagerPtr = std::shared_ptr<TVqClientExternalAlarmManager>;

}  // namespace vq
