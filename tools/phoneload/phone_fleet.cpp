#include "phoneload/phone_fleet.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "comm/session/session_intf.h"
#include "core/clock.h"
#include "core/network_address.h"
#include "data/vq_data.h"

namespace vq::tools {

namespace {

// Runs job(i) for i in [0, count) on `parallel` threads.
template <class Job>
void ForEachInParallel(size_t count, int parallel, Job job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const size_t n = std::min(count, static_cast<size_t>(std::max(parallel, 1)));
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) job(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A gap is kept from this long; at most kGapsKept a phone.
constexpr int64_t kLongGapNs = 1000000000;
constexpr size_t kGapsKept = 64;

struct PhoneFleet::Phone {
  // When StartGaps ran (0: not yet): gaps from then on are kept.
  std::atomic<int64_t> gaps_start_ns{0};
  std::atomic<uint64_t> frames{0};
  // Steady-clock nanoseconds: the last frame's arrival (0: gaps not measured yet), the longest
  // time between two frames since the gaps started.
  std::atomic<int64_t> last_frame_ns{0};
  std::atomic<int64_t> longest_gap_ns{0};
  // The last frame's picture time, its delay (this process's wall clock less that time) and its
  // "FrameIndex", for telling what a gap was: the stream stood still, or it went on elsewhere.
  TUTCTime last_image_time = 0;
  int64_t last_delay_ms = 0;
  int64_t last_index = 0;
  mutable std::mutex gaps_lock;  // gaps: written by the phone's reader, read by LongGaps
  std::vector<PhoneFleet::Gap> gaps;
  std::atomic<bool> ended{false};
  std::atomic<bool> leaving{false};
  bool watching = false;  // subscribed; failed phones are left out of the figures
  bool stop_reading = false;
  std::shared_ptr<ReadGate> gate;
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
  std::optional<PhoneWatch> watch;

  // On the stream's reader: counts pictures, as a phone's player would show them.
  void OnDatagram(const IVqDatagramPtr& datagram) {
    if (datagram->GetCommand() != "Stream") return;
    const IVqDataPtr packet = datagram->GetData();
    if (!packet || packet->ReadString("StreamClass") != "Video") return;
    const IVqDataPtr data = packet->ReadVqData("Data");
    if (data && data->ReadStringRaw("FrameType", "Image") == "Image") {
      frames.fetch_add(1, std::memory_order_relaxed);
      const int64_t now = NowNs();
      const int64_t last = last_frame_ns.exchange(now, std::memory_order_relaxed);
      // One reader a phone: the longest gap has no other writer but StartGaps.
      if (last != 0 && now - last > longest_gap_ns.load(std::memory_order_relaxed)) {
        longest_gap_ns.store(now - last, std::memory_order_relaxed);
      }
      const TUTCTime image_time = data->ReadUTCTime("ImageTime", 0);
      const int64_t delay_ms = image_time > 0 ? int64_t(vq::Clock().UTCNow() - image_time) : 0;
      const int64_t index = data->ReadInteger("FrameIndex", 0);
      const int64_t start = gaps_start_ns.load(std::memory_order_relaxed);
      if (last != 0 && start != 0 && last >= start && now - last > kLongGapNs && last_image_time > 0) {
        std::lock_guard<std::mutex> g(gaps_lock);
        if (gaps.size() < kGapsKept) {
          gaps.push_back({double(last - start) / 1e9, double(now - last) / 1e6, double(image_time - last_image_time),
                          data->ReadBoolean("KeyFrame", false), index - last_index, last_delay_ms, delay_ms});
        }
      }
      last_image_time = image_time;
      last_delay_ms = delay_ms;
      last_index = index;
    }
    if (!stop_reading) return;
    std::unique_lock<std::mutex> l(gate->lock);
    gate->open.wait(l, [&] { return gate->opened; });
  }
};

void PhoneFleet::Start(const Setup& setup, int parallel) {
  const size_t first = phones_.size();
  for (size_t i = 0; i < setup.watches.size(); ++i) phones_.push_back(std::make_shared<Phone>());
  ForEachInParallel(setup.watches.size(), parallel, [&](size_t i) {
    Phone& phone = *phones_[first + i];
    phone.stop_reading = i < setup.stop_reading.size() && setup.stop_reading[i];
    phone.gate = gate_;
    std::atomic<int>* step = &failed_connect_;
    const char* step_name = "connect";
    try {
      phone.connection = communication_->CreateConnection();
      phone.connection->Connect(TVqNetworkAddress("127.0.0.1", setup.port));
      step = &failed_login_;
      step_name = "login";
      phone.login = phone.connection->CreateLogin(setup.user, TPasswordWithText::Create("", setup.password, ""));
      step = &failed_watch_;
      step_name = "watch";
      // Weak: a reader that outlives the fleet finds no phone.
      std::weak_ptr<Phone> weak = phones_[first + i];
      phone.watch.emplace(
          communication_, phone.login, setup.watches[i], setup.timeout_s,
          [weak](const IVqDatagramPtr& d) {
            if (auto p = weak.lock()) p->OnDatagram(d);
          },
          [weak] {
            if (auto p = weak.lock(); p && !p->leaving.load()) p->ended.store(true);
          });
      phone.watching = true;
    } catch (const std::exception& e) {
      step->fetch_add(1);
      const std::string failure = std::string(step_name) + ": " + e.what();
      {
        std::lock_guard<std::mutex> g(failure_lock_);
        if (failed_.fetch_add(1) == 0) first_failure_ = failure;
        ++failures_by_message_[failure];
      }
      phone.watch.reset();
      if (phone.connection) phone.connection->Disconnect();
      phone.connection.reset();
    }
  });
}

std::vector<uint64_t> PhoneFleet::Counts() const {
  std::vector<uint64_t> counts;
  for (const auto& phone : phones_)
    if (phone->watching && !phone->stop_reading) counts.push_back(phone->frames.load(std::memory_order_relaxed));
  return counts;
}

void PhoneFleet::StartGaps() {
  const int64_t now = NowNs();
  for (const auto& phone : phones_) {
    phone->longest_gap_ns.store(0, std::memory_order_relaxed);
    phone->last_frame_ns.store(now, std::memory_order_relaxed);
    phone->gaps_start_ns.store(now, std::memory_order_relaxed);
  }
}

std::vector<std::vector<PhoneFleet::Gap>> PhoneFleet::LongGaps() const {
  std::vector<std::vector<Gap>> all;
  for (const auto& phone : phones_) {
    if (!phone->watching || phone->stop_reading) continue;
    std::lock_guard<std::mutex> g(phone->gaps_lock);
    all.push_back(phone->gaps);
  }
  return all;
}

std::vector<double> PhoneFleet::LongestGapsMs() const {
  const int64_t now = NowNs();
  std::vector<double> gaps;
  for (const auto& phone : phones_) {
    if (!phone->watching || phone->stop_reading) continue;
    const int64_t last = phone->last_frame_ns.load(std::memory_order_relaxed);
    const int64_t longest = std::max(phone->longest_gap_ns.load(std::memory_order_relaxed), last != 0 ? now - last : 0);
    gaps.push_back(double(longest) / 1e6);
  }
  return gaps;
}

int PhoneFleet::Ended() const {
  return static_cast<int>(
      std::count_if(phones_.begin(), phones_.end(), [](const auto& p) { return !p->stop_reading && p->ended.load(); }));
}

int PhoneFleet::StoppedReading() const {
  return static_cast<int>(
      std::count_if(phones_.begin(), phones_.end(), [](const auto& p) { return p->watching && p->stop_reading; }));
}


std::string PhoneFleet::FirstFailure() const {
  std::lock_guard<std::mutex> g(failure_lock_);
  return first_failure_;
}

std::vector<std::pair<std::string, int>> PhoneFleet::FailuresByMessage() const {
  std::lock_guard<std::mutex> g(failure_lock_);
  return MostFirst(failures_by_message_);
}

void PhoneFleet::Stop(int parallel) {
  {
    std::lock_guard<std::mutex> g(gate_->lock);
    gate_->opened = true;
  }
  gate_->open.notify_all();
  ForEachInParallel(phones_.size(), parallel, [&](size_t i) {
    Phone& phone = *phones_[i];
    phone.leaving.store(true);
    try {
      if (phone.watch) phone.watch->Stop();
      if (phone.login) phone.login->Logout();
    } catch (const std::exception&) {
      // Leaving anyway: the connection closes below.
    }
    if (phone.connection) phone.connection->Disconnect();
    // Released here, not on a reader that may hold the phone last.
    phone.watch.reset();
    phone.login.reset();
    phone.connection.reset();
  });
  phones_.clear();
}

}  // namespace vq::tools
