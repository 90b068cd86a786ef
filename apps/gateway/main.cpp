// gateway: the service the phones log in to (see gateway_command_line.cpp for the options).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "build_version.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/memory_return.h"
#include "core/program_info.h"
#include "core/runtime.h"
#include "core/threads/delayed_process_thread.h"
#include "data/base_object.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data_pool.h"
#include "diag/diagnostics.h"
#include "diag/dump/exception_dump.h"
#include "gateway/gateway_process.h"
#include "gateway/service/gateway_service.h"
#include "gateway_command_line.h"
#include "platform/process.h"
#include "video/frame/video_frame_pool.h"

namespace {

// How often the heap is looked at for memory to give back once the phones have gone.
constexpr uint64_t kMemoryReturnPeriodMs = 10000;

// The idle memory of the process-wide pools, then the heap's free pages.
void ReleaseIdleMemory() {
  vq::ReleaseIdle(vq::GetDefaultVqMemPool());
  vq::ReleaseIdle(vq::GetDefaultVideoFramePool());
  vq::ReleaseIdleVqDataPools();
  vq::TrimHeap();
}

// What the process-wide buffer pool kept idle through a whole period: a key frame's burst of
// returned frames the load no longer takes.
void ReleaseStaleMemory() { vq::ReleaseStale(vq::GetDefaultVqMemPool()); }

// Logged and told to whoever started the process (systemd's journal or the terminal).
void Fail(const char* format, const std::exception& e) {
  const std::string cls = vq::ClassNameOf(e);
  vq::DebugPrintFmt(format, cls.c_str(), e.what());
  std::fprintf(stderr, "gateway: ");
  std::fprintf(stderr, format, cls.c_str(), e.what());
  std::fprintf(stderr, "\n");
}

int Run(const vq::apps::GatewayCommandLine& cl, const std::string& config_path, const std::string& state_dir,
        const sigset_t& stop_signals) {
  std::unique_ptr<vq::TVqGatewayService> server;
  try {
    vq::TVqGatewayServerOptions options;
    options.Config = vq::LoadGatewayConfig(config_path);
    options.StateDir = state_dir;
    // The RTSP server reads its [RtspServer] section from the same file.
    vq::TVqGatewayRTSPOptions rtsp;
    rtsp.IniFile = config_path;
    server = std::make_unique<vq::TVqGatewayService>(std::move(options), std::move(rtsp));
  } catch (const std::exception& e) {
    Fail("ERROR: Cannot initialize MobileGateway (%s: %s)", e);
    return 1;
  }
  try {
    server->Start();
  } catch (const std::exception& e) {
    Fail("ERROR: Cannot start MobileGateway (%s: %s)", e);
    server->Stop();
    return 1;
  }
  const int32_t port = server->GetPort();
  if (!cl.port_file.empty()) {
    const std::string tmp = cl.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, cl.port_file);
  }
  vq::DebugPrintFmt("Listening on port %d of every address", port);
  std::printf("gateway: listening on port %d\n", port);
  std::fflush(stdout);
  vq::TVqMemoryReturnThread memory_return(kMemoryReturnPeriodMs,
                                          vq::TVqMemoryReturn(vq::ReadHeapUse, ReleaseIdleMemory, ReleaseStaleMemory));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::printf("gateway: stopping (%s)\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  server->Stop();
  server.reset();
  if (!cl.port_file.empty()) std::filesystem::remove(cl.port_file);
  std::printf("gateway: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // glibc gives threads up to eight malloc arenas a core. A phone's watch decodes and encodes
  // (about 11 MB of codec state) on whichever pool worker its link reader got, so each watch
  // filled another arena: the process grew by that much per watch and paid a page fault for
  // every new page (thousands a watch, tens of microseconds each on a virtual machine). In a
  // few arenas a watch mostly reuses what an earlier one freed. Too few, and the frames that
  // every link allocates and frees make the arenas' locks where the links' threads wait most:
  // at 1,800 phones on 8 cores the gateway took 5.38 cores with four arenas, 4.73 with eight,
  // 4.30 with sixteen and 5.01 with 32, so two a core it may run on.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(4u, 2 * vq::platform::UsableCpuCount())));
  // Nor is a watch's memory handed back to the system when it ends, only for the next watch to
  // fault it in again: blocks up to glibc's own ceiling for mapping them apart come from the
  // heap, and the heap keeps up to twice that free at its top (the pair glibc otherwise moves
  // up to, one freed block at a time). What stays once the load has gone is given back by
  // the memory return's periodic check (Run).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  // Every thread inherits the blocked stop signals; only the main thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vq::apps::GatewayCommandLine cl;
  try {
    cl = vq::apps::ParseGatewayCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway: %s\n%s", e.what(), vq::apps::GatewayUsage().c_str());
    return 2;
  }
  if (cl.help) {
    std::printf("%s", vq::apps::GatewayUsage().c_str());
    return 0;
  }
  std::string exe = vq::platform::ExecutablePath();
  if (exe.empty()) exe = std::filesystem::absolute(argv[0]).string();  // no /proc to ask
  const std::string config_path =
      cl.config_file.empty() ? (std::filesystem::path(exe).parent_path() / "CorvaneGateway.ini").string()
                             : std::filesystem::absolute(cl.config_file).string();

  // What the gateway keeps between runs: systemd names a writable folder for it (the first,
  // when the unit names several).
  std::string state_dir = cl.state_dir;
  if (state_dir.empty()) {
    const std::string systemd_state = std::getenv("STATE_DIRECTORY") ? std::getenv("STATE_DIRECTORY") : "";
    state_dir = !systemd_state.empty() ? systemd_state.substr(0, systemd_state.find(':'))
                                       : std::filesystem::path(exe).parent_path().string();
  }
  state_dir = std::filesystem::absolute(state_dir).string();

  vq::SetSendOutputDebugString(cl.verbose);
  vq::SetProgramVersionInfo("Corvane Video System Gateway", VQ_BUILD_VERSION);
  vq::SysUtilsInit(vq::ptMobileGateway);
  // The program's own files, exception dumps first, go to the state folder: the program's
  // folder is read-only where it is installed as a service.
  vq::SetProgramDataDir(state_dir);
  vq::InitDiagnostics();
  vq::TVqDebugLogSettings log;
  log.Enabled = true;
  log.FileName = cl.log_file.empty() ? std::filesystem::path(exe).replace_extension(".log").string()
                                     : std::filesystem::absolute(cl.log_file).string();
  vq::StartDebugLog(log);
  const std::string commit = VQ_BUILD_COMMIT;
  vq::DebugPrintFmt("Corvane Video System Gateway %s%s; configuration %s, state folder %s", VQ_BUILD_VERSION,
                    commit.empty() ? "" : (" (commit " + commit + ")").c_str(), config_path.c_str(), state_dir.c_str());
  vq::InitExceptionDump("CorvaneGatewayDumps");
  vq::InitMessages();

  int rc = 0;
  {
    vq::TVqGatewayProcess process;  // its parts end after the service, before the runtime
    rc = Run(cl, config_path, state_dir, stop_signals);
  }
  vq::SysUtilsDone();
  vq::StopRuntimeThreads();  // the links are down
  // Every thread is joined by now; one that is not would run on into the exit's teardown.
  const std::vector<std::string> left = vq::TVqGatewayProcess::OtherThreads();
  if (left.empty()) {
    std::printf("gateway: every thread joined\n");
  } else {
    std::string names;
    for (const std::string& n : left) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "gateway: %zu threads still running at exit: %s\n", left.size(), names.c_str());
  }
  return rc;
}
