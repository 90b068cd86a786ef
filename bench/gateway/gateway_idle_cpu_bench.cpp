// The gateway at rest: a gateway process in front of a sitesim process, 500 phones of this
// process logged in through it (each its connection, login and joined "SiteManager" session,
// so the gateway holds 500 clients with their own site logins), then the gateway's CPU time
// over a quiet interval, from /proc. Keep-alive rounds fall into the interval (a phone's link
// every 25-35 s, a site link's every 55-65 s), nothing else should: whatever the thread pool
// and the links do to answer quickly under traffic, an idle gateway must cost next to nothing.
// Compared with the budget of 1 % of one core; the phones' side (this process, the same links
// and keep-alives) is printed beside it.
//
// Usage: gateway_idle_cpu_bench [seconds measured, default 20]   (VQ_BENCH_PHONES: phones, 500;
// Google Benchmark options, as scripts/bench passes them, are ignored)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "data/messages/messages_handler.h"
#include "support/cpu_time.h"
#include "support/gateway_phone.h"
#include "support/programs.h"
#include "support/rate_report.h"

namespace {

using namespace vq;

constexpr double kBudgetPercent = 1.0;

// Two descriptors a phone here; the soft limit is often 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) seconds = std::max(2, std::atoi(argv[i]));
  }
  const char* count_text = std::getenv("VQ_BENCH_PHONES");
  const int count = count_text ? std::max(1, std::atoi(count_text)) : 500;
  RaiseDescriptorLimit();
  InitMessages();
  try {
    bench::SiteAndGateway programs("vq_idle_bench", "");
    CreateCommunicationManager(nullptr, nullptr, false);
    std::vector<std::unique_ptr<bench::GatewayPhone>> phones;
    phones.reserve(static_cast<size_t>(count));
    const auto login_start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      phones.push_back(std::make_unique<bench::GatewayPhone>(programs.gateway_port(), "demo", "demo"));
    }
    const double login_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - login_start).count();
    // Let the logins' after-work (domain trees, pending checks) settle before the quiet interval.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double gateway0 = bench::ProcessCpuSecondsOf(programs.gateway());
    const double phones0 = bench::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double gateway_percent = 100.0 * (bench::ProcessCpuSecondsOf(programs.gateway()) - gateway0) / wall;
    const double phones_percent = 100.0 * (bench::ProcessCpuSeconds() - phones0) / wall;
    std::printf("%d phones logged in through the gateway in %.1f s; quiet for %.0f s\n", count, login_s, wall);
    std::printf("the phones' side of the same links (this process): %.2f %% of one core\n", phones_percent);
    // The reference is the budget, not a measurement: an idle gateway must stay under it.
    bench::PrintComparison("gateway_idle_cpu_percent_of_a_core_" + std::to_string(count) + "_phones_vs_budget",
                           gateway_percent, kBudgetPercent, false, "%.2f");
    phones.clear();
    ReleaseCommunicationManager();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_idle_cpu_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
