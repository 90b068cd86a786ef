// gateway: the service the phones log in to (see gateway_command_line.cpp for the options).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_version.h"
#include "comm/transport/socket_errors.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/memory_return.h"
#include "core/program_info.h"
#include "core/runtime.h"
#include "core/threads/delayed_process_thread.h"
#include "data/base_object.h"
#include "data/crypto/vq_keys.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data_pool.h"
#include "diag/diagnostics.h"
#include "diag/dump/exception_dump.h"
#include "gateway/gateway_errors.h"
#include "gateway/gateway_process.h"
#include "gateway/service/gateway_service.h"
#include "gateway_command_line.h"
#include "platform/process.h"
#include "video/frame/video_frame_pool.h"

namespace {

// How often the heap is looked at for memory to give back once the phones have gone.
constexpr uint64_t kMemoryReturnPeriodMs = 10000;
// How long the exit waits for threads that are already on their way out (a link reader not
// joined since its own stint let the poller go) before it names what is left as still running.
constexpr int kThreadsEndingWaitMs = 2000;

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

// Exit codes: 1 a start that may work when tried again (a port another program holds now);
// 3 a configuration, or a file it names, that cannot be used: the unit does not restart on it
// (RestartPreventExitStatus=), as every retry would fail the same way.
constexpr int kExitRetry = 1;
constexpr int kExitConfiguration = 3;

// One line: the socket library's texts hold a line break between the number and the reason.
std::string OneLine(std::string text) {
  for (size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at)) {
    const size_t end = text.find_first_not_of("\r\n", at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, " / ");
    at += 3;
  }
  return text;
}

// Logged and told to whoever started the process (systemd's journal or the terminal).
void Fail(const char* format, const std::exception& e, const std::string& more = {}) {
  const std::string cls = vq::ClassNameOf(e);
  const std::string what = OneLine(e.what());
  vq::DebugPrintFmt((std::string(format) + "%s").c_str(), cls.c_str(), what.c_str(), more.c_str());
  std::fprintf(stderr, "gateway: ");
  std::fprintf(stderr, format, cls.c_str(), what.c_str());
  std::fprintf(stderr, "%s\n", more.c_str());
}

void FailPlain(const std::string& line) {
  vq::DebugPrint("ERROR: " + line);
  std::fprintf(stderr, "gateway: ERROR: %s\n", line.c_str());
}

// What a listener's socket error means for the phone port.
std::string PortFailure(const std::exception& e, int32_t port) {
  const auto* socket_error = dynamic_cast<const vq::EIdSocketError*>(&e);
  if (!socket_error) return {};
  const std::string named = "the phone port " + std::to_string(port) + " ([Options] Port)";
  if (socket_error->ErrorCode() == EADDRINUSE) return ": " + named + " is taken by another program";
  if (socket_error->ErrorCode() == EACCES) return ": " + named + " may not be opened by this user";
  return ": " + named + " cannot be opened";
}

bool HasKeys(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const char* file : {"document-rsa2048.key", "document-rsa2048.pub", "builtin-gateway-user"}) {
    if (std::filesystem::exists(folder / file, ec)) return true;
  }
  return false;
}

// The keys folder: VQ_KEYS_DIR when set; else the state folder's keys/, the one place a
// service may write, unless the program's own keys/ already holds keys from an earlier run
// (what they sealed stays readable, and a site that shares the file still matches).
std::string ChooseKeysFolder(const std::string& exe, const std::string& state_dir, std::string& why) {
  if (const char* env = std::getenv("VQ_KEYS_DIR"); env != nullptr && *env != 0) {
    why = "VQ_KEYS_DIR";
    return std::filesystem::absolute(env).string();
  }
  const std::filesystem::path old_place = std::filesystem::path(exe).parent_path() / "keys";
  const std::filesystem::path in_state = std::filesystem::path(state_dir) / "keys";
  if (old_place != in_state && HasKeys(old_place) && !HasKeys(in_state)) {
    why = "the program's folder, where earlier runs made its keys";
    return old_place.string();
  }
  why = "the state folder";
  return in_state.string();
}

