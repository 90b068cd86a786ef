// Threading runtime against plain references, in one run:
//  - work-item dispatch latency (queue -> start) of the process pool vs asio::thread_pool;
//  - event-thread items per second vs a bare mutex + deque + condition variable loop;
//  - delayed-procedure add + remove with 10k calls pending vs a locked std::multimap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/threads/delayed_process_thread.h"
#include "core/threads/thread_pool.h"
#include "core/threads/typed_event_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Both values are in microseconds, as DispatchLatency collects them.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Sorts its own copy and picks by index, without interpolation: for 4000 samples p50 is element
// 2000 and p99 is element 3960. The input must hold at least one sample, since the indexes are not
// checked.
Percentiles Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// One item at a time, so the latency is the hand-off to an idle worker.
template <class Post>
Percentiles DispatchLatency(int n, Post post) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::promise<Clock::time_point> started;
    auto f = started.get_future();
    // The clock starts before the post, so the cost of queueing counts as part of the latency.
    const auto t0 = Clock::now();
    // The worker takes the end time itself as its first action, so the time this thread needs to
    // wake up from get() is not in the sample.
    post([&started] { started.set_value(Clock::now()); });
    samples.push_back(Micros(f.get() - t0));
  }
  return Summarise(samples);
}

Percentiles OurDispatch(int n) {
  // Both dispatch functions take the work as a std::function, so wrapping the lambda costs the
  // same on either side.
  return DispatchLatency(n, [](std::function<void()> f) { vq::TVqThreadPool::QueueWorkItem(std::move(f), "Bench"); });
}

Percentiles AsioDispatch(int n) {
  // Each call starts its own four threads. Their creation lies outside the samples, though the
  // first items may reach threads that are still starting.
  asio::thread_pool pool(4);
  Percentiles p = DispatchLatency(n, [&](std::function<void()> f) { asio::post(pool, std::move(f)); });
  pool.join();
  return p;
}

double OurEventThreadRate(int n) {
  // Declared before the thread object, so it is destroyed after it: the handler adds to this
  // variable by reference.
  std::atomic<int64_t> sum{0};
  auto t = vq::TVqTypedEventThread<int>::Create("Bench", n + 1, [&](int& v) { sum.fetch_add(v, std::memory_order_relaxed); });
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) t->AddItem(i);
  // The clock stops after the queued items have been processed, so the rate covers handling as
  // well as queueing.
  t->WaitForProcessItems();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(sum.load());
  return n / secs;
}

// The plain reference: one producer, one consumer and a deque under a single mutex. The producer
// signals for each item, and the consumer signals empty_cv each time it has drained the queue.
double BareQueueRate(int n) {
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable empty_cv;
  std::deque<int> q;
  bool stop = false;
  int64_t sum = 0;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !q.empty() || stop; });
      // Leaves only when the queue is empty as well, so items queued before the stop are still
      // handled.
      if (q.empty() && stop) return;
      while (!q.empty()) {
        int v = q.front();
        q.pop_front();
        // The lock is dropped while the item is handled, so the producer can add in the meantime.
        // This costs an unlock and a lock per item.
        lock.unlock();
        sum += v;
        lock.lock();
      }
      empty_cv.notify_all();
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::lock_guard<std::mutex> guard(m);
    q.push_back(i);
    cv.notify_one();
  }
  {
    std::unique_lock<std::mutex> lock(m);
    empty_cv.wait(lock, [&] { return q.empty(); });
    // Set under the mutex, so the consumer cannot miss it between testing its condition and going
    // to sleep.
    stop = true;
    cv.notify_one();
  }
  // An empty queue does not mean the work is done: the consumer may have popped the last item and
  // still be adding it outside the lock. The join settles that before the clock stops and sum,
  // which is not atomic, is read.
  consumer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(sum);
  return n / secs;
}

struct Target {
  void Hit(int32_t) {}
};

