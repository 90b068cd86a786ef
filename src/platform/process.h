// Facts about the running program that the platform gives.
#pragma once

#include <cstdint>
#include <string>

namespace vq::platform {

// Full path of the running executable (/proc/self/exe resolved); empty when unreadable.
// Read once and cached; thread-safe.
const std::string& ExecutablePath();

// The folder of ExecutablePath() with a trailing '/'; "./" when the path is unknown.
std::string ExecutableFolder();

// A folder for per-user application data, standing in for the Windows APPDATA folder:
// $XDG_CONFIG_HOME, else $HOME/.config, else the executable's folder; trailing '/'.
std::string UserAppDataFolder();

// Raises the soft limit on open descriptors to the hard one (a server's links each hold
// descriptors, and the soft default is often 1,024). Returns the limit in force afterwards;
// before_raise gets the soft limit found. Never fails: an unraisable limit stays as it was.
uint64_t RaiseOpenFileLimit(uint64_t* before_raise = nullptr);

// The soft limit on open descriptors in force now; 0 when the system does not say.
uint64_t OpenFileLimit();

// The descriptors the process has open now: the size the system gives /proc/self/fd (Linux
// 6.2 and later count them there, a few microseconds however many), else the folder's entries
// counted (about a microsecond a descriptor). 0 when neither can be read. Any thread.
uint64_t OpenDescriptorCount();

// The CPUs the process may run on (its affinity mask), at least 1: a process pinned to some of
// the machine's cores sizes its threads and arenas for those. Any thread.
unsigned UsableCpuCount();

}  // namespace vq::platform
