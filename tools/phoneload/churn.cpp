#include "phoneload/churn.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "comm/session/session_intf.h"
#include "core/network_address.h"
#include "data/vq_data.h"
#include "phoneload/process_probe.h"
#include "vqclient/phone_watch.h"

namespace vq::tools {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// What one watch saw: pictures, and whether a whole second passed without one after the first.
struct WatchCount {
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> last_ms{0};
  std::atomic<bool> dark{false};

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }
  void OnDatagram(const IVqDatagramPtr& datagram) {
    if (datagram->GetCommand() != "Stream") return;
    const IVqDataPtr packet = datagram->GetData();
    if (!packet || packet->ReadString("StreamClass") != "Video") return;
    const IVqDataPtr data = packet->ReadVqData("Data");
    if (!data || data->ReadStringRaw("FrameType", "Image") != "Image") return;
    const int64_t now = NowMs(), last = last_ms.exchange(now);
    if (last != 0 && now - last > 1000) dark = true;
    frames.fetch_add(1, std::memory_order_relaxed);
  }
};

// Sleeps until `until` or a stop, in short steps.
void SleepUntil(Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

ChurnResult RunChurn(const IVqCommunicationPtr& communication, const ChurnSetup& setup, pid_t gateway,
                     const std::atomic<bool>& stop) {
  ChurnResult r;
  std::mutex lock;  // r's counters and failure
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(setup.seconds);
  std::vector<std::thread> users;
  for (int u = 0; u < setup.users; ++u) {
    users.emplace_back([&, u] {
      std::mt19937 random(static_cast<uint32_t>(u * 7919 + 17));
      std::uniform_int_distribution<int> watch_ms(setup.min_watch_s * 1000, setup.max_watch_s * 1000);
      std::uniform_int_distribution<size_t> camera(0, setup.cameras.size() - 1);
      // Spread over the first seconds: a crowd at one instant meets the gateway's cap of links
      // from one address waiting for their login, which is not what this measures.
      SleepUntil(begin + std::chrono::milliseconds(20 * u), stop);
      while (!stop && Clock::now() < end) {
        const auto until = std::min(end, Clock::now() + std::chrono::milliseconds(watch_ms(random)));
        auto count = std::make_shared<WatchCount>();
        IVqClientConnectionPtr connection;
        try {
          connection = communication->CreateConnection();
          connection->Connect(TVqNetworkAddress("127.0.0.1", setup.port));
          IVqClientLoginPtr login =
              connection->CreateLogin(setup.user, TPasswordWithText::Create("", setup.password, ""));
          PhoneWatchRequest request;
          request.camera = setup.cameras[camera(random)];
          request.display_width = setup.display_width;
          request.display_height = setup.display_height;
          request.quality = setup.quality;
          std::weak_ptr<WatchCount> weak = count;
          PhoneWatch watch(communication, login, request, 30, [weak](const IVqDatagramPtr& d) {
            if (auto c = weak.lock()) c->OnDatagram(d);
          }, [] {});
          SleepUntil(until, stop);
          watch.Stop();
          login->Logout();
          connection->Disconnect();
          std::lock_guard<std::mutex> g(lock);
          ++r.watches;
          r.frames += count->frames.load();
          if (count->dark.load()) ++r.dark_watches;
        } catch (const std::exception& e) {
          if (connection) connection->Disconnect();
          {
            std::lock_guard<std::mutex> g(lock);
            if (r.failed++ == 0) r.first_failure = e.what();
          }
          // A refused phone waits a moment before it comes back, as an app's retry would.
          SleepUntil(Clock::now() + std::chrono::seconds(1), stop);
        }
      }
    });
  }
  for (auto next = begin; !stop && Clock::now() < end;) {
    const double at = Seconds(Clock::now() - begin).count();
    const ProcessSample sample = SampleProcess(gateway);
    r.rss.emplace_back(at, sample.rss_bytes);
    uint64_t watches = 0, failed = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      watches = r.watches;
      failed = r.failed;
    }
    // Threads and descriptors beside the memory: links and logins that pile up while the gateway
    // falls behind hold memory too, and are not what ended watches left.
    std::printf("  %4.0f s: gateway RSS %.0f MB, %d threads, %d descriptors, %llu watches ended, %llu failed\n", at,
                sample.rss_bytes / 1048576.0, sample.threads, sample.descriptors, (unsigned long long)watches,
                (unsigned long long)failed);
    std::fflush(stdout);
    next += std::chrono::seconds(setup.sample_every_s);
    SleepUntil(std::min(next, end), stop);
  }
  for (auto& t : users) t.join();
  r.seconds = Seconds(Clock::now() - begin).count();
  r.rss.emplace_back(r.seconds, SampleProcess(gateway).rss_bytes);
  return r;
}

double RssSlopeMiBPerMinute(const ChurnResult& r, double from_s, double to_s) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [t, bytes] : r.rss) {
    if (t < from_s || t > to_s) continue;
    const double x = t / 60.0, y = double(bytes) / 1048576.0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n >= 3 && d > 0 ? (n * sxy - sx * sy) / d : 0;
}

}  // namespace vq::tools
