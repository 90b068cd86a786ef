// Notifications per second from a session reader through the notification component's
// bounded queue and dispatch thread to one subscriber, against a plain mutex-and-deque hand-off
// between two threads whose consumer does the same reading of each "Notify". Both producers
// hold back to one queue's worth in flight (WaitForRoom), so both measure the hand-off itself.
// Prints "client_notify_vs_mutex_deque: ours <x>, reference <y>, ratio <x/y> (higher is better)".
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client/component/client_notify.h"
#include "data/vq_data.h"
#include "support/rate_report.h"

namespace {

using namespace vq;

constexpr int kBatch = 20000;

class Datagram final : public IVqDatagram {
 public:
  explicit Datagram(IVqDataPtr data) : data_(std::move(data)) {}
  IVqSessionPtr GetSession() const override { return nullptr; }
  TGUID GetUserID() const override { return {}; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return 0; }

 private:
  IVqDataPtr data_;
  const std::string command_ = "Notify";
};

IVqDatagramPtr MakeNotify() {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ComponentID", "CameraManager");
  data->WriteVqData("Data")->WriteString("Command", "CameraStatus");
  return std::make_shared<Datagram>(data);
}

class Counter final : public IVqClientNotifyEvents {
 public:
  void OnNotify(const std::string&, const std::string& command, const IVqDataPtr&) override {
    count.fetch_add(command.size() ? 1 : 0, std::memory_order_release);
  }
  std::atomic<int64_t> count{0};
};

// Both producers keep at most a queue's worth in flight, so neither queue ever runs full: the
// real reader would drop there, and a producer spinning on a full queue would only measure how
// it competes with its consumer for the lock.
void WaitForRoom(int64_t pushed, const std::atomic<int64_t>& delivered) {
  while (pushed - delivered.load(std::memory_order_acquire) >= static_cast<int64_t>(TVqNotifyQueue::kDefaultCapacity)) {
    std::this_thread::yield();
  }
}

class NullRegistry final : public IVqSiteComponentRegistry {
 public:
  void RegisterComponent(const IVqClientSiteComponentPtr&) override {}
};

void BM_ClientNotifyQueue(benchmark::State& state) {
  NullRegistry registry;
  TVqClientSiteComponentCreateParams params;
  params.FComponentRegistry = &registry;
  auto counter = std::make_shared<Counter>();
  auto notify = CreateClientSiteComponent<TVqClientNotify>(params, counter);
  const IVqDatagramPtr datagram = MakeNotify();
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      WaitForRoom(sent + i, counter->count);
      if (!notify->Enqueue(datagram)) state.SkipWithError("a notification was dropped");
    }
    sent += kBatch;
    while (counter->count.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
}

// The reference: one mutex, one deque, one condition variable, the same bound.
void BM_MutexDequeHandOff(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<IVqDatagramPtr> items;
  bool stop = false;
  Counter counter;
  std::thread consumer([&] {
    for (;;) {
      IVqDatagramPtr item;
      {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return stop || !items.empty(); });
        if (stop) return;
        item = std::move(items.front());
        items.pop_front();
      }
      IVqDataPtr data = item->GetData();
      IVqDataPtr payload = data->ReadVqData("Data");
      std::string command = data->ReadString("Command");
      if (command.empty()) command = payload->ReadString("Command");
      counter.OnNotify(data->ReadString("ComponentID"), command, payload);
    }
  });
  const IVqDatagramPtr datagram = MakeNotify();
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      WaitForRoom(sent + i, counter.count);
      std::lock_guard<std::mutex> g(lock);
      items.push_back(datagram);
      cv.notify_one();
    }
    sent += kBatch;
    while (counter.count.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> g(lock);
    stop = true;
    cv.notify_all();
  }
  consumer.join();
  state.SetItemsProcessed(sent);
}

BENCHMARK(BM_ClientNotifyQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector collector;
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  vq::bench::PrintRateComparison(collector, "client_notify_vs_mutex_deque", "BM_ClientNotifyQueue/real_time",
                                 "BM_MutexDequeHandOff/real_time");
  benchmark::Shutdown();
  return 0;
}