// Empty when the keys folder can hold what the gateway makes there (the document key pair at
// the first change of the local storage, the built-in user's file at the first RTSP login);
// else why not. A folder that already holds the whole key pair is enough as it is.
std::string KeysFolderProblem(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Private, as the key files in it: the folders made here are the user's alone.
  fs::path built;
  for (const fs::path& part : fs::path(folder)) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot be made (" + std::string(std::strerror(errno)) + ")";
    }
  }
  if (!fs::is_directory(folder, ec)) return "is no folder";
  const fs::path probe = fs::path(folder) / (".write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
  }
  const int err = errno;
  if (fs::exists(fs::path(folder) / "document-rsa2048.key", ec) && fs::exists(fs::path(folder) / "document-rsa2048.pub", ec)) {
    return {};
  }
  return std::string("cannot be written (") + std::strerror(err) + ")";
}

int Run(const vq::apps::GatewayCommandLine& cl, const std::string& config_path, const std::string& state_dir,
        const sigset_t& stop_signals) {
  std::unique_ptr<vq::TVqGatewayService> server;
  int32_t configured_port = 0;
  try {
    vq::TVqGatewayServerOptions options;
    options.Config = vq::LoadGatewayConfig(config_path);
    configured_port = options.Config.Port;
    options.StateDir = state_dir;
    // The RTSP server reads its [RtspServer] section from the same file.
    vq::TVqGatewayRTSPOptions rtsp;
    rtsp.IniFile = config_path;
    server = std::make_unique<vq::TVqGatewayService>(std::move(options), std::move(rtsp));
  } catch (const std::exception& e) {
    Fail("ERROR: Cannot initialize MobileGateway (%s: %s)", e);
    return kExitConfiguration;
  }
  try {
    server->Start();
  } catch (const std::exception& e) {
    const std::string port = PortFailure(e, configured_port);
    Fail("ERROR: Cannot start MobileGateway (%s: %s)", e, port);
    server->Stop();
    // The gateway's own refusals are of its configuration (TLS material above all).
    return dynamic_cast<const vq::EVqGateway*>(&e) ? kExitConfiguration : kExitRetry;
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

  std::string keys_why;
  const std::string keys = ChooseKeysFolder(exe, state_dir, keys_why);
  if (const std::string problem = KeysFolderProblem(keys); !problem.empty()) {
    FailPlain("the keys folder " + keys + " (from " + keys_why + ") " + problem +
              ": the gateway keeps its key pair and the push subscriptions it seals there; give it a folder its "
              "user may write (--state DIR, or VQ_KEYS_DIR)");
    vq::SysUtilsDone();
    vq::StopRuntimeThreads();
    return kExitConfiguration;
  }
  vq::SetKeysFolder(keys);
  vq::DebugPrintFmt("Keys folder %s (from %s)", keys.c_str(), keys_why.c_str());

  int rc = 0;
  {
    vq::TVqGatewayProcess process;  // its parts end after the service, before the runtime
    rc = Run(cl, config_path, state_dir, stop_signals);
  }
  vq::SysUtilsDone();
  vq::StopRuntimeThreads();  // the links are down
  // Every thread is joined by now; one that is not would run on into the exit's teardown.
  // GLib's own idle pool thread ("pool-<program>"), which the RTSP library's main context may
  // leave behind, is GLib's to end and cannot be joined from here: not ours, not named.
  const auto ours_left = [] {
    std::vector<std::string> left = vq::TVqGatewayProcess::OtherThreads();
    std::erase_if(left, [](const std::string& name) { return name.rfind("pool-", 0) == 0; });
    return left;
  };
  // A link reader whose last stint let the link poller go is not joined: it ends once that
  // stint returns, and a stop counts threads as gone just before they return. On a loaded
  // machine such a thread may still be on its way out here; the exit's teardown waits for it
  // a while rather than run beside it.
  std::vector<std::string> left = ours_left();
  for (int waited_ms = 0; !left.empty() && waited_ms < kThreadsEndingWaitMs; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = ours_left();
  }
  if (left.empty()) {
    std::printf("gateway: every thread joined\n");
  } else {
    std::string names;
    for (const std::string& n : left) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "gateway: %zu threads still running at exit: %s\n", left.size(), names.c_str());
  }
  return rc;
}
