// Whether the process has the descriptors a new login will open, decided without holding a lock
// that calls need. Counting the open descriptors lists /proc/self/fd on kernels before 6.2
// (about a microsecond a descriptor: 22 ms at 19,000), so a count is kept for MaxAgeMs and
// made on one thread at a time, outside every lock but the gauge's own counting one; the
// logins begun since a count (and those under way when it began) are charged at what a login
// takes until the next count.
//
// A new login has room when
//   open + PerLogin x (charged logins + 1) + kept for the phones in + room for pre-login links
// is at most the limit. The phones already in keep a twentieth of the limit (at least 64), so a
// phone starting a stream or a link reconnecting never finds none, and the links that may still
// come and wait for their login (the manager's cap less those waiting now, each holding one
// descriptor) cannot eat that share.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vq {

// What the gateway counts a login at: what the heaviest honest phone opens, measured. Its
// "Connection" and "SiteManager" links, a "Stream" link for each of 16 live streams, its events
// and its playback, and its user's site links (the site's video of each camera it watches comes
// on a link of its own): a phone watching 16 cameras held 41 to 45 (a phone watching one, 7).
inline constexpr uint32_t kGatewayDescriptorsPerLogin = 45;

// What a phone is told when the gateway has not the descriptors to take it: at its login, when
// its site login found none, by the listener when the process has none left to accept it, and
// at a watch whose site links would find none.
inline constexpr const char* kGatewayOutOfDescriptorsRefusal =
    "The gateway takes no new login now: it is at its limit of open files. Try again later.";

// The share of `limit` kept for the phones already logged in: a twentieth, at least 64.
uint64_t DescriptorsKeptForPhones(uint64_t limit);

struct TVqDescriptorSources {
  std::function<uint64_t()> OpenCount;  // null: platform::OpenDescriptorCount
  std::function<uint64_t()> Limit;      // null: platform::OpenFileLimit
};

class TVqLoginDescriptorGauge {
 public:
  // What one check found; Room false: the login is refused.
  struct TVerdict {
    bool Room = true;
    uint64_t Open = 0;      // the count the check went by (0: none could be made)
    uint64_t Limit = 0;     // 0: the system gives none
    uint64_t Charged = 0;   // logins charged besides this one
    uint64_t Kept = 0;      // for the phones in
    uint64_t PreLoginRoom = 0;
  };

  // max_age_ms on the process clock (core/clock.h).
  TVqLoginDescriptorGauge(uint32_t per_login, uint32_t max_age_ms, TVqDescriptorSources sources = {});
  TVqLoginDescriptorGauge(const TVqLoginDescriptorGauge&) = delete;
  TVqLoginDescriptorGauge& operator=(const TVqLoginDescriptorGauge&) = delete;

  // For a new login, with `pre_login_room` links that may still come to wait for their login.
  // Counts first when the last count is older than the maximum age (a caller that finds a count
  // under way waits for that one). With room, the login is charged from now on, and counted
  // under way until End. Any thread; holds no lock of the caller's.
  TVerdict TryBegin(uint64_t pre_login_room);
  // A login that TryBegin let in has opened what its login opens (or failed).
  void End();
  // Whether fewer than `margin` descriptors are free now, by a count of its own (a failure
  // then is taken for want of descriptors). False when the system gives no limit or count.
  bool NearLimit(uint64_t margin) const;

  uint32_t PerLogin() const { return per_login_; }

 private:
  // Counts when the last count is too old; only count_lock_ is held while counting.
  void Refresh();

  const uint32_t per_login_;
  const uint32_t max_age_ms_;
  const TVqDescriptorSources sources_;

  std::mutex count_lock_;  // one count at a time
  mutable std::mutex lock_;  // the fields below; never held while counting
  bool counted_ = false;
  uint64_t count_ = 0;
  uint64_t counted_at_ms_ = 0;
  uint64_t generation_ = 0;  // counts made
  // Logins let in since the process began, and those not yet ended.
  uint64_t begun_ = 0;
  uint64_t under_way_ = 0;
  // At the start of the last count: begun_ then, and the logins under way then (their
  // descriptors were not all open yet).
  uint64_t begun_at_count_ = 0;
  uint64_t under_way_at_count_ = 0;
};

}  // namespace vq