// Nanoseconds per add + remove pair with 10k calls pending.
double OurDelayedAddRemove(int pairs) {
  // Comes before the thread object, so it outlives it; m holds this object's address.
  Target target;
  vq::TVqDelayedProcessThread t("BenchDelayed", false);
  auto m = vq::MakeMethod(&target, &Target::Hit);
  // The same seed and the same order of draws as in MultimapAddRemove, so both sides work with
  // identical delays, from 3,600,000 to 3,699,999.
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) t.AddProcInteger(3600000 + rng() % 100000, m, i);
  const auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    // The numbers start at 20000, clear of the 0 to 9999 used for the pending calls, so the
    // removal matches just the call added here.
    t.AddProcInteger(3600000 + rng() % 100000, m, 20000 + i);
    t.RemoveProcInteger(m, 20000 + i);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / pairs;
}

double MultimapAddRemove(int pairs) {
  std::mutex lock;
  std::multimap<int64_t, std::shared_ptr<int>> map;
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) map.emplace(3600000 + rng() % 100000, std::make_shared<int>(i));
  const auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    auto item = std::make_shared<int>(20000 + i);
    std::multimap<int64_t, std::shared_ptr<int>>::iterator it;
    {
      std::lock_guard<std::mutex> guard(lock);
      it = map.emplace(3600000 + rng() % 100000, item);
    }
    std::lock_guard<std::mutex> guard(lock);
    // The removal searches by call, not by key, as the delayed thread must.
    for (auto r = map.rbegin(); r != map.rend(); ++r) {
      // The new key falls at random within the range of the pending ones, so on average the scan
      // passes about half of the 10,001 entries before it finds the match.
      if (*r->second == 20000 + i) {
        // base() of a reverse iterator points one element past the one it refers to, so it is
        // advanced once to get the iterator erase needs. The loop must end here, because r is no
        // longer valid after the erase.
        map.erase(std::next(r).base());
        break;
      }
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / pairs;
}

void BM_PoolDispatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OurDispatch(200));
}
BENCHMARK(BM_PoolDispatch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AsioDispatch(benchmark::State& state) {
  // This time includes starting and joining the asio threads, which the percentiles do not
  // contain.
  for (auto _ : state) benchmark::DoNotOptimize(AsioDispatch(200));
}
BENCHMARK(BM_AsioDispatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The registered benchmarks only fill the console table. The comparison lines come from the direct
// calls that follow.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Warm both pools, then measure in alternation so load changes hit both alike.
  OurDispatch(500);
  AsioDispatch(500);
  std::vector<double> ours50, ours99, ref50, ref99;
  for (int round = 0; round < 5; ++round) {
    Percentiles o = OurDispatch(4000);
    Percentiles r = AsioDispatch(4000);
    ours50.push_back(o.p50);
    ours99.push_back(o.p99);
    ref50.push_back(r.p50);
    ref99.push_back(r.p99);
  }
  // With five rounds this is the middle value, so one disturbed round does not shift the result.
  // The printed p99 is therefore the median of five p99 values, not the p99 of the 20,000 samples
  // together.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o50 = median(ours50), o99 = median(ours99), r50 = median(ref50), r99 = median(ref99);
  std::printf("pool_dispatch_p50_us: ours %.2f, reference %.2f, ratio %.2f (lower is better)\n", o50, r50, o50 / r50);
  std::printf("pool_dispatch_p99_us: ours %.2f, reference %.2f, ratio %.2f (lower is better)\n", o99, r99, o99 / r99);

  std::vector<double> ours_rate, ref_rate;
  for (int round = 0; round < 5; ++round) {
    ours_rate.push_back(OurEventThreadRate(500000));
    ref_rate.push_back(BareQueueRate(500000));
  }
  const double orate = median(ours_rate), rrate = median(ref_rate);
  std::printf("event_thread_items_per_sec: ours %.0f, reference %.0f, ratio %.2f (higher is better)\n", orate, rrate,
              orate / rrate);

  const double oadd = OurDelayedAddRemove(20000);
  const double radd = MultimapAddRemove(20000);
  std::printf("delayed_add_remove_ns_10k_pending: ours %.0f, reference %.0f, ratio %.2f (lower is better)\n", oadd,
              radd, oadd / radd);
  return 0;
}
