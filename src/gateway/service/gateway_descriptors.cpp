#include "gateway/service/gateway_descriptors.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "platform/process.h"

namespace vq {

uint64_t DescriptorsKeptForPhones(uint64_t limit) { return std::max<uint64_t>(64, limit / 20); }

TVqLoginDescriptorGauge::TVqLoginDescriptorGauge(uint32_t per_login, uint32_t max_age_ms, TVqDescriptorSources sources)
    : per_login_(per_login), max_age_ms_(max_age_ms), sources_(std::move(sources)) {}

void TVqLoginDescriptorGauge::Refresh() {
  uint64_t seen_generation = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (counted_ && Clock().TickMs() - counted_at_ms_ < max_age_ms_) return;
    seen_generation = generation_;
  }
  std::lock_guard<std::mutex> counting(count_lock_);
  uint64_t started_ms = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Another caller counted while this one waited: its count is as new as this one's would be.
    if (generation_ != seen_generation) return;
    started_ms = Clock().TickMs();
    begun_at_count_ = begun_;
    under_way_at_count_ = under_way_;
  }
  const uint64_t open = sources_.OpenCount ? sources_.OpenCount() : platform::OpenDescriptorCount();
  std::lock_guard<std::mutex> g(lock_);
  counted_ = open != 0;
  count_ = open;
  counted_at_ms_ = started_ms;
  ++generation_;
}

TVqLoginDescriptorGauge::TVerdict TVqLoginDescriptorGauge::TryBegin(uint64_t pre_login_room) {
  TVerdict verdict;
  verdict.Limit = sources_.Limit ? sources_.Limit() : platform::OpenFileLimit();
  if (verdict.Limit != 0) Refresh();
  std::lock_guard<std::mutex> g(lock_);
  if (verdict.Limit != 0 && counted_) {
    verdict.Open = count_;
    // Logins let in since the count began, and those under way then, have not all their
    // descriptors in it.
    verdict.Charged = (begun_ - begun_at_count_) + under_way_at_count_;
    verdict.Kept = DescriptorsKeptForPhones(verdict.Limit);
    verdict.PreLoginRoom = pre_login_room;
    const uint64_t needed =
        verdict.Open + uint64_t{per_login_} * (verdict.Charged + 1) + verdict.Kept + verdict.PreLoginRoom;
    verdict.Room = needed <= verdict.Limit;
  }
  // With no limit or no count there is nothing to go by: the login is let in.
  if (verdict.Room) {
    ++begun_;
    ++under_way_;
  }
  return verdict;
}

bool TVqLoginDescriptorGauge::NearLimit(uint64_t margin) const {
  const uint64_t limit = sources_.Limit ? sources_.Limit() : platform::OpenFileLimit();
  if (limit == 0) return false;
  const uint64_t open = sources_.OpenCount ? sources_.OpenCount() : platform::OpenDescriptorCount();
  return open != 0 && open + margin > limit;
}

void TVqLoginDescriptorGauge::End() {
  std::lock_guard<std::mutex> g(lock_);
  if (under_way_ > 0) --under_way_;
}

}  // namespace vq
